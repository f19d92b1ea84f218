#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "base/rfc3339.h"
#include "base/thread.h"

namespace pbxlink {

enum class RecordMode { kDaily = 0, kPerRun = 1 };

// Bounds of the daily record. 0 leaves a bound off.
struct RecordLimits {
  // Daily files are kept this many days, today's included: older ones are deleted when the
  // recorder starts and whenever the day changes.
  int keep_days = 0;
  // A day's file grows to at most this many bytes; the lines beyond it are dropped, and one
  // warning a day says so.
  std::uint64_t max_bytes = 0;
};

// Writes the AMI session record: one line "PREFIX[time] NAME DATA" per event, variable read or
// internal event. Daily mode appends to DIR/YYYY-MM-DD.ami.log and switches at the first write
// of a new day; per-run mode writes DIR/YYYYMMDDhhmmss.log and a marker line "# N" after the
// first quiet interval following start and every burst of writes. Daily files are bounded in
// age and size by RecordLimits.
//
// Thread-safe: one lock serializes every write, the file switch and the marker lines.
class Recorder {
 public:
  using Clock = std::function<base::Time()>;

  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Appends one record line. Error: the file could not be opened or written.
  base::Status Write(std::string_view event, std::string_view data, std::string_view prefix)
      EXCLUDES(mu_);
  std::string FileName() const EXCLUDES(mu_);
  // Ends the marker task; the file stays open for writing.
  void Terminate();

  // For tests: the number of quiet-interval checks the marker task has made.
  int TEST_MarkerChecks() const;

 private:
  friend base::Result<std::unique_ptr<Recorder>> NewRecorder(const std::string&, RecordMode,
                                                             Clock, std::chrono::milliseconds,
                                                             RecordLimits);
  Recorder(std::string dir, RecordMode mode, Clock clock, std::chrono::milliseconds quiet,
           RecordLimits limits);

  base::Status openFile(const base::Time& now) REQUIRES(mu_);
  // Deletes the daily files older than the days kept, counted back from `now`'s date.
  void deleteOldFiles(const base::Time& now) REQUIRES(mu_);
  void markerLoop() EXCLUDES(marker_mu_);

  const std::string dir_;
  const RecordMode mode_;
  const Clock clock_;
  const std::chrono::milliseconds quiet_;
  const bool rotate_;
  const RecordLimits limits_;

  mutable base::Mutex mu_;
  std::FILE* file_ GUARDED_BY(mu_) = nullptr;
  std::string path_ GUARDED_BY(mu_);
  int opened_ GUARDED_BY(mu_) = 0;  // day of the month of the open daily file
  std::uint64_t size_ GUARDED_BY(mu_) = 0;  // bytes in the open file
  bool full_ GUARDED_BY(mu_) = false;       // the open daily file reached its size bound

  // Activity signal and end of the marker task.
  mutable base::Mutex marker_mu_;
  base::CondVar marker_cv_;
  bool activity_ GUARDED_BY(marker_mu_) = false;
  bool term_ GUARDED_BY(marker_mu_) = false;
  int checks_ GUARDED_BY(marker_mu_) = 0;
  base::Thread marker_;
};

// Opens (creating when missing) the record file of `mode` in `dir`. `clock` gives the local
// time (default: now); `quiet` is the marker task's quiet interval (per-run mode); `limits`
// bound the daily files (daily mode).
base::Result<std::unique_ptr<Recorder>> NewRecorder(
    const std::string& dir, RecordMode mode, Recorder::Clock clock = nullptr,
    std::chrono::milliseconds quiet = std::chrono::seconds(1), RecordLimits limits = {});

// "2024-04-23.ami.log" for the local date of `t`.
std::string DailyRecordName(const base::Time& t);
// "20240423101403.log" for the local date and time of `t`.
std::string RunRecordName(const base::Time& t);

}  // namespace pbxlink
