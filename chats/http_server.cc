#include "chats/http_server.h"

#include <atomic>
#include <list>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "chats/message.h"
#include "chats/queue.h"
#include "chats/service.h"

namespace chats {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::string_view kGetMediaPrefix = "/chats/getMedia/";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Response jsonResponse(const Request& req, unsigned code, const ordered_json& body) {
  Response res{static_cast<http::status>(code), req.version()};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(req.keep_alive());
  res.body() = dump(body);
  return res;
}

Response returnOk(const Request& req, std::optional<ordered_json> result) {
  ordered_json j;
  j["ok"] = true;
  j["code"] = 200;
  if (result) j["result"] = std::move(*result);
  return jsonResponse(req, 200, j);
}

Response returnError(const Request& req, unsigned code, std::string_view error) {
  ordered_json j;
  j["ok"] = false;
  j["code"] = code;
  j["error"] = error;
  return jsonResponse(req, code, j);
}

Response textResponse(const Request& req, unsigned code, std::string body,
                      std::string_view content_type) {
  Response res{static_cast<http::status>(code), req.version()};
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-cache, no-store, must-revalidate");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  return res;
}

// Compares in time that depends only on the lengths, so that a guesser learns nothing from
// how fast a wrong token is refused.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); i++) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Response unauthorized(const Request& req) {
  Response res = returnError(req, 401, kErrUnauthorized);
  res.set(http::field::www_authenticate, "Bearer");
  return res;
}

Response notFound(const Request& req) {
  Response res{http::status::not_found, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(req.keep_alive());
  res.body() = "404 page not found\n";
  return res;
}

// The answers of the routes, over the service's operations.
class Handlers {
 public:
  explicit Handlers(Service& s) : s_(s) {}

  Response handle(const Request& req) {
    const std::string_view target = req.target();
    const std::string_view raw_path = target.substr(0, target.find('?'));
    auto path = percentDecode(raw_path);
    // Only the probes stay open whatever the token: every other path, known or not, needs it.
    const bool open = path && (*path == "/healthz" || *path == "/metrics");
    if (!open && !authorized(req)) return unauthorized(req);
    if (!path) return returnError(req, 400, "invalid URL escape");
    RouteMatch m = matchRoute(*path);
    switch (m.route) {
      case Route::kStatus:
        return handleStatus(req);
      case Route::kQRCode:
        return handleQRCode(req);
      case Route::kExit:
        s_.Exit();
        return handleStatus(req);
      case Route::kSendMessage:
        return postCheck(req, &Handlers::handleSendMessage);
      case Route::kMessages:
        return handleMessages(req);
      case Route::kSendStatus:
        return postCheck(req, &Handlers::handleSendStatus);
      case Route::kMarkRead:
        return postCheck(req, &Handlers::handleMarkRead);
      case Route::kGetMedia:
        return handleGetMedia(req);
      case Route::kCheckPhone:
        return handleCheckPhone(req, m.segment);
      case Route::kHealth:
        return handleHealth(req);
      case Route::kMetrics:
        return textResponse(req, 200, s_.Metrics(), base::MetricsText::kContentType);
      case Route::kNotFound:
        break;
    }
    return notFound(req);
  }

 private:
  using BodyHandler = Response (Handlers::*)(const Request&);

  // True when no token is configured or `req` carries it as a bearer token: "Bearer" in any
  // case, one or more spaces, then the token.
  bool authorized(const Request& req) const {
    const std::string& token = s_.config().http.token;
    if (token.empty()) return true;
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return false;
    std::string_view value = it->value();
    constexpr std::string_view kScheme = "bearer";
    if (value.size() <= kScheme.size() || !equalsNoCase(value.substr(0, kScheme.size()), kScheme) ||
        value[kScheme.size()] != ' ') {
      return false;
    }
    value.remove_prefix(kScheme.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return sameSecret(value, token);
  }

  Response postCheck(const Request& req, BodyHandler h) {
    if (req.method_string() != "POST") return returnError(req, 405, "POST method only allowed");
    return (this->*h)(req);
  }

  // 200 "ok" while the WhatsApp link and the bus are up; 503 with the reason otherwise.
  Response handleHealth(const Request& req) {
    std::string why = s_.Unhealthy();
    if (why.empty()) return textResponse(req, 200, "ok\n", "text/plain; charset=utf-8");
    return textResponse(req, 503, why + "\n", "text/plain; charset=utf-8");
  }

  Response handleStatus(const Request& req) {
    auto [code, last_error] = s_.Status();
    ordered_json r;
    r["status"] = StatusText(code);
    if (!last_error.empty()) r["error"] = last_error;
    return returnOk(req, std::move(r));
  }

  Response handleQRCode(const Request& req) {
    auto qr = s_.GetQRCode();
    if (!qr) {
      const std::string& e = qr.error().message;
      return returnError(req, e == kErrAlreadyPaired ? 409 : 500, e);
    }
    if (qr->made.IsZero()) return returnError(req, 500, "no QR code received");
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(base::Time::Now() - qr->made);
    ordered_json r;
    r["qr_code"] = base::Base64Encode(qr->png);
    r["ttl"] = 20 - age.count();
    return returnOk(req, std::move(r));
  }

  Response handleSendMessage(const Request& req) {
    auto p = decodeSendMessage(req.body());
    if (!p) return returnError(req, 400, p.error().message);
    auto r = s_.SendMessage(p->id, p->remoteJid, p->text, p->timestamp,
                            std::move(p->attachments));
    if (!r) {
      const std::string& e = r.error().message;
      if (e == kErrAttachmentBase64 || e == kErrAttachmentTooLarge) return returnError(req, 400, e);
      if (e == kErrQueueFull) return returnError(req, 503, e);
      if (e == kErrNotReady) return returnError(req, 500, e);
      // The store's own text stays in the log.
      return returnError(req, 500, kErrUpdateDatabase);
    }
    return returnOk(req, ordered_json{{"id", *r}});
  }

  Response handleMessages(const Request& req) {
    auto r = s_.RecentMessages();
    if (!r) return returnError(req, 500, kErrReadDatabase);
    ordered_json list = ordered_json::array();
    for (const Message& m : *r) list.push_back(MessageJson(m));
    return returnOk(req, ordered_json{{"messages", std::move(list)}});
  }

  Response handleSendStatus(const Request& req) {
    auto ids = decodeSendStatus(req.body());
    if (!ids) return returnError(req, 400, ids.error().message);
    auto r = s_.MessagesStatus(*ids);
    if (!r) return returnError(req, 500, kErrUpdateDatabase);
    ordered_json list = ordered_json::array();
    for (const MessageStatus& m : *r) list.push_back(MessageStatusJson(m));
    return returnOk(req, ordered_json{{"statuses", std::move(list)}});
  }

  Response handleMarkRead(const Request& req) {
    auto r = decodeMarkRead(req.body());
    if (!r) return returnError(req, 400, r.error().message);
    if (auto st = s_.MarkAsRead(r->ids, r->mark_read); !st) {
      return returnError(req, 500, kErrUpdateDatabase);
    }
    return returnOk(req, ordered_json{{"status", "ok"}});
  }

  Response handleGetMedia(const Request& req) {
    // The media string is taken from the raw target as sent: it may hold "/" and "+".
    std::string media(req.target());
    for (auto pos = media.find(kGetMediaPrefix); pos != std::string::npos;
         pos = media.find(kGetMediaPrefix, pos)) {
      media.erase(pos, kGetMediaPrefix.size());
    }
    WhatsApp::Download d = s_.wa()->DownloadMedia(media);
    if (d.err) return returnError(req, 404, d.err->message);
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, d.type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(d.data);
    return res;
  }

  Response handleCheckPhone(const Request& req, const std::string& phone) {
    auto r = s_.wa()->IsOnWhatsApp(phone);
    if (!r) return returnError(req, 404, r.error().message);
    return returnOk(req, ordered_json{{"is_in", r->is_in}, {"jid", r->jid}});
  }

  Service& s_;
};

}  // namespace

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

namespace {

// Every id names a store key: one too long for a key is refused before anything is stored.
base::Status checkIds(const std::vector<std::string>& ids, std::size_t limit = kMaxIdBytes) {
  for (const std::string& id : ids) {
    if (id.size() > limit) {
      return base::Fail("message id longer than " + std::to_string(limit) + " bytes");
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<MessageQueueItem> decodeSendMessage(std::string_view text) {
  auto body = ParseJson(text);
  if (!body) return tl::unexpected(body.error());
  namespace f = json_fields;
  if (!body->is_object()) {
    return base::Fail(std::string("cannot decode ") + body->type_name() + " into a message");
  }
  MessageQueueItem p;
  base::Status st;
  if (!(st = f::Text(*body, "id", &p.id)) || !(st = f::Text(*body, "remote_jid", &p.remoteJid)) ||
      !(st = f::Text(*body, "text", &p.text)) ||
      !(st = f::Uint64(*body, "timestamp", &p.timestamp)) ||
      !(st = f::Attachments(*body, "attachments", &p.attachments))) {
    return tl::unexpected(st.error());
  }
  if (p.id.empty()) return base::Fail("message id missing");
  if (p.remoteJid.empty()) return base::Fail("remote_jid missing");
  if (auto c = checkIds({p.id}); !c) return tl::unexpected(c.error());
  return p;
}

base::Result<std::vector<std::string>> decodeSendStatus(std::string_view text) {
  auto body = ParseJson(text);
  if (!body) return tl::unexpected(body.error());
  if (!body->is_array()) {
    return base::Fail(std::string("cannot decode ") + body->type_name() + " into a list of ids");
  }
  std::vector<std::string> ids;
  if (auto st = json_fields::TextList(*body, "ids", &ids); !st) return tl::unexpected(st.error());
  if (auto c = checkIds(ids); !c) return tl::unexpected(c.error());
  return ids;
}

base::Result<MarkReadRequest> decodeMarkRead(std::string_view text) {
  auto body = ParseJson(text);
  if (!body) return tl::unexpected(body.error());
  if (!body->is_object() && !body->is_array()) {
    return base::Fail(std::string("cannot decode ") + body->type_name() + " into a list of ids");
  }
  MarkReadRequest r;
  bool decoded = false;
  if (body->is_object()) {
    const json* list = json_fields::Find(*body, "ids");
    decoded =
        (list == nullptr || static_cast<bool>(json_fields::TextList(*list, "ids", &r.ids))) &&
        static_cast<bool>(json_fields::Flag(*body, "mark_read", &r.mark_read));
  }
  if (!decoded) {
    // The older form: a bare list of ids, always with read receipts.
    r.ids.clear();
    if (auto st = json_fields::TextList(*body, "ids", &r.ids); !st) {
      return tl::unexpected(st.error());
    }
    r.mark_read = true;
  }
  // Incoming ids: a long one is stored under a derived key, and must be acknowledged too.
  if (auto c = checkIds(r.ids, kMaxIncomingIdBytes); !c) return tl::unexpected(c.error());
  return r;
}

RouteMatch matchRoute(std::string_view path) {
  struct Pattern {
    std::string_view prefix;
    Route route;
    bool segment;
  };
  static constexpr Pattern kPatterns[] = {
      {"/chats/status", Route::kStatus, false},
      {"/chats/qrcode", Route::kQRCode, false},
      {"/chats/exit", Route::kExit, false},
      {"/chats/sendMessage", Route::kSendMessage, false},
      {"/chats/messages", Route::kMessages, false},
      {"/chats/sendStatus", Route::kSendStatus, false},
      {"/chats/markRead", Route::kMarkRead, false},
      {"/chats/getMedia/", Route::kGetMedia, true},
      {"/chats/checkPhone/", Route::kCheckPhone, true},
  };
  if (path == "/healthz") return RouteMatch{Route::kHealth, ""};
  if (path == "/metrics") return RouteMatch{Route::kMetrics, ""};
  for (const Pattern& p : kPatterns) {
    if (path.substr(0, p.prefix.size()) != p.prefix) continue;
    if (!p.segment) return RouteMatch{p.route, ""};
    std::string_view rest = path.substr(p.prefix.size());
    rest = rest.substr(0, rest.find('/'));
    if (rest.empty()) continue;
    return RouteMatch{p.route, std::string(rest)};
  }
  return RouteMatch{};
}

// One connection: its own I/O context and thread, so that a handler may block.
struct Connection {
  net::io_context ioc;
  beast::tcp_stream stream{ioc};
  base::Thread thread;
  std::atomic<bool> done{false};
};

struct HttpServer::Impl {
  Service& service;
  HttpLimits limits;
  net::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};

  base::Mutex mu;
  base::CondVar cv;
  std::list<std::shared_ptr<Connection>> conns GUARDED_BY(mu);
  std::atomic<bool> stopping{false};

  Impl(Service& s, HttpLimits l) : service(s), limits(l) {}

  // Runs one asynchronous operation of `c` to its end (or its deadline).
  static void runOnce(net::io_context& ioc) {
    ioc.restart();
    ioc.run();
  }

  void serve(Connection& c) {
    Handlers handlers(service);
    beast::flat_buffer buf;
    bool first = true;
    while (!stopping) {
      beast::error_code ec;
      if (!first && buf.size() == 0) {
        c.stream.expires_after(limits.idle_timeout);
        std::size_t n = 0;
        c.stream.async_read_some(buf.prepare(4096), [&](beast::error_code e, std::size_t k) {
          ec = e;
          n = k;
        });
        runOnce(c.ioc);
        if (ec) return;
        buf.commit(n);
      }
      first = false;
      http::request_parser<http::string_body> parser;
      parser.body_limit(limits.max_body);
      parser.header_limit(static_cast<std::uint32_t>(limits.max_header));
      c.stream.expires_after(limits.read_timeout);
      http::async_read(c.stream, buf, parser,
                       [&](beast::error_code e, std::size_t) { ec = e; });
      runOnce(c.ioc);
      Response res;
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        Request head;
        head.version(parser.is_header_done() ? parser.get().version() : 11);
        res = returnError(head, ec == http::error::body_limit ? 413 : 431,
                          ec == http::error::body_limit ? "request body too large"
                                                        : "request header too large");
        res.keep_alive(false);
      } else if (ec) {
        return;
      } else {
        res = handleSafely(handlers, parser.get());
      }
      res.prepare_payload();
      c.stream.expires_after(limits.write_timeout);
      http::async_write(c.stream, res, [&](beast::error_code e, std::size_t) { ec = e; });
      runOnce(c.ioc);
      if (ec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  static Response handleSafely(Handlers& h, const Request& req) {
    try {
      return h.handle(req);
    } catch (const std::exception& e) {
      base::log::Error("http request failed", {{"path", std::string(req.target())},
                                               {"error", std::string(e.what())}});
      return returnError(req, 500, "internal error");
    }
  }

  void reapLocked() REQUIRES(mu) {
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        (*it)->thread.Join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
};

HttpServer::HttpServer(Service& service, HttpLimits limits)
    : impl_(std::make_unique<Impl>(service, limits)) {}

HttpServer::~HttpServer() = default;

base::Status HttpServer::Listen(const std::string& host, const std::string& port) {
  beast::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (ec) return base::Fail("listen tcp: bad address " + host);
  unsigned long p = 0;
  try {
    std::size_t used = 0;
    p = std::stoul(port, &used);
    if (used != port.size() || p > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return base::Fail("listen tcp: address " + host + ":" + port + ": unknown port");
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(p));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return base::Fail("listen tcp " + host + ":" + port + ": " + ec.message());
  }
  return base::Ok();
}

int HttpServer::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpServer::Serve(const base::Signal& stop) {
  Impl& s = *impl_;
  // Ends the accept loop when `stop` closes.
  struct StopWaker final : base::Signal::Waker {
    explicit StopWaker(Impl& s) : s(s) {}
    void Wake() override {
      net::post(s.accept_ioc, [&s = s] {
        beast::error_code ignored;
        s.acceptor.close(ignored);
      });
      { base::MutexLock lock(&s.mu); }
      s.cv.SignalAll();
    }
    Impl& s;
  } waker(s);
  (void)stop.AddWaker(&waker);
  while (!stop.Closed()) {
    {
      base::MutexLock lock(&s.mu);
      s.reapLocked();
      // At the limit, further clients wait in the listen backlog until a connection ends.
      while (s.conns.size() >= s.limits.max_connections && !stop.Closed()) {
        s.cv.WaitFor(&s.mu, std::chrono::milliseconds(50));
        s.reapLocked();
      }
    }
    if (stop.Closed()) break;
    auto c = std::make_shared<Connection>();
    beast::error_code ec;
    s.acceptor.async_accept(c->stream.socket(), [&](beast::error_code e) { ec = e; });
    Impl::runOnce(s.accept_ioc);
    if (ec) {
      if (stop.Closed() || !s.acceptor.is_open()) break;
      // Out of descriptors, or the client gave up: try again shortly.
      stop.WaitFor(std::chrono::milliseconds(10));
      continue;
    }
    base::MutexLock lock(&s.mu);
    s.conns.push_back(c);
    c->thread = base::Thread("http-conn", [&s, c] {
      s.serve(*c);
      {
        // The accept loop joins finished threads under the lock: nothing after this block
        // may take it.
        base::MutexLock l(&s.mu);
        c->done = true;
      }
      s.cv.SignalAll();
    });
  }
  stop.RemoveWaker(&waker);

  s.stopping = true;
  std::list<std::shared_ptr<Connection>> conns;
  {
    base::MutexLock lock(&s.mu);
    conns.swap(s.conns);
  }
  for (auto& c : conns) {
    net::post(c->ioc, [c] {
      beast::error_code ignored;
      c->stream.socket().close(ignored);
    });
  }
  for (auto& c : conns) c->thread.Join();
  beast::error_code ignored;
  s.acceptor.close(ignored);
}

base::Status Service::serveHttp(const std::string& port) {
  HttpServer server(*this);
  if (auto st = server.Listen(httpAddress(), port); !st) return st;
  server.Serve(stop_);
  return base::Ok();
}

}  // namespace chats
