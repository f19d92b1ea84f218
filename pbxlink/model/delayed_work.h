#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "base/mutex.h"
#include "base/thread.h"

namespace pbxlink {

// Runs work later: the call model's delayed tasks (group completion and recording detection in
// FreePBX mode, the end of a voicemail wait) go through one of these so that tests can drive
// time by hand.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs `fn` once `delay` has passed, on the scheduler's own thread (or, for a manual
  // scheduler, on the thread that advances its time). Thread-safe.
  virtual void After(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
};

// A scheduler with one named thread of its own on the steady clock. Work still pending when
// it is destroyed is dropped; the destructor waits for work already running.
// Thread-safe.
class TimerThread : public Scheduler {
 public:
  TimerThread();
  ~TimerThread() override;
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  void After(std::chrono::nanoseconds delay, std::function<void()> fn) override;

 private:
  using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;
  void run() EXCLUDES(mu_);

  base::Mutex mu_;
  base::CondVar cv_;
  std::map<Key, std::function<void()>> due_ GUARDED_BY(mu_);
  std::uint64_t seq_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  base::Thread thread_;
};

// A scheduler whose time moves only when Advance is called: the work that falls due runs on
// the advancing thread, in order of its due time. For tests. Thread-safe.
class ManualScheduler : public Scheduler {
 public:
  void After(std::chrono::nanoseconds delay, std::function<void()> fn) override EXCLUDES(mu_);
  // Moves time forward by `d`, running everything that falls due meanwhile (also work that
  // such work schedules within the span).
  void Advance(std::chrono::nanoseconds d) EXCLUDES(mu_);
  // Work waiting to fall due.
  std::size_t Pending() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  std::chrono::nanoseconds now_ GUARDED_BY(mu_) = std::chrono::nanoseconds::zero();
  std::uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::map<std::pair<std::chrono::nanoseconds, std::uint64_t>, std::function<void()>> due_
      GUARDED_BY(mu_);
};

}  // namespace pbxlink
