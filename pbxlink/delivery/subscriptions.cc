#include "pbxlink/delivery/subscriptions.h"

#include <set>
#include <vector>

namespace pbxlink {

Subscriptions::Subscriptions(Clock clock, std::chrono::steady_clock::duration sweep_every)
    : clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {
  if (sweep_every > std::chrono::steady_clock::duration::zero()) {
    sweeper_ = base::Thread("subs-sweep", [this, sweep_every] { sweepLoop(sweep_every); });
  }
}

Subscriptions::~Subscriptions() {
  {
    base::MutexLock lock(&stop_mu_);
    stopping_ = true;
  }
  stop_cv_.SignalAll();
  sweeper_.Join();
}

void Subscriptions::Subscribe(const std::string& session, const std::string& /*user*/,
                              const std::string& extension, const std::string& key,
                              const std::string& /*version*/) {
  base::MutexLock lock(&mu_);
  auto expiry = clock_() + kLifetime;
  auto it = filter_.find(extension);
  if (it != filter_.end()) {
    it->second.timeout = expiry;
    return;
  }
  filter_.emplace(extension, Subscriber{session, expiry, key});
}

void Subscriptions::Unsubscribe(const std::string& session) {
  base::MutexLock lock(&mu_);
  std::erase_if(filter_, [&](const auto& kv) { return kv.second.session == session; });
}

std::optional<Subscriber> Subscriptions::Find(const std::string& extension) const {
  base::ReaderMutexLock lock(&mu_);
  auto it = filter_.find(extension);
  if (it == filter_.end()) return std::nullopt;
  return it->second;
}

std::size_t Subscriptions::Size() const {
  base::ReaderMutexLock lock(&mu_);
  return filter_.size();
}

void Subscriptions::Sweep() {
  std::set<std::string> expired;
  {
    base::ReaderMutexLock lock(&mu_);
    auto now = clock_();
    for (const auto& [ext, sub] : filter_) {
      if (now > sub.timeout) expired.insert(sub.session);
    }
  }
  for (const auto& session : expired) Unsubscribe(session);
}

void Subscriptions::sweepLoop(std::chrono::steady_clock::duration every) {
  while (true) {
    {
      const auto deadline = std::chrono::steady_clock::now() + every;
      base::MutexLock lock(&stop_mu_);
      while (!stopping_ && stop_cv_.WaitUntil(&stop_mu_, deadline)) {
      }
      if (stopping_) return;
    }
    Sweep();
  }
}

}  // namespace pbxlink
