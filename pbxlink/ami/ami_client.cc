#include "pbxlink/ami/ami_client.h"


#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <future>
#include <utility>

#include <boost/asio.hpp>

#include "base/log.h"
#include "base/rfc3339.h"

namespace pbxlink {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Events held beyond the queue before reading stops (unless an action waits).
constexpr std::size_t kHoldLimit = 256;
constexpr std::size_t kReadChunk = 64 * 1024;
// What one event's names and values and headers usually need, at most.
constexpr std::size_t kEventReserve = 512;
constexpr std::size_t kHeadersReserve = 24;

// What an event held in memory costs, roughly: its texts and their bookkeeping.
std::size_t heldBytes(const AmiEvent& ev) {
  return sizeof(AmiEvent) + ev.HeapBytes();
}

std::string_view trimCr(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

// Writes one header line; the caller has checked the text for line breaks.
void appendHeader(std::string* out, std::string_view name, std::string_view value) {
  out->append(name);
  out->append(": ");
  out->append(value);
  out->append("\r\n");
}

// Marks the '\n' and ':' among the 64 bytes from `at` in two bit masks (bit i: byte i); bytes
// at or past `end` are not marked.
inline void markBlock(const char* at, const char* end, std::uint64_t* newlines,
                      std::uint64_t* colons) {
  alignas(16) char tail[64];
  if (end - at < 64) {
    std::memset(tail, 0, sizeof tail);
    if (end > at) std::memcpy(tail, at, static_cast<std::size_t>(end - at));
    at = tail;
  }
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i colon = _mm_set1_epi8(':');
  std::uint64_t n = 0;
  std::uint64_t c = 0;
  for (int i = 0; i < 4; i++) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * i));
    const auto bits = [](__m128i eq) {
      return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(eq)));
    };
    n |= bits(_mm_cmpeq_epi8(b, nl)) << (16 * i);
    c |= bits(_mm_cmpeq_epi8(b, colon)) << (16 * i);
  }
#else
  std::uint64_t n = 0;
  std::uint64_t c = 0;
  for (int i = 0; i < 64; i++) {
    n |= static_cast<std::uint64_t>(at[i] == '\n') << i;
    c |= static_cast<std::uint64_t>(at[i] == ':') << i;
  }
#endif
  *newlines = n;
  *colons = c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// AmiParser

void AmiParser::Reset() {
  partial_.clear();
  skipping_ = false;
  current_ = AmiEvent();
}

void AmiParser::Feed(std::string_view bytes, const MessageFn& on_message,
                     const ProblemFn& on_problem) {
  while (!bytes.empty()) {
    if (partial_.empty() && !skipping_ && !expect_banner_ && current_.Empty()) {
      if (std::size_t used = wholeMessages(bytes, on_message); used > 0) {
        bytes.remove_prefix(used);
        continue;
      }
    }
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    if (nl == nullptr) {
      if (skipping_) return;
      if (partial_.size() + bytes.size() > kMaxLine) {
        on_problem("AMI line longer than 64 KiB skipped", std::string_view(partial_).substr(0, 80));
        partial_.clear();
        skipping_ = true;
        return;
      }
      partial_.append(bytes);
      return;
    }
    std::size_t len = static_cast<const char*>(nl) - bytes.data();
    std::string_view piece = bytes.substr(0, len);
    bytes.remove_prefix(len + 1);
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    if (partial_.empty()) {
      if (piece.size() > kMaxLine + 1) {
        on_problem("AMI line longer than 64 KiB skipped", piece.substr(0, 80));
        continue;
      }
      line(trimCr(piece), on_message, on_problem);
    } else {
      if (partial_.size() + piece.size() > kMaxLine + 1) {
        on_problem("AMI line longer than 64 KiB skipped", std::string_view(partial_).substr(0, 80));
        partial_.clear();
        continue;
      }
      partial_.append(piece);
      std::string whole = std::move(partial_);
      partial_.clear();
      line(trimCr(whole), on_message, on_problem);
    }
  }
}

void AmiParser::Recycle(AmiEvent&& msg) {
  if (spare_.size() >= kSpareKeep || msg.HeapBytes() > EventBin::kLargest) return;
  msg.Clear();
  spare_.push_back(std::move(msg));
}

std::size_t AmiParser::wholeMessages(std::string_view bytes, const MessageFn& on_message) {
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  // The line ends and colons of the 64 bytes from `block`, marked once and then found by bit
  // scans; searches only move forward.
  const char* block = begin;
  std::uint64_t newlines = 0;
  std::uint64_t colons = 0;
  markBlock(block, end, &newlines, &colons);
  // The first '\n' (or ':' too) at or after `p`; nullptr when none is left.
  const auto next = [&](const char* p, bool or_colon) -> const char* {
    if (p - block >= 64) {
      block = p;
      markBlock(block, end, &newlines, &colons);
    }
    std::uint64_t m = (newlines | (or_colon ? colons : 0)) >> (p - block);
    if (m != 0) return p + __builtin_ctzll(m);
    while (end - block > 64) {
      block += 64;
      markBlock(block, end, &newlines, &colons);
      m = newlines | (or_colon ? colons : 0);
      if (m != 0) return block + __builtin_ctzll(m);
    }
    return nullptr;
  };

  AmiEvent::Slot slots[kWholeHeaders];
  const char* message = begin;
  while (true) {
    // A line is a name up to its first colon, then a value up to the line end; an empty line
    // ends the message. Anything else (a line without a name or colon, an over-long line, more
    // headers than fit, a message not yet whole) is left to the line path.
    std::size_t n = 0;
    const char* at = message;
    const char* message_end = nullptr;
    while (message_end == nullptr) {
      const char* colon = next(at, true);
      if (colon == nullptr) return static_cast<std::size_t>(message - begin);
      if (*colon == '\n') {
        const bool empty_line = colon == at || (colon == at + 1 && *at == '\r');
        if (!empty_line || n == 0) return static_cast<std::size_t>(message - begin);
        message_end = colon + 1;
        break;
      }
      if (colon == at || n == kWholeHeaders) return static_cast<std::size_t>(message - begin);
      const char* nl = next(colon + 1, false);
      if (nl == nullptr || static_cast<std::size_t>(nl - at) > kMaxLine + 1) {
        return static_cast<std::size_t>(message - begin);
      }
      // The colon lies before nl and is no CR, so the line ends after it either way.
      const char* line_end = nl[-1] == '\r' ? nl - 1 : nl;
    const char* value = colon + 1;
    if (value < line_end && *value == ' ') value++;
      // Places in the message's text, which is the message's bytes copied as they are.
      AmiEvent::Slot& s = slots[n++];
      s.name_at = static_cast<std::uint32_t>(at - message);
    s.name_size = static_cast<std::uint32_t>(colon - at);
    s.key = AmiEvent::KeyOf(std::string_view(at, s.name_size));
      s.value_at = static_cast<std::uint32_t>(value - message);
    s.value_size = static_cast<std::uint32_t>(line_end - value);
    at = nl + 1;
  }
    const auto size = static_cast<std::size_t>(message_end - message);
    AmiEvent ev = nextEvent();
    // Room for the reading time the client adds, without growing.
    if (ev.text_.capacity() < size + 64) ev.text_.reserve(std::max(kEventReserve, size + 64));
    if (ev.slots_.capacity() < n + 1) ev.slots_.reserve(std::max(kHeadersReserve, n + 1));
    ev.text_.assign(message, size);
    ev.slots_.assign(slots, slots + n);
    on_message(std::move(ev));
    message = message_end;
  }
}

AmiEvent AmiParser::nextEvent() {
  if (spare_.empty()) EventBin::Shared().Take(&spare_, kSpareRefill);
  if (spare_.empty()) return AmiEvent();
  AmiEvent ev = std::move(spare_.back());
  spare_.pop_back();
  return ev;
}

void AmiParser::line(std::string_view l, const MessageFn& on_message,
                     const ProblemFn& on_problem) {
  if (expect_banner_) {
    expect_banner_ = false;
    banner_seen_ = true;
    banner_.assign(l);
    return;
  }
  if (l.empty()) {
    if (!current_.Empty()) {
      AmiEvent done = std::move(current_);
      current_ = nextEvent();
      on_message(std::move(done));
    }
    return;
  }
  std::size_t colon = l.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    on_problem("AMI line without a header name skipped", l.substr(0, 80));
    return;
  }
  std::string_view value = l.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // Room for a typical event at its first header: the event then grows without allocating.
  if (current_.Empty()) current_.Reserve(kEventReserve, kHeadersReserve);
  current_.Add(l.substr(0, colon), value);
}

// ---------------------------------------------------------------------------------------------

base::Status CheckActionParams(const ActionParams& params) {
  for (const auto& [name, value] : params) {
    if (name.empty()) return base::Fail("action header without a name refused");
    if (name.find_first_of("\r\n:") != std::string::npos) {
      return base::Fail("action header name with a line break or colon refused: " + name);
    }
    if (value.find_first_of("\r\n") != std::string::npos) {
      return base::Fail("action header value with a line break refused: " + name);
    }
  }
  return base::Ok();
}

// One connection attempt and, once logged in, the connection. Lives on the io thread.
class AmiClient::Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(asio::io_context& io) : socket(io), resolver(io), dial_timer(io), ping_timer(io) {}

  tcp::socket socket;
  tcp::resolver resolver;
  asio::steady_timer dial_timer;
  asio::steady_timer ping_timer;
  std::array<char, kReadChunk> buf{};
  std::deque<std::string> writes;
  AmiParser parser;
  std::vector<AmiEvent> read;  // the events of one read, on their way to the consumer
  bool closed = false;
  bool logged_in = false;
  bool reading = false;
  bool login_sent = false;
  std::string login_id;  // the ActionID of its Login
  bool paused_since_ping = false;  // reading paused since the last ping went out
  std::string ping_id;
};

struct AmiClient::Io {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::shared_ptr<Session> session;  // the current one; io thread only
  bool paused = false;               // reading stopped by a full queue; io thread only
  bool connecting = false;           // io thread only
  int logins = 0;                    // io thread only
  std::string lost_at;               // when the last logged-in connection was lost; io thread only
};

AmiClient::AmiClient(AmiSettings settings) : settings_(std::move(settings)), io_(new Io) {
  // An exception out of the io loop leaves the link dead: the thread's catch-all stops the
  // process in order rather than leave it running without a PBX.
  io_thread_ = base::Thread("ami-io", [this] { io_->ctx.run(); });
  notify_thread_ = base::Thread("ami-notify", [this] { notifyLoop(); });
  deliver_thread_ = base::Thread("ami-deliver", [this] { deliverLoop(); });
}

AmiClient::~AmiClient() { Close(); }

void AmiClient::Close() {
  if (stopping_.exchange(true)) return;
  asio::post(io_->ctx, [this] {
    if (io_->session) {
      boost::system::error_code ec;
      io_->session->closed = true;
      io_->session->socket.close(ec);
      io_->session->dial_timer.cancel();
      io_->session->ping_timer.cancel();
      io_->session->resolver.cancel();
    }
    io_->work.reset();
    io_->ctx.stop();
  });
  io_thread_.Join();
  {
    base::MutexLock lock(&notify_mu_);
    notes_.emplace_back();  // empty name: the end
  }
  notify_cv_.SignalAll();
  notify_thread_.Join();
  {
    base::MutexLock lock(&held_mu_);
    deliver_stop_ = true;
    detach_->Close();
  }
  held_cv_.SignalAll();
  deliver_thread_.Join();
  failAllActions("ami client closed");
}

void AmiClient::On(const std::string& name, Handler handler) {
  base::MutexLock lock(&handlers_mu_);
  handlers_[name] = std::move(handler);
}

void AmiClient::Connect() {
  if (stopping_ || read_stopped_) return;
  asio::post(io_->ctx, [this] {
    if (stopping_ || read_stopped_ || io_->connecting || (io_->session && !io_->session->closed)) {
      return;
    }
    startSession();
  });
}

bool AmiClient::StopReading(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (!read_stopped_.exchange(true) && !stopping_) {
    // The io thread reads, parses and holds in one handler: once this runs, every event whose
    // bytes were taken from the socket is held or queued, and no read is left to come.
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    asio::post(io_->ctx, [this, closed] {
      if (io_->session) sessionClosed(io_->session, "ami reading stopped");
      closed->set_value();
    });
    if (done.wait_until(deadline) != std::future_status::ready) return false;
  }
  base::MutexLock lock(&held_mu_);
  while (!((held_.empty() && !delivering_) || queue_ == nullptr)) {
    if (!held_cv_.WaitUntil(&held_mu_, deadline)) break;
  }
  return held_.empty() && !delivering_;
}

void AmiClient::SetEventQueue(EventQueue* queue) {
  {
    base::MutexLock lock(&held_mu_);
    if (queue == queue_) return;
    // A send into the old queue ends, and its events come back to be held.
    detach_->Close();
    while (delivering_) held_cv_.Wait(&held_mu_);
    detach_ = std::make_shared<base::Signal>();
    queue_ = queue;
  }
  held_cv_.SignalAll();
}

std::size_t AmiClient::HeldBytes() const {
  base::MutexLock lock(&held_mu_);
  return held_bytes_;
}

bool AmiClient::ReadingPaused() const {
  base::MutexLock lock(&held_mu_);
  return pause_wanted_;
}

std::size_t AmiClient::HeldEvents() const {
  base::MutexLock lock(&held_mu_);
  return held_.size();
}

// ---------------------------------------------------------------------------------------------
// io thread

void AmiClient::startSession() {
  auto s = std::make_shared<Session>(io_->ctx);
  io_->session = s;
  io_->paused = false;
  io_->connecting = true;
  s->parser.ExpectBanner();
  const std::string host = settings_.host;
  const std::string port = settings_.port;

  s->dial_timer.expires_after(settings_.dial_timeout);
  s->dial_timer.async_wait([this, s](boost::system::error_code ec) {
    if (ec || s->closed || s->logged_in) return;
    sessionClosed(s, "ami connect timed out");
  });

  s->resolver.async_resolve(host, port, [this, s](boost::system::error_code ec,
                                                  tcp::resolver::results_type results) {
    if (s->closed) return;
    if (ec) return sessionClosed(s, "ami resolve failed: " + ec.message());
    asio::async_connect(s->socket, results, [this, s](boost::system::error_code ec2,
                                                      const tcp::endpoint&) {
      if (s->closed) return;
      if (ec2) return sessionClosed(s, "ami connect failed: " + ec2.message());
      boost::system::error_code ig;
      s->socket.set_option(tcp::no_delay(true), ig);
      resumeReading();
    });
  });
}

void AmiClient::resumeReading() {
  auto s = io_->session;
  if (!s || s->closed || s->reading || !s->socket.is_open()) return;
  io_->paused = false;
  s->reading = true;
  s->socket.async_read_some(asio::buffer(s->buf), [this, s](boost::system::error_code ec,
                                                            std::size_t n) {
    s->reading = false;
    if (s->closed) return;
    if (ec) {
      std::string why = ec == asio::error::eof ? "ami connection closed by the peer"
                                               : "ami connection lost: " + ec.message();
      if (s->parser.InMessage()) why += " (in the middle of a message)";
      return sessionClosed(s, why);
    }
    // Events read together share one reading time, and are held under one lock.
    const std::string time = base::FormatRfc3339Nano(base::Time::Now());
    std::vector<AmiEvent>& read = s->read;  // empty; keeps its room from read to read
    s->parser.Feed(
        std::string_view(s->buf.data(), n),
        [&](AmiEvent&& msg) {
          if (msg.IsEvent()) {
            msg.Add("Time", time);
            if (!settings_.filter || settings_.filter(msg)) {
              read.push_back(std::move(msg));
            } else {
              s->parser.Recycle(std::move(msg));
            }
          } else {
            if (settings_.mark_logins && !s->login_id.empty() &&
                msg.Get("ActionID") == s->login_id && msg.Get("Response") == "Success") {
              AmiEvent mark = loginMark(time);
              if (!settings_.filter || settings_.filter(mark)) read.push_back(std::move(mark));
            }
            onResponse(std::move(msg));
          }
        },
        [](std::string_view problem, std::string_view line) {
          base::log::Warn(problem, {{"line", line}});
        });
    holdEvents(&read);
    read.clear();
    if (s->closed) return;
    if (!s->login_sent) {
      if (!s->parser.BannerSeen()) return resumeReading();
      sendLogin(s);
    }
    if (settings_.keep_alive && s->logged_in) {
      s->ping_timer.expires_after(settings_.ping_interval);
      s->ping_timer.async_wait([this, s](boost::system::error_code e) {
        if (!e && !s->closed) sendPing(s);
      });
    }
    if (mustPause()) {
      io_->paused = true;
      s->paused_since_ping = true;
      base::log::Trace("AMI reading paused", {{"held_events", HeldEvents()}});
      return;
    }
    resumeReading();
  });
}

// Reading pauses once the consumer is kHoldLimit events behind: the PBX's own buffers then take
// the pressure. While a caller waits for an action, its response must still be read, so reading
// goes on, but only up to the read-ahead limit; past it, the action times out. The answer to an
// action nobody waits for is read in its turn, as the consumer catches up.
bool AmiClient::mustPause() {
  // Decided and flagged under the same lock as the deliverer's take, so that a take that
  // empties the held events either comes before the decision or sees the flag and resumes.
  base::MutexLock lock(&held_mu_);
  if (held_.size() < kHoldLimit) return false;
  if (callerWaiting()) {
    if (held_bytes_ < settings_.read_ahead_limit) return false;
    read_ahead_stops_++;
  }
  pause_wanted_ = true;
  return true;
}

void AmiClient::onResponse(AmiEvent&& msg) {
  std::string id(msg.Get("ActionID"));
  bool known;
  {
    base::MutexLock lock(&actions_mu_);
    known = actions_.count(id) > 0;
  }
  if (!known) {
    base::log::Warn("AMI response to an unknown action ignored",
                    {{"action_id", id}, {"response", msg.Get("Response")}});
    return;
  }
  completeAction(id, std::move(msg));
}

void AmiClient::holdEvents(std::vector<AmiEvent>* events) {
  if (events->empty()) return;
  bool wake;
  {
    base::MutexLock lock(&held_mu_);
    // With nothing held before them, events go straight into the queue while it has room:
    // no hand-off to the deliverer, no wake-up of it. What does not fit is held, in order.
    if (held_.empty() && !delivering_ && queue_ != nullptr) {
      queue_->TrySendBatch(events);
      if (events->empty()) return;
    }
    for (AmiEvent& ev : *events) {
      held_bytes_ += heldBytes(ev);
      held_.push_back(std::move(ev));
    }
    wake = deliver_waiting_;
  }
  // All: a StopReading may wait on the same variable beside the deliverer.
  if (wake) held_cv_.SignalAll();
}

void AmiClient::onLoggedIn(const std::shared_ptr<Session>& s) {
  s->logged_in = true;
  io_->connecting = false;
  s->dial_timer.cancel();
  connected_ = true;
  if (settings_.keep_alive) {
    s->ping_timer.expires_after(settings_.ping_interval);
    s->ping_timer.async_wait([this, s](boost::system::error_code e) {
      if (!e && !s->closed) sendPing(s);
    });
  }
  notify("connect", settings_.host + ":" + settings_.port);
}

void AmiClient::armPing(const std::shared_ptr<Session>& s) {
  s->ping_timer.expires_after(settings_.ping_interval);
  s->ping_timer.async_wait([this, s](boost::system::error_code e) {
    if (!e && !s->closed) sendPing(s);
  });
}

// A ping tells whether the PBX still answers; it cannot while we are the ones not reading (a
// stalled consumer), so none is sent then, and one that went unanswered because reading paused
// meanwhile does not count against the link.
void AmiClient::sendPing(const std::shared_ptr<Session>& s) {
  if (!s->ping_id.empty()) return;  // one at a time
  if (io_->paused) return armPing(s);
  s->paused_since_ping = false;
  std::weak_ptr<Session> weak = s;
  s->ping_id = registerAction([this, weak](base::Result<AmiEvent> r) {
    auto s2 = weak.lock();
    if (!s2) return;
    asio::post(io_->ctx, [this, s2, ok = r.has_value()] {
      s2->ping_id.clear();
      if (s2->closed) return;
      if (!ok && (s2->paused_since_ping || io_->paused)) {
        base::log::Debug("AMI keep-alive ping unanswered while reading was paused");
        if (settings_.keep_alive) armPing(s2);
        return;
      }
      if (!ok) return sessionClosed(s2, "ami keep-alive ping not answered");
      if (!settings_.keep_alive) return;
      s2->ping_timer.expires_after(settings_.ping_interval);
      s2->ping_timer.async_wait([this, s2](boost::system::error_code e) {
        if (!e && !s2->closed) sendPing(s2);
      });
    });
  });
  std::string out;
  appendHeader(&out, "Action", "Ping");
  appendHeader(&out, "ActionID", s->ping_id);
  out.append("\r\n");
  const std::string id = s->ping_id;
  pings_sent_++;
  auto timer = std::make_shared<asio::steady_timer>(io_->ctx, settings_.action_timeout);
  timer->async_wait([this, timer, id](boost::system::error_code) {
    completeAction(id, base::Fail("ping timed out"));
  });
  write(s, std::move(out));
}

// Marks the start of a logged-in connection in the event stream (see AmiSettings).
AmiEvent AmiClient::loginMark(const std::string& time) {
  AmiEvent mark;
  mark.Add("Event", "LinkUp");
  mark.Add("Login", std::to_string(++io_->logins));
  if (!io_->lost_at.empty()) mark.Add("LostAt", io_->lost_at);
  mark.Add("Time", time);
  return mark;
}

void AmiClient::sendLogin(const std::shared_ptr<Session>& s) {
  s->login_sent = true;
  std::weak_ptr<Session> weak = s;
  const std::string id = registerAction([this, weak](base::Result<AmiEvent> r) {
    asio::post(io_->ctx, [this, weak, r = std::move(r)] {
      auto s2 = weak.lock();
      if (!s2 || s2->closed) return;
      if (!r) return sessionClosed(s2, "ami login failed: " + r.error().message);
      if (r->Get("Response") != "Success") {
        return sessionClosed(s2, "ami login failed: " + std::string(r->Get("Message")));
      }
      onLoggedIn(s2);
    });
  });
  s->login_id = id;
  // The secret goes to the socket only; it is never logged.
  std::string out;
  appendHeader(&out, "Action", "Login");
  appendHeader(&out, "Username", settings_.user);
  appendHeader(&out, "Secret", settings_.password);
  appendHeader(&out, "ActionID", id);
  out.append("\r\n");
  write(s, std::move(out));
}

void AmiClient::write(const std::shared_ptr<Session>& s, std::string bytes) {
  bool idle = s->writes.empty();
  s->writes.push_back(std::move(bytes));
  if (idle) writeNext(s);
}

void AmiClient::writeNext(const std::shared_ptr<Session>& s) {
  asio::async_write(s->socket, asio::buffer(s->writes.front()),
                    [this, s](boost::system::error_code ec, std::size_t) {
                      if (s->closed) return;
                      if (ec) return sessionClosed(s, "ami write failed: " + ec.message());
                      s->writes.pop_front();
                      if (!s->writes.empty()) writeNext(s);
                    });
}

void AmiClient::sessionClosed(const std::shared_ptr<Session>& s, const std::string& reason) {
  if (s->closed) return;
  s->closed = true;
  if (s->logged_in) io_->lost_at = base::FormatRfc3339Nano(base::Time::Now());
  boost::system::error_code ec;
  s->socket.close(ec);
  s->dial_timer.cancel();
  s->ping_timer.cancel();
  s->resolver.cancel();
  if (io_->session == s) {
    io_->connecting = false;
    io_->paused = false;
  }
  connected_ = false;
  failAllActions(reason);
  if (!stopping_ && !read_stopped_) notify("error", reason);
}

// ---------------------------------------------------------------------------------------------
// actions

std::string AmiClient::nextActionId() {
  return "pbxlink-" + std::to_string(++action_seq_);
}

std::string AmiClient::registerAction(Callback cb, const std::string& wanted) {
  base::MutexLock lock(&actions_mu_);
  // A caller's own id is kept (list replies carry it, and callers match them by it) unless an
  // action with that id is still waiting.
  std::string id = !wanted.empty() && actions_.count(wanted) == 0 ? wanted : nextActionId();
  actions_.emplace(id, std::move(cb));
  return id;
}

void AmiClient::completeAction(const std::string& id, base::Result<AmiEvent> r) {
  Callback cb;
  {
    base::MutexLock lock(&actions_mu_);
    auto it = actions_.find(id);
    if (it == actions_.end()) return;
    cb = std::move(it->second);
    actions_.erase(it);
  }
  cb(std::move(r));
}

bool AmiClient::callerWaiting() const { return waiting_callers_.load() > 0; }

void AmiClient::failAllActions(const std::string& why) {
  std::map<std::string, Callback> all;
  {
    base::MutexLock lock(&actions_mu_);
    all.swap(actions_);
  }
  for (auto& [id, cb] : all) cb(base::Fail(why));
}

std::string AmiClient::sendAction(const ActionParams& params, Callback done, bool timed) {
  std::string wanted;
  for (const auto& [name, value] : params) {
    if (HeaderNameEquals(name, "ActionID")) wanted = value;
  }
  const std::string id = registerAction(std::move(done), wanted);

  std::string out;
  auto action = params.find("Action");
  if (action != params.end()) appendHeader(&out, "Action", action->second);
  for (const auto& [name, value] : params) {
    if (name == "Action" || HeaderNameEquals(name, "ActionID")) continue;
    appendHeader(&out, name, value);
  }
  appendHeader(&out, "ActionID", id);
  out.append("\r\n");
  // Close sets stopping_ before it fails what is registered: an action registered after that
  // is failed here, not left waiting for an io thread that is gone.
  if (stopping_) {
    completeAction(id, base::Fail("ami client closed"));
    return id;
  }
  asio::post(io_->ctx, [this, out = std::move(out), id, timed]() mutable {
    auto s = io_->session;
    if (!s || s->closed || !s->logged_in) {
      completeAction(id, base::Fail("not connected to ami"));
      return;
    }
    write(s, std::move(out));
    // A waiting caller's response must be read even when the event queue is full.
    if (io_->paused && callerWaiting()) resumeReading();
    if (!timed) return;
    auto timer = std::make_shared<asio::steady_timer>(io_->ctx, settings_.action_timeout);
    timer->async_wait([this, timer, id](boost::system::error_code) {
      completeAction(id, base::Fail("ami action timed out"));
    });
  });
  return id;
}

base::Result<AmiEvent> AmiClient::Action(const ActionParams& params) {
  if (auto st = CheckActionParams(params); !st) return tl::unexpected(st.error());
  if (!connected_) return base::Fail("not connected to ami");
  auto promise = std::make_shared<std::promise<base::Result<AmiEvent>>>();
  auto future = promise->get_future();
  // While the caller waits, reading runs ahead of a slow consumer to find the response.
  waiting_callers_++;
  struct Done {
    std::atomic<int>& n;
    ~Done() { n--; }
  } done{waiting_callers_};
  const std::string id = sendAction(
      params, [promise](base::Result<AmiEvent> r) { promise->set_value(std::move(r)); }, false);
  if (future.wait_for(settings_.action_timeout) != std::future_status::ready) {
    completeAction(id, base::Fail("ami action timed out"));
  }
  return future.get();
}

void AmiClient::ActionAsync(const ActionParams& params, Callback done) {
  if (auto st = CheckActionParams(params); !st) return done(tl::unexpected(st.error()));
  if (!connected_) return done(base::Fail("not connected to ami"));
  (void)sendAction(params, std::move(done), true);
}

// ---------------------------------------------------------------------------------------------
// notification and delivery threads

void AmiClient::notify(std::string name, std::string message) {
  {
    base::MutexLock lock(&notify_mu_);
    notes_.emplace_back(std::move(name), std::move(message));
  }
  notify_cv_.SignalAll();
}

void AmiClient::notifyLoop() {
  while (true) {
    std::pair<std::string, std::string> note;
    {
      base::MutexLock lock(&notify_mu_);
      while (notes_.empty()) notify_cv_.Wait(&notify_mu_);
      note = std::move(notes_.front());
      notes_.pop_front();
    }
    if (note.first.empty()) return;
    Handler h;
    {
      base::MutexLock lock(&handlers_mu_);
      auto it = handlers_.find(note.first);
      if (it != handlers_.end()) h = it->second;
    }
    if (!h) continue;
    try {
      h(note.second);
    } catch (const std::exception& e) {
      base::log::Error("AMI notification handler failed", {{"error", e.what()}});
    }
  }
}

// Hands everything held to the event queue in batches: one lock and at most one wake-up per
// batch on each side, while the queue's capacity still bounds what waits in it.
void AmiClient::deliverLoop() {
  std::vector<AmiEvent> batch;
  while (true) {
    EventQueue* q;
    std::shared_ptr<base::Signal> detach;
    bool resume;
    {
      base::MutexLock lock(&held_mu_);
      if (deliver_stop_ || queue_ == nullptr || held_.empty()) {
        deliver_waiting_ = true;
        while (!deliver_stop_ && (queue_ == nullptr || held_.empty())) held_cv_.Wait(&held_mu_);
        deliver_waiting_ = false;
      }
      if (deliver_stop_) return;
      batch.reserve(held_.size());
      for (AmiEvent& ev : held_) batch.push_back(std::move(ev));
      held_.clear();
      held_bytes_ = 0;
      q = queue_;
      detach = detach_;
      resume = pause_wanted_;
      pause_wanted_ = false;
      delivering_ = true;
    }
    if (resume) {
      asio::post(io_->ctx, [this] {
        if (io_->paused) resumeReading();
      });
    }
    q->SendBatch(&batch, detach.get());
    {
      base::MutexLock lock(&held_mu_);
      delivering_ = false;
      // The queue was replaced (or the client closed) meanwhile: what was not sent is held
      // again, ahead of what was read since.
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        held_bytes_ += heldBytes(*it);
        held_.push_front(std::move(*it));
      }
    }
    held_cv_.SignalAll();
    batch.clear();
  }
}

}  // namespace pbxlink
