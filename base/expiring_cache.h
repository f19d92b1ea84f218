#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread.h"

namespace base {

// A key/value cache whose items expire: each item has its own lifetime (the default one
// unless given). Expired items read as absent at once and are removed by Purge, which a
// background thread runs every `purge_interval` (none when the interval is zero). The
// eviction callback runs for every item removed by expiry or Delete, outside the lock.
// Thread-safe; the callback must not call back into the cache's destructor.
template <class K, class V>
class ExpiringCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Duration = std::chrono::steady_clock::duration;
  using EvictFn = std::function<void(const K&, const V&)>;
  // A lifetime of zero or less means the item never expires.
  static constexpr Duration kNoExpiry = Duration::zero();

  ExpiringCache(Duration default_lifetime, Duration purge_interval, Clock clock = nullptr)
      : default_lifetime_(default_lifetime),
        clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {
    if (purge_interval > Duration::zero()) {
      purger_ = Thread("cache-purge", [this, purge_interval] { PurgeLoop(purge_interval); });
    }
  }

  ~ExpiringCache() {
    {
      MutexLock lock(&mu_);
      stopping_ = true;
    }
    stop_cv_.SignalAll();
    purger_.Join();
  }

  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  void OnEvicted(EvictFn fn) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    on_evicted_ = std::move(fn);
  }

  void Set(const K& key, V value) { Set(key, std::move(value), default_lifetime_); }

  void Set(const K& key, V value, Duration lifetime) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    items_[key] = Item{std::move(value), ExpiryFrom(lifetime)};
  }

  // Stores the item only when the key is absent or expired; true when stored.
  bool Add(const K& key, V value, Duration lifetime) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    auto it = items_.find(key);
    if (it != items_.end() && !Expired(it->second)) return false;
    items_[key] = Item{std::move(value), ExpiryFrom(lifetime)};
    return true;
  }
  bool Add(const K& key, V value) { return Add(key, std::move(value), default_lifetime_); }

  std::optional<V> Get(const K& key) const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    auto it = items_.find(key);
    if (it == items_.end() || Expired(it->second)) return std::nullopt;
    return it->second.value;
  }

  void Delete(const K& key) EXCLUDES(mu_) {
    std::optional<std::pair<K, V>> gone;
    EvictFn cb;
    {
      MutexLock lock(&mu_);
      auto it = items_.find(key);
      if (it == items_.end()) return;
      gone.emplace(it->first, std::move(it->second.value));
      items_.erase(it);
      cb = on_evicted_;
    }
    if (cb) cb(gone->first, gone->second);
  }

  // Removes every expired item now.
  void Purge() EXCLUDES(mu_) {
    std::vector<std::pair<K, V>> gone;
    EvictFn cb;
    {
      MutexLock lock(&mu_);
      for (auto it = items_.begin(); it != items_.end();) {
        if (Expired(it->second)) {
          gone.emplace_back(it->first, std::move(it->second.value));
          it = items_.erase(it);
        } else {
          ++it;
        }
      }
      cb = on_evicted_;
    }
    if (cb) {
      for (const auto& [k, v] : gone) cb(k, v);
    }
  }

  // Items stored, expired ones not yet purged included.
  std::size_t Size() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return items_.size();
  }

  // A copy of the unexpired items.
  std::map<K, V> Items() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    std::map<K, V> out;
    for (const auto& [k, item] : items_) {
      if (!Expired(item)) out.emplace(k, item.value);
    }
    return out;
  }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Item {
    V value;
    std::optional<TimePoint> expires;
  };

  std::optional<TimePoint> ExpiryFrom(Duration lifetime) const {
    if (lifetime <= Duration::zero()) return std::nullopt;
    return clock_() + lifetime;
  }
  bool Expired(const Item& item) const { return item.expires && clock_() >= *item.expires; }

  void PurgeLoop(Duration interval) EXCLUDES(mu_) {
    while (!waitStopping(interval)) Purge();
  }
  // True once the cache is stopping; false when `interval` passed first.
  bool waitStopping(Duration interval) EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + interval;
    MutexLock lock(&mu_);
    while (!stopping_) {
      if (!stop_cv_.WaitUntil(&mu_, deadline)) return stopping_;
    }
    return true;
  }

  const Duration default_lifetime_;
  const Clock clock_;
  mutable Mutex mu_;
  CondVar stop_cv_;
  std::map<K, Item> items_ GUARDED_BY(mu_);
  EvictFn on_evicted_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  Thread purger_;
};

}  // namespace base
