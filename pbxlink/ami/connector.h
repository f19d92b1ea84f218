#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/string_map.h"
#include "pbxlink/ami/ami_client.h"
#include "pbxlink/ami/pbx_interfaces.h"

namespace pbxlink {

class Recorder;

// The groups AMI events are counted in, by name.
inline constexpr std::array<std::string_view, 11> kEventGroups = {
    "channel", "dial",     "bridge",   "transfer", "hold", "parking",
    "queue",   "conference", "presence", "cdr",      "other"};
// The index in kEventGroups of the group of the event named `name`.
std::size_t EventGroupOf(std::string_view name);

// How a Connector logs in and how it waits between reconnects.
struct ConnectorOptions {
  std::string user;      // empty: "admin"
  std::string password;  // sent as given; there is no built-in default
  std::string host;      // empty: "127.0.0.1"
  std::string port;      // empty: "5038"
  Recorder* recorder = nullptr;  // not owned; may be null
  // Each login is marked in the event stream by a "LinkUp" event (see AmiSettings), so that
  // the call model can tell what it knew before a lost link from what came after.
  bool mark_logins = false;

  std::chrono::milliseconds first_login_wait{3000};
  std::chrono::milliseconds action_timeout{1000};
  std::chrono::milliseconds ping_interval{20000};
  std::chrono::milliseconds base_delay{1000};  // first reconnect delay, doubled up to max_delay
  std::chrono::milliseconds max_delay{60000};
  // At Stop, how long the events already read (and recorded) may take to reach the event
  // handler before the rest are dropped.
  std::chrono::milliseconds stop_wait{5000};
  // Waits between a connection failure and the next attempt. Default: a real wait that ends
  // early when the connector is destroyed. Runs on the AMI client's notification thread.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The link to the PBX: logs in over AMI, reconnects with a growing delay, filters the event
// stream into the parser's queue and sends actions for everybody else.
//
// Thread-safe: Action and the operations built on it may be called from any thread at once;
// Listen runs on the event pump's thread; Set* are called before Listen.
class Connector : public EventReader, public Provider, public HintDetailer {
 public:
  ~Connector() override;
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // EventReader
  void SetEventHandler(EventQueue* queue) override { default_channel_ = queue; }
  // Delivers filtered events into the handler's queue until Stop(); then stops reading from
  // the PBX for good and hands the handler every event read before (at most
  // ConnectorOptions::stop_wait) before it returns. A second call returns at once. Unless in development mode, asks the PBX once for the state of every hint.
  void Listen() override;
  std::optional<std::string> GetChannelVar(const std::string& channel,
                                           const std::string& variable) override;
  // Sends GetVar and returns; the answer reaches `done` on the AMI client's io thread.
  void RequestChannelVar(const std::string& channel, const std::string& variable,
                         VarFn done) override;

  // Provider
  ActionResult Action(const std::string& name, const ActionParams& params) override;
  void ActionNoWait(const std::string& name, const ActionParams& params) override;
  bool SetChannelVar(const std::string& channel, const std::string& variable,
                     const std::string& value) override;

  // HintDetailer
  std::optional<ActionParams> HintDetailRequest(const std::string& hint) override;
  // Sends the detail request and returns; the answer reaches `done` on the io thread.
  void RequestHintDetail(const std::string& hint, DetailFn done) override;

  void SetDevMode(bool dev) { dev_ = dev; }
  void SetVerbose(bool verbose) { verbose_ = verbose; }
  bool Connected() const { return ami_->Connected(); }
  // Called after every login but the first, on the AMI client's notification thread: it must
  // not wait for the PBX (hand the work to another thread), nor set the handler itself. Once
  // this returns, the handler it replaced is not running and will not run again.
  void SetReloginHandler(std::function<void()> fn) {
    base::MutexLock lock(&relogin_mu_);
    on_relogin_ = std::move(fn);
  }

  // Ends Listen (shutdown and tests).
  void Stop() { term_.Close(); }

  // What /healthz and /metrics show of the link. Thread-safe and cheap: atomics only, and
  // the event queue's size under its own lock.
  struct Stats {
    bool connected = false;
    std::uint64_t reconnects = 0;  // logins after the first
    std::array<std::uint64_t, kEventGroups.size()> events_in{};  // by kEventGroups
    std::size_t queued = 0;        // events read but not yet taken by the event pump
  };
  Stats GetStats() const;

 private:
  friend base::Result<std::unique_ptr<Connector>> NewConnector(ConnectorOptions options);
  explicit Connector(ConnectorOptions options);

  void onConnect(const std::string& message) EXCLUDES(relogin_mu_);
  void onError(const std::string& message);
  // What the filter makes of an event's name alone: its group for counting, and whether the
  // black list drops it. Remembered per name, for a PBX uses a few dozen names and working
  // one out compares it with every rule.
  struct NameVerdict {
    std::size_t group = 0;
    bool blocked = false;
  };
  NameVerdict verdictOf(std::string_view name);
  // Prints (verbose) and records the event.
  void show(const AmiEvent& ev);
  // Action without waiting: `done` gets its outcome (a failure logged) on the io thread.
  void actionAsync(const std::string& name, const ActionParams& params,
                   std::function<void(ActionResult)> done);

  ConnectorOptions options_;
  base::Signal stopping_;  // ends a reconnect wait when the connector goes away
  std::unique_ptr<AmiClient> ami_;

  // Touched only on the AMI client's notification thread.
  std::chrono::milliseconds delay_;
  bool first_connect_ = true;
  base::Signal connected_;
  base::Mutex relogin_mu_;
  std::function<void()> on_relogin_ GUARDED_BY(relogin_mu_);

  std::atomic<bool> listening_{false};
  base::Mutex listen_mu_;
  base::CondVar listen_cv_;
  bool listen_running_ GUARDED_BY(listen_mu_) = false;
  base::Signal term_;
  std::atomic<std::uint64_t> relogins_{0};
  std::array<std::atomic<std::uint64_t>, kEventGroups.size()> events_in_{};
  // Touched only on the AMI client's io thread, by the filter.
  base::StringMap<NameVerdict> verdicts_;
  EventQueue* default_channel_ = nullptr;
  std::atomic<bool> dev_{false};
  std::atomic<bool> verbose_{false};
};

// Connects and waits for the first login, at most options.first_login_wait.
// Error: "cannot connect to ami".
base::Result<std::unique_ptr<Connector>> NewConnector(ConnectorOptions options);
base::Result<std::unique_ptr<Connector>> NewConnector(const std::string& user,
                                                      const std::string& password,
                                                      const std::string& host,
                                                      const std::string& port,
                                                      Recorder* recorder);

// True when the event is dropped before anyone sees it.
bool IsBlackListedEvent(std::string_view name);
// True when a "UserEvent" of that kind is passed on.
bool IsWhiteListedUserEvent(std::string_view user_event);

}  // namespace pbxlink
