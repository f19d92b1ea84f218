#include "base/rotating_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace base {
namespace fs = std::filesystem;

RotatingFile::RotatingFile(std::string path, std::int64_t max_bytes, std::chrono::hours max_age,
                           Clock clock)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      max_age_(max_age),
      clock_(clock ? std::move(clock) : [] { return Time::NowUtc(); }) {
  fs::path p(path_);
  dir_ = p.parent_path().string();
  stem_ = p.stem().string();
  ext_ = p.extension().string();
}

RotatingFile::~RotatingFile() {
  MutexLock lock(&mu_);
  if (file_ != nullptr) std::fclose(file_);
}

std::string RotatingFile::RotatedName(const Time& t) const {
  std::string stamp = FormatRfc3339(t.In(0));  // 2024-04-23T10:14:03Z
  stamp = stamp.substr(0, 19);
  for (auto& c : stamp) {
    if (c == ':') c = '-';
  }
  std::int64_t ms = (t.UnixNanos() / 1000000) % 1000;
  if (ms < 0) ms += 1000;
  std::string name = fmt::format("{}-{}.{:03d}{}", stem_, stamp, ms, ext_);
  return dir_.empty() ? name : (fs::path(dir_) / name).string();
}

Status RotatingFile::OpenLocked() {
  if (!dir_.empty()) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
  }
  file_ = std::fopen(path_.c_str(), "ae");
  if (file_ == nullptr) {
    return Fail(fmt::format("can't open new logfile: {}", std::strerror(errno)));
  }
  std::error_code ec;
  auto sz = fs::file_size(path_, ec);
  size_ = ec ? 0 : static_cast<std::int64_t>(sz);
  return Ok();
}

Status RotatingFile::RotateLocked() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  Time now = clock_();
  // Two rotations within one millisecond would share a name: move the later one on.
  std::int64_t ms = now.UnixNanos() / 1000000;
  if (ms <= last_rotation_ms_) {
    ms = last_rotation_ms_ + 1;
    now = Time::FromUnixNanos(ms * 1000000, 0);
  }
  last_rotation_ms_ = ms;
  std::error_code ec;
  if (fs::exists(path_, ec)) {
    fs::rename(path_, RotatedName(now), ec);
    if (ec) return Fail(fmt::format("can't rename log file: {}", ec.message()));
  }
  DeleteOldLocked(now);
  return OpenLocked();
}

void RotatingFile::DeleteOldLocked(const Time& now) {
  std::error_code ec;
  fs::path dir = dir_.empty() ? fs::path(".") : fs::path(dir_);
  std::string prefix = stem_ + "-";
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    // <stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>
    if (name.size() != prefix.size() + 23 + ext_.size() || name.rfind(prefix, 0) != 0 ||
        name.substr(name.size() - ext_.size()) != ext_) {
      continue;
    }
    std::string stamp = name.substr(prefix.size(), 23);
    std::string text = stamp.substr(0, 10) + "T" + stamp.substr(11, 2) + ":" +
                       stamp.substr(14, 2) + ":" + stamp.substr(17, 2) + "." +
                       stamp.substr(20, 3) + "Z";
    auto t = ParseRfc3339(text);
    if (!t) continue;
    if (now - *t > std::chrono::duration_cast<std::chrono::nanoseconds>(max_age_)) {
      fs::remove(entry.path(), ec);
    }
  }
}

Status RotatingFile::Write(std::string_view bytes) {
  MutexLock lock(&mu_);
  if (static_cast<std::int64_t>(bytes.size()) > max_bytes_) {
    return Fail(fmt::format("write length {} exceeds maximum file size {}", bytes.size(),
                            max_bytes_));
  }
  if (file_ == nullptr) {
    if (auto st = OpenLocked(); !st) return st;
  }
  if (size_ + static_cast<std::int64_t>(bytes.size()) > max_bytes_) {
    if (auto st = RotateLocked(); !st) return st;
  }
  std::size_t n = std::fwrite(bytes.data(), 1, bytes.size(), file_);
  std::fflush(file_);
  size_ += static_cast<std::int64_t>(n);
  if (n != bytes.size()) return Fail(fmt::format("write failed: {}", std::strerror(errno)));
  return Ok();
}

}  // namespace base
