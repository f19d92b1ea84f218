#include "pbxlink/model/delayed_work.h"

#include <exception>

#include "base/log.h"

namespace pbxlink {

TimerThread::TimerThread() {
  thread_ = base::Thread("model-timers", [this] {
    run();
  });
}

TimerThread::~TimerThread() {
  {
    base::MutexLock lock(&mu_);
    stop_ = true;
  }
  cv_.SignalAll();
  thread_.Join();
}

void TimerThread::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  {
    base::MutexLock lock(&mu_);
    auto at = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
    due_.emplace(Key{at, seq_++}, std::move(fn));
  }
  cv_.SignalAll();
}

void TimerThread::run() {
  mu_.Lock();
  while (!stop_) {
    if (due_.empty()) {
      cv_.Wait(&mu_);
      continue;
    }
    auto first = due_.begin();
    if (first->first.first > std::chrono::steady_clock::now()) {
      cv_.WaitUntil(&mu_, first->first.first);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    due_.erase(first);
    mu_.Unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      base::log::Error("delayed work failed", {{"error", e.what()}});
    } catch (...) {
      base::log::Error("delayed work failed", {{"error", "unknown exception"}});
    }
    mu_.Lock();
  }
  mu_.Unlock();
}

void ManualScheduler::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  base::MutexLock lock(&mu_);
  due_.emplace(std::pair{now_ + delay, seq_++}, std::move(fn));
}

void ManualScheduler::Advance(std::chrono::nanoseconds d) {
  mu_.Lock();
  const std::chrono::nanoseconds end = now_ + d;
  while (!due_.empty() && due_.begin()->first.first <= end) {
    auto first = due_.begin();
    now_ = first->first.first;
    std::function<void()> fn = std::move(first->second);
    due_.erase(first);
    mu_.Unlock();
    fn();
    mu_.Lock();
  }
  now_ = end;
  mu_.Unlock();
}

std::size_t ManualScheduler::Pending() {
  base::MutexLock lock(&mu_);
  return due_.size();
}

}  // namespace pbxlink
