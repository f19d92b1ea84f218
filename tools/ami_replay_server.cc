#include "tools/ami_replay_server.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <string_view>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "base/rfc3339.h"
#include "pbxlink/ami/ami_client.h"
#include "pbxlink/ami/tester.h"

namespace ami_replay {

namespace asio = boost::asio;
using asio::ip::tcp;
using pbxlink::AmiEvent;

namespace {

constexpr std::size_t kBatchBytes = 32 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct WireEvent {
  std::string bytes;
  std::chrono::nanoseconds at{0};  // recorded time since the first event
  // With live channels: the event, when it makes, changes or ends a channel.
  std::shared_ptr<const AmiEvent> channel_event;
};

// The channels the events sent so far have made and not hung up, as the PBX lists them.
class LiveChannels {
 public:
  void Sent(const WireEvent& w) {
    now_ = w.at;
    if (!w.channel_event) return;
    const AmiEvent& e = *w.channel_event;
    const std::string name(e.Get("Event"));
    const std::string channel(e.Get("Channel"));
    if (name == "Newchannel") {
      Channel& c = channels_[channel];
      c.born = w.at;
      for (const char* h : {"Channel", "ChannelState", "ChannelStateDesc", "CallerIDNum",
                            "CallerIDName", "ConnectedLineNum", "ConnectedLineName", "Context",
                            "Exten", "Uniqueid", "Linkedid"}) {
        c.headers[h] = std::string(e.Get(h));
      }
      return;
    }
    if (name == "DialBegin") {
      if (auto d = channels_.find(std::string(e.Get("DestChannel"))); d != channels_.end()) {
        d->second.headers["Application"] = "AppDial";
      }
    }
    auto it = channels_.find(channel);
    if (it == channels_.end()) return;
    auto& h = it->second.headers;
    if (name == "Newstate") {
      h["ChannelState"] = std::string(e.Get("ChannelState"));
      h["ChannelStateDesc"] = std::string(e.Get("ChannelStateDesc"));
    } else if (name == "DialBegin") {
      h["Application"] = "Dial";
    } else if (name == "BridgeEnter") {
      h["BridgeId"] = std::string(e.Get("BridgeUniqueid"));
    } else if (name == "BridgeLeave") {
      h["BridgeId"] = "";
    } else if (name == "Hangup") {
      channels_.erase(it);
    }
  }

  // One list answer's event blocks, the "...Complete" one last.
  std::vector<std::string> List() const {
    std::vector<std::string> blocks;
    for (const auto& [name, c] : channels_) {
      std::string b = "Event: CoreShowChannel\r\n";
      for (const auto& [k, v] : c.headers) b += k + ": " + v + "\r\n";
      const long s = std::chrono::duration_cast<std::chrono::seconds>(now_ - c.born).count();
      char duration[32];
      std::snprintf(duration, sizeof duration, "%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
      b += std::string("Duration: ") + duration + "\r\n";
      blocks.push_back(std::move(b));
    }
    blocks.push_back("Event: CoreShowChannelsComplete\r\nEventList: Complete\r\nListItems: " +
                     std::to_string(channels_.size()) + "\r\n");
    return blocks;
  }

  static bool Tracked(std::string_view event) {
    return event == "Newchannel" || event == "Newstate" || event == "DialBegin" ||
           event == "BridgeEnter" || event == "BridgeLeave" || event == "Hangup";
  }

 private:
  struct Channel {
    std::map<std::string, std::string> headers;
    std::chrono::nanoseconds born{0};
  };
  std::map<std::string, Channel> channels_;
  std::chrono::nanoseconds now_{0};
};

// The "Name: value" lines of a canned response, CRLF-terminated, without the response's own
// "Response" and "ActionID" lines.
base::Result<std::string> readReplyFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail("cannot read " + path);
  std::string out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(line.substr(0, colon));
    if (name == "response" || name == "actionid") continue;
    out += line + "\r\n";
  }
  return out;
}

// The event blocks of a list answer, each CRLF-terminated without its empty line.
base::Result<std::vector<std::string>> readListFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail("cannot read " + path);
  std::vector<std::string> blocks;
  std::string block;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (!block.empty()) blocks.push_back(std::move(block));
      block.clear();
      continue;
    }
    if (lower(line.substr(0, line.find(':'))) == "actionid") continue;
    block += line + "\r\n";
  }
  if (!block.empty()) blocks.push_back(std::move(block));
  return blocks;
}

}  // namespace

struct Server::Impl {
  Options opts;
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx};
  std::thread thread;
  std::vector<WireEvent> events;
  std::map<std::string, std::map<std::string, std::string>> vars;
  // Every channel the session's events name: the PBX knows them, with or without variables.
  std::set<std::string> channels;
  std::map<std::string, std::string> fail;  // lower-case name -> Response
  std::set<std::string> silent;             // lower-case names
  std::map<std::string, std::string> replies;  // lower-case name -> header lines
  // lower-case name -> the answers in turn, each its event blocks; io thread only
  std::map<std::string, std::vector<std::vector<std::string>>> lists;
  std::map<std::string, std::size_t> lists_used;
  std::set<std::string> cut_on;  // lower-case names
  std::map<long, std::string> waits;  // event number -> lower-case action
  std::set<std::string> received;     // lower-case actions received; io thread only
  std::size_t next = 0;                     // io thread only; across connections
  LiveChannels live;                        // io thread only; with opts.live_channels
  bool cut_before_done = false;             // io thread only
  long repeat_left = 0;                     // io thread only
  std::atomic<long> sent{0};
  std::vector<std::int64_t> sent_ns;        // io thread only; with opts.sent_times
  std::mutex log_mu;
  std::FILE* log = nullptr;

  class Conn;
  void accept();
  void logAction(const AmiEvent& a);
  // The next event to stream, or null at the end of the session or while it waits for an
  // action.
  const WireEvent* nextEvent() {
    if (next >= events.size()) {
      if (repeat_left <= 1 || events.empty()) return nullptr;
      repeat_left--;
      next = 0;
    }
    if (auto w = waits.find(static_cast<long>(next)); w != waits.end() && !received.count(w->second)) {
      return nullptr;
    }
    return &events[next];
  }
};

class Server::Impl::Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Impl* srv, tcp::socket s) : srv_(srv), socket_(std::move(s)), pace_(srv->ctx) {}

  void Start() {
    queue("Asterisk Call Manager/9.0.0\r\n");
    read();
  }

 private:
  void read() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buf_), [this, self](boost::system::error_code ec,
                                                             std::size_t n) {
      if (ec || closed_) return close();
      parser_.Feed(
          std::string_view(buf_.data(), n), [&](AmiEvent&& a) { onAction(a); },
          [](std::string_view, std::string_view) {});
      if (!closed_) read();
    });
  }

  void onAction(const AmiEvent& a) {
    srv_->logAction(a);
    std::string name = lower(a.Get("Action"));
    const auto delay = std::chrono::milliseconds(srv_->opts.answer_delay_ms);
    if (delay.count() > 0 && name != "login" && name != "logoff") {
      // A slow PBX: the answer goes out later, while the stream goes on meanwhile.
      auto timer = std::make_shared<asio::steady_timer>(srv_->ctx, delay);
      auto self = shared_from_this();
      timer->async_wait([this, self, timer, a](boost::system::error_code ec) {
        if (!ec && !closed_) answer(a);
      });
      return;
    }
    answer(a);
  }

  void answer(const AmiEvent& a) {
    std::string name = lower(a.Get("Action"));
    if (srv_->received.insert(name).second && srv_->waits.size() != 0) {
      // A held stream may go on once this action's answer is out.
      awaited_ = true;
    }
    std::string id(a.Get("ActionID"));
    std::string head = "ActionID: " + id + "\r\n";
    if (name == "login") {
      if (a.Get("Username") == srv_->opts.user && a.Get("Secret") == srv_->opts.secret) {
        queue("Response: Success\r\n" + head + "Message: Authentication accepted\r\n\r\n");
        logged_in_ = true;
        pump();
      } else {
        queue("Response: Error\r\n" + head + "Message: Authentication failed\r\n\r\n");
        close_after_write_ = true;
      }
      return;
    }
    if (name == "logoff") {
      queue("Response: Goodbye\r\n" + head + "Message: Thanks for all the fish.\r\n\r\n");
      close_after_write_ = true;
      return;
    }
    if (!logged_in_) {
      queue("Response: Error\r\n" + head + "Message: Permission denied\r\n\r\n");
      return;
    }
    if (srv_->cut_on.count(name)) return close();
    if (srv_->silent.count(name)) return;
    for (const auto& [header, value] : srv_->opts.fail_matches) {
      if (a.Has(header) && a.Get(header) == value) {
        queue("Response: Error\r\n" + head + "Message: Action failed\r\n\r\n");
        return;
      }
    }
    if (auto f = srv_->fail.find(name); f != srv_->fail.end()) {
      queue("Response: " + f->second + "\r\n" + head + "Message: Action failed\r\n\r\n");
      return;
    }
    if (auto r = srv_->replies.find(name); r != srv_->replies.end()) {
      queue("Response: Success\r\n" + head + r->second + "\r\n");
      return release();
    }
    if (name == "coreshowchannels" && srv_->opts.live_channels) {
      std::string out = "Response: Success\r\n" + head +
                        "EventList: start\r\nMessage: Events will follow\r\n\r\n";
      for (const auto& b : srv_->live.List()) out += b + head + "\r\n";
      queue(std::move(out));
      return release();
    }
    if (auto l = srv_->lists.find(name); l != srv_->lists.end()) {
      std::size_t& used = srv_->lists_used[name];
      const auto& blocks = l->second[std::min(used, l->second.size() - 1)];
      used++;
      std::string out = "Response: Success\r\n" + head +
                        "EventList: start\r\nMessage: Events will follow\r\n\r\n";
      for (const auto& b : blocks) out += b + head + "\r\n";
      queue(std::move(out));
      return release();
    }
    if (name == "ping") {
      queue("Response: Success\r\n" + head + "Ping: Pong\r\n\r\n");
    } else if (name == "getvar") {
      const std::string channel(a.Get("Channel"));
      auto c = srv_->vars.find(channel);
      if (c == srv_->vars.end() && srv_->channels.count(channel) == 0) {
        queue("Response: Error\r\n" + head + "Message: No such channel\r\n\r\n");
        return;
      }
      // A variable the session never recorded reads as unset, as the PBX answers it.
      std::string value;
      if (c != srv_->vars.end()) {
        auto v = c->second.find(std::string(a.Get("Variable")));
        if (v != c->second.end()) value = v->second;
      }
      queue("Response: Success\r\n" + head + "Variable: " + std::string(a.Get("Variable")) +
            "\r\nValue: " + value + "\r\n\r\n");
    } else {
      queue("Response: Success\r\n" + head + "Message: " + std::string(a.Get("Action")) +
            " accepted\r\n\r\n");
    }
    release();
  }

  // An action a --wait may be waiting for was answered: the session's events may follow.
  void release() {
    if (!awaited_) return;
    awaited_ = false;
    pump();
  }

  void queue(std::string bytes) {
    if (closed_) return;
    out_.push_back(std::move(bytes));
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (out_.empty()) {
      writing_ = false;
      if (close_after_write_ || cut_) return close();
      pump();
      return;
    }
    writing_ = true;
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(out_.front()),
                      [this, self](boost::system::error_code ec, std::size_t) {
                        if (ec || closed_) return close();
                        out_.pop_front();
                        writeNext();
                      });
  }

  // Streams the next events when nothing else is being written.
  void pump() {
    if (!logged_in_ || writing_ || waiting_ || closed_ || cut_) return;
    if (srv_->opts.speed > 0) return pumpPaced();
    std::string batch;
    while (batch.size() < kBatchBytes) {
      if (cutDue() || cutBeforeNext()) {
        cut_ = true;
        break;
      }
      const WireEvent* ev = srv_->nextEvent();
      if (ev == nullptr) break;
      batch += ev->bytes;
      count();
    }
    if (!batch.empty()) {
      queue(std::move(batch));
    } else if (cut_) {
      close();
    }
  }

  // One event at a time, each at its recorded time from the first, shortened by speed. The
  // times are kept from one anchor, so that the time taken to write each event does not add
  // up over the session; a repeat of the session starts a new anchor.
  void pumpPaced() {
    if (cutDue()) {
      cut_ = true;
      return close();
    }
    const WireEvent* ev = srv_->nextEvent();
    if (ev == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    if (!last_at_ || ev->at < *last_at_) {
      anchor_ = now;
      anchor_at_ = ev->at;
    }
    last_at_ = ev->at;
    const auto due = anchor_ + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   (ev->at - anchor_at_) / srv_->opts.speed);
    if (due <= now) {
      if (cutBeforeNext()) return close();
      count();
      return queue(ev->bytes);
    }
    waiting_ = true;
    pace_.expires_at(due);
    auto self = shared_from_this();
    pace_.async_wait([this, self](boost::system::error_code ec) {
      waiting_ = false;
      if (ec || closed_) return;
      const WireEvent* e = srv_->nextEvent();
      if (e == nullptr) return;
      if (cutBeforeNext()) return close();
      count();
      queue(e->bytes);
    });
  }

  bool cutDue() const { return srv_->opts.cut_after >= 0 && events_ >= srv_->opts.cut_after; }
  // The one cut before a given event: true once, when that event is the next to go.
  bool cutBeforeNext() {
    if (srv_->opts.cut_before < 0 || srv_->cut_before_done ||
        srv_->next != static_cast<std::size_t>(srv_->opts.cut_before)) {
      return false;
    }
    srv_->cut_before_done = true;
    cut_ = true;
    return true;
  }

  void count() {
    if (!srv_->opts.sent_times.empty()) {
      srv_->sent_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
    }
    if (srv_->opts.live_channels && srv_->next < srv_->events.size()) {
      srv_->live.Sent(srv_->events[srv_->next]);
    }
    srv_->next++;
    events_++;
    srv_->sent++;
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    pace_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  Impl* srv_;
  tcp::socket socket_;
  asio::steady_timer pace_;
  std::array<char, 16 * 1024> buf_{};
  pbxlink::AmiParser parser_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool waiting_ = false;
  bool logged_in_ = false;
  bool awaited_ = false;  // an action a --wait may be waiting for came in
  bool closed_ = false;
  bool close_after_write_ = false;
  bool cut_ = false;
  long events_ = 0;
  std::optional<std::chrono::nanoseconds> last_at_;
  std::chrono::steady_clock::time_point anchor_;  // when the event recorded at anchor_at_ went
  std::chrono::nanoseconds anchor_at_{0};
};

void Server::Impl::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
    if (ec) return;
    std::make_shared<Conn>(this, std::move(s))->Start();
    accept();
  });
}

void Server::Impl::logAction(const AmiEvent& a) {
  if (log == nullptr) return;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [name, value] : a.Headers()) {
    j[name] = pbxlink::HeaderNameEquals(name, "Secret") ? "*****" : value;
  }
  std::string line = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::lock_guard<std::mutex> lock(log_mu);
  std::fprintf(log, "%s\n", line.c_str());
  std::fflush(log);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Stop();
  if (impl_->log != nullptr) std::fclose(impl_->log);
}

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  impl->repeat_left = impl->opts.repeat;
  for (const auto& [name, response] : impl->opts.fail_actions) {
    impl->fail[lower(name)] = response.empty() ? "Error" : response;
  }
  for (const auto& name : impl->opts.silent_actions) impl->silent.insert(lower(name));
  for (const auto& [name, path] : impl->opts.reply_files) {
    auto headers = readReplyFile(path);
    if (!headers) return tl::unexpected(headers.error());
    impl->replies[lower(name)] = std::move(*headers);
  }

  for (const auto& [name, paths] : impl->opts.list_files) {
    for (const auto& path : paths) {
      auto blocks = readListFile(path);
      if (!blocks) return tl::unexpected(blocks.error());
      impl->lists[lower(name)].push_back(std::move(*blocks));
    }
  }
  for (const auto& name : impl->opts.cut_actions) impl->cut_on.insert(lower(name));
  for (const auto& [at, action] : impl->opts.waits) impl->waits[at] = lower(action);

  if (!impl->opts.file.empty()) {
    auto session = pbxlink::ReadSessionFile(impl->opts.file);
    if (!session) return tl::unexpected(session.error());
    std::optional<base::Time> first;
    for (const auto& ev : *session) {
      if (ev.Event == "Variable" && !ev.Data.Has("Event")) {
        impl->vars[std::string(ev.Data.Get("Channel"))][std::string(ev.Data.Get("Variable"))] =
            std::string(ev.Data.Get("Value"));
        continue;
      }
      if (!ev.Data.Has("Event")) continue;
      for (const char* h : {"Channel", "DestChannel"}) {
        if (ev.Data.Has(h)) impl->channels.insert(std::string(ev.Data.Get(h)));
      }
      WireEvent w;
      for (const auto& [name, value] : ev.Data.Headers()) {
        if (name == "Time") continue;
        w.bytes.append(name).append(": ").append(value).append("\r\n");
      }
      w.bytes += "\r\n";
      if (impl->opts.live_channels && LiveChannels::Tracked(ev.Data.Get("Event"))) {
        w.channel_event = std::make_shared<const AmiEvent>(ev.Data);
      }
      if (auto t = base::ParseRfc3339(ev.Data.Get("Time")); t) {
        if (!first) first = *t;
        w.at = *t - *first;
      }
      impl->events.push_back(std::move(w));
    }
  }
  if (!impl->opts.action_log.empty()) {
    impl->log = std::fopen(impl->opts.action_log.c_str(), "a");
    if (impl->log == nullptr) return base::Fail("cannot open " + impl->opts.action_log);
  }
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(impl->opts.host, ec), impl->opts.port);
  if (ec) return base::Fail("bad listen address " + impl->opts.host);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail("cannot listen: " + ec.message());
  impl->accept();
  Impl* p = impl.get();
  impl->thread = std::thread([p] {
    pthread_setname_np(pthread_self(), "ami-replay");
    p->ctx.run();
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::Port() const { return impl_->acceptor.local_endpoint().port(); }

long Server::EventsSent() const { return impl_->sent.load(); }

void Server::Stop() {
  if (!impl_->thread.joinable()) return;
  impl_->ctx.stop();
  impl_->thread.join();
  if (!impl_->opts.sent_times.empty()) {
    if (std::FILE* f = std::fopen(impl_->opts.sent_times.c_str(), "w")) {
      for (std::int64_t ns : impl_->sent_ns) std::fprintf(f, "%lld\n", static_cast<long long>(ns));
      std::fclose(f);
    }
  }
}

}  // namespace ami_replay
