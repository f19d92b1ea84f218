#include "pbxlink/commands/api.h"

#include <cctype>

#include "base/log.h"
#include "base/status_record.h"
#include "pbxlink/commands/requests.h"
#include "pbxlink/commands/response.h"
#include "pbxlink/version.h"

namespace pbxlink {

namespace log = base::log;

namespace {

constexpr const char* kDefaultContext = "all_peers";
// The longest value an action header may carry.
constexpr std::size_t kMaxActionValue = 4096;
constexpr const char* kTransferContext = "internal-transfer";
constexpr const char* kOriginateContext = "internal-originate";
constexpr std::string_view kCommandPrefix = "provider.v1.cmd.";

// The command names the node announces to its peers (a subset of the table).
constexpr const char* kContract[] = {
    "v1.cmd.calls.dial",          "v1.cmd.calls.hangup",        "v1.cmd.calls.active",
    "v1.cmd.calls.redirect",      "v1.cmd.calls.redirect-abort", "v1.cmd.calls.hold",
    "v1.cmd.calls.dtmf",          "v1.cmd.extensions.presence", "v1.cmd.extensions.detail",
    "v1.cmd.spy",                 "v1.cmd.records.get",         "v1.cmd.records.listen",
    "v1.cmd.meetings.create",     "v1.cmd.meetings.invite",     "v1.cmd.meetings.kick",
    "v1.cmd.meetings.transform",
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The "result" text of an answer, for the log line.
std::string resultOf(std::string_view answer) {
  static constexpr std::string_view kSuccess = R"({"result":"Success")";
  if (answer.starts_with(kSuccess)) return "Success";
  if (!answer.starts_with("{")) return std::string(answer.substr(0, 64));
  auto j = nlohmann::json::parse(answer, nullptr, false);
  if (j.is_object() && j.contains("result") && j["result"].is_string()) {
    return j["result"].get<std::string>();
  }
  return "";
}

}  // namespace

bool setAutoAnswer(ActionParams* params, std::string_view user_agent, std::string_view channel,
                   const std::vector<AutoAnswerRule>& rules) {
  const std::string agent = lower(user_agent);
  for (const AutoAnswerRule& rule : rules) {
    bool match = false;
    for (const std::string& phone : rule.Phones) {
      if (agent.find(phone) != std::string::npos) {
        match = true;
        break;
      }
    }
    if (!match) continue;
    const bool pjsip = channel.starts_with("PJSIP");
    appendVariable(params, !rule.Pbx.empty() && pjsip ? rule.Pbx.front().second : rule.Header);
    return true;
  }
  return false;
}

void appendVariable(ActionParams* params, std::string_view part) {
  std::string& v = (*params)["Variable"];
  if (!v.empty() && v.back() != ',') v += ',';
  v += part;
}

std::string clearNumber(std::string_view number) {
  std::string out;
  for (char c : number) {
    if ((c >= '0' && c <= '9') || c == '+') out += c;
  }
  return out;
}

std::string localChannel(std::string_view endpoint, std::string_view context) {
  auto slash = endpoint.find('/');
  if (slash == std::string_view::npos || endpoint.substr(0, slash) == "Local") {
    return std::string(endpoint);
  }
  return "Local/" + std::string(endpoint.substr(slash + 1)) + "@" + std::string(context);
}

ApplicationInterface::ApplicationInterface(Model* m, Provider* p, RecordsGetter* r,
                                           history::DBWrapper* h, UIDGenerator* u,
                                           OriginateSettings o)
    : m_(m),
      p_(p),
      r_(r),
      h_(h),
      u_(u),
      o_(std::move(o)),
      start_(base::Time::Now()),
      counters_(std::make_unique<Counter[]>(table().size())) {}

std::vector<ApplicationInterface::CommandCount> ApplicationInterface::Counts() const {
  std::vector<CommandCount> out;
  const auto& t = table();
  for (std::size_t i = 0; i < t.size(); ++i) {
    out.push_back({t[i].subject, counters_[i].calls.load(std::memory_order_relaxed),
                   counters_[i].failures.load(std::memory_order_relaxed)});
  }
  return out;
}

std::unique_ptr<ApplicationInterface> NewApplicationInterface(Model* m, Provider* p,
                                                              RecordsGetter* r,
                                                              history::DBWrapper* h,
                                                              UIDGenerator* u,
                                                              OriginateSettings o) {
  if (o.DefaultContext.empty()) o.DefaultContext = kDefaultContext;
  if (o.TransferContext.empty()) o.TransferContext = kTransferContext;
  if (o.OriginateContext.empty()) o.OriginateContext = kOriginateContext;
  return std::make_unique<ApplicationInterface>(m, p, r, h, u, std::move(o));
}

void ApplicationInterface::Preset(const std::string& pbx, bool mp3playback) {
  zentrix_ = false;
  mp3playback_ = mp3playback;
  if (pbx == "Zentrix" || pbx.empty()) {
    zentrix_ = true;
    mp3playback_ = true;
  }
}

const std::vector<ApplicationInterface::Entry>& ApplicationInterface::table() {
  using A = ApplicationInterface;
  static const std::vector<Entry> kTable = {
      {"daemon.asterisk.ping", &A::ping},
      {"daemon.asterisk.status", &A::status},
      {"provider.v1.cmd.contract", &A::contract},
      {"provider.v1.cmd.calls.dial", &A::dial},
      {"provider.v1.cmd.calls.answer", &A::answer},
      {"provider.v1.cmd.calls.hangup", &A::hangup},
      {"provider.v1.cmd.calls.redirect", &A::redirect},
      {"provider.v1.cmd.calls.redirect-abort", &A::redirectAbort},
      {"provider.v1.cmd.calls.hold", &A::hold},
      {"provider.v1.cmd.calls.unhold", &A::unhold},
      {"provider.v1.cmd.calls.dtmf", &A::dtmf},
      {"provider.v1.cmd.calls.active", &A::activeCalls},
      {"provider.v1.cmd.calls.history", &A::callsHistory},
      {"provider.v1.cmd.extensions.presence", &A::presence},
      {"provider.v1.cmd.extensions.detail", &A::detail},
      {"provider.v1.cmd.spy", &A::spy},
      {"provider.v1.cmd.spy.stop", &A::spyStop},
      {"provider.v1.cmd.records.get", &A::recordGet},
      {"provider.v1.cmd.records.listen", &A::recordListen},
      {"provider.v1.cmd.meetings.create", &A::meetingCreate},
      {"provider.v1.cmd.meetings.transform", &A::meetingTransform},
      {"provider.v1.cmd.meetings.invite", &A::meetingInvite},
      {"provider.v1.cmd.meetings.kick", &A::meetingKick},
      {"provider.v1.cmd.meetings.mute", &A::meetingMute},
      {"provider.v1.cmd.meetings.details", &A::meetingDetails},
  };
  return kTable;
}

std::vector<std::string> ApplicationInterface::Subjects() {
  std::vector<std::string> out;
  for (const Entry& e : table()) out.emplace_back(e.subject);
  return out;
}

std::string ApplicationInterface::NodeSubject(std::string_view name) const {
  if (node_.empty()) return std::string(name);
  for (std::string_view prefix : {std::string_view("daemon.asterisk."),
                                  std::string_view("provider.v1.cmd."), std::string_view("v1.cmd.")}) {
    if (name.starts_with(prefix)) {
      return std::string(prefix) + node_ + "." + std::string(name.substr(prefix.size()));
    }
  }
  return std::string(name);
}

base::Status ApplicationInterface::attach(bus::Queue* bus) {
  const auto& t = table();
  for (std::size_t i = 0; i < t.size(); ++i) {
    const std::string subject = NodeSubject(t[i].subject);
    auto st = bus->RegisterRPC(subject, [this, i](const bus::Request& req) {
      return run(i, req);
    });
    if (!st) {
      log::Error(errCannotRegister, {{"command", subject}, {"error", st.error()}});
      return st;
    }
  }
  // NATS hands a request to every subscription it matches, so a known command reaches its
  // own handler and this one: here it is left to its own.
  const std::string any = NodeSubject(std::string(kCommandPrefix) + ">");
  auto st = bus->RegisterRPC(any, [this](const bus::Request& req) { return unknownCommand(req); });
  if (!st) {
    log::Error(errCannotRegister, {{"command", any}, {"error", st.error()}});
    return st;
  }
  return base::Ok();
}

bool ApplicationInterface::servesSubject(std::string_view subject) const {
  for (const Entry& e : table()) {
    if (subject == NodeSubject(e.subject)) return true;
  }
  return false;
}

// "provider.v1.cmd.east.calls.dial" is the dial command of node "east": a node without a name
// of its own shares the prefix with every named node, and must leave their commands to them.
bool ApplicationInterface::otherNodesSubject(std::string_view subject) const {
  if (!node_.empty() || !subject.starts_with(kCommandPrefix)) return false;
  std::string_view rest = subject.substr(kCommandPrefix.size());
  std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view node = rest.substr(0, dot);
  std::string_view command = rest.substr(dot + 1);
  bool known = false;
  for (const Entry& e : table()) {
    std::string_view name = e.subject;
    if (!name.starts_with(kCommandPrefix)) continue;
    name.remove_prefix(kCommandPrefix.size());
    // "provider.v1.cmd.calls.spy" is a misspelling here, not the spy command of node "calls".
    if (name.substr(0, name.find('.')) == node) return false;
    known = known || name == command;
  }
  return known;
}

std::string ApplicationInterface::unknownCommand(const bus::Request& req) {
  if (servesSubject(req.Subj) || otherNodesSubject(req.Subj)) return "";
  if (req.Id.empty()) {
    log::Warn("command without a reply subject dropped",
              {{"command", req.Subj}, {"error", errCommandNotFound}});
    return "";
  }
  log::Info("command", {{"command", req.Subj},
                        {"caller", req.Id},
                        {"result", std::string("Error: ") + errCommandNotFound}});
  return wrapError(errCommandNotFound);
}

// Over HTTP the node is the one serving the request, so the plain names work as well as the
// node's own subjects.
std::string ApplicationInterface::Invoke(std::string_view command, std::string_view payload) {
  const auto& t = table();
  for (std::size_t i = 0; i < t.size(); ++i) {
    const Entry& e = t[i];
    if (command != e.subject && (node_.empty() || command != NodeSubject(e.subject))) continue;
    bus::Request req;
    req.Data = std::string(payload);
    req.Subj = e.subject;
    return run(i, req);
  }
  log::Info("command", {{"command", std::string(command)},
                        {"caller", "http"},
                        {"result", std::string("Error: ") + errCommandNotFound}});
  return wrapError(errCommandNotFound);
}

std::string ApplicationInterface::run(std::size_t i, const bus::Request& req) {
  const Entry& e = table()[i];
  const std::string caller = req.queue != nullptr ? req.Id : "http";
  if (log::Default().Enabled(log::Level::kDebug)) {
    log::Fields fields{{"command", e.subject}, {"caller", caller}};
    for (auto& [k, v] : requestFields(req.Data)) fields.emplace_back(std::move(k), std::move(v));
    log::Debug("command request", std::move(fields));
  }
  std::string answer;
  try {
    answer = (this->*e.handler)(req);
  } catch (const std::exception& ex) {
    // A handler that throws must not take the delivery thread down with it.
    log::Error("command failed", {{"command", e.subject}, {"error", ex.what()}});
    answer = wrapError(ex.what());
  }
  const std::string result = resultOf(answer);
  counters_[i].calls.fetch_add(1, std::memory_order_relaxed);
  if (result.starts_with("Error")) counters_[i].failures.fetch_add(1, std::memory_order_relaxed);
  log::Info("command", {{"command", e.subject}, {"caller", caller}, {"result", result}});
  return answer;
}

std::string ApplicationInterface::ping(const bus::Request&) { return "PONG"; }

std::string ApplicationInterface::status(const bus::Request&) {
  nlohmann::ordered_json j =
      base::StatusRecord::Of(kServiceName, kFullVersion, start_, base::Time::Now()).ToJson();
  if (!node_.empty()) j["node"] = node_;
  if (!stream_.empty()) {
    j["delivery"] = "jetstream";
    j["stream"] = stream_;
  }
  return j.dump();
}

// The announced names follow the subjects this node really answers on.
std::string ApplicationInterface::contract(const bus::Request&) {
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (const char* n : kContract) names.push_back(NodeSubject(n));
  return successWith(std::move(names));
}

std::optional<std::string> ApplicationInterface::act(const std::string& name,
                                                     const ActionParams& params,
                                                     std::string_view fallback) {
  // Every value becomes one AMI header line: nothing oversized goes to the PBX.
  for (const auto& [key, value] : params) {
    if (value.size() > kMaxActionValue) return std::string(errValueTooLong);
  }
  ActionResult r = p_->Action(name, params);
  if (r.ok) return std::nullopt;
  auto msg = r.result.find("Message");
  if (msg != r.result.end() && !msg->second.empty()) return msg->second;
  return std::string(fallback);
}

void ApplicationInterface::addAutoAnswerHeader2(ActionParams* params, std::string_view number) {
  std::string info = number.empty() ? "AutoAnswer" : std::string(number) + ",AutoAnswer";
  appendVariable(params, "SIPADDHEADER=\"X-Info:" + info + "\"");
}

std::string ApplicationInterface::originateChannel(const std::string& endpoint) const {
  if (o_.MultipleRegistrationSupport && endpoint.size() > 4 && endpoint.starts_with("PJSIP")) {
    return localChannel(endpoint, o_.OriginateContext);
  }
  return endpoint;
}

std::string ApplicationInterface::roomNumber() { return u_->String().substr(0, 4); }

}  // namespace pbxlink
