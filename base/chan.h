#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

namespace base {

// A signal that is only ever closed: the stop signal of a task. Waiters of a Chan can watch it
// so that a blocked Send or Receive returns once it closes.
// Thread-safe.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Closes the signal; later calls do nothing.
  void Close() {
    std::list<std::function<void()>> wakers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
      wakers = wakers_;
      waking_ = true;
    }
    cv_.notify_all();
    for (auto& w : wakers) w();
    {
      std::lock_guard<std::mutex> lock(mu_);
      waking_ = false;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  // Blocks until the signal closes.
  void Wait() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }

  // Blocks until the signal closes or the time passes; true when closed.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [&] { return closed_; });
  }

  // Registers a function called (once) when the signal closes. Used by Chan to wake its
  // waiters; the handle removes it again.
  using WakerHandle = std::list<std::function<void()>>::iterator;
  WakerHandle AddWaker(std::function<void()> fn) const {
    std::lock_guard<std::mutex> lock(mu_);
    return wakers_.insert(wakers_.end(), std::move(fn));
  }
  // Waits for a Close that is calling the wakers, so that the owner of a removed waker can go
  // away as soon as this returns.
  void RemoveWaker(WakerHandle h) const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !waking_; });
    wakers_.erase(h);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::list<std::function<void()>> wakers_;
  bool closed_ = false;
  mutable bool waking_ = false;  // Close is calling the wakers
};

// A bounded queue between tasks. Capacity 0 is a hand-off: Send returns only once a receiver
// has taken the item. Close wakes everyone; items already queued can still be received.
// Thread-safe.
template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t Capacity() const { return capacity_; }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  // Queues the item, waiting for room (and, for a hand-off, for a receiver). False when the
  // queue is closed or `stop` closes first; the item is then not queued.
  bool Send(T item, const Signal* stop = nullptr) {
    Watch watch(this, stop);
    std::unique_lock<std::mutex> lock(mu_);
    std::size_t room = capacity_ == 0 ? 1 : capacity_;
    cv_.wait(lock, [&] { return closed_ || Stopped(stop) || items_.size() < room; });
    if (closed_ || Stopped(stop)) return false;
    std::uint64_t seq = next_seq_++;
    items_.push_back(std::move(item));
    cv_.notify_all();
    if (capacity_ == 0) {
      // Wait until a receiver takes it. When the queue closes or stop closes meanwhile, the
      // item stays queued for whoever drains it.
      cv_.wait(lock, [&] { return taken_seq_ > seq || closed_ || Stopped(stop); });
    }
    return true;
  }

  // Queues the item only when that needs no wait (room in the buffer). False otherwise.
  bool TrySend(T item) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || capacity_ == 0 || items_.size() >= capacity_) return false;
    next_seq_++;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // Takes the next item, waiting for one. Nothing when the queue is closed and empty, or when
  // `stop` closes first.
  std::optional<T> Receive(const Signal* stop = nullptr) {
    Watch watch(this, stop);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || Stopped(stop) || !items_.empty(); });
    return TakeLocked();
  }

  // As Receive, but gives up after `d`.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> d,
                              const Signal* stop = nullptr) {
    Watch watch(this, stop);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, d, [&] { return closed_ || Stopped(stop) || !items_.empty(); });
    return TakeLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> lock(mu_);
    return TakeLocked();
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

 private:
  // Wakes this queue's waiters when the stop signal closes, for the life of one wait.
  class Watch {
   public:
    Watch(Chan* ch, const Signal* stop) : stop_(stop) {
      if (stop_ != nullptr) {
        handle_ = stop_->AddWaker([ch] {
          { std::lock_guard<std::mutex> lock(ch->mu_); }
          ch->cv_.notify_all();
        });
      }
    }
    ~Watch() {
      if (stop_ != nullptr) stop_->RemoveWaker(handle_);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    const Signal* stop_;
    Signal::WakerHandle handle_{};
  };

  static bool Stopped(const Signal* stop) { return stop != nullptr && stop->Closed(); }

  // REQUIRES: mu_ held.
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    taken_seq_++;
    cv_.notify_all();
    return out;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t taken_seq_ = 0;
  bool closed_ = false;
};

}  // namespace base
