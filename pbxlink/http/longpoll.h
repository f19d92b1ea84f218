#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "base/result.h"
#include "pbxlink/http/request.h"

namespace pbxlink::http {

struct LongPollOptions {
  using Clock = std::function<std::int64_t()>;  // milliseconds since 1970-01-01 UTC
  int max_timeout_seconds = 120;
  std::size_t max_events_per_category = 250;
  // Seconds a kept event stays available; 0: kept events never expire.
  std::int64_t event_time_to_live_seconds = 0;
  Clock clock;  // the system clock when unset
};

// The long-poll publisher behind "/events". An event published while clients wait in its
// category goes to every one of them and is not kept; otherwise it is kept (at most
// `max_events_per_category`, the oldest dropped first, expiring after the time to live) and
// handed, with the other kept events newer than the client's "since_time", to the first client
// that asks, leaving the buffer.
// Thread-safe: Publish runs on the fan-out thread, Subscribe and Cancel on HTTP threads. The
// delivery callbacks run on the publishing thread, outside the lock.
class LongPoll {
 public:
  // Receives the answer body of a waiting client; a null body means the publisher shut down.
  using Deliver = std::function<void(std::shared_ptr<const std::string> body)>;

  // Fails for a negative time to live.
  static base::Result<std::unique_ptr<LongPoll>> Start(LongPollOptions options);

  // What to do with one "/events" request: answer at once, or wait up to `timeout` for a
  // delivery to `waiter` of `category` (then answer TimeoutResponse).
  struct Poll {
    std::optional<HttpResponse> answer;
    std::string category;
    std::uint64_t waiter = 0;
    std::chrono::seconds timeout{0};
  };
  Poll Subscribe(const Query& query, Deliver deliver) EXCLUDES(mu_);
  // Takes a waiter back; true when it was still waiting, so its Deliver will never run.
  bool Cancel(const std::string& category, std::uint64_t waiter) EXCLUDES(mu_);

  // `data` is a JSON text.
  base::Status Publish(const std::string& category, std::string data) EXCLUDES(mu_);
  // Ends every wait (their Deliver gets a null body) and refuses new ones.
  void Shutdown() EXCLUDES(mu_);

  HttpResponse TimeoutResponse() const;
  static HttpResponse EventsResponse(std::string body);

  std::size_t Waiting() const EXCLUDES(mu_);
  std::size_t Kept(const std::string& category) const EXCLUDES(mu_);

 private:
  explicit LongPoll(LongPollOptions options);

  struct Event {
    std::int64_t timestamp;
    std::string data;
  };
  struct Category {
    std::deque<Event> kept;
    std::unordered_map<std::uint64_t, Deliver> waiters;
  };
  std::int64_t now() const { return options_.clock(); }
  // REQUIRES: mu_ held.
  void dropExpired(Category& c, std::int64_t now) const;
  static std::string eventJson(const std::string& category, const Event& e);
  HttpResponse errorResponse(const std::string& text) const;

  const LongPollOptions options_;
  mutable base::Mutex mu_;
  std::map<std::string, Category, std::less<>> categories_ GUARDED_BY(mu_);
  std::uint64_t next_waiter_ GUARDED_BY(mu_) = 1;
  std::size_t waiting_ GUARDED_BY(mu_) = 0;
  bool shut_down_ GUARDED_BY(mu_) = false;
};

}  // namespace pbxlink::http
