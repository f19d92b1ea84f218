#include "bus/bus.h"

#include <nats/nats.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "bus/nats_security.h"

namespace bus {
namespace {

struct NatsOptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
using NatsOptionsPtr = std::unique_ptr<natsOptions, NatsOptionsDeleter>;

struct NatsMsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using NatsMsgPtr = std::unique_ptr<natsMsg, NatsMsgDeleter>;

struct NatsSubscriptionDeleter {
  void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
};
using NatsSubscriptionPtr = std::unique_ptr<natsSubscription, NatsSubscriptionDeleter>;

// A connection shared by the threads that use it at the moment; the last one closes it (which
// makes the NATS client post its closed notification) and frees it.
using NatsConnectionPtr = std::shared_ptr<natsConnection>;
NatsConnectionPtr Own(natsConnection* nc) {
  return NatsConnectionPtr(nc, [](natsConnection* c) {
    natsConnection_Close(c);
    natsConnection_Destroy(c);
  });
}

base::Status FromNats(natsStatus s) {
  if (s == NATS_OK) return base::Ok();
  return base::Fail(natsStatus_GetText(s));
}

// A failed connection whose cause lies in the credentials or TLS settings also tells what the
// server or the TLS library said ("Authorization Violation", "certificate verify failed", a
// certificate file that cannot be read); no secret is part of those texts.
base::Status connectError(natsStatus s) {
  if (s != NATS_CONNECTION_AUTH_FAILED && s != NATS_NOT_PERMITTED && s != NATS_SSL_ERROR) {
    return FromNats(s);
  }
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  std::string text = natsStatus_GetText(s);
  std::string said = detail != nullptr ? detail : "";
  // The NATS client puts its source position first: "(conn.c:1905): Authorization Violation".
  if (!said.empty() && said.front() == '(') {
    if (size_t end = said.find("): "); end != std::string::npos) said.erase(0, end + 3);
  }
  if (!said.empty() && text.find(said) == std::string::npos) text += ": " + said;
  return base::Fail(text);
}

// How long a delivery thread waits for a message before it looks at its stop signal again.
// Cancelling a subscription or closing the connection wakes it at once; this only bounds the
// wait should a wake-up ever be missed.
constexpr int64_t kNextMsgPollMs = 500;

// Starts `body` on a thread called `name`; the error text when the system refuses a thread.
template <class Fn>
base::Status StartThread(base::Thread* out, const char* name, Fn body) {
  try {
    *out = base::Thread(name, std::move(body));
  } catch (const std::system_error& e) {
    return base::Fail(e.what());
  }
  return base::Ok();
}

// One subscription made by Subscribe or RegisterRPC, with the thread that delivers its
// messages. Its thread reads the subscription; the owner of the client ends it.
struct Subscription {
  std::string subject;
  NatsSubscriptionPtr sub;
  base::Signal stop;
  base::Thread thread;

  // Waits for the next message; nothing once the subscription is cancelled, its connection
  // closed, or stop closed.
  NatsMsgPtr Next() {
    while (!stop.Closed()) {
      natsMsg* raw = nullptr;
      natsStatus s = natsSubscription_NextMsg(&raw, sub.get(), kNextMsgPollMs);
      if (s == NATS_OK) return NatsMsgPtr(raw);
      // Timeouts and one-off notices (a slow-consumer report) leave the subscription usable.
      if (!natsSubscription_IsValid(sub.get())) return nullptr;
    }
    return nullptr;
  }

  // Cancels the subscription, then stops and joins its thread.
  natsStatus End() {
    stop.Close();
    natsStatus s = natsSubscription_Unsubscribe(sub.get());
    thread.Join();
    return s;
  }
};

// Thread-safe as the Queue contract says. The connection is behind mu_ because the NATS
// client's notification thread may replace it while other threads publish.
class NatsQueue final : public Queue {
 public:
  NatsQueue() = default;
  ~NatsQueue() override {
    Close();
    // The NATS client calls back into this object from its own thread until it has reported
    // every connection closed.
    base::MutexLock lock(&mu_);
    while (pendingClosures() != 0) closed_cv_.Wait(&mu_);
  }

  void Close() override {
    NatsConnectionPtr conn;
    {
      base::MutexLock lock(&mu_);
      conn = std::move(conn_);
    }
    if (conn) natsConnection_Close(conn.get());
    conn.reset();
    for (auto& sub : subs_) (void)sub->End();
  }

  base::Status Connect(const std::string& host, const std::string& port) override {
    Close();
    host_ = host;
    std::string url = "nats://" + host + ":" + port;
    natsConnection* nc = nullptr;
    natsStatus s = dial(url, name_, &nc);
    base::MutexLock lock(&mu_);
    url_ = url;
    conn_ = nc != nullptr ? Own(nc) : nullptr;
    if (nc != nullptr) ++open_[nc];
    return connectError(s);
  }

  base::Status LastError() override {
    NatsConnectionPtr conn = current();
    if (!conn) return base::Ok();
    const char* text = nullptr;
    return FromNats(natsConnection_GetLastError(conn.get(), &text));
  }

  base::Status Publish(const std::string& subject, std::string_view data) override {
    NatsConnectionPtr conn = current();
    if (!conn) return FromNats(NATS_CONNECTION_CLOSED);
    natsStatus st = natsConnection_Publish(conn.get(), subject.c_str(), data.data(),
                                           static_cast<int>(data.size()));
    if (st == NATS_OK) published_.fetch_add(1, std::memory_order_relaxed);
    return FromNats(st);
  }

  void SetBulk(bool bulk) override { bulk_ = bulk; }

  base::Status Flush(std::chrono::milliseconds timeout) override {
    NatsConnectionPtr conn = current();
    if (!conn || natsConnection_Status(conn.get()) != NATS_CONN_STATUS_CONNECTED) {
      return base::Ok();
    }
    return FromNats(natsConnection_FlushTimeout(conn.get(), timeout.count()));
  }

  Stats GetStats() const override {
    Stats out;
    NatsConnectionPtr conn = current();
    out.connected = conn && natsConnection_Status(conn.get()) == NATS_CONN_STATUS_CONNECTED;
    out.reconnects = reconnects_.load(std::memory_order_relaxed);
    out.published = published_.load(std::memory_order_relaxed);
    return out;
  }

  base::Status RegisterRPC(const std::string& subject, RequestHandler handler) override {
    base::Result<Subscription*> sub = subscribe(subject);
    if (!sub) return tl::unexpected(sub.error());
    Subscription* s = *sub;
    base::Status st = StartThread(&s->thread, "bus-rpc",
                                  [this, s, handler = std::move(handler)] { serve(s, handler); });
    if (!st) (void)s->End();
    return st;
  }

  base::Result<std::string> Request(const std::string& subject, std::string_view data,
                                    std::chrono::milliseconds timeout) override {
    NatsConnectionPtr conn = current();
    if (!conn) return base::Fail(natsStatus_GetText(NATS_CONNECTION_CLOSED));
    natsMsg* raw = nullptr;
    natsStatus s = natsConnection_Request(&raw, conn.get(), subject.c_str(), data.data(),
                                          static_cast<int>(data.size()), timeout.count());
    NatsMsgPtr reply(raw);
    if (s != NATS_OK) return base::Fail(natsStatus_GetText(s));
    return std::string(natsMsg_GetData(reply.get()),
                       static_cast<size_t>(natsMsg_GetDataLength(reply.get())));
  }

  void SetName(const std::string& name) override { name_ = name; }

  void SetSecurity(const Security& security) override {
    base::MutexLock lock(&mu_);
    security_ = security;
  }

  base::Status Subscribe(const std::string& subject, base::Chan<std::string>* target) override {
    base::Result<Subscription*> sub = subscribe(subject);
    if (!sub) return tl::unexpected(sub.error());
    Subscription* s = *sub;
    base::Status st = StartThread(&s->thread, "bus-forward", [s, target] { forward(s, target); });
    if (!st) (void)s->End();
    return st;
  }

  base::Status Unsubscribe(const std::string& subject) override {
    auto it = subscription_.find(subject);
    if (it == subscription_.end()) return base::Ok();
    return FromNats(it->second->End());
  }

 private:
  NatsConnectionPtr current() const {
    base::ReaderMutexLock lock(&mu_);
    return conn_;
  }

  // Opens a connection with unlimited reconnection attempts and this client's notifications.
  natsStatus dial(const std::string& url, const std::string& name, natsConnection** nc) {
    natsOptions* raw = nullptr;
    natsStatus s = natsOptions_Create(&raw);
    if (s != NATS_OK) return s;
    NatsOptionsPtr opts(raw);
    s = natsOptions_SetURL(opts.get(), url.c_str());
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts.get(), -1);
    // Replies and small messages leave at once instead of waiting for the flusher; a bulk
    // client gathers them for its Flush.
    if (s == NATS_OK) s = natsOptions_SetSendAsap(opts.get(), !bulk_);
    if (s == NATS_OK && !name.empty()) s = natsOptions_SetName(opts.get(), name.c_str());
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts.get(), &onDisconnected, this);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts.get(), &onReconnected, this);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(opts.get(), &onClosed, this);
    if (s == NATS_OK) s = secure(opts.get());
    if (s != NATS_OK) return s;
    return natsConnection_Connect(nc, opts.get());
  }

  // Applies the credentials and TLS settings; nothing when none are set.
  natsStatus secure(natsOptions* opts) {
    Security sec;
    {
      base::ReaderMutexLock lock(&mu_);
      sec = security_;
    }
    return ApplySecurity(opts, sec);
  }

  // Called by the NATS client on its notification thread after every disconnection.
  static void onDisconnected(natsConnection* nc, void* closure) {
    auto* self = static_cast<NatsQueue*>(closure);
    // While the NATS client reconnects by itself there is nothing to do but say so.
    if (natsConnection_Status(nc) != NATS_CONN_STATUS_CLOSED) {
      self->linkLost(nc);
      return;
    }
    self->replace(nc);
  }

  // Called by the NATS client on its notification thread once it reconnected by itself.
  static void onReconnected(natsConnection* nc, void* closure) {
    static_cast<NatsQueue*>(closure)->linkRestored(nc);
  }

  // The current connection `nc` dropped: logged once per outage, at warning level.
  void linkLost(natsConnection* nc) {
    std::string url;
    {
      base::ReaderMutexLock lock(&mu_);
      if (conn_.get() != nc) return;  // closed or replaced on purpose
      url = url_;
    }
    if (!down_.exchange(true) && !bulk_) base::log::Warn("bus connection lost", {{"url", url}});
  }

  // The current connection `nc` works again after an outage: logged at info level.
  void linkRestored(natsConnection* nc) {
    std::string url;
    {
      base::ReaderMutexLock lock(&mu_);
      if (conn_.get() != nc) return;
      url = url_;
    }
    // In a cluster the client may come back on another member than the one configured.
    char connected[256];
    if (natsConnection_GetConnectedUrl(nc, connected, sizeof connected) == NATS_OK &&
        connected[0] != '\0') {
      url = connected;
    }
    reconnects_.fetch_add(1, std::memory_order_relaxed);
    if (down_.exchange(false) && !bulk_) {
      base::log::Info("bus connection restored", {{"url", url}});
    }
  }

  // Called by the NATS client on its notification thread, after every other notification of
  // that connection.
  static void onClosed(natsConnection* nc, void* closure) {
    auto* self = static_cast<NatsQueue*>(closure);
    base::MutexLock lock(&self->mu_);
    if (--self->open_[nc] == 0) self->open_.erase(nc);
    // Notified under the lock: the destructor cannot finish before this returns.
    self->closed_cv_.SignalAll();
  }

  // The NATS client gave `lost` up for good: connect anew to the same address, unless the
  // connection was closed or replaced on purpose meanwhile.
  void replace(natsConnection* lost) {
    std::string url;
    {
      base::ReaderMutexLock lock(&mu_);
      if (conn_.get() != lost) return;
      url = url_;
    }
    linkLost(lost);
    natsConnection* nc = nullptr;
    natsStatus s = dial(url, "", &nc);
    NatsConnectionPtr fresh = nc != nullptr ? Own(nc) : nullptr;
    {
      base::MutexLock lock(&mu_);
      if (nc != nullptr) ++open_[nc];
      if (conn_.get() == lost) std::swap(conn_, fresh);
    }
    // `fresh` now holds the lost connection or the unwanted new one; releasing it here only
    // frees it, the NATS client does not call back synchronously.
    fresh.reset();
    if (s != NATS_OK) std::fprintf(stderr, "%s\n", natsStatus_GetText(s));
    if (s == NATS_OK && nc != nullptr) linkRestored(nc);
  }

  // Connections whose closed notification has not come yet.
  int pendingClosures() const REQUIRES(mu_) {
    int n = 0;
    for (const auto& [nc, count] : open_) n += count > 0 ? count : 0;
    return n;
  }

  base::Result<Subscription*> subscribe(const std::string& subject) {
    NatsConnectionPtr conn = current();
    if (!conn) return base::Fail(natsStatus_GetText(NATS_CONNECTION_CLOSED));
    natsSubscription* raw = nullptr;
    natsStatus s = natsConnection_SubscribeSync(&raw, conn.get(), subject.c_str());
    if (s != NATS_OK) return base::Fail(natsStatus_GetText(s));
    auto sub = std::make_unique<Subscription>();
    sub->subject = subject;
    sub->sub.reset(raw);
    Subscription* out = sub.get();
    subs_.push_back(std::move(sub));
    subscription_[subject] = out;
    return out;
  }

  static void forward(Subscription* s, base::Chan<std::string>* target) {
    while (NatsMsgPtr msg = s->Next()) {
      std::string payload(natsMsg_GetData(msg.get()),
                          static_cast<size_t>(natsMsg_GetDataLength(msg.get())));
      msg.reset();
      if (!target->Send(std::move(payload), &s->stop)) return;
    }
  }

  void serve(Subscription* s, const RequestHandler& handler) {
    while (NatsMsgPtr msg = s->Next()) {
      struct Request req;
      req.Data.assign(natsMsg_GetData(msg.get()),
                      static_cast<size_t>(natsMsg_GetDataLength(msg.get())));
      req.Subj = natsMsg_GetSubject(msg.get());
      const char* reply = natsMsg_GetReply(msg.get());
      req.Id = reply != nullptr ? reply : "";
      req.queue = this;
      msg.reset();
      std::string answer;
      try {
        answer = handler(req);
      } catch (const std::exception& e) {
        base::log::Error("request handler failed", {{"subject", req.Subj}, {"error", e.what()}});
        continue;
      } catch (...) {
        base::log::Error("request handler failed", {{"subject", req.Subj}});
        continue;
      }
      if (!answer.empty() && !req.Id.empty()) (void)req.Reply(answer);
    }
  }

  std::string host_;
  std::string name_;
  // Every subscription ever made, in order; ended by Close, freed with the client.
  std::vector<std::unique_ptr<Subscription>> subs_;
  // The latest subscription of each subject.
  std::map<std::string, Subscription*> subscription_;

  mutable base::Mutex mu_;
  base::CondVar closed_cv_;
  NatsConnectionPtr conn_ GUARDED_BY(mu_);
  std::string url_ GUARDED_BY(mu_);
  // The link is down: its loss was logged and its return is still to be logged.
  std::atomic<bool> down_{false};
  bool bulk_ = false;  // set before Connect
  std::atomic<std::uint64_t> reconnects_{0};
  std::atomic<std::uint64_t> published_{0};
  Security security_ GUARDED_BY(mu_);
  // Connections made minus closed notifications received, per connection.
  std::map<natsConnection*, int> open_ GUARDED_BY(mu_);
};

}  // namespace

natsStatus ApplySecurity(natsOptions* opts, const Security& sec) {
  natsStatus s = NATS_OK;
  if (!sec.user.empty() || !sec.password.empty()) {
    s = natsOptions_SetUserInfo(opts, sec.user.c_str(), sec.password.c_str());
  }
  if (s == NATS_OK && !sec.token.empty()) s = natsOptions_SetToken(opts, sec.token.c_str());
  bool tls = sec.tls || !sec.ca_file.empty() || !sec.cert_file.empty() || !sec.key_file.empty();
  if (s == NATS_OK && tls) s = natsOptions_SetSecure(opts, true);
  if (s == NATS_OK && !sec.ca_file.empty()) {
    s = natsOptions_LoadCATrustedCertificates(opts, sec.ca_file.c_str());
  }
  if (s == NATS_OK && (!sec.cert_file.empty() || !sec.key_file.empty())) {
    s = natsOptions_LoadCertificatesChain(opts, sec.cert_file.c_str(), sec.key_file.c_str());
  }
  return s;
}

base::Status Request::Reply(std::string_view data) const {
  if (queue == nullptr) return base::Fail(natsStatus_GetText(NATS_INVALID_ARG));
  return queue->Publish(Id, data);
}

std::unique_ptr<Queue> New(std::string_view /*kind*/) { return std::make_unique<NatsQueue>(); }

}  // namespace bus
