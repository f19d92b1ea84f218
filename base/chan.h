#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace base {

// A signal that is only ever closed: the stop signal of a task. Waiters of a Chan can watch it
// so that a blocked Send or Receive returns once it closes.
// Thread-safe.
class Signal {
 public:
  // Something to wake when the signal closes. Lives on the waiter's stack for the length of
  // one wait (registering one allocates nothing); Close calls Wake once, with no lock of the
  // signal held.
  class Waker {
   public:
    virtual void Wake() = 0;

   protected:
    ~Waker() = default;

   private:
    friend class Signal;
    Waker* prev_ = nullptr;
    Waker* next_ = nullptr;
  };

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Closes the signal; later calls do nothing.
  void Close() EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      if (closed_) return;
      closed_ = true;
      waking_ = true;
    }
    cv_.SignalAll();
    wakeAll();
    {
      MutexLock lock(&mu_);
      waking_ = false;
    }
    cv_.SignalAll();
  }

  bool Closed() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return closed_;
  }

  // Blocks until the signal closes.
  void Wait() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (!closed_) cv_.Wait(&mu_);
  }

  // Blocks until the signal closes or the time passes; true when closed.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    MutexLock lock(&mu_);
    while (!closed_) {
      if (!cv_.WaitUntil(&mu_, deadline)) return closed_;
    }
    return true;
  }

  // Registers `w` to be woken when the signal closes. False (and not registered) when it is
  // closed already.
  bool AddWaker(Waker* w) const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (closed_) return false;
    w->prev_ = nullptr;
    w->next_ = head_;
    if (head_ != nullptr) head_->prev_ = w;
    head_ = w;
    return true;
  }
  // Unregisters `w`, waiting for a Close that is calling the wakers, so that `w` may go away
  // as soon as this returns.
  void RemoveWaker(Waker* w) const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (waking_) cv_.Wait(&mu_);
    if (w->prev_ != nullptr) w->prev_->next_ = w->next_;
    if (w->next_ != nullptr) w->next_->prev_ = w->prev_;
    if (head_ == w) head_ = w->next_;
    w->prev_ = w->next_ = nullptr;
  }

 private:
  // Registered wakers cannot go away while waking_ is set (RemoveWaker waits for it), and
  // none is added once closed_ is set: the list is read without the lock, which each Wake may
  // need.
  void wakeAll() NO_THREAD_SAFETY_ANALYSIS {
    for (Waker* w = head_; w != nullptr; w = w->next_) w->Wake();
  }

  mutable Mutex mu_;
  mutable CondVar cv_;
  mutable Waker* head_ GUARDED_BY(mu_) = nullptr;  // read without mu_ by Close while waking_
  bool closed_ GUARDED_BY(mu_) = false;
  mutable bool waking_ GUARDED_BY(mu_) = false;  // Close is calling the wakers
};

// A bounded queue between tasks. Capacity 0 is a hand-off: Send returns only once a receiver
// has taken the item. Close wakes everyone; items already queued can still be received.
//
// A thread that finds what it wants (an item, room) goes on without sleeping; nobody is woken
// unless somebody waits. The batch operations move everything that is ready under one lock and
// one wake-up, and still never let more than the capacity wait in the queue (for a hand-off:
// one batch, which its sender holds anyway).
// Thread-safe.
template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t Capacity() const { return capacity_; }

  std::size_t Size() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return items_.size();
  }

  // Queues the item, waiting for room (and, for a hand-off, for a receiver). False when the
  // queue is closed or `stop` closes first; the item is then not queued.
  bool Send(T item, const Signal* stop = nullptr) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    const std::size_t room = capacity_ == 0 ? 1 : capacity_;
    if (!waitSender(stop, [&]() REQUIRES(mu_) { return items_.size() < room; })) return false;
    const std::uint64_t last = pushLocked(std::move(item));
    if (capacity_ == 0) awaitTaken(stop, last);
    return true;
  }

  // Queues every item in order, waiting for room as it goes; a hand-off returns once a
  // receiver has taken them all. Returns how many were queued: fewer than given only when the
  // queue or `stop` closed (the rest stay in `items`, from the front). `items` is left with
  // the ones not queued.
  std::size_t SendBatch(std::vector<T>* items, const Signal* stop = nullptr) EXCLUDES(mu_) {
    std::size_t sent = 0;
    {
      MutexLock lock(&mu_);
      std::uint64_t last = 0;
      while (sent < items->size()) {
        const bool ok = waitSender(stop, [&]() REQUIRES(mu_) {
          return capacity_ == 0 ? items_.empty() : items_.size() < capacity_;
        });
        if (!ok) break;
        const std::size_t room =
            capacity_ == 0 ? items->size() - sent : capacity_ - items_.size();
        const std::size_t n = std::min(room, items->size() - sent);
        for (std::size_t i = 0; i < n; i++) {
          last = pushLocked(std::move((*items)[sent + i]), false);
        }
        sent += n;
        wakeReceivers();
      }
      if (capacity_ == 0 && sent > 0) awaitTaken(stop, last);
    }
    items->erase(items->begin(), items->begin() + static_cast<std::ptrdiff_t>(sent));
    return sent;
  }

  // Queues from the front of `items` as many as there is room for now, without waiting, and
  // removes them from `items`. Returns how many. A hand-off takes the whole batch when no
  // other batch waits in it (the one batch a sender would hold anyway), and its sender does
  // not wait for the taking.
  std::size_t TrySendBatch(std::vector<T>* items) EXCLUDES(mu_) {
    std::size_t n = 0;
    {
      MutexLock lock(&mu_);
      if (closed_) return 0;
      if (capacity_ == 0) {
        if (!items_.empty()) return 0;
        n = items->size();
      } else {
        if (items_.size() >= capacity_) return 0;
        n = std::min(capacity_ - items_.size(), items->size());
      }
      for (std::size_t i = 0; i < n; i++) pushLocked(std::move((*items)[i]), false);
      if (n > 0) wakeReceivers();
    }
    items->erase(items->begin(), items->begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  // Queues the item only when that needs no wait (room in the buffer). False otherwise.
  bool TrySend(T item) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (closed_ || capacity_ == 0 || items_.size() >= capacity_) return false;
    pushLocked(std::move(item));
    return true;
  }

  // Takes the next item, waiting for one. Nothing when the queue is closed and empty, or when
  // `stop` closes first.
  std::optional<T> Receive(const Signal* stop = nullptr) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    waitReceiver(stop, std::nullopt);
    return takeLocked();
  }

  // Waits for at least one item, then moves up to `max` of those queued into `out` (appended).
  // Returns how many; 0 when the queue is closed and empty, or when `stop` closes first.
  std::size_t ReceiveBatch(std::vector<T>* out, std::size_t max, const Signal* stop = nullptr)
      EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    waitReceiver(stop, std::nullopt);
    return takeBatchLocked(out, max);
  }

  // As Receive, but gives up after `d`.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> d,
                              const Signal* stop = nullptr) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    waitReceiver(stop, std::chrono::steady_clock::now() + d);
    return takeLocked();
  }

  std::optional<T> TryReceive() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return takeLocked();
  }

  void Close() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    closed_ = true;
    // Under the lock: a waiter may destroy the queue as soon as it sees closed_.
    not_empty_.SignalAll();
    not_full_.SignalAll();
  }

  bool Closed() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return closed_;
  }

 private:
  // Wakes this queue's waiters when the stop signal closes, for the length of one wait.
  class Watch final : public Signal::Waker {
   public:
    Watch(Chan* ch, const Signal* stop) : ch_(ch), stop_(stop) {
      registered_ = stop_ != nullptr && stop_->AddWaker(this);
    }
    ~Watch() {
      if (registered_) stop_->RemoveWaker(this);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    void Wake() override {
      MutexLock lock(&ch_->mu_);
      ch_->not_empty_.SignalAll();
      ch_->not_full_.SignalAll();
    }

   private:
    Chan* ch_;
    const Signal* stop_;
    bool registered_ = false;
  };

  static bool stopped(const Signal* stop) { return stop != nullptr && stop->Closed(); }

  // Waits until `ready`, the queue closes or `stop` closes; true when ready and open.
  template <class Ready>
  bool waitSender(const Signal* stop, Ready ready) REQUIRES(mu_) {
    while (true) {
      if (closed_ || stopped(stop)) return false;
      if (ready()) return true;
      // The watch is registered and removed without our lock: a Close calling Wake takes it.
      mu_.Unlock();
      {
        Watch watch(this, stop);
        mu_.Lock();
        send_waiting_++;
        while (!closed_ && !stopped(stop) && !ready()) not_full_.Wait(&mu_);
        send_waiting_--;
        mu_.Unlock();
      }
      mu_.Lock();
    }
  }

  void waitReceiver(const Signal* stop,
                    std::optional<std::chrono::steady_clock::time_point> deadline) REQUIRES(mu_) {
    auto ready = [&]() REQUIRES(mu_) { return closed_ || stopped(stop) || !items_.empty(); };
    if (ready()) return;
    mu_.Unlock();
    {
      Watch watch(this, stop);
      mu_.Lock();
      recv_waiting_++;
      while (!ready()) {
        if (!deadline) {
          not_empty_.Wait(&mu_);
        } else if (!not_empty_.WaitUntil(&mu_, *deadline)) {
          break;
        }
      }
      recv_waiting_--;
      mu_.Unlock();
    }
    mu_.Lock();
  }

  // Waits until the item of sequence `last` has been taken (or the queue or stop closed: the
  // items then stay queued for whoever drains it).
  void awaitTaken(const Signal* stop, std::uint64_t last) REQUIRES(mu_) {
    auto taken = [&]() REQUIRES(mu_) { return taken_seq_ > last || closed_ || stopped(stop); };
    if (taken()) return;
    mu_.Unlock();
    {
      Watch watch(this, stop);
      mu_.Lock();
      send_waiting_++;
      while (!taken()) not_full_.Wait(&mu_);
      send_waiting_--;
      mu_.Unlock();
    }
    mu_.Lock();
  }

  // Returns the item's sequence number.
  std::uint64_t pushLocked(T item, bool wake = true) REQUIRES(mu_) {
    items_.push_back(std::move(item));
    const std::uint64_t seq = next_seq_++;
    if (wake) wakeReceivers();
    return seq;
  }

  void wakeReceivers() REQUIRES(mu_) {
    if (recv_waiting_ > 0) not_empty_.SignalAll();
  }
  void wakeSenders() REQUIRES(mu_) {
    if (send_waiting_ > 0) not_full_.SignalAll();
  }

  std::optional<T> takeLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    taken_seq_++;
    wakeSenders();
    return out;
  }

  std::size_t takeBatchLocked(std::vector<T>* out, std::size_t max) REQUIRES(mu_) {
    const std::size_t n = std::min(max, items_.size());
    for (std::size_t i = 0; i < n; i++) {
      out->push_back(std::move(items_.front()));
      items_.pop_front();
    }
    taken_seq_ += n;
    if (n > 0) wakeSenders();
    return n;
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar not_empty_;  // receivers wait here
  CondVar not_full_;   // senders wait here: for room, or for a hand-off's taker
  std::deque<T> items_ GUARDED_BY(mu_);
  std::uint64_t next_seq_ GUARDED_BY(mu_) = 0;
  std::uint64_t taken_seq_ GUARDED_BY(mu_) = 0;
  int recv_waiting_ GUARDED_BY(mu_) = 0;
  int send_waiting_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace base
