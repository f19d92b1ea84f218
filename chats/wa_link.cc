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
#include "base/thread.h"
#include "chats/media_crypto.h"
#include "chats/wa_json.h"

namespace chats::wa {
namespace {

using nlohmann::json;

// Events the reader may get ahead of the handlers before it waits for them.
constexpr std::size_t kEventBacklog = 4096;

// The descriptor of one connection. It is closed when the last holder lets go: a request
// that took the socket before the reader saw the end writes to a shut-down socket, never to
// a number the process has since given to another file.
struct Socket {
  explicit Socket(int fd) : fd(fd) {}
  ~Socket() { close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  const int fd;
  base::Mutex write_mu;  // one line at a time
};
using SocketPtr = std::shared_ptr<Socket>;

// Reads the fields of one event or reply by their types. Absent or null fields read as
// empty; the first field of another type is kept as the error and the line is not used.
class Fields {
 public:
  explicit Fields(const json& j) : j_(j) {}

  std::string Text(const char* key) {
    const json* v = find(key);
    if (v == nullptr) return "";
    if (!v->is_string()) return wrong(key, "a string");
    return v->get<std::string>();
  }
  bool Flag(const char* key) {
    const json* v = find(key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) {
      wrong(key, "a boolean");
      return false;
    }
    return v->get<bool>();
  }
  // A JID text; one that does not parse reads as the empty JID.
  JID Jid(const char* key) {
    std::string t = Text(key);
    auto p = ParseJID(t);
    return p ? *p : JID{};
  }
  std::vector<std::string> Texts(const char* key) {
    std::vector<std::string> out;
    const json* v = find(key);
    if (v == nullptr) return out;
    if (!v->is_array()) {
      wrong(key, "an array");
      return out;
    }
    for (const json& e : *v) {
      if (!e.is_string()) {
        wrong(key, "an array of strings");
        return {};
      }
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  std::uint64_t Unsigned(const char* key) {
    const json* v = find(key);
    if (v == nullptr) return 0;
    if (!v->is_number_unsigned()) {
      wrong(key, "a whole number");
      return 0;
    }
    return v->get<std::uint64_t>();
  }
  base::Time Timestamp() {
    const json* v = find("timestamp");
    if (v != nullptr && !v->is_number()) wrong("timestamp", "a number");
    return TimestampFromJson(j_);
  }
  const json* Object(const char* key) {
    const json* v = find(key);
    if (v != nullptr && !v->is_object()) {
      wrong(key, "an object");
      return nullptr;
    }
    return v;
  }

  // Keeps `error` unless an error was found before.
  void Fail(std::string error) {
    if (error_.empty()) error_ = std::move(error);
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const json* find(const char* key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::string wrong(const char* key, const char* what) {
    if (error_.empty()) error_ = std::string("\"") + key + "\" is not " + what;
    return "";
  }

  const json& j_;
  std::string error_;
};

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

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The client event of one event line; nothing when the line does not decode. Field type
// errors are left in `f`.
std::optional<Event> decodeEvent(const std::string& name, const json& j, Fields& f,
                               std::uint64_t tag) {
  if (name == "connected") return EvConnected{};
  if (name == "qr") return EvQR{f.Texts("codes")};
  if (name == "pair-success") {
    (void)f.Text("jid");
    (void)f.Text("secret");
    (void)f.Text("platform");
    (void)f.Text("business_name");
    return EvPairSuccess{};
  }
  if (name == "pair-error") {
    JID jid = f.Jid("jid");
    std::string business = f.Text("business_name");
    std::string platform = f.Text("platform");
    return EvPairError{jid, business, platform, f.Text("error")};
  }
  if (name == "logged-out") {
    bool on_connect = f.Flag("on_connect");
    return EvLoggedOut{on_connect, f.Text("reason")};
  }
  if (name == "client-outdated") return EvClientOutdated{};
  if (name == "connect-failure") return EvConnectFailure{f.Text("reason")};
  if (name == "stream-error") return EvStreamError{f.Text("code")};
  if (name == "temporary-ban") return EvTemporaryBan{f.Text("text")};
  if (name == "call-offer") {
    JID from = f.Jid("from");
    std::string id = f.Text("call_id");
    return EvCallOffer{from, id, f.Timestamp(), tag};
  }
  if (name == "call-terminate") {
    (void)f.Jid("from");
    (void)f.Text("call_id");
    (void)f.Timestamp();
    (void)f.Text("reason");
    if (!f.ok()) return std::nullopt;
    EvCallTerminate ev = CallTerminateFromJson(j);
    ev.Ack = tag;
    return ev;
  }
  if (name == "message") {
    (void)f.Object("info");
    (void)f.Object("message");
    if (!f.ok()) return std::nullopt;
    auto ev = MessageEventFromJson(j);
    if (!ev) {
      f.Fail("message: " + ev.error().message);
      return std::nullopt;
    }
    ev->Ack = tag;
    return std::move(*ev);
  }
  return EvOther{name};
}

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
      if (sock_) return base::Fail("websocket is already connected");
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
      auto sock = std::make_shared<Socket>(*fd);
      if (disconnects_ != disconnects) return base::Fail("disconnected while connecting");
      sock_ = sock;
      closing_ = false;
      logged_in_ = false;
      events_ = std::make_shared<base::Chan<Event>>(kEventBacklog);
      reader_ = base::Thread("link-reader", [this, sock] { readLoop(sock); });
      dispatcher_ = base::Thread("link-events", [this, ev = events_] { dispatchLoop(ev); });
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
      // Shutting down wakes the reader; the descriptor stays open until its last holder
      // lets go.
      base::MutexLock lock(&mu_);
      if (sock_) shutdown(sock_->fd, SHUT_RDWR);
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
    return sock_ != nullptr;
  }

  bool IsLoggedIn() const override {
    base::MutexLock lock(&mu_);
    return sock_ != nullptr && logged_in_;
  }

  base::Result<QRChannel> GetQRChannel(Cancel cancel) override {
    if (device_->Get().ID) return base::Fail("GetQRChannel must be called before connecting");
    base::MutexLock lock(&mu_);
    if (sock_) return base::Fail("GetQRChannel must be called before connecting");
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
    Fields f(*reply);
    base::Time when = f.Timestamp();
    if (!f.ok()) return base::Fail("malformed reply to send: " + f.error());
    return SendResponse{when, id};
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
    Fields f(*reply);
    up.URL = f.Text("url");
    up.DirectPath = f.Text("direct_path");
    if (!f.ok()) return base::Fail("malformed reply to upload: " + f.error());
    return up;
  }

  base::Result<std::string> Download(const DownloadableMessage& m) override {
    auto reply = request({{"op", "download"},
                          {"media_type", MediaTypeName(m.Type)},
                          {"url", m.Media.URL},
                          {"direct_path", m.Media.DirectPath}});
    if (!reply) return tl::unexpected(reply.error());
    Fields f(*reply);
    std::string data = f.Text("data");
    if (!f.ok()) return base::Fail("malformed reply to download: " + f.error());
    auto enc = base::Base64Decode(data);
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
    if (it == reply->end() || it->is_null()) return out;
    if (!it->is_array()) return base::Fail("malformed reply to is-on-whatsapp: \"results\" is not an array");
    for (const auto& r : *it) {
      if (!r.is_object()) return base::Fail("malformed reply to is-on-whatsapp: a result is not an object");
      Fields f(r);
      IsOnWhatsAppResult x;
      x.Query = f.Text("query");
      x.Jid = f.Jid("jid");
      x.IsIn = f.Flag("is_in");
      if (!f.ok()) return base::Fail("malformed reply to is-on-whatsapp: " + f.error());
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

  void Ack(std::uint64_t tag) override {
    SocketPtr sock;
    {
      base::MutexLock lock(&mu_);
      sock = sock_;
    }
    // Lost with the connection: the service then delivers the event again.
    if (sock) (void)writeAll(*sock, json{{"ack", tag}}.dump() + "\n");
  }

 private:
  // Joins the reader and the event dispatcher of the last connection. A handler that
  // disconnects cannot join its own thread: the next Connect or the destructor does.
  void joinReader() {
    base::Thread r, d;
    {
      base::MutexLock lock(&mu_);
      if (reader_.Joinable() && !reader_.IsCurrent()) r = std::move(reader_);
      if (dispatcher_.Joinable() && !dispatcher_.IsCurrent()) d = std::move(dispatcher_);
    }
    r.Join();
    d.Join();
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
      for (auto& h : hs) {
        try {
          h(*ev);
        } catch (const std::exception& e) {
          if (log_) log_->Errorf(std::string("event handler failed: ") + e.what());
        }
      }
    }
  }

  base::Result<json> request(json req) {
    auto p = std::make_shared<Pending>();
    SocketPtr sock;
    std::int64_t id;
    {
      base::MutexLock lock(&mu_);
      if (!sock_) return base::Fail("not connected");
      sock = sock_;
      id = ++next_id_;
      pending_[id] = p;
    }
    req["id"] = id;
    std::string line = req.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    base::Status st = writeAll(*sock, line);
    sock.reset();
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
    Fields f(r);
    const bool ok = f.Flag("ok");
    std::string err = f.Text("error");
    if (!f.ok()) return base::Fail("malformed reply: " + f.error());
    if (!ok) return base::Fail(err.empty() ? std::string("request failed") : err);
    return std::move(r);
  }

  static base::Status writeAll(Socket& sock, std::string_view data) {
    base::MutexLock lock(&sock.write_mu);
    while (!data.empty()) {
      ssize_t n = send(sock.fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(std::string("write: ") + std::strerror(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::Ok();
  }

  void readLoop(const SocketPtr& sock) {
    std::string buf;
    char chunk[65536];
    while (true) {
      ssize_t n = recv(sock->fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0, nl;
      while ((nl = buf.find('\n', start)) != std::string::npos) {
        std::string_view line = std::string_view(buf).substr(start, nl - start);
        try {
          handleLine(sock, line);
        } catch (const std::exception& e) {
          // A line the checks above let through and the decoding still refuses.
          if (log_) log_->Errorf(std::string("ignoring a line that cannot be used: ") + e.what());
        }
        start = nl + 1;
      }
      buf.erase(0, start);
    }
    ended(sock);
  }

  void ended(const SocketPtr& sock) {
    bool asked;
    QRChannel qr;
    std::map<std::int64_t, std::shared_ptr<Pending>> pending;
    {
      base::MutexLock lock(&mu_);
      asked = closing_;
      if (sock_ == sock) sock_.reset();
      logged_in_ = false;
      qr = std::move(qr_);
      qr_.reset();
      pending.swap(pending_);
    }
    shutdown(sock->fd, SHUT_RDWR);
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

  void handleLine(const SocketPtr& sock, std::string_view line) {
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      if (log_) log_->Warnf("ignoring a line that is not a JSON object");
      return;
    }
    if (j.contains("op") && !j.contains("reply")) {
      serveRequest(*sock, j);
      return;
    }
    if (auto it = j.find("reply"); it != j.end()) {
      if (!it->is_number_integer()) {
        if (log_) log_->Errorf("ignoring a reply whose \"reply\" is not a whole number");
        return;
      }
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
    handleEvent(j);
  }

  // A request of the endpoint: the link store of the device store (docs/wa-link.md, "Requests
  // of the endpoint"). Served on the reader, so they are answered in order, also while a
  // request of ours waits for its reply.
  void serveRequest(Socket& sock, const json& j) {
    json reply;
    auto it = j.find("id");
    if (it == j.end() || !it->is_number_integer()) {
      if (log_) log_->Errorf("ignoring a request whose \"id\" is not a whole number");
      return;
    }
    reply["reply"] = *it;
    std::string error = storeRequest(j, reply);
    if (error.empty()) {
      reply["ok"] = true;
    } else {
      reply["ok"] = false;
      reply["error"] = error;
      if (log_) log_->Warnf("refused a request of the endpoint: " + error);
    }
    (void)writeAll(sock, reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
  }

  // Runs one request of the link store; the error text, empty on success.
  std::string storeRequest(const json& j, json& reply) {
    Fields f(j);
    const std::string op = f.Text("op");
    if (op == "store-get") {
      std::string kind = f.Text("kind");
      std::vector<std::string> ids = f.Texts("ids");
      if (!f.ok()) return "malformed request: " + f.error();
      if (kind.empty()) return "malformed request: \"kind\" is empty";
      if (auto idsIt = j.find("ids"); idsIt != j.end() && !idsIt->is_null() && ids.empty()) {
        reply["values"] = json::object();
        return "";
      }
      auto got = device_->GetKeys(kind, ids);
      if (!got) return "reading keys failed: " + got.error().message;
      reply["values"] = *got;
      return "";
    }
    if (op == "store-set") {
      auto e = j.find("entries");
      if (e == j.end() || !e->is_array()) return "malformed request: \"entries\" is not an array";
      std::vector<DeviceStore::KeyEntry> entries;
      for (const auto& x : *e) {
        if (!x.is_object()) return "malformed request: an entry is not an object";
        Fields ef(x);
        DeviceStore::KeyEntry k{ef.Text("kind"), ef.Text("id"), std::nullopt};
        auto v = x.find("value");
        if (v != x.end() && !v->is_null()) {
          if (!v->is_string()) return "malformed request: \"value\" is not a string";
          k.value = v->get<std::string>();
        }
        if (!ef.ok()) return "malformed request: " + ef.error();
        if (k.kind.empty()) return "malformed request: \"kind\" is empty";
        entries.push_back(std::move(k));
      }
      if (base::Status st = device_->SetKeys(entries); !st) {
        return "storing keys failed: " + st.error().message;
      }
      return "";
    }
    if (op == "store-clear") {
      if (base::Status st = device_->ClearKeys(); !st) {
        return "clearing keys failed: " + st.error().message;
      }
      return "";
    }
    return "unknown request \"" + op + "\"";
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

  // Decodes one event by the types of its fields. An event with a field of another type is
  // logged and passed over (an event that carries a delivery tag is acknowledged, or it would
  // come again and again).
  void handleEvent(const json& j) {
    LinkEvent d = DecodeLinkEvent(j);
    if (!d.event) {
      if (log_) log_->Errorf("ignoring event \"" + d.name + "\": " + d.error);
      if (d.tag != 0) Ack(d.tag);
      return;
    }
    std::optional<Event>& ev = d.event;
    if (auto* lo = std::get_if<EvLoggedOut>(&*ev)) {
      (void)device_->Delete();
      {
        base::MutexLock lock(&mu_);
        logged_in_ = false;
      }
      emit(std::move(*lo));
    } else if (auto* qr = std::get_if<EvQR>(&*ev)) {
      for (const auto& c : qr->Codes) qrSend(QRChannelItem{"code", c, std::nullopt}, false);
      emit(std::move(*qr));
    } else if (auto* pe = std::get_if<EvPairError>(&*ev)) {
      qrSend(QRChannelItem{"error", "", base::Error(pe->Error)}, true);
      emit(std::move(*pe));
    } else if (std::holds_alternative<EvPairSuccess>(*ev)) {
      pairSuccess(j);
    } else {
      emit(std::move(*ev));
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
  SocketPtr sock_ GUARDED_BY(mu_);  // the connection; null while there is none
  std::uint64_t disconnects_ GUARDED_BY(mu_) = 0;  // Disconnect calls so far
  bool closing_ GUARDED_BY(mu_) = false;  // Disconnect asked for the end of the connection
  bool logged_in_ GUARDED_BY(mu_) = false;
  base::Thread reader_ GUARDED_BY(mu_);
  base::Thread dispatcher_ GUARDED_BY(mu_);
  // From the reader to the dispatcher.
  std::shared_ptr<base::Chan<Event>> events_ GUARDED_BY(mu_);
  std::int64_t next_id_ GUARDED_BY(mu_) = 0;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_ GUARDED_BY(mu_);
  std::vector<EventHandler> handlers_ GUARDED_BY(mu_);
  QRChannel qr_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<QrCloser>> qr_closers_ GUARDED_BY(mu_);
};

}  // namespace

LinkEvent DecodeLinkEvent(const nlohmann::json& j) {
  LinkEvent out;
  Fields f(j);
  out.name = f.Text("event");
  out.tag = f.Unsigned("seq");
  std::optional<Event> ev = decodeEvent(out.name, j, f, out.tag);
  if (!f.ok()) {
    out.error = f.error();
    return out;
  }
  if (!ev) {
    out.error = "it cannot be decoded";
    return out;
  }
  out.event = std::move(ev);
  return out;
}

std::unique_ptr<Client> NewLinkClient(std::shared_ptr<DeviceStore> device,
                                      std::shared_ptr<Logger> log, LinkOptions options) {
  return std::make_unique<LinkClient>(std::move(device), std::move(log), std::move(options));
}

}  // namespace chats::wa
