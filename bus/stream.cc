#include "bus/stream.h"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/metrics.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "bus/nats_security.h"

namespace bus {

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  if (text.empty()) return base::Fail("empty duration");
  std::chrono::nanoseconds total{0};
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == start || i - start > 12) return base::Fail("bad duration \"" + std::string(text) + "\"");
    std::int64_t n = std::stoll(std::string(text.substr(start, i - start)));
    size_t unit_start = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view unit = text.substr(unit_start, i - unit_start);
    if (unit == "h") {
      total += std::chrono::hours(n);
    } else if (unit == "m") {
      total += std::chrono::minutes(n);
    } else if (unit == "s") {
      total += std::chrono::seconds(n);
    } else if (unit == "ms") {
      total += std::chrono::milliseconds(n);
    } else {
      return base::Fail("bad duration \"" + std::string(text) + "\": units are h, m, s, ms");
    }
  }
  return total;
}

std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d.count() == 0) return "0s";
  std::string out;
  auto h = duration_cast<hours>(d);
  d -= h;
  auto m = duration_cast<minutes>(d);
  d -= m;
  auto s = duration_cast<seconds>(d);
  d -= s;
  auto ms = duration_cast<milliseconds>(d);
  if (h.count() != 0) out += std::to_string(h.count()) + "h";
  if (m.count() != 0) out += std::to_string(m.count()) + "m";
  if (s.count() != 0) out += std::to_string(s.count()) + "s";
  if (ms.count() != 0) out += std::to_string(ms.count()) + "ms";
  return out;
}

base::Result<std::optional<StreamConfig>> StreamConfigFromJson(const nlohmann::json* obj,
                                                               const std::string& default_name) {
  if (obj == nullptr || obj->is_null()) return std::optional<StreamConfig>();
  const std::string where = "mq.jetstream";
  if (!obj->is_object()) return base::Fail(where + ": an object is expected");
  StreamConfig c;
  c.name = default_name;
  for (auto it = obj->begin(); it != obj->end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& v = it.value();
    if (key == "stream") {
      if (!v.is_string() || v.get<std::string>().empty()) {
        return base::Fail(where + ".stream: a non-empty text is expected");
      }
      c.name = v.get<std::string>();
      if (c.name.find_first_of(" .*>\t/\\") != std::string::npos) {
        return base::Fail(where + ".stream: a name without spaces, dots, slashes or wildcards");
      }
    } else if (key == "max_age" || key == "duplicate_window") {
      if (!v.is_string()) return base::Fail(where + "." + key + ": a duration text is expected");
      auto d = ParseDuration(v.get<std::string>());
      if (!d) return base::Fail(where + "." + key + ": " + d.error().message);
      (key == "max_age" ? c.max_age : c.duplicate_window) = *d;
    } else if (key == "max_bytes") {
      if (!v.is_number_integer() || v.get<std::int64_t>() < 0) {
        return base::Fail(where + ".max_bytes: a whole number, 0 or more, is expected");
      }
      c.max_bytes = v.get<std::int64_t>();
    } else if (key == "replicas") {
      if (!v.is_number_integer() || v.get<std::int64_t>() < 1 || v.get<std::int64_t>() > 5) {
        return base::Fail(where + ".replicas: a whole number from 1 to 5 is expected");
      }
      c.replicas = static_cast<int>(v.get<std::int64_t>());
    } else {
      return base::Fail(where + ": unknown setting \"" + key + "\"");
    }
  }
  if (c.duplicate_window.count() == 0) {
    return base::Fail(where + ".duplicate_window: must be longer than 0");
  }
  if (c.max_age.count() != 0 && c.duplicate_window > c.max_age) {
    return base::Fail(where + ".duplicate_window: must not be longer than max_age");
  }
  return std::optional<StreamConfig>(std::move(c));
}

std::string MessageId(std::string_view kind, std::string_view key, std::string_view payload) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : payload) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016" PRIx64, h);
  std::string id;
  id.reserve(kind.size() + key.size() + 18);
  id.append(kind).append(":").append(key).append(":").append(hex);
  return id;
}

namespace {

std::string NatsText(natsStatus s) { return natsStatus_GetText(s); }

struct JsCtxDeleter {
  void operator()(jsCtx* js) const { jsCtx_Destroy(js); }
};
struct StreamInfoDeleter {
  void operator()(jsStreamInfo* si) const { jsStreamInfo_Destroy(si); }
};

// A message waiting for the server's acknowledgement.
struct Pending {
  std::string subject;
  std::string data;
  std::string msg_id;
};

// How long the sender waits after a refused message before it sends again.
constexpr auto kRetryPause = std::chrono::milliseconds(200);
constexpr std::int64_t kAckPollMs = 200;

class JsPublisher final : public StreamPublisher {
 public:
  JsPublisher(StreamConfig config, StreamOptions options)
      : config_(std::move(config)), options_(std::move(options)),
        subjects_(config_.subjects.begin(), config_.subjects.end()) {}

  ~JsPublisher() override {
    stop_.store(true);
    {
      base::MutexLock lock(&mu_);
      cv_.SignalAll();
    }
    sender_.Join();
    acks_thread_.Join();
    if (acks_ != nullptr) {
      (void)natsSubscription_Unsubscribe(acks_);
      natsSubscription_Destroy(acks_);
    }
    if (nc_ != nullptr) {
      natsConnection_Close(nc_);
      base::MutexLock lock(&mu_);
      while (!closed_) cv_.Wait(&mu_);
    }
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
  }

  base::Status Open(const std::string& url) {
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s != NATS_OK) return base::Fail(NatsText(s));
    s = natsOptions_SetURL(opts, url.c_str());
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 250);
    if (s == NATS_OK && !options_.client_name.empty()) {
      s = natsOptions_SetName(opts, options_.client_name.c_str());
    }
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, &onDisconnected, this);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &onReconnected, this);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, &onClosed, this);
    if (s == NATS_OK) s = ApplySecurity(opts, options_.security);
    if (s == NATS_OK) s = natsConnection_Connect(&nc_, opts);
    natsOptions_Destroy(opts);
    if (s != NATS_OK) {
      base::MutexLock lock(&mu_);
      closed_ = true;  // no connection, no closed notification to wait for
      return base::Fail(NatsText(s));
    }
    if (base::Status st = ensureStream(); !st) return st;
    natsInbox* inbox = nullptr;
    s = natsInbox_Create(&inbox);
    if (s != NATS_OK) return base::Fail(NatsText(s));
    inbox_ = std::string(reinterpret_cast<const char*>(inbox));
    natsInbox_Destroy(inbox);
    s = natsConnection_SubscribeSync(&acks_, nc_, (inbox_ + ".*").c_str());
    if (s != NATS_OK) return base::Fail(NatsText(s));
    {
      base::MutexLock lock(&mu_);
      connected_ = true;
    }
    acks_thread_ = base::Thread("stream-acks", [this] { readAcks(); });
    sender_ = base::Thread("stream-send", [this] { send(); });
    return base::Ok();
  }

  bool Covers(std::string_view subject) const override {
    return subjects_.count(std::string(subject)) != 0;
  }

  base::Status Publish(std::string_view subject, std::string_view data,
                       std::string_view msg_id) override {
    base::MutexLock lock(&mu_);
    if (buffered_bytes_ + data.size() > options_.max_buffered_bytes) {
      ++refused_;
      if (!full_logged_) {
        full_logged_ = true;
        base::log::Error("stream buffer full: messages are refused",
                         {{"stream", config_.name}, {"buffered", std::to_string(buffer_.size())}});
      }
      return base::Fail("stream buffer full");
    }
    full_logged_ = false;
    buffered_bytes_ += data.size();
    buffer_.emplace(next_key_++,
                    Pending{std::string(subject), std::string(data), std::string(msg_id)});
    cv_.SignalAll();
    return base::Ok();
  }

  base::Status WaitAcked(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    base::MutexLock lock(&mu_);
    const std::uint64_t last = next_key_;
    while (!buffer_.empty() && buffer_.begin()->first < last) {
      if (!cv_.WaitUntil(&mu_, deadline)) {
        if (!buffer_.empty() && buffer_.begin()->first < last) {
          return base::Fail("not acknowledged in time" +
                            (last_error_.empty() ? std::string() : ": " + last_error_));
        }
      }
    }
    return base::Ok();
  }

  Stats GetStats() const override {
    base::MutexLock lock(&mu_);
    Stats s;
    s.connected = connected_;
    s.buffered = buffer_.size();
    s.in_flight = in_flight_;
    s.acked = acked_;
    s.duplicates = duplicates_;
    s.resent = resent_;
    s.refused = refused_;
    s.last_error = last_error_;
    return s;
  }

 private:
  // Creates the stream, or checks that the one found has the configured settings.
  base::Status ensureStream() {
    jsCtx* raw_js = nullptr;
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 5000;
    natsStatus s = natsConnection_JetStream(&raw_js, nc_, &jo);
    if (s != NATS_OK) return base::Fail(NatsText(s));
    std::unique_ptr<jsCtx, JsCtxDeleter> js(raw_js);
    jsStreamInfo* raw_si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    s = js_GetStreamInfo(&raw_si, js.get(), config_.name.c_str(), nullptr, &jerr);
    std::unique_ptr<jsStreamInfo, StreamInfoDeleter> si(raw_si);
    if (s == NATS_OK && si) return checkStream(*si->Config);
    if (s != NATS_NOT_FOUND) {
      return base::Fail("cannot look up stream " + config_.name + ": " + lastError(s));
    }
    std::vector<const char*> subjects;
    for (const std::string& subj : config_.subjects) subjects.push_back(subj.c_str());
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = config_.name.c_str();
    sc.Subjects = subjects.data();
    sc.SubjectsLen = static_cast<int>(subjects.size());
    sc.Retention = js_LimitsPolicy;
    sc.Storage = js_FileStorage;
    sc.MaxAge = config_.max_age.count();
    sc.MaxBytes = config_.max_bytes > 0 ? config_.max_bytes : -1;
    sc.Replicas = config_.replicas;
    sc.Duplicates = config_.duplicate_window.count();
    raw_si = nullptr;
    s = js_AddStream(&raw_si, js.get(), &sc, nullptr, &jerr);
    si.reset(raw_si);
    if (s != NATS_OK) return base::Fail("cannot create stream " + config_.name + ": " + lastError(s));
    base::log::Info("stream created", {{"stream", config_.name}});
    return base::Ok();
  }

  base::Status checkStream(const jsStreamConfig& have) {
    std::vector<std::string> diffs;
    std::set<std::string> subjects;
    for (int i = 0; i < have.SubjectsLen; ++i) subjects.insert(have.Subjects[i]);
    if (subjects != subjects_) {
      std::string list;
      for (const std::string& subj : subjects) list += (list.empty() ? "" : ",") + subj;
      diffs.push_back("subjects " + list);
    }
    if (have.MaxAge != config_.max_age.count()) {
      diffs.push_back("max_age " + DurationText(std::chrono::nanoseconds(have.MaxAge)));
    }
    const std::int64_t want_bytes = config_.max_bytes > 0 ? config_.max_bytes : -1;
    if (have.MaxBytes != want_bytes) {
      diffs.push_back("max_bytes " + std::to_string(have.MaxBytes < 0 ? 0 : have.MaxBytes));
    }
    if (have.Replicas != config_.replicas) diffs.push_back("replicas " + std::to_string(have.Replicas));
    if (have.Duplicates != config_.duplicate_window.count()) {
      diffs.push_back("duplicate_window " +
                      DurationText(std::chrono::nanoseconds(have.Duplicates)));
    }
    if (have.Storage != js_FileStorage) diffs.push_back("memory storage");
    if (have.Retention != js_LimitsPolicy) diffs.push_back("retention other than limits");
    if (diffs.empty()) return base::Ok();
    std::string text = "stream " + config_.name + " exists with other settings:";
    for (const std::string& d : diffs) text += " " + d + ";";
    text.pop_back();
    return base::Fail(text + " (it is left as it is)");
  }

  static std::string lastError(natsStatus s) {
    natsStatus last = NATS_OK;
    const char* detail = nats_GetLastError(&last);
    std::string text = NatsText(s);
    std::string said = detail != nullptr ? detail : "";
    if (!said.empty() && said.front() == '(') {
      if (size_t end = said.find("): "); end != std::string::npos) said.erase(0, end + 3);
    }
    if (!said.empty() && text.find(said) == std::string::npos) text += ": " + said;
    return text;
  }

  // Everything sent and not acknowledged goes again, from the oldest on, so that the stream
  // keeps the order; the server drops the copies it already stored.
  void goBack() REQUIRES(mu_) {
    if (in_flight_ != 0) resent_ += in_flight_;
    in_flight_ = 0;
    next_send_ = buffer_.empty() ? next_key_ : buffer_.begin()->first;
  }

  void send() {
    base::MutexLock lock(&mu_);
    while (!stop_.load()) {
      const auto now = std::chrono::steady_clock::now();
      if (in_flight_ != 0 && now - oldest_sent_ >= options_.ack_wait) {
        setError("acknowledgement timed out");
        goBack();
      }
      if (!connected_ || now < pause_until_) {
        (void)cv_.WaitFor(&mu_, std::chrono::milliseconds(50));
        continue;
      }
      auto it = buffer_.lower_bound(next_send_);
      if (it == buffer_.end() || in_flight_ >= options_.max_in_flight) {
        (void)cv_.WaitFor(&mu_, std::chrono::milliseconds(50));
        continue;
      }
      const std::uint64_t key = it->first;
      Pending p = it->second;  // copied: the buffer may lose it while the lock is released
      if (in_flight_ == 0) oldest_sent_ = now;
      ++in_flight_;
      next_send_ = key + 1;
      mu_.Unlock();
      natsStatus s = publish(key, p);
      mu_.Lock();
      if (s != NATS_OK) {
        setError("publish: " + NatsText(s));
        goBack();
        pause_until_ = std::chrono::steady_clock::now() + kRetryPause;
      }
    }
  }

  natsStatus publish(std::uint64_t key, const Pending& p) {
    natsMsg* msg = nullptr;
    const std::string reply = inbox_ + "." + std::to_string(key);
    natsStatus s = natsMsg_Create(&msg, p.subject.c_str(), reply.c_str(), p.data.data(),
                                  static_cast<int>(p.data.size()));
    if (s != NATS_OK) return s;
    s = natsMsgHeader_Set(msg, "Nats-Msg-Id", p.msg_id.c_str());
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Expected-Stream", config_.name.c_str());
    if (s == NATS_OK) s = natsConnection_PublishMsg(nc_, msg);
    natsMsg_Destroy(msg);
    return s;
  }

  void readAcks() {
    while (!stop_.load()) {
      natsMsg* raw = nullptr;
      natsStatus s = natsSubscription_NextMsg(&raw, acks_, kAckPollMs);
      if (s != NATS_OK) {
        if (!natsSubscription_IsValid(acks_)) return;
        continue;
      }
      const char* subj = natsMsg_GetSubject(raw);
      const char* dot = subj != nullptr ? std::strrchr(subj, '.') : nullptr;
      std::uint64_t key = dot != nullptr ? std::strtoull(dot + 1, nullptr, 10) : 0;
      std::string data(natsMsg_GetData(raw), static_cast<size_t>(natsMsg_GetDataLength(raw)));
      const char* status = nullptr;
      bool no_stream = natsMsgHeader_Get(raw, "Status", &status) == NATS_OK && status != nullptr;
      natsMsg_Destroy(raw);
      handleAck(key, data, no_stream);
    }
  }

  void handleAck(std::uint64_t key, const std::string& data, bool status_only) {
    std::string error;
    bool duplicate = false;
    if (status_only || data.empty()) {
      error = "no stream answered";
    } else {
      nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
      if (j.is_discarded() || !j.is_object()) {
        error = "unreadable acknowledgement";
      } else if (auto e = j.find("error"); e != j.end()) {
        error = e->is_object() ? e->value("description", std::string("error")) : "error";
      } else if (j.contains("seq")) {
        duplicate = j.value("duplicate", false);
      } else {
        error = "unreadable acknowledgement";
      }
    }
    base::MutexLock lock(&mu_);
    auto it = buffer_.find(key);
    if (it == buffer_.end()) return;  // an earlier copy was acknowledged already
    if (!error.empty()) {
      setError(error);
      if (key < next_send_) {
        goBack();
        pause_until_ = std::chrono::steady_clock::now() + kRetryPause;
      }
      return;
    }
    buffered_bytes_ -= it->second.data.size();
    buffer_.erase(it);
    (duplicate ? duplicates_ : acked_) += 1;
    if (key < next_send_ && in_flight_ > 0) {
      --in_flight_;
      oldest_sent_ = std::chrono::steady_clock::now();
    }
    cv_.SignalAll();
  }

  void setError(std::string text) REQUIRES(mu_) {
    if (text != last_error_) {
      base::log::Warn("stream publishing", {{"stream", config_.name}, {"error", text}});
    }
    last_error_ = std::move(text);
  }

  static void onDisconnected(natsConnection* /*nc*/, void* closure) {
    auto* self = static_cast<JsPublisher*>(closure);
    base::MutexLock lock(&self->mu_);
    self->connected_ = false;
    self->goBack();
    self->cv_.SignalAll();
  }

  static void onReconnected(natsConnection* /*nc*/, void* closure) {
    auto* self = static_cast<JsPublisher*>(closure);
    base::MutexLock lock(&self->mu_);
    self->connected_ = true;
    self->goBack();
    self->cv_.SignalAll();
  }

  static void onClosed(natsConnection* /*nc*/, void* closure) {
    auto* self = static_cast<JsPublisher*>(closure);
    base::MutexLock lock(&self->mu_);
    self->closed_ = true;
    self->connected_ = false;
    self->cv_.SignalAll();
  }

  const StreamConfig config_;
  const StreamOptions options_;
  const std::set<std::string> subjects_;
  natsConnection* nc_ = nullptr;
  natsSubscription* acks_ = nullptr;
  std::string inbox_;
  std::atomic<bool> stop_{false};
  base::Thread sender_;
  base::Thread acks_thread_;

  mutable base::Mutex mu_;
  base::CondVar cv_;
  // Not acknowledged yet, by the order of Publish.
  std::map<std::uint64_t, Pending> buffer_ GUARDED_BY(mu_);
  std::uint64_t buffered_bytes_ GUARDED_BY(mu_) = 0;
  std::uint64_t next_key_ GUARDED_BY(mu_) = 1;
  // Messages with smaller keys were sent (in_flight_ of them are not acknowledged yet).
  std::uint64_t next_send_ GUARDED_BY(mu_) = 1;
  std::uint64_t in_flight_ GUARDED_BY(mu_) = 0;
  // When the oldest message in flight was sent, or the latest acknowledgement came.
  std::chrono::steady_clock::time_point oldest_sent_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point pause_until_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool full_logged_ GUARDED_BY(mu_) = false;
  std::uint64_t acked_ GUARDED_BY(mu_) = 0;
  std::uint64_t duplicates_ GUARDED_BY(mu_) = 0;
  std::uint64_t resent_ GUARDED_BY(mu_) = 0;
  std::uint64_t refused_ GUARDED_BY(mu_) = 0;
  std::string last_error_ GUARDED_BY(mu_);
};

}  // namespace

void WriteStreamMetrics(base::MetricsText* m, const std::string& prefix,
                        const StreamPublisher::Stats& s) {
  m->Family(prefix + "_stream_up", "gauge", "1 while the event stream's connection is up.");
  m->Sample(prefix + "_stream_up", s.connected ? 1 : 0);
  m->Family(prefix + "_stream_acks_pending", "gauge",
           "Events sent into the stream and not acknowledged yet.");
  m->Sample(prefix + "_stream_acks_pending", s.in_flight);
  m->Family(prefix + "_stream_buffered", "gauge",
           "Events held until the stream acknowledges them (those in flight included).");
  m->Sample(prefix + "_stream_buffered", s.buffered);
  m->Family(prefix + "_stream_acked_total", "counter", "Events the stream acknowledged as stored.");
  m->Sample(prefix + "_stream_acked_total", s.acked);
  m->Family(prefix + "_stream_duplicates_total", "counter",
           "Events the stream already held (sent again after a lost acknowledgement).");
  m->Sample(prefix + "_stream_duplicates_total", s.duplicates);
  m->Family(prefix + "_stream_resent_total", "counter", "Events sent into the stream again.");
  m->Sample(prefix + "_stream_resent_total", s.resent);
  m->Family(prefix + "_stream_refused_total", "counter",
           "Events lost for the stream: its buffer was full while the server was away.");
  m->Sample(prefix + "_stream_refused_total", s.refused);
  if (!s.last_error.empty()) {
    m->Family(prefix + "_stream_last_error", "gauge", "The latest stream publishing failure.");
    m->Sample(prefix + "_stream_last_error", 1, {{"error", s.last_error}});
  }
}

std::string StreamTrouble(const StreamPublisher::Stats& s) {
  std::string why;
  if (!s.connected) why = "stream link down";
  // The latest failure matters while messages wait for it to pass.
  if (!s.last_error.empty() && (!s.connected || s.buffered != 0)) {
    why += (why.empty() ? "" : "; ") + std::string("stream: ") + s.last_error;
  }
  return why;
}

base::Result<std::unique_ptr<StreamPublisher>> OpenStream(const std::string& url,
                                                          const StreamConfig& config,
                                                          const StreamOptions& options) {
  if (config.name.empty()) return base::Fail("stream name is empty");
  if (config.subjects.empty()) return base::Fail("stream has no subjects");
  if (config.replicas < 1 || config.replicas > 5) return base::Fail("replicas must be 1 to 5");
  auto p = std::make_unique<JsPublisher>(config, options);
  if (base::Status st = p->Open(url); !st) return tl::unexpected(st.error());
  return std::unique_ptr<StreamPublisher>(std::move(p));
}

}  // namespace bus
