#include "pbxlink/http/longpoll.h"

#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

namespace pbxlink::http {

namespace {

constexpr std::size_t kMaxCategoryLength = 1024;

std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string JsonString(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

base::Result<std::unique_ptr<LongPoll>> LongPoll::Start(LongPollOptions options) {
  if (options.event_time_to_live_seconds < 0) {
    return base::Fail("event time to live must be zero or more");
  }
  return std::unique_ptr<LongPoll>(new LongPoll(std::move(options)));
}

LongPoll::LongPoll(LongPollOptions options) : options_([&] {
  if (!options.clock) {
    options.clock = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  return std::move(options);
}()) {}

HttpResponse LongPoll::EventsResponse(std::string body) {
  HttpResponse r;
  r.Set("Content-Type", "application/json")
      .Set("Cache-Control", "no-cache, no-store, must-revalidate")
      .Set("Pragma", "no-cache")
      .Set("Expires", "0");
  r.body = std::move(body);
  return r;
}

// Parameter errors are answered 200 like every other long-poll answer; clients read "error".
HttpResponse LongPoll::errorResponse(const std::string& text) const {
  return EventsResponse("{\"error\":" + JsonString(text) + "}");
}

HttpResponse LongPoll::TimeoutResponse() const {
  return EventsResponse("{\"timeout\":\"no events before timeout\",\"timestamp\":" +
                        std::to_string(now()) + "}");
}

std::string LongPoll::eventJson(const std::string& category, const Event& e) {
  return "{\"timestamp\":" + std::to_string(e.timestamp) + ",\"category\":" +
         JsonString(category) + ",\"data\":" + e.data + "}";
}

void LongPoll::dropExpired(Category& c, std::int64_t now) const {
  if (options_.event_time_to_live_seconds <= 0) return;
  const std::int64_t oldest = now - options_.event_time_to_live_seconds * 1000;
  while (!c.kept.empty() && c.kept.front().timestamp < oldest) c.kept.pop_front();
}

LongPoll::Poll LongPoll::Subscribe(const Query& query, Deliver deliver) {
  Poll poll;
  auto timeout = ParseInt(query.Get("timeout"));
  if (!timeout || *timeout < 1 || *timeout > options_.max_timeout_seconds) {
    poll.answer = errorResponse("Invalid timeout arg.  Must be 1-" +
                                std::to_string(options_.max_timeout_seconds) + ".");
    return poll;
  }
  std::string category = query.Get("category");
  if (category.empty() || category.size() > kMaxCategoryLength) {
    poll.answer =
        errorResponse("Invalid subscription category, must be 1-1024 characters long.");
    return poll;
  }
  std::optional<std::int64_t> since;
  if (query.Has("since_time")) {
    since = ParseInt(query.Get("since_time"));
    if (!since || *since < 0) {
      poll.answer = errorResponse("Invalid last_event_time arg.");
      return poll;
    }
  }

  const std::int64_t t = now();
  base::MutexLock lock(&mu_);
  if (shut_down_) {
    poll.answer = TimeoutResponse();
    return poll;
  }
  auto it = categories_.find(category);
  if (since && it != categories_.end()) {
    Category& c = it->second;
    dropExpired(c, t);
    std::string body;
    for (auto e = c.kept.begin(); e != c.kept.end();) {
      if (e->timestamp <= *since) {
        ++e;
        continue;
      }
      body += body.empty() ? "{\"events\":[" : ",";
      body += eventJson(category, *e);
      e = c.kept.erase(e);
    }
    if (!body.empty()) {
      poll.answer = EventsResponse(body + "]}");
      return poll;
    }
  }
  if (it == categories_.end()) it = categories_.emplace(category, Category{}).first;
  poll.category = std::move(category);
  poll.waiter = next_waiter_++;
  poll.timeout = std::chrono::seconds(*timeout);
  it->second.waiters.emplace(poll.waiter, std::move(deliver));
  ++waiting_;
  return poll;
}

bool LongPoll::Cancel(const std::string& category, std::uint64_t waiter) {
  base::MutexLock lock(&mu_);
  auto it = categories_.find(category);
  if (it == categories_.end()) return false;
  if (it->second.waiters.erase(waiter) == 0) return false;
  --waiting_;
  // A category nobody waits on and nothing is kept in costs nothing to forget.
  if (it->second.waiters.empty() && it->second.kept.empty()) categories_.erase(it);
  return true;
}

base::Status LongPoll::Publish(const std::string& category, std::string data) {
  if (category.empty() || category.size() > kMaxCategoryLength) {
    return base::Fail("Invalid subscription category, must be 1-1024 characters long.");
  }
  std::unordered_map<std::uint64_t, Deliver> waiters;
  std::shared_ptr<const std::string> body;
  {
    base::MutexLock lock(&mu_);
    if (shut_down_) return base::Fail("long-poll manager is shut down");
    Event e{now(), std::move(data)};
    Category& c = categories_[category];
    if (c.waiters.empty()) {
      dropExpired(c, e.timestamp);
      c.kept.push_back(std::move(e));
      while (c.kept.size() > options_.max_events_per_category) c.kept.pop_front();
      return base::Ok();
    }
    waiters.swap(c.waiters);
    waiting_ -= waiters.size();
    body = std::make_shared<const std::string>("{\"events\":[" + eventJson(category, e) + "]}");
    if (c.kept.empty()) categories_.erase(category);
  }
  for (auto& [id, deliver] : waiters) deliver(body);
  return base::Ok();
}

void LongPoll::Shutdown() {
  std::vector<Deliver> all;
  {
    base::MutexLock lock(&mu_);
    shut_down_ = true;
    for (auto& [name, c] : categories_) {
      for (auto& [id, deliver] : c.waiters) all.push_back(std::move(deliver));
    }
    categories_.clear();
    waiting_ = 0;
  }
  for (auto& deliver : all) deliver(nullptr);
}

std::size_t LongPoll::Waiting() const {
  base::MutexLock lock(&mu_);
  return waiting_;
}

std::size_t LongPoll::Kept(const std::string& category) const {
  base::MutexLock lock(&mu_);
  auto it = categories_.find(category);
  return it == categories_.end() ? 0 : it->second.kept.size();
}

}  // namespace pbxlink::http
