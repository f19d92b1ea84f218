#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/thread.h"

namespace pbxlink {

// One subscription of an extension.
struct Subscriber {
  std::string session;
  std::chrono::steady_clock::time_point timeout;
  std::string key;
};

// The table of live subscriptions: HTTP clients subscribe an extension with a key, and the
// call events of that extension then go to the CRM and long-poll side carrying the key. A
// subscription lasts 10 minutes after the last Subscribe of its extension; one sweeper thread
// for the whole table notices expiry within the minute and then removes every extension of
// the expired session.
// Thread-safe.
class Subscriptions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes kLifetime{10};
  static constexpr std::chrono::seconds kSweepEvery{60};

  // `sweep_every` zero starts no sweeper thread (tests call Sweep themselves).
  explicit Subscriptions(Clock clock = nullptr,
                         std::chrono::steady_clock::duration sweep_every = kSweepEvery);
  ~Subscriptions();
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

  // Adds a subscription, or renews an existing one of the extension (its session and key stay).
  // `user` and `version` are accepted and not used.
  void Subscribe(const std::string& session, const std::string& user,
                 const std::string& extension, const std::string& key,
                 const std::string& version) EXCLUDES(mu_);
  // Removes every subscription of the session.
  void Unsubscribe(const std::string& session) EXCLUDES(mu_);
  std::optional<Subscriber> Find(const std::string& extension) const EXCLUDES(mu_);
  std::size_t Size() const EXCLUDES(mu_);

  // Ends the subscriptions whose expiry has passed.
  void Sweep() EXCLUDES(mu_);

 private:
  void sweepLoop(std::chrono::steady_clock::duration every) EXCLUDES(stop_mu_);

  const Clock clock_;
  mutable base::Mutex mu_;
  std::map<std::string, Subscriber> filter_ GUARDED_BY(mu_);

  base::Mutex stop_mu_;
  base::CondVar stop_cv_;
  bool stopping_ GUARDED_BY(stop_mu_) = false;
  base::Thread sweeper_;
};

}  // namespace pbxlink
