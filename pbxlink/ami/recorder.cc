#include "pbxlink/ami/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"

namespace pbxlink {
namespace {

namespace log = base::log;

// Calendar fields of the instant in its own zone offset.
std::tm localFields(const base::Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.Unix() + t.OffsetSeconds());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

// Days since 1970-01-01 of a calendar date.
long daysOf(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year_month_day(year(y), month(m), day(d))).time_since_epoch().count();
}

// The date of a daily record's file name ("2024-04-23.ami.log") in days since 1970-01-01;
// nothing for any other name.
std::optional<long> dailyFileDay(const std::string& name) {
  static constexpr std::string_view kSuffix = ".ami.log";
  if (name.size() != 10 + kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return std::nullopt;
  }
  const int y = std::stoi(name.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(name.substr(5, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(name.substr(8, 2)));
  if (!std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(m),
                                   std::chrono::day(d))
           .ok()) {
    return std::nullopt;
  }
  return daysOf(y, m, d);
}

}  // namespace

std::string DailyRecordName(const base::Time& t) {
  std::tm tm = localFields(t);
  return fmt::format("{:04}-{:02}-{:02}.ami.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string RunRecordName(const base::Time& t) {
  std::tm tm = localFields(t);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}.log", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Recorder::Recorder(std::string dir, RecordMode mode, Clock clock, std::chrono::milliseconds quiet,
                   RecordLimits limits)
    : dir_(std::move(dir)),
      mode_(mode),
      clock_(clock ? std::move(clock) : Clock([] { return base::Time::Now(); })),
      quiet_(quiet),
      rotate_(mode == RecordMode::kDaily),
      limits_(mode == RecordMode::kDaily ? limits : RecordLimits{}) {}

Recorder::~Recorder() {
  Terminate();
  base::MutexLock lock(&mu_);
  if (file_ != nullptr) std::fclose(file_);
}

base::Status Recorder::openFile(const base::Time& now) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return base::Fail("cannot create record directory " + dir_ + ": " + ec.message());
  std::string name = mode_ == RecordMode::kDaily ? DailyRecordName(now) : RunRecordName(now);
  std::string path = (std::filesystem::path(dir_) / name).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("cannot open record file " + path + ": " + std::strerror(errno));
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    ::close(fd);
    return base::Fail("cannot open record file " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) st.st_size = 0;
  if (file_ != nullptr) std::fclose(file_);
  file_ = f;
  path_ = std::move(path);
  opened_ = localFields(now).tm_mday;
  size_ = static_cast<std::uint64_t>(st.st_size);
  full_ = false;
  if (limits_.keep_days > 0) deleteOldFiles(now);
  return base::Ok();
}

// Only names of the daily form are looked at: whatever else lies in the directory (the log
// file, its rotated copies) is not ours to delete.
void Recorder::deleteOldFiles(const base::Time& now) {
  const std::tm today = localFields(now);
  const long oldest_kept = daysOf(today.tm_year + 1900, static_cast<unsigned>(today.tm_mon + 1),
                                  static_cast<unsigned>(today.tm_mday)) -
                           (limits_.keep_days - 1);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path path = it->path();
    std::optional<long> day = dailyFileDay(path.filename().string());
    if (!day || *day >= oldest_kept) continue;
    std::error_code rm;
    if (std::filesystem::remove(path, rm)) {
      log::Info("old ami record deleted", {{"file", path.string()}});
    } else if (rm) {
      log::Warn("cannot delete old ami record", {{"file", path.string()}, {"error", rm.message()}});
    }
  }
  if (ec) log::Warn("cannot list ami records", {{"dir", dir_}, {"error", ec.message()}});
}

base::Result<std::unique_ptr<Recorder>> NewRecorder(const std::string& dir, RecordMode mode,
                                                    Recorder::Clock clock,
                                                    std::chrono::milliseconds quiet,
                                                    RecordLimits limits) {
  std::unique_ptr<Recorder> r(new Recorder(dir, mode, std::move(clock), quiet, limits));
  {
    base::MutexLock lock(&r->mu_);
    if (auto st = r->openFile(r->clock_()); !st) return tl::unexpected(st.error());
  }
  if (mode == RecordMode::kPerRun) {
    r->marker_ = base::Thread("rec-marker", [p = r.get()] { p->markerLoop(); });
  }
  return r;
}

base::Status Recorder::Write(std::string_view event, std::string_view data,
                             std::string_view prefix) {
  if (mode_ == RecordMode::kPerRun) {
    {
      base::MutexLock lock(&marker_mu_);
      activity_ = true;
    }
    marker_cv_.SignalAll();
  }
  std::string reached;  // the file that has just reached its size bound
  {
    base::MutexLock lock(&mu_);
    base::Time now = clock_();
    if (rotate_ && localFields(now).tm_mday != opened_) {
      if (auto st = openFile(now); !st) return st;
    }
    if (file_ == nullptr) return base::Fail("record file is not open");
    if (full_) return base::Ok();
    std::string line =
        fmt::format("{}[{}] {} {}\n", prefix, base::FormatRfc3339(now), event, data);
    if (limits_.max_bytes > 0 && size_ + line.size() > limits_.max_bytes) {
      // Whole lines only: a replay reads lines, and a cut one would not parse.
      full_ = true;
      reached = path_;
    } else {
      if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() ||
          std::fflush(file_) != 0) {
        return base::Fail(std::string("cannot write record file: ") + std::strerror(errno));
      }
      size_ += line.size();
    }
  }
  if (!reached.empty()) {
    log::Warn("ami record reached its daily size limit; nothing more is recorded today",
              {{"file", reached}, {"limit_bytes", limits_.max_bytes}});
  }
  return base::Ok();
}

std::string Recorder::FileName() const {
  base::MutexLock lock(&mu_);
  return path_;
}

void Recorder::Terminate() {
  {
    base::MutexLock lock(&marker_mu_);
    term_ = true;
  }
  marker_cv_.SignalAll();
  marker_.Join();
}

int Recorder::TEST_MarkerChecks() const {
  base::MutexLock lock(&marker_mu_);
  return checks_;
}

// One marker follows the first quiet interval after start and after every burst of writes,
// however long the quiet lasts; any write starts the interval anew.
void Recorder::markerLoop() {
  int counter = 1;
  bool quiet = false;
  marker_mu_.Lock();
  while (true) {
    const auto deadline = std::chrono::steady_clock::now() + quiet_;
    while (!term_ && !activity_ && marker_cv_.WaitUntil(&marker_mu_, deadline)) {
    }
    if (term_) break;
    bool passed = !activity_;
    activity_ = false;
    if (passed && !quiet) {
      marker_mu_.Unlock();
      {
        base::MutexLock file_lock(&mu_);
        if (file_ != nullptr) {
          std::fprintf(file_, "# %d\n", counter);
          std::fflush(file_);
        }
      }
      std::fputs("READY\n", stderr);
      counter++;
      marker_mu_.Lock();
    }
    quiet = passed;
    checks_++;
  }
  marker_mu_.Unlock();
}

}  // namespace pbxlink
