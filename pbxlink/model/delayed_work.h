#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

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
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> due_;  // guarded by mu_
  std::uint64_t seq_ = 0;                     // guarded by mu_
  bool stop_ = false;                         // guarded by mu_
  std::thread thread_;
};

// A scheduler whose time moves only when Advance is called: the work that falls due runs on
// the advancing thread, in order of its due time. For tests. Thread-safe.
class ManualScheduler : public Scheduler {
 public:
  void After(std::chrono::nanoseconds delay, std::function<void()> fn) override;
  // Moves time forward by `d`, running everything that falls due meanwhile (also work that
  // such work schedules within the span).
  void Advance(std::chrono::nanoseconds d);
  // Work waiting to fall due.
  std::size_t Pending();

 private:
  std::mutex mu_;
  std::chrono::nanoseconds now_{0};  // guarded by mu_
  std::uint64_t seq_ = 0;            // guarded by mu_
  std::map<std::pair<std::chrono::nanoseconds, std::uint64_t>, std::function<void()>>
      due_;  // guarded by mu_
};

}  // namespace pbxlink
