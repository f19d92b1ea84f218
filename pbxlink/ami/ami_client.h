#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread.h"
#include "pbxlink/ami/ami_event.h"
#include "pbxlink/ami/pbx_interfaces.h"

namespace pbxlink {

// Splits the byte stream of an AMI connection into messages: header lines "Name: Value" up
// to an empty line, CRLF or LF line ends, headers kept in arrival order. The first line of a
// connection (the banner) is set apart when asked for. Bad input never stops the stream: a
// line without ":" and a line longer than kMaxLine are skipped and reported once each.
// Not thread-safe.
class AmiParser {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;

  using MessageFn = std::function<void(AmiEvent&&)>;
  using ProblemFn = std::function<void(std::string_view problem, std::string_view line)>;

  // The next line is the banner (kept in Banner(), not part of a message).
  void ExpectBanner() { expect_banner_ = true; }
  bool BannerSeen() const { return banner_seen_; }
  const std::string& Banner() const { return banner_; }

  // Consumes bytes; every message completed by them goes to `on_message`.
  void Feed(std::string_view bytes, const MessageFn& on_message, const ProblemFn& on_problem);

  // Whether a message has begun and not ended (a cut here loses it).
  bool InMessage() const { return !current_.Empty() || !partial_.empty(); }
  // Forgets any partial line and message, as for a new connection.
  void Reset();
  // Takes back a message its reader did not keep (a dropped event, a handled response): it is
  // emptied and filled again by a later message, as far as there is room.
  void Recycle(AmiEvent&& msg);

 private:
  void line(std::string_view l, const MessageFn& on_message, const ProblemFn& on_problem);
  // Takes the messages that lie whole at the start of `bytes`, made only of ordinary header
  // lines, each into one event with one copy. The bytes they used; the rest is left to the
  // line path.
  std::size_t wholeMessages(std::string_view bytes, const MessageFn& on_message);
  // An empty event to fill: a spent one from the shared bin when there is one.
  AmiEvent nextEvent();

  static constexpr std::size_t kSpareRefill = 128;
  // Headers of a message taken whole, at most; a message with more takes the line path.
  static constexpr std::size_t kWholeHeaders = 64;
  static constexpr std::size_t kSpareKeep = 512;

  std::string partial_;   // bytes of an unfinished line
  bool skipping_ = false;  // inside an over-long line, up to its end
  bool expect_banner_ = false;
  bool banner_seen_ = false;
  std::string banner_;
  AmiEvent current_;
  std::vector<AmiEvent> spare_;  // taken from the bin, not yet filled
};

// Settings of an AMI client.
struct AmiSettings {
  std::string user;
  std::string password;
  std::string host;
  std::string port;
  std::chrono::milliseconds action_timeout{1000};
  bool keep_alive = true;
  std::chrono::milliseconds ping_interval{20000};  // idle time before a keep-alive Ping
  std::chrono::milliseconds dial_timeout{10000};   // connect, banner and login together
  // Events read ahead while an action waits for its response, at most (bytes, roughly).
  std::size_t read_ahead_limit = 32u << 20;
  // Sees every event on the io thread as it is read, before it is held or queued; false drops
  // it. Must not block. Empty: every event is kept.
  std::function<bool(const AmiEvent&)> filter;
  // Every login puts an event of our own, "LinkUp", into the stream ahead of everything the
  // PBX sends on that connection: "Login" counts the logins (1 the first), and "LostAt" holds
  // the time at which the connection before it was lost (none at the first). It goes through
  // the filter like any event, so a session record holds it too.
  bool mark_logins = false;
};

// Refuses an action whose header names or values hold a CR or LF (they would end the header
// or the action and let the rest be read as headers or actions of their own), or an empty name.
base::Status CheckActionParams(const ActionParams& params);

// Our AMI client: one TCP connection to the Asterisk Manager Interface with login,
// keep-alive pings, actions matched to responses by "ActionID", and every event (list reply
// events included) delivered into an event queue stamped with the "Time" of reading.
//
// Thread-safe. Socket work runs on the client's own io thread ("ami-io"); events are handed to
// the queue by the "ami-deliver" thread; "connect"/"error" notification handlers run one at a
// time on the "ami-notify" thread, where they may block (a reconnect delay) and call Connect().
// While an action waits for its response the socket is read on regardless of a full event
// queue (events are held meanwhile, up to the read-ahead limit), so a consumer waiting on an
// action cannot stall the response; otherwise a full queue stops reading and the PBX's own
// buffers take the pressure. No keep-alive ping goes out while reading is paused that way.
class AmiClient {
 public:
  using Handler = std::function<void(const std::string& message)>;

  explicit AmiClient(AmiSettings settings);
  ~AmiClient();
  AmiClient(const AmiClient&) = delete;
  AmiClient& operator=(const AmiClient&) = delete;

  // Registers the handler of a notification: "connect" (logged in; the message names the
  // peer) or "error" (connect, login or connection failure; the message says what).
  // Call before Connect.
  void On(const std::string& name, Handler handler);

  // Starts connecting and logging in; the outcome arrives as a notification. Does nothing
  // while a connection is up or being made, or once the client is being destroyed.
  void Connect();

  // Closes the connection and stops the client's threads; waits for a running notification
  // handler to return. Later calls do nothing. Called by the destructor.
  void Close();

  // Stops reading from the PBX for good: once the io thread has seen this, no byte more is
  // taken from the socket (the connection is closed, waiting actions fail, no "error" is
  // notified) and Connect does nothing. Then waits, at most `wait` in all, until the event queue
  // has taken every event read before. True when it has; false when events are still held
  // (no queue set, or a consumer that did not take them in time). Later calls only wait.
  bool StopReading(std::chrono::milliseconds wait);

  // Logged in now.
  bool Connected() const { return connected_.load(); }

  // Where events go from now on. Events read before a queue is set are held. Once this
  // returns, nothing is sent into the queue set before (a send that was waiting for it gives
  // its events back to be held, in order), so it may go away.
  void SetEventQueue(EventQueue* queue) EXCLUDES(held_mu_);

  // Sends an action (its "Action" among the parameters) and waits for the response, at most
  // the action time-out. Errors: a CR/LF in a header, not connected, time-out, connection lost.
  base::Result<AmiEvent> Action(const ActionParams& params);

  using Callback = std::function<void(base::Result<AmiEvent>)>;
  // Sends an action without waiting: `done` gets the response or the error (the same ones as
  // Action's, the time-out included) exactly once. It runs on the io thread, or on the calling
  // thread before this returns when the action cannot be sent, or on the thread that closes
  // the client; it must not block, and must not wait for the PBX. Reading does not run ahead
  // of a slow event consumer for its response: it is read in its turn.
  void ActionAsync(const ActionParams& params, Callback done);

  // Events read and not yet taken by the event queue.
  std::size_t HeldEvents() const EXCLUDES(held_mu_);
  // What the held events take in memory, roughly (bytes).
  std::size_t HeldBytes() const EXCLUDES(held_mu_);
  // Times reading paused at the read-ahead limit with an action waiting.
  std::uint64_t ReadAheadStops() const { return read_ahead_stops_.load(); }
  // Keep-alive pings sent so far.
  std::uint64_t PingsSent() const { return pings_sent_.load(); }
  // Reading is paused for a consumer that does not take the events held.
  bool ReadingPaused() const EXCLUDES(held_mu_);

 private:
  class Session;

  // io thread only.
  void startSession();
  void onResponse(AmiEvent&& msg);
  bool mustPause() EXCLUDES(held_mu_);
  void armPing(const std::shared_ptr<Session>& s);
  void sendLogin(const std::shared_ptr<Session>& s);
  AmiEvent loginMark(const std::string& time);
  void write(const std::shared_ptr<Session>& s, std::string bytes);
  void writeNext(const std::shared_ptr<Session>& s);
  void onLoggedIn(const std::shared_ptr<Session>& s);
  void sessionClosed(const std::shared_ptr<Session>& s, const std::string& reason);
  void resumeReading();
  void sendPing(const std::shared_ptr<Session>& s);

  // any thread.
  // Registers `done` and posts the action to the io thread; its id. With `timed`, the io
  // thread ends the action at the time-out (a waiting caller ends it itself).
  std::string sendAction(const ActionParams& params, Callback done, bool timed);
  std::string nextActionId();
  std::string registerAction(Callback cb, const std::string& wanted = "");
  void completeAction(const std::string& id, base::Result<AmiEvent> r);
  // A caller of Action waits for its response.
  bool callerWaiting() const;
  void failAllActions(const std::string& why);
  void notify(std::string name, std::string message) EXCLUDES(notify_mu_);
  void holdEvents(std::vector<AmiEvent>* events) EXCLUDES(held_mu_);

  void notifyLoop() EXCLUDES(notify_mu_);
  void deliverLoop() EXCLUDES(held_mu_);

  const AmiSettings settings_;
  struct Io;
  std::unique_ptr<Io> io_;

  std::atomic<bool> connected_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> read_stopped_{false};  // StopReading was called
  std::atomic<std::uint64_t> action_seq_{0};
  std::atomic<std::uint64_t> read_ahead_stops_{0};
  std::atomic<std::uint64_t> pings_sent_{0};
  std::atomic<int> waiting_callers_{0};  // callers of Action waiting for their response

  mutable base::Mutex actions_mu_;
  std::map<std::string, Callback> actions_ GUARDED_BY(actions_mu_);

  base::Mutex handlers_mu_;
  std::map<std::string, Handler> handlers_ GUARDED_BY(handlers_mu_);

  base::Mutex notify_mu_;
  base::CondVar notify_cv_;
  std::deque<std::pair<std::string, std::string>> notes_ GUARDED_BY(notify_mu_);

  mutable base::Mutex held_mu_;
  base::CondVar held_cv_;
  std::deque<AmiEvent> held_ GUARDED_BY(held_mu_);
  std::size_t held_bytes_ GUARDED_BY(held_mu_) = 0;
  bool deliver_waiting_ GUARDED_BY(held_mu_) = false;
  bool delivering_ GUARDED_BY(held_mu_) = false;  // the deliverer holds events taken from held_
  // Closed when queue_ is replaced, to end a send into the old one.
  std::shared_ptr<base::Signal> detach_ GUARDED_BY(held_mu_) = std::make_shared<base::Signal>();
  bool pause_wanted_ GUARDED_BY(held_mu_) = false;  // reading paused for the consumer
  EventQueue* queue_ GUARDED_BY(held_mu_) = nullptr;
  bool deliver_stop_ GUARDED_BY(held_mu_) = false;

  base::Thread io_thread_;
  base::Thread notify_thread_;
  base::Thread deliver_thread_;
};

}  // namespace pbxlink
