#include "pbxlink/ami/recorder.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

namespace pbxlink {
namespace {

// Calendar fields of the instant in its own zone offset.
std::tm localFields(const base::Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.Unix() + t.OffsetSeconds());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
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

Recorder::Recorder(std::string dir, RecordMode mode, Clock clock, std::chrono::milliseconds quiet)
    : dir_(std::move(dir)),
      mode_(mode),
      clock_(clock ? std::move(clock) : Clock([] { return base::Time::Now(); })),
      quiet_(quiet),
      rotate_(mode == RecordMode::kDaily) {}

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
  if (file_ != nullptr) std::fclose(file_);
  file_ = f;
  path_ = std::move(path);
  opened_ = localFields(now).tm_mday;
  return base::Ok();
}

base::Result<std::unique_ptr<Recorder>> NewRecorder(const std::string& dir, RecordMode mode,
                                                    Recorder::Clock clock,
                                                    std::chrono::milliseconds quiet) {
  std::unique_ptr<Recorder> r(new Recorder(dir, mode, std::move(clock), quiet));
  {
    base::MutexLock lock(&r->mu_);
    if (auto st = r->openFile(r->clock_()); !st) return tl::unexpected(st.error());
  }
  if (mode == RecordMode::kPerRun) {
    r->marker_ = std::thread([p = r.get()] { p->markerLoop(); });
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
  base::MutexLock lock(&mu_);
  base::Time now = clock_();
  if (rotate_ && localFields(now).tm_mday != opened_) {
    if (auto st = openFile(now); !st) return st;
  }
  if (file_ == nullptr) return base::Fail("record file is not open");
  std::string line = fmt::format("{}[{}] {} {}\n", prefix, base::FormatRfc3339(now), event, data);
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
    return base::Fail(std::string("cannot write record file: ") + std::strerror(errno));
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
  if (marker_.joinable()) marker_.join();
}

int Recorder::TEST_MarkerChecks() const {
  base::MutexLock lock(&marker_mu_);
  return checks_;
}

// One marker follows the first quiet interval after start and after every burst of writes,
// however long the quiet lasts; any write starts the interval anew.
void Recorder::markerLoop() {
  pthread_setname_np(pthread_self(), "rec-marker");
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
