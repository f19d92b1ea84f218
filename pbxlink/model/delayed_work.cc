#include "pbxlink/model/delayed_work.h"

#include <exception>

#include <pthread.h>

#include "base/log.h"

namespace pbxlink {

TimerThread::TimerThread() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "model-timers");
    run();
  });
}

TimerThread::~TimerThread() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void TimerThread::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto at = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
    due_.emplace(Key{at, seq_++}, std::move(fn));
  }
  cv_.notify_all();
}

void TimerThread::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    if (first->first.first > std::chrono::steady_clock::now()) {
      cv_.wait_until(lock, first->first.first);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    due_.erase(first);
    lock.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      base::log::Error("delayed work failed", {{"error", e.what()}});
    } catch (...) {
      base::log::Error("delayed work failed", {{"error", "unknown exception"}});
    }
    lock.lock();
  }
}

void ManualScheduler::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  due_.emplace(std::pair{now_ + delay, seq_++}, std::move(fn));
}

void ManualScheduler::Advance(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  const std::chrono::nanoseconds end = now_ + d;
  while (!due_.empty() && due_.begin()->first.first <= end) {
    auto first = due_.begin();
    now_ = first->first.first;
    std::function<void()> fn = std::move(first->second);
    due_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
  now_ = end;
}

std::size_t ManualScheduler::Pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return due_.size();
}

}  // namespace pbxlink
