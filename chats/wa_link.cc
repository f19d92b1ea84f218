#include "chats/wa_link.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/mutex.h"
#include "chats/media_crypto.h"
#include "chats/wa_json.h"

namespace chats::wa {
namespace {

using nlohmann::json;

// Events the reader may get ahead of the handlers before it waits for them.
constexpr std::size_t kEventBacklog = 4096;

// One request waiting for its reply.
struct Pending {
  base::Mutex mu;
  base::CondVar cv;
  std::optional<json> reply GUARDED_BY(mu);
  bool dropped GUARDED_BY(mu) = false;  // the connection ended first
};

base::Result<int> dial(const std::string& host, const std::string& port) {
  if (host.empty() || port.empty()) {
    return base::Fail("no WhatsApp service endpoint configured (whatsapp.host, whatsapp.port)");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Fail("resolve " + host + ": " + gai_strerror(rc));
  }
  int fd = -1;
  std::string err = "no address";
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    err = std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return base::Fail("dial tcp " + host + ":" + port + ": " + err);
  return fd;
}

JID jidOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return JID{};
  auto p = ParseJID(it->get<std::string>());
  return p ? *p : JID{};
}

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

base::Time timeOf(const json& j) { return TimestampFromJson(j); }

// Closes a QR code channel when its pairing's cancel signal closes; registered with the signal
// for as long as it lives.
class QrCloser final : public base::Signal::Waker {
 public:
  QrCloser(Cancel cancel, std::weak_ptr<base::Chan<QRChannelItem>> ch)
      : cancel_(std::move(cancel)), ch_(std::move(ch)) {
    (void)cancel_->AddWaker(this);
  }
  ~QrCloser() { cancel_->RemoveWaker(this); }
  QrCloser(const QrCloser&) = delete;
  QrCloser& operator=(const QrCloser&) = delete;
  void Wake() override {
    if (auto c = ch_.lock()) c->Close();
  }

 private:
  Cancel cancel_;
  std::weak_ptr<base::Chan<QRChannelItem>> ch_;
};

class LinkClient : public Client {
 public:
  LinkClient(std::shared_ptr<DeviceStore> device, std::shared_ptr<Logger> log, LinkOptions o)
      : device_(std::move(device)), log_(std::move(log)), opts_(std::move(o)) {}

  ~LinkClient() override { Disconnect(); }

  void AddEventHandler(EventHandler handler) override {
    base::MutexLock lock(&mu_);
    handlers_.push_back(std::move(handler));
  }

  base::Status Connect() override {
    std::uint64_t disconnects;
    {
      base::MutexLock lock(&mu_);
      if (fd_ >= 0) return base::Fail("websocket is already connected");
      disconnects = disconnects_;
    }
    joinReader();
    auto fd = dial(opts_.host, opts_.port);
    if (!fd) return tl::unexpected(fd.error());
    Device d = device_->Get();
    {
      base::MutexLock lock(&mu_);
      // A Disconnect while we dialled found nothing to shut down: it wins, or its caller
      // would wait for a reader nobody stops.
      if (disconnects_ != disconnects) {
        close(*fd);
        return base::Fail("disconnected while connecting");
      }
      fd_ = *fd;
      closing_ = false;
      logged_in_ = false;
      events_ = std::make_shared<base::Chan<Event>>(kEventBacklog);
      reader_ = std::thread([this, f = *fd] { readLoop(f); });
      dispatcher_ = std::thread([this, ev = events_] { dispatchLoop(ev); });
    }
    DeviceProps props = GetDeviceProps();
    json hello = {{"op", "hello"},
                  {"os", props.OS},
                  {"version", std::to_string(props.Major) + "." + std::to_string(props.Minor) +
                                  "." + std::to_string(props.Patch)}};
    if (d.ID) {
      hello["jid"] = d.ID->String();
      hello["secret"] = d.Secret;
    }
    auto reply = request(hello);
    if (!reply) {
      Disconnect();
      return tl::unexpected(reply.error());
    }
    if (d.ID) {
      base::MutexLock lock(&mu_);
      logged_in_ = true;
    }
    return base::Ok();
  }

  void Disconnect() override {
    QRChannel qr;
    {
      // Shut down under the lock: the reader closes the descriptor only after it has taken
      // fd_ away under the same lock.
      base::MutexLock lock(&mu_);
      if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
      closing_ = true;
      disconnects_++;
      qr = std::move(qr_);
      qr_.reset();
    }
    if (qr) qr->Close();
    joinReader();
  }

  base::Status Logout() override {
    auto reply = request({{"op", "logout"}});
    if (!reply) return tl::unexpected(reply.error());
    base::Status st = device_->Delete();
    Disconnect();
    return st;
  }

  bool IsConnected() const override {
    base::MutexLock lock(&mu_);
    return fd_ >= 0;
  }

  bool IsLoggedIn() const override {
    base::MutexLock lock(&mu_);
    return fd_ >= 0 && logged_in_;
  }

  base::Result<QRChannel> GetQRChannel(Cancel cancel) override {
    if (device_->Get().ID) return base::Fail("GetQRChannel must be called before connecting");
    base::MutexLock lock(&mu_);
    if (fd_ >= 0) return base::Fail("GetQRChannel must be called before connecting");
    auto ch = std::make_shared<base::Chan<QRChannelItem>>(16);
    if (cancel) {
      qr_closers_.push_back(std::make_unique<QrCloser>(cancel, ch));
      if (cancel->Closed()) ch->Close();
    }
    qr_ = ch;
    return ch;
  }

  Device Store() const override { return device_->Get(); }

  std::string GenerateMessageID() override {
    std::string id = Hex(RandomBytes(10));
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
  }

  base::Result<SendResponse> SendMessage(const JID& to, const Message& message,
                                         const std::string& id) override {
    auto reply =
        request(
        {{"op", "send"}, {"to", to.String()}, {"msg_id", id}, {"message", ToJson(message)}});
    if (!reply) return tl::unexpected(reply.error());
    return SendResponse{timeOf(*reply), id};
  }

  base::Result<UploadResponse> Upload(std::string_view plain, MediaType type) override {
    UploadResponse up;
    up.MediaKey = RandomBytes(32);
    std::string enc = EncryptMedia(plain, up.MediaKey);
    up.FileEncSHA256 = Sha256(enc);
    up.FileSHA256 = Sha256(plain);
    up.FileLength = plain.size();
    auto reply = request({{"op", "upload"},
                          {"media_type", MediaTypeName(type)},
                          {"data", base::Base64Encode(enc)},
                          {"file_enc_sha256", base::Base64Encode(up.FileEncSHA256)}});
    if (!reply) return tl::unexpected(reply.error());
    up.URL = str(*reply, "url");
    up.DirectPath = str(*reply, "direct_path");
    return up;
  }

  base::Result<std::string> Download(const DownloadableMessage& m) override {
    auto reply = request({{"op", "download"},
                          {"media_type", MediaTypeName(m.Type)},
                          {"url", m.Media.URL},
                          {"direct_path", m.Media.DirectPath}});
    if (!reply) return tl::unexpected(reply.error());
    auto enc = base::Base64Decode(str(*reply, "data"));
    if (!enc) return base::Fail("download: media data is not base64");
    if (Sha256(*enc) != m.Media.FileEncSHA256) return base::Fail("invalid media enc sha256");
    auto plain = DecryptMedia(*enc, m.Media.MediaKey);
    if (!plain) return base::Fail("failed to decrypt file: " + plain.error().message);
    if (Sha256(*plain) != m.Media.FileSHA256) return base::Fail("invalid media sha256");
    if (m.Media.FileLength != 0 && plain->size() != m.Media.FileLength) {
      return base::Fail("invalid media length");
    }
    return std::move(*plain);
  }

  base::Status MarkRead(const std::vector<std::string>& ids, const base::Time& when,
                        const JID& chat, const JID& sender) override {
    auto reply = request({{"op", "mark-read"},
                          {"ids", ids},
                          {"chat", chat.String()},
                          {"sender", sender.String()},
                          {"timestamp", when.Unix()}});
    if (!reply) return tl::unexpected(reply.error());
    return base::Ok();
  }

  base::Result<std::vector<IsOnWhatsAppResult>> IsOnWhatsApp(
      const std::vector<std::string>& phones) override {
    auto reply = request({{"op", "is-on-whatsapp"}, {"phones", phones}});
    if (!reply) return tl::unexpected(reply.error());
    std::vector<IsOnWhatsAppResult> out;
    auto it = reply->find("results");
    if (it == reply->end() || !it->is_array()) return out;
    for (const auto& r : *it) {
      IsOnWhatsAppResult x;
      x.Query = str(r, "query");
      x.Jid = jidOf(r, "jid");
      x.IsIn = r.value("is_in", false);
      out.push_back(std::move(x));
    }
    return out;
  }

  base::Status SendPresence(Presence presence) override {
    auto reply = request(
        {{"op", "presence"},
         {"state", presence == Presence::Available ? "available" : "unavailable"}});
    if (!reply) return tl::unexpected(reply.error());
    return base::Ok();
  }

 private:
  // Joins the reader and the event dispatcher of the last connection. A handler that
  // disconnects cannot join its own thread: the next Connect or the destructor does.
  void joinReader() {
    std::thread r, d;
    {
      base::MutexLock lock(&mu_);
      auto self = std::this_thread::get_id();
      if (reader_.joinable() && reader_.get_id() != self) r = std::move(reader_);
      if (dispatcher_.joinable() && dispatcher_.get_id() != self) d = std::move(dispatcher_);
    }
    if (r.joinable()) r.join();
    if (d.joinable()) d.join();
  }

  // Runs the event handlers, in order, apart from the reader: a handler may make requests
  // (their replies come through the reader) and may wait on the service.
  void dispatchLoop(std::shared_ptr<base::Chan<Event>> events) {
    while (auto ev = events->Receive()) {
      std::vector<EventHandler> hs;
      {
        base::MutexLock lock(&mu_);
        hs = handlers_;
      }
      for (auto& h : hs) h(*ev);
    }
  }

  base::Result<json> request(json req) {
    auto p = std::make_shared<Pending>();
    int fd;
    std::int64_t id;
    {
      base::MutexLock lock(&mu_);
      if (fd_ < 0) return base::Fail("not connected");
      fd = fd_;
      id = ++next_id_;
      pending_[id] = p;
    }
    req["id"] = id;
    std::string line = req.dump() + "\n";
    base::Status st = writeAll(fd, line);
    if (st) {
      const auto deadline = std::chrono::steady_clock::now() + opts_.request_timeout;
      base::MutexLock lock(&p->mu);
      while (!p->reply && !p->dropped && p->cv.WaitUntil(&p->mu, deadline)) {
      }
      if (!p->reply && !p->dropped) {
        st = base::Fail("request timed out");
      } else if (!p->reply) {
        st = base::Fail("connection closed");
      }
    }
    {
      base::MutexLock lock(&mu_);
      pending_.erase(id);
    }
    if (!st) return tl::unexpected(st.error());
    base::MutexLock lock(&p->mu);
    json& r = *p->reply;
    if (!r.value("ok", false)) return base::Fail(r.value("error", std::string("request failed")));
    return std::move(r);
  }

  base::Status writeAll(int fd, std::string_view data) {
    base::MutexLock lock(&write_mu_);
    while (!data.empty()) {
      ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(std::string("write: ") + std::strerror(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::Ok();
  }

  void readLoop(int fd) {
    std::string buf;
    char chunk[65536];
    while (true) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0, nl;
      while ((nl = buf.find('\n', start)) != std::string::npos) {
        handleLine(std::string_view(buf).substr(start, nl - start));
        start = nl + 1;
      }
      buf.erase(0, start);
    }
    ended(fd);
  }

  void ended(int fd) {
    bool asked;
    QRChannel qr;
    std::map<std::int64_t, std::shared_ptr<Pending>> pending;
    {
      base::MutexLock lock(&mu_);
      asked = closing_;
      if (fd_ == fd) fd_ = -1;
      logged_in_ = false;
      qr = std::move(qr_);
      qr_.reset();
      pending.swap(pending_);
    }
    close(fd);
    for (auto& [id, p] : pending) {
      base::MutexLock lock(&p->mu);
      p->dropped = true;
      p->cv.SignalAll();
    }
    if (qr) qr->Close();
    if (!asked) emit(EvDisconnected{});
    std::shared_ptr<base::Chan<Event>> events;
    {
      base::MutexLock lock(&mu_);
      events = events_;
    }
    if (events) events->Close();
  }

  void handleLine(std::string_view line) {
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      if (log_) log_->Warnf("ignoring a line that is not a JSON object");
      return;
    }
    if (auto it = j.find("reply"); it != j.end() && it->is_number_integer()) {
      std::shared_ptr<Pending> p;
      {
        base::MutexLock lock(&mu_);
        auto pit = pending_.find(it->get<std::int64_t>());
        if (pit != pending_.end()) p = pit->second;
      }
      if (p) {
        base::MutexLock lock(&p->mu);
        p->reply = std::move(j);
        p->cv.SignalAll();
      }
      return;
    }
    handleEvent(str(j, "event"), j);
  }

  void qrSend(QRChannelItem item, bool close_after) {
    QRChannel qr;
    {
      base::MutexLock lock(&mu_);
      qr = qr_;
      if (close_after) qr_.reset();
    }
    if (!qr) return;
    qr->TrySend(std::move(item));
    if (close_after) qr->Close();
  }

  void handleEvent(const std::string& name, const json& j) {
    if (name == "connected") {
      emit(EvConnected{});
    } else if (name == "qr") {
      EvQR ev;
      if (auto it = j.find("codes"); it != j.end() && it->is_array()) {
        for (const auto& c : *it) {
          if (c.is_string()) ev.Codes.push_back(c.get<std::string>());
        }
      }
      for (const auto& c : ev.Codes) qrSend(QRChannelItem{"code", c, std::nullopt}, false);
      emit(ev);
    } else if (name == "pair-success") {
      pairSuccess(j);
    } else if (name == "pair-error") {
      std::string err = str(j, "error");
      qrSend(QRChannelItem{"error", "", base::Error(err)}, true);
      emit(EvPairError{jidOf(j, "jid"), str(j, "business_name"), str(j, "platform"), err});
    } else if (name == "logged-out") {
      (void)device_->Delete();
      {
        base::MutexLock lock(&mu_);
        logged_in_ = false;
      }
      emit(EvLoggedOut{j.value("on_connect", false), str(j, "reason")});
    } else if (name == "client-outdated") {
      emit(EvClientOutdated{});
    } else if (name == "connect-failure") {
      emit(EvConnectFailure{str(j, "reason")});
    } else if (name == "stream-error") {
      emit(EvStreamError{str(j, "code")});
    } else if (name == "temporary-ban") {
      emit(EvTemporaryBan{str(j, "text")});
    } else if (name == "call-offer") {
      emit(EvCallOffer{jidOf(j, "from"), str(j, "call_id"), timeOf(j)});
    } else if (name == "call-terminate") {
      emit(CallTerminateFromJson(j));
    } else if (name == "message") {
      auto ev = MessageEventFromJson(j);
      if (!ev) {
        if (log_) log_->Warnf("ignoring a message that cannot be decoded");
        return;
      }
      emit(std::move(*ev));
    } else {
      emit(EvOther{name});
    }
  }

  void pairSuccess(const json& j) {
    Device d = device_->Get();
    auto jid = ParseJID(str(j, "jid"));
    std::string err;
    if (!jid) {
      err = "failed to store main device identity: " + jid.error().message;
    } else {
      d.ID = *jid;
      d.Secret = str(j, "secret");
      d.Platform = str(j, "platform");
      d.BusinessName = str(j, "business_name");
      if (base::Status st = device_->Save(d); !st) {
        err = "failed to store main device identity: " + st.error().message;
      }
    }
    if (!err.empty()) {
      qrSend(QRChannelItem{"error", "", base::Error(err)}, true);
      emit(EvPairError{jid ? *jid : JID{}, str(j, "business_name"), str(j, "platform"), err});
      return;
    }
    {
      base::MutexLock lock(&mu_);
      logged_in_ = true;
    }
    qrSend(QRChannelItem{"success", "", std::nullopt}, true);
    emit(EvPairSuccess{*jid, d.BusinessName, d.Platform});
  }

  void emit(Event ev) {
    std::shared_ptr<base::Chan<Event>> events;
    {
      base::MutexLock lock(&mu_);
      events = events_;
    }
    if (events) events->Send(std::move(ev));
  }

  const std::shared_ptr<DeviceStore> device_;
  const std::shared_ptr<Logger> log_;
  const LinkOptions opts_;

  mutable base::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  std::uint64_t disconnects_ GUARDED_BY(mu_) = 0;  // Disconnect calls so far
  bool closing_ GUARDED_BY(mu_) = false;  // Disconnect asked for the end of the connection
  bool logged_in_ GUARDED_BY(mu_) = false;
  std::thread reader_ GUARDED_BY(mu_);
  std::thread dispatcher_ GUARDED_BY(mu_);
  // From the reader to the dispatcher.
  std::shared_ptr<base::Chan<Event>> events_ GUARDED_BY(mu_);
  std::int64_t next_id_ GUARDED_BY(mu_) = 0;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_ GUARDED_BY(mu_);
  std::vector<EventHandler> handlers_ GUARDED_BY(mu_);
  QRChannel qr_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<QrCloser>> qr_closers_ GUARDED_BY(mu_);
  base::Mutex write_mu_;
};

}  // namespace

std::unique_ptr<Client> NewLinkClient(std::shared_ptr<DeviceStore> device,
                                      std::shared_ptr<Logger> log, LinkOptions options) {
  return std::make_unique<LinkClient>(std::move(device), std::move(log), std::move(options));
}

}  // namespace chats::wa
