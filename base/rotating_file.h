#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "base/rfc3339.h"

namespace base {

// Appends to a log file and rotates it by size. When a write would take the file past
// `max_bytes`, the file is renamed to <base>-<UTC YYYY-MM-DDTHH-MM-SS.mmm><ext> (each rotated
// name strictly later than the one before) and a new file is started. Rotated files of the
// same base older than `max_age` are deleted; their number is not limited.
// Thread-safe.
class RotatingFile {
 public:
  using Clock = std::function<Time()>;
  static constexpr std::int64_t kDefaultMaxBytes = 100LL * 1024 * 1024;
  static constexpr std::chrono::hours kDefaultMaxAge{14 * 24};

  explicit RotatingFile(std::string path, std::int64_t max_bytes = kDefaultMaxBytes,
                        std::chrono::hours max_age = kDefaultMaxAge, Clock clock = nullptr);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Status Write(std::string_view bytes) EXCLUDES(mu_);
  const std::string& Path() const { return path_; }

  // The name a file rotated at `t` gets (exposed for tests).
  std::string RotatedName(const Time& t) const;

 private:
  Status OpenLocked() REQUIRES(mu_);
  Status RotateLocked() REQUIRES(mu_);
  void DeleteOldLocked(const Time& now) REQUIRES(mu_);

  const std::string path_;
  const std::int64_t max_bytes_;
  const std::chrono::hours max_age_;
  const Clock clock_;
  std::string dir_, stem_, ext_;

  Mutex mu_;
  std::FILE* file_ GUARDED_BY(mu_) = nullptr;
  std::int64_t size_ GUARDED_BY(mu_) = 0;
  std::int64_t last_rotation_ms_ GUARDED_BY(mu_) = 0;
};

}  // namespace base
