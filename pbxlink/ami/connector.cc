#include "pbxlink/ami/connector.h"

#include <array>
#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "pbxlink/ami/recorder.h"

namespace pbxlink {
namespace {

constexpr std::array<std::string_view, 15> kBlackList = {
    "",
    "DialState",
    "DialEnd",
    "NewConnectedLine",
    "HangupRequest",
    "SoftHangupRequest",
    "LocalOptimizationBegin",
    "LocalOptimizationEnd",
    "EndpointDetail",
    "AuthDetail",
    "TransportDetail",
    "AorDetail",
    "EndpointDetailComplete",
    "ExtensionStateListComplete",
    "Reload",
};

constexpr std::array<std::string_view, 4> kUserEventWhiteList = {
    "StartRecording",
    "InterceptionCTI2",
    "voicemail_end",
    "DialFail",
};

// A repeated header keeps its last value, at the place of its first occurrence.
std::string eventJson(const AmiEvent& ev) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [name, value] : ev.Headers()) j[name] = value;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string paramsText(const ActionParams& params) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [name, value] : params) j[name] = value;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ActionParams toParams(const AmiEvent& ev) {
  ActionParams out;
  for (const auto& [name, value] : ev.Headers()) out.emplace(name, value);
  return out;
}

}  // namespace

bool IsBlackListedEvent(std::string_view name) {
  for (auto b : kBlackList) {
    if (b == name) return true;
  }
  return false;
}

bool IsWhiteListedUserEvent(std::string_view user_event) {
  for (auto w : kUserEventWhiteList) {
    if (w == user_event) return true;
  }
  return false;
}

Connector::Connector(ConnectorOptions options)
    : options_(std::move(options)), delay_(options_.base_delay) {
  if (options_.user.empty()) options_.user = "admin";
  if (options_.host.empty()) options_.host = "127.0.0.1";
  if (options_.port.empty()) options_.port = "5038";
  if (!options_.sleep) {
    options_.sleep = [this](std::chrono::milliseconds d) { stopping_.WaitFor(d); };
  }
  AmiSettings s;
  s.user = options_.user;
  s.password = options_.password;
  s.host = options_.host;
  s.port = options_.port;
  s.action_timeout = options_.action_timeout;
  s.keep_alive = true;
  s.ping_interval = options_.ping_interval;
  s.mark_logins = options_.mark_logins;
  // Counting, filtering and recording happen on the client's io thread as events are read,
  // so that a passed event goes straight on to the parser's queue.
  s.filter = [this](const AmiEvent& ev) {
    const std::string_view name = ev.Name();
    const NameVerdict v = verdictOf(name);
    events_in_[v.group].fetch_add(1, std::memory_order_relaxed);
    if (v.blocked) return false;
    if (name == "UserEvent" && !IsWhiteListedUserEvent(ev.Get("UserEvent"))) return false;
    show(ev);
    return true;
  };
  ami_ = std::make_unique<AmiClient>(std::move(s));
  ami_->On("connect", [this](const std::string& m) { onConnect(m); });
  ami_->On("error", [this](const std::string& m) { onError(m); });
}

Connector::~Connector() {
  term_.Close();
  stopping_.Close();
  {
    // Listen may still be on its way out on the pump's thread.
    base::MutexLock lock(&listen_mu_);
    while (listen_running_) listen_cv_.Wait(&listen_mu_);
  }
  // The notification handlers use ami_ until the client's threads are gone.
  ami_->Close();
}

base::Result<std::unique_ptr<Connector>> NewConnector(ConnectorOptions options) {
  std::unique_ptr<Connector> c(new Connector(std::move(options)));
  c->ami_->Connect();
  if (!c->connected_.WaitFor(c->options_.first_login_wait)) {
    return base::Fail("cannot connect to ami");
  }
  return c;
}

base::Result<std::unique_ptr<Connector>> NewConnector(const std::string& user,
                                                      const std::string& password,
                                                      const std::string& host,
                                                      const std::string& port,
                                                      Recorder* recorder) {
  ConnectorOptions o;
  o.user = user;
  o.password = password;
  o.host = host;
  o.port = port;
  o.recorder = recorder;
  return NewConnector(std::move(o));
}

void Connector::onConnect(const std::string& message) {
  base::log::Info("connected", {{"interface", message}});
  delay_ = options_.base_delay;
  if (first_connect_) {
    first_connect_ = false;
    connected_.Close();
    return;
  }
  relogins_.fetch_add(1, std::memory_order_relaxed);
  // Run under the lock, so that a handler replaced or removed is no longer running once
  // SetReloginHandler returns (its owner may then destroy what it uses).
  base::MutexLock lock(&relogin_mu_);
  if (on_relogin_) on_relogin_();
}

void Connector::onError(const std::string& message) {
  base::log::Error(message);
  if (term_.Closed()) return;  // stopping: no reconnect
  base::log::Info(fmt::format("reconnect in {} seconds",
                              std::chrono::duration_cast<std::chrono::seconds>(delay_).count()));
  if (stopping_.Closed() || ami_->Connected()) return;
  options_.sleep(delay_);
  delay_ = std::min(delay_ * 2, options_.max_delay);
  if (!stopping_.Closed()) ami_->Connect();
}

std::size_t EventGroupOf(std::string_view name) {
  struct Rule {
    std::string_view prefix;
    std::string_view group;
  };
  // First match wins; names are as Asterisk spells them.
  static constexpr Rule kRules[] = {
      {"Dial", "dial"},
      {"Bridge", "bridge"},
      {"AttendedTransfer", "transfer"},
      {"BlindTransfer", "transfer"},
      {"Hold", "hold"},
      {"Unhold", "hold"},
      {"MusicOnHold", "hold"},
      {"Parked", "parking"},
      {"UnParked", "parking"},
      {"Pickup", "parking"},
      {"Queue", "queue"},
      {"Agent", "queue"},
      {"Confbridge", "conference"},
      {"MeetMe", "conference"},
      {"ExtensionStatus", "presence"},
      {"PeerStatus", "presence"},
      {"DeviceStateChange", "presence"},
      {"ContactStatus", "presence"},
      {"PresenceState", "presence"},
      {"Cdr", "cdr"},
      {"New", "channel"},
      {"Hangup", "channel"},
      {"SoftHangup", "channel"},
      {"Rename", "channel"},
      {"VarSet", "channel"},
      {"Local", "channel"},
      {"CoreShowChannel", "channel"},
      {"ChanSpy", "channel"},
  };
  std::string_view group = "other";
  for (const Rule& r : kRules) {
    if (name.starts_with(r.prefix)) {
      group = r.group;
      break;
    }
  }
  for (std::size_t i = 0; i < kEventGroups.size(); ++i) {
    if (kEventGroups[i] == group) return i;
  }
  return kEventGroups.size() - 1;
}

Connector::Stats Connector::GetStats() const {
  Stats out;
  out.connected = ami_->Connected();
  out.reconnects = relogins_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < kEventGroups.size(); ++i) {
    out.events_in[i] = events_in_[i].load(std::memory_order_relaxed);
  }
  out.queued = ami_->HeldEvents();
  return out;
}

Connector::NameVerdict Connector::verdictOf(std::string_view name) {
  // Names past this many are worked out each time: a PBX that makes up names cannot make the
  // table grow without end.
  constexpr std::size_t kKeep = 512;
  if (auto it = verdicts_.find(name); it != verdicts_.end()) return it->second;
  const NameVerdict v{EventGroupOf(name), IsBlackListedEvent(name)};
  if (verdicts_.size() < kKeep) verdicts_.emplace(std::string(name), v);
  return v;
}

void Connector::Listen() {
  if (listening_.exchange(true)) return;
  {
    base::MutexLock lock(&listen_mu_);
    if (term_.Closed()) return;
    listen_running_ = true;
  }
  // Passed events go from the client straight into the handler's queue (see the filter).
  if (default_channel_ != nullptr) ami_->SetEventQueue(default_channel_);
  // The states come back as events: waiting for the response here would hold the events
  // behind it (a slow PBX would stall the start).
  if (!dev_) actionAsync("ExtensionStateList", {}, [](ActionResult) {});
  term_.Wait();
  // Nothing more is read from the PBX, and every event read so far (each one is in the day's
  // record already) goes to the handler before the pump ends.
  (void)ami_->StopReading(options_.stop_wait);
  // What the handler did not take in time comes back to be held, and is lost with the client.
  ami_->SetEventQueue(nullptr);
  if (const std::size_t left = ami_->HeldEvents(); left > 0) {
    base::log::Warn("events read from the PBX dropped at stop",
                    {{"events", left}, {"waited_ms", options_.stop_wait.count()}});
  }
  {
    base::MutexLock lock(&listen_mu_);
    listen_running_ = false;
  }
  listen_cv_.SignalAll();
}

void Connector::show(const AmiEvent& ev) {
  const bool want_json = verbose_ || options_.recorder != nullptr;
  if (want_json) {
    std::string name(ev.Name());
    std::string json = eventJson(ev);
    if (verbose_) std::printf("%s: %s\n", name.c_str(), json.c_str());
    if (options_.recorder != nullptr) {
      if (auto st = options_.recorder->Write(name, json, "AMI"); !st) {
        base::log::Error("cannot record event", {{"error", st.error()}});
      }
    }
  }
}

namespace {

ActionParams withName(const std::string& name, const ActionParams& params) {
  ActionParams p = params;
  if (!name.empty()) p["Action"] = name;
  if (base::log::Default().Enabled(base::log::Level::kDebug)) {
    base::log::Fields fields;
    for (const auto& [k, v] : p) fields.emplace_back(k, v);
    base::log::Debug(fmt::format("action {} called", name), std::move(fields));
  }
  return p;
}

// The outcome of an action as its callers see it; a failure is logged here.
ActionResult actionResult(const std::string& name, const ActionParams& p,
                          base::Result<AmiEvent> r) {
  ActionResult out;
  std::string client_error;
  if (r) {
    out.result = toParams(*r);
  } else {
    client_error = r.error().message;
  }
  auto response = out.result.find("Response");
  out.ok = response != out.result.end() && response->second == "Success";
  if (!out.ok) {
    auto get = [&](const char* key) {
      auto it = out.result.find(key);
      return it == out.result.end() ? std::string() : it->second;
    };
    std::string error = get("Error");
    if (error.empty()) error = client_error;
    base::log::Error("AMI action failed", {{"action", name},
                                           {"params", paramsText(p)},
                                           {"message", get("Message")},
                                           {"error", error}});
  }
  return out;
}

// Records a variable the PBX gave, as the session's record keeps every answer it used.
void recordVar(Recorder* recorder, const std::string& channel, const std::string& variable,
               const std::string& value) {
  if (recorder == nullptr) return;
  nlohmann::ordered_json j = {{"Channel", channel}, {"Variable", variable}, {"Value", value}};
  (void)recorder->Write(
      "Variable", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), "AMI");
}

std::optional<std::string> varOf(const base::Result<AmiEvent>& r) {
  if (!r || r->Get("Response") != "Success") return std::nullopt;
  return std::string(r->Get("Value"));
}

// The action that asks for a hint's details, when the hint names a SIP or PJSIP endpoint.
std::optional<std::pair<std::string, ActionParams>> hintDetailAction(const std::string& hint) {
  if (hint.size() >= 6 && hint.starts_with("PJSIP/")) {
    // The PBX knows the endpoint by its bare name ("101"), not by the hint's "PJSIP/101".
    return std::make_pair(std::string("PJSIPShowEndpoint"),
                          ActionParams{{"Endpoint", hint.substr(6)}});
  }
  if (hint.size() >= 4 && hint.starts_with("SIP/")) {
    std::string peer;
    for (std::size_t i = 0; i < hint.size();) {
      if (hint.compare(i, 4, "SIP/") == 0) {
        i += 4;
      } else {
        peer += hint[i++];
      }
    }
    return std::make_pair(std::string("SIPshowPeer"), ActionParams{{"Peer", peer}});
  }
  return std::nullopt;
}

}  // namespace

ActionResult Connector::Action(const std::string& name, const ActionParams& params) {
  ActionParams p = withName(name, params);
  return actionResult(name, p, ami_->Action(p));
}

void Connector::ActionNoWait(const std::string& name, const ActionParams& params) {
  actionAsync(name, params, [](ActionResult) {});
}

void Connector::actionAsync(const std::string& name, const ActionParams& params,
                            std::function<void(ActionResult)> done) {
  ActionParams p = withName(name, params);
  ami_->ActionAsync(p, [name, p, done = std::move(done)](base::Result<AmiEvent> r) {
    done(actionResult(name, p, std::move(r)));
  });
}

// A variable the PBX does not have is an answer, not a failure: nothing is logged here (the
// model remembers it and says so once at debug level).
std::optional<std::string> Connector::GetChannelVar(const std::string& channel,
                                                    const std::string& variable) {
  std::optional<std::string> value =
      varOf(ami_->Action({{"Action", "GetVar"}, {"Channel", channel}, {"Variable", variable}}));
  if (value) recordVar(options_.recorder, channel, variable, *value);
  return value;
}

void Connector::RequestChannelVar(const std::string& channel, const std::string& variable,
                                  VarFn done) {
  ami_->ActionAsync({{"Action", "GetVar"}, {"Channel", channel}, {"Variable", variable}},
                    [recorder = options_.recorder, channel, variable,
                     done = std::move(done)](base::Result<AmiEvent> r) {
                      std::optional<std::string> value = varOf(r);
                      if (value) recordVar(recorder, channel, variable, *value);
                      done(std::move(value));
                    });
}

bool Connector::SetChannelVar(const std::string& channel, const std::string& variable,
                              const std::string& value) {
  return Action("SetVar", {{"Channel", channel}, {"Variable", variable}, {"Value", value}}).ok;
}

std::optional<ActionParams> Connector::HintDetailRequest(const std::string& hint) {
  auto action = hintDetailAction(hint);
  if (!action) return std::nullopt;
  ActionResult r = Action(action->first, action->second);
  if (!r.ok) return std::nullopt;
  return r.result;
}

void Connector::RequestHintDetail(const std::string& hint, DetailFn done) {
  auto action = hintDetailAction(hint);
  if (!action) return done(std::nullopt);
  actionAsync(action->first, action->second, [done = std::move(done)](ActionResult r) {
    if (!r.ok) return done(std::nullopt);
    done(std::move(r.result));
  });
}

}  // namespace pbxlink
