// wa-emulator: a loopback process that plays the WhatsApp service for chats, in tests and the
// demo. It speaks the link protocol of docs/wa-link.md on one port and takes admin calls
// (plain HTTP with JSON bodies, curl-drivable) on another; docs/wa-link.md lists them.
// Everything runs on one io thread except the admin listener, which hands each call to it.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "chats/media_crypto.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxLine = 128u << 20;  // one link message, media included

std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string randomHex(std::size_t bytes) { return chats::wa::Hex(chats::wa::RandomBytes(bytes)); }

std::string digits(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

struct Device {
  std::string jid;
  std::string secret;
  std::string phone;
  std::string os;
  std::string version;
};

class Emulator;

// One link connection. Lives on the io thread.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket s, Emulator* emu) : socket_(std::move(s)), emu_(emu) {}
  void Start() { read(); }
  void Send(const json& j) {
    bool idle = out_.empty();
    out_.push_back(j.dump() + "\n");
    if (idle) write();
  }
  // Closes once everything queued is written.
  void CloseAfterWrites() {
    closing_ = true;
    if (out_.empty()) shut();
  }
  bool Open() const { return socket_.is_open(); }

  std::string jid;   // signed in as this device
  std::string code;  // pairing code on offer to this connection
  std::string os, version;

 private:
  void read();
  void write() {
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(out_.front()), [this, self](beast::error_code ec, std::size_t) {
      if (ec) return shut();
      out_.pop_front();
      if (!out_.empty()) return write();
      if (closing_) shut();
    });
  }
  void shut();

  tcp::socket socket_;
  Emulator* emu_;
  std::string in_;
  std::deque<std::string> out_;
  bool closing_ = false;
};

class Emulator {
 public:
  explicit Emulator(asio::io_context& io) : io_(io) {}

  // ---- link side ----
  void Accepted(std::shared_ptr<Conn> c) { conns_.insert(c); c->Start(); }
  void Gone(const std::shared_ptr<Conn>& c) { conns_.erase(c); }

  void Handle(const std::shared_ptr<Conn>& c, const json& req) {
    if (auto a = req.find("ack"); a != req.end() && !req.contains("op")) {
      // An acknowledgement: the event is not delivered again. Nothing is answered.
      if (a->is_number_unsigned() && !c->jid.empty()) {
        auto it = unacked_.find(c->jid);
        if (it != unacked_.end()) it->second.erase(a->get<std::uint64_t>());
      }
      return;
    }
    json reply = {{"reply", req.value("id", 0)}, {"ok", true}};
    std::string op = req.value("op", "");
    std::string err;
    if (op == "hello") {
      hello(c, req);
      return;
    } else if (op == "logout") {
      if (c->jid.empty()) {
        err = "not logged in";
      } else {
        forget(c->jid);
        c->jid.clear();
        c->Send(reply);
        c->CloseAfterWrites();
        return;
      }
    } else if (op == "send") {
      if (send_hold_) {
        held_.emplace_back(c, req);  // answered when the hold is lifted
        return;
      }
      err = send(c, req, &reply);
    } else if (op == "upload") {
      err = upload(req, &reply);
    } else if (op == "download") {
      err = download(req, &reply);
    } else if (op == "mark-read") {
      if (c->jid.empty()) err = "not logged in";
      else receipts_.push_back(req);
    } else if (op == "is-on-whatsapp") {
      json results = json::array();
      for (const auto& p : req.value("phones", json::array())) {
        std::string d = digits(p.is_string() ? p.get<std::string>() : "");
        results.push_back({{"query", p},
                           {"jid", d.empty() ? "" : d + "@s.whatsapp.net"},
                           {"is_in", !d.empty() && registered_.count(d) > 0}});
      }
      reply["results"] = results;
    } else if (op == "presence") {
      presence_.push_back(req.value("state", ""));
    } else {
      err = "unknown op \"" + op + "\"";
    }
    if (!err.empty()) reply = {{"reply", req.value("id", 0)}, {"ok", false}, {"error", err}};
    c->Send(reply);
  }

  // ---- admin side (on the io thread) ----
  std::pair<int, json> Admin(const std::string& method, const std::string& path, const json& body) {
    if (path == "/admin/state" && method == "GET") return {200, state()};
    if (path == "/admin/sent" && method == "GET") return {200, sentWithMedia()};
    if (path == "/admin/receipts" && method == "GET") return {200, receipts_};
    if (method != "POST") return {404, {{"error", "no such call"}}};
    if (path == "/admin/scan") return scan(body);
    if (path == "/admin/message") return message(body);
    if (path == "/admin/call") return call(body);
    if (path == "/admin/logout") return logout(body);
    if (path == "/admin/send-result") {
      send_fail_ = body.value("fail", 0);
      send_error_ = body.value("error", std::string("server returned error 500"));
      send_hold_ = body.value("hold", false);
      if (!send_hold_) releaseHeld();
      return {200, {{"fail", send_fail_}, {"error", send_error_}, {"hold", send_hold_}}};
    }
    if (path == "/admin/registered") {
      for (const auto& p : body.value("phones", json::array())) {
        if (p.is_string()) registered_.insert(digits(p.get<std::string>()));
      }
      return {200, {{"registered", registered_}}};
    }
    if (path == "/admin/media") {
      json fields;
      std::string err = storeMedia(body, &fields);
      if (!err.empty()) return {400, {{"error", err}}};
      return {200, fields};
    }
    if (path == "/admin/event") {
      int n = 0;
      for (const auto& c : conns_) {
        if (c->Open()) { c->Send(body); ++n; }
      }
      return {200, {{"delivered", n}}};
    }
    if (path == "/admin/drop") {
      int n = 0;
      for (const auto& c : conns_) { c->CloseAfterWrites(); ++n; }
      return {200, {{"dropped", n}}};
    }
    return {404, {{"error", "no such call"}}};
  }

 private:
  // Answers the handshake itself: a known device signs in, an unknown one is logged out, and a
  // connection without an identity gets a pairing code.
  void hello(const std::shared_ptr<Conn>& c, const json& req) {
    c->os = req.value("os", "");
    c->version = req.value("version", "");
    std::string jid = req.value("jid", "");
    json reply = {{"reply", req.value("id", 0)}, {"ok", true}};
    if (!jid.empty()) {
      auto it = devices_.find(jid);
      if (it == devices_.end() || it->second.secret != req.value("secret", "")) {
        // A device the phone no longer knows: refused after the handshake.
        c->Send(reply);
        c->Send({{"event", "logged-out"}, {"on_connect", true}, {"reason", "401: device removed"}});
        c->CloseAfterWrites();
        return;
      }
      c->jid = jid;
      c->Send(reply);
      c->Send({{"event", "connected"}});
      // What the device has not acknowledged comes again, in order.
      for (const auto& [seq, ev] : unacked_[jid]) c->Send(ev);
      return;
    }
    c->code = "pair@" + randomHex(16);
    c->Send(reply);
    c->Send({{"event", "qr"}, {"codes", {c->code}}});
  }

  std::string send(const std::shared_ptr<Conn>& c, const json& req, json* reply) {
    if (c->jid.empty()) return "not logged in";
    // A message id sent before by the same device is the same message: answered as then and
    // not sent twice.
    const std::string key = c->jid + "\n" + req.value("msg_id", "");
    if (auto it = sent_ids_.find(key); it != sent_ids_.end()) {
      ++repeated_sends_;
      (*reply)["timestamp"] = it->second;
      return "";
    }
    json rec = {{"from", c->jid}, {"to", req.value("to", "")}, {"id", req.value("msg_id", "")},
                {"message", req.value("message", json::object())}, {"time", nowUnix()}};
    if (send_fail_ != 0) {
      if (send_fail_ > 0) --send_fail_;
      rec["error"] = send_error_;
      sent_.push_back(rec);
      return send_error_;
    }
    sent_.push_back(rec);
    sent_ids_[key] = rec["time"];
    (*reply)["timestamp"] = rec["time"];
    return "";
  }

  // Answers the sends held back, in the order they came, with the result now set.
  void releaseHeld() {
    std::vector<std::pair<std::weak_ptr<Conn>, json>> held;
    held.swap(held_);
    for (auto& [weak, req] : held) {
      auto c = weak.lock();
      if (!c || !c->Open()) continue;
      json reply = {{"reply", req.value("id", 0)}, {"ok", true}};
      std::string err = send(c, req, &reply);
      if (!err.empty()) reply = {{"reply", req.value("id", 0)}, {"ok", false}, {"error", err}};
      c->Send(reply);
    }
  }

  std::string upload(const json& req, json* reply) {
    auto enc = base::Base64Decode(req.value("data", ""));
    if (!enc) return "upload: data is not base64";
    auto want = base::Base64Decode(req.value("file_enc_sha256", ""));
    if (!want || chats::wa::Sha256(*enc) != *want) return "upload: file_enc_sha256 mismatch";
    std::string path = "/m/" + randomHex(16);
    media_[path] = *enc;
    (*reply)["direct_path"] = path;
    (*reply)["url"] = "https://media.emulator.invalid" + path;
    return "";
  }

  std::string download(const json& req, json* reply) {
    std::string path = req.value("direct_path", "");
    if (path.empty()) {
      std::string url = req.value("url", "");
      auto p = url.find("/m/");
      if (p != std::string::npos) path = url.substr(p);
    }
    auto it = media_.find(path);
    if (it == media_.end()) return "download failed with status code 404";
    (*reply)["data"] = base::Base64Encode(it->second);
    return "";
  }

  // Encrypts and stores plain media from an admin call; the fields a message carries.
  std::string storeMedia(const json& body, json* fields) {
    auto plain = base::Base64Decode(body.value("data", ""));
    if (!plain) return "data is not base64";
    std::string key = chats::wa::RandomBytes(32);
    std::string enc = chats::wa::EncryptMedia(*plain, key);
    std::string path = "/m/" + randomHex(16);
    media_[path] = enc;
    (*fields)["url"] = "https://media.emulator.invalid" + path;
    (*fields)["direct_path"] = path;
    (*fields)["media_key"] = base::Base64Encode(key);
    (*fields)["mimetype"] = body.value("mimetype", "");
    (*fields)["file_enc_sha256"] = base::Base64Encode(chats::wa::Sha256(enc));
    (*fields)["file_sha256"] = base::Base64Encode(chats::wa::Sha256(*plain));
    (*fields)["file_length"] = plain->size();
    return "";
  }

  json state() {
    json devs = json::array();
    for (const auto& [jid, d] : devices_) {
      devs.push_back({{"jid", jid}, {"phone", d.phone}, {"os", d.os}, {"version", d.version}});
    }
    json codes = json::array();
    int connected = 0, logged_in = 0;
    for (const auto& c : conns_) {
      if (!c->Open()) continue;
      ++connected;
      if (!c->jid.empty()) ++logged_in;
      if (!c->code.empty()) codes.push_back(c->code);
    }
    return {{"devices", devs}, {"codes", codes}, {"connections", connected},
            {"logged_in", logged_in}, {"sent", sent_.size()}, {"receipts", receipts_.size()},
            {"presence", presence_}, {"registered", registered_}, {"held", held_.size()},
            {"unacked", unackedCount()}, {"accepted", accepted_},
            {"repeated_sends", repeated_sends_}};
  }

  // The sent messages, each media file decrypted with the key its message carries.
  json sentWithMedia() {
    json out = sent_;
    for (auto& rec : out) {
      for (const char* kind : {"image", "document", "video", "audio"}) {
        auto& msg = rec["message"];
        if (!msg.contains(kind)) continue;
        auto& m = msg[kind];
        auto it = media_.find(m.value("direct_path", ""));
        auto key = base::Base64Decode(m.value("media_key", ""));
        if (it == media_.end() || !key) continue;
        auto plain = chats::wa::DecryptMedia(it->second, *key);
        if (plain) m["data"] = base::Base64Encode(*plain);
      }
    }
    return out;
  }

  std::pair<int, json> scan(const json& body) {
    std::string code = body.value("code", "");
    std::shared_ptr<Conn> target;
    for (const auto& c : conns_) {
      if (!c->Open() || c->code.empty()) continue;
      if (code.empty() || c->code == code) target = c;
    }
    if (!target) return {404, {{"error", "no pairing code on offer"}}};
    std::string phone = digits(body.value("phone", "79990000001"));
    if (phone.empty()) return {400, {{"error", "phone has no digits"}}};
    Device d{phone + ".0:" + std::to_string(++device_counter_) + "@s.whatsapp.net",
             randomHex(32), phone, target->os, target->version};
    devices_[d.jid] = d;
    registered_.insert(phone);
    target->code.clear();
    target->jid = d.jid;
    target->Send({{"event", "pair-success"}, {"jid", d.jid}, {"secret", d.secret},
                  {"platform", "emulator"}, {"business_name", body.value("business_name", "")}});
    target->Send({{"event", "connected"}});
    return {200, {{"jid", d.jid}, {"os", d.os}, {"version", d.version}}};
  }

  std::pair<int, json> message(json body) {
    json info = body.value("info", json::object());
    json msg = body.value("message", json::object());
    // Media given as plain data is stored and described as the service would.
    for (const char* kind : {"image", "audio", "document", "video", "sticker"}) {
      if (!msg.contains(kind) || !msg[kind].contains("data")) continue;
      json fields;
      json spec = {{"data", msg[kind]["data"]}, {"mimetype", msg[kind].value("mimetype", "")}};
      std::string err = storeMedia(spec, &fields);
      if (!err.empty()) return {400, {{"error", err}}};
      msg[kind].erase("data");
      for (auto& [k, v] : fields.items()) msg[kind][k] = v;
    }
    if (info.value("id", "").empty()) info["id"] = "EMU" + randomHex(8);
    if (info.value("timestamp", 0) == 0) info["timestamp"] = nowUnix();
    ++accepted_;
    int n = post({{"event", "message"}, {"info", info}, {"message", msg}});
    return {200, {{"delivered", n}, {"kept", devices_.size()}, {"id", info["id"]},
                  {"message", msg}}};
  }

  std::pair<int, json> call(const json& body) {
    std::string from = body.value("from", "79990000002@s.whatsapp.net");
    std::string id = body.value("call_id", "CALL" + randomHex(8));
    std::int64_t ts = body.value("timestamp", nowUnix());
    int n = post({{"event", "call-offer"}, {"from", from}, {"call_id", id}, {"timestamp", ts}});
    post({{"event", "call-terminate"}, {"from", from}, {"call_id", id}, {"timestamp", ts},
          {"reason", body.value("reason", "timeout")}});
    return {200, {{"delivered", n}, {"kept", devices_.size()}, {"call_id", id}}};
  }

  std::pair<int, json> logout(const json& body) {
    int n = 0;
    for (const auto& c : conns_) {
      if (!c->Open() || c->jid.empty()) continue;
      forget(c->jid);
      c->jid.clear();
      c->Send({{"event", "logged-out"}, {"on_connect", false},
               {"reason", body.value("reason", "logged out from the phone")}});
      c->CloseAfterWrites();
      ++n;
    }
    return {200, {{"logged_out", n}}};
  }

  // Keeps an event for every paired device until it is acknowledged, and sends it to the
  // device's signed-in connections now. Returns how many connections got it.
  int post(const json& event) {
    int n = 0;
    for (const auto& [jid, d] : devices_) {
      json ev = event;
      const std::uint64_t seq = ++next_seq_;
      ev["seq"] = seq;
      unacked_[jid][seq] = ev;
      for (const auto& c : conns_) {
        if (c->Open() && c->jid == jid) {
          c->Send(ev);
          ++n;
        }
      }
    }
    return n;
  }

  // A device unlinked: it is gone with what it had not acknowledged.
  void forget(const std::string& jid) {
    devices_.erase(jid);
    unacked_.erase(jid);
  }

  std::size_t unackedCount() const {
    std::size_t n = 0;
    for (const auto& [jid, events] : unacked_) n += events.size();
    return n;
  }

  asio::io_context& io_;
  std::set<std::shared_ptr<Conn>> conns_;
  // Events kept per device until acknowledged, by delivery tag.
  std::map<std::string, std::map<std::uint64_t, json>> unacked_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t accepted_ = 0;  // incoming messages taken by /admin/message
  std::map<std::string, json> sent_ids_;  // device + "\n" + message id -> send time
  std::uint64_t repeated_sends_ = 0;
  std::map<std::string, Device> devices_;
  std::set<std::string> registered_;
  std::map<std::string, std::string> media_;  // direct path -> encrypted file
  json sent_ = json::array();
  json receipts_ = json::array();
  std::vector<std::string> presence_;
  int send_fail_ = 0;  // sends still to fail; -1: all
  std::string send_error_ = "server returned error 500";
  bool send_hold_ = false;  // sends wait unanswered until the hold is lifted
  std::vector<std::pair<std::weak_ptr<Conn>, json>> held_;
  int device_counter_ = 0;
};

void Conn::read() {
  auto self = shared_from_this();
  asio::async_read_until(socket_, asio::dynamic_buffer(in_, kMaxLine), '\n',
                         [this, self](beast::error_code ec, std::size_t n) {
                           if (ec) return shut();
                           std::string line = in_.substr(0, n - 1);
                           in_.erase(0, n);
                           json req = json::parse(line, nullptr, false);
                           if (req.is_object()) {
                             try {
                               emu_->Handle(self, req);
                             } catch (const std::exception& e) {
                               Send({{"reply", req.contains("id") ? req["id"] : json()},
                                     {"ok", false},
                                     {"error", std::string("bad request: ") + e.what()}});
                             }
                           }
                           read();
                         });
}

void Conn::shut() {
  if (!socket_.is_open()) return;
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  emu_->Gone(shared_from_this());
}

void acceptLoop(tcp::acceptor& acc, Emulator& emu) {
  acc.async_accept([&acc, &emu](beast::error_code ec, tcp::socket s) {
    if (!ec) emu.Accepted(std::make_shared<Conn>(std::move(s), &emu));
    acceptLoop(acc, emu);
  });
}

// One admin connection, served on its own thread; each call runs on the io thread.
void adminConn(tcp::socket s, asio::io_context& io, Emulator& emu) {
  beast::error_code ec;
  {
    beast::flat_buffer buf;
    while (true) {
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      if (ec) break;
      json body = json::object();
      if (!req.body().empty()) body = json::parse(req.body(), nullptr, false);
      std::string path(req.target());
      std::string method(req.method_string());
      std::pair<int, json> result;
      if (body.is_discarded()) {
        result = {400, {{"error", "body is not JSON"}}};
      } else {
        std::promise<std::pair<int, json>> done;
        asio::post(io, [&] {
          try {
            done.set_value(emu.Admin(method, path, body));
          } catch (const std::exception& e) {
            done.set_value({400, {{"error", std::string("bad call: ") + e.what()}}});
          }
        });
        result = done.get_future().get();
      }
      http::response<http::string_body> res{static_cast<http::status>(result.first),
                                            req.version()};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = result.second.dump() + "\n";
      res.prepare_payload();
      http::write(s, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    s.shutdown(tcp::socket::shutdown_both, ec);
  }
}

// The admin listener: each connection on its own thread (pushers may call at once).
void adminLoop(tcp::acceptor& acc, asio::io_context& io, Emulator& emu) {
  while (true) {
    beast::error_code ec;
    tcp::socket s(io);
    acc.accept(s, ec);
    if (ec) {
      if (!acc.is_open()) return;
      continue;
    }
    std::thread([s = std::move(s), &io, &emu]() mutable {
      adminConn(std::move(s), io, emu);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Plays the WhatsApp service for chats on loopback"};
  std::string host = "127.0.0.1";
  unsigned short port = 0, admin_port = 0;
  std::vector<std::string> registered;
  app.add_option("--host", host, "listen address (loopback)");
  app.add_option("--port", port, "link port; 0 picks a free one");
  app.add_option("--admin-port", admin_port, "admin port; 0 picks a free one");
  app.add_option("--registered", registered, "telephone numbers that are on WhatsApp");
  CLI11_PARSE(app, argc, argv);

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  asio::io_context io;
  Emulator emu(io);
  if (!registered.empty()) emu.Admin("POST", "/admin/registered", {{"phones", registered}});
  try {
    auto addr = asio::ip::make_address(host);
    tcp::acceptor link(io, tcp::endpoint(addr, port));
    tcp::acceptor admin(io, tcp::endpoint(addr, admin_port));
    std::printf("listening on %s:%u admin %s:%u\n", host.c_str(), link.local_endpoint().port(),
                host.c_str(), admin.local_endpoint().port());
    std::fflush(stdout);
    acceptLoop(link, emu);
    auto guard = asio::make_work_guard(io);
    std::thread io_thread([&] { io.run(); });
    std::thread admin_thread([&] { adminLoop(admin, io, emu); });
    int sig = 0;
    sigwait(&sigs, &sig);
    // Nothing is kept on disk: the process just ends, threads and all.
    std::fflush(stdout);
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wa-emulator: %s\n", e.what());
    return 1;
  }
  return 0;
}
