#include "pbxlink/subprograms/sub_call_intercept.h"

#include <fmt/format.h>

#include "base/log.h"
#include "pbxlink/model/hint.h"

namespace pbxlink {
namespace {

constexpr const char* kUnknownNumber = "<unknown>";

// A number the PBX can dial: digits with an optional leading "+", and "*" or "#". Anything
// else (a "," above all, which separates originate variables) could change the action.
bool DialableNumber(const std::string& n) {
  if (n.empty()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    if ((c >= '0' && c <= '9') || c == '*' || c == '#' || (c == '+' && i == 0)) continue;
    return false;
  }
  return true;
}

// The caller name shown on the employee's phone may not close the name or open a number.
std::string DisplayName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c != '"' && c != '<' && c != '>') out += c;
  }
  return out;
}

}  // namespace

std::string localChannel(const std::string& endpoint, const std::string& context) {
  std::size_t slash = endpoint.find('/');
  if (slash == std::string::npos || endpoint.compare(0, slash, "Local") == 0) return endpoint;
  return "Local/" + endpoint.substr(slash + 1) + "@" + context;
}

SubCallIntercept::SubCallIntercept(base::Chan<uni::UniPhoneEvent>* sink, InterceptWhois whois,
                                   Model* m, Provider* p, InterceptSettings settings)
    : sink_(sink), whois_(std::move(whois)), m_(m), p_(p), settings_(std::move(settings)) {
  worker_ = base::Thread("sub-intercept", [this] { run(); });
  forwarder_ = base::Thread("sub-intercept-fw", [this] { forward(); });
}

SubCallIntercept::~SubCallIntercept() {
  close();
  worker_.Join();
  forwarder_.Join();
}

std::unique_ptr<SubCallIntercept> NewSubCallIntercept(base::Chan<uni::UniPhoneEvent>* sink,
                                                      InterceptWhois whois, Model* m,
                                                      Provider* p, InterceptSettings settings) {
  return std::make_unique<SubCallIntercept>(sink, std::move(whois), m, p, std::move(settings));
}

// Sorted out on the fan-out's thread, so that events the interception has no use for never
// wake its thread: offers, and calls that connected or finished (a call rung for an employee
// ends its watch then).
void SubCallIntercept::onEvent(const uni::UniPhoneEvent& ev) {
  if (ev.event == "calls") {
    auto call = std::dynamic_pointer_cast<const uni::UniversalCallEvent>(ev.data);
    if (!call || (call->State != "Connected" && call->State != "Finished")) return;
  } else if (ev.event != "calls.intercept.incomplete") {
    return;
  }
  offered_.push_back(ev);
}

void SubCallIntercept::flush() {
  if (offered_.empty()) return;
  (void)handler_.SendBatch(&offered_, &term_);
  offered_.clear();  // what a closing subprogram did not take
}

void SubCallIntercept::close() {
  term_.Close();
  {
    base::MutexLock lock(&back_mu_);
  }
  back_cv_.SignalAll();
}

void SubCallIntercept::run() {
  while (auto ev = handler_.Receive(&term_)) {
    try {
      handle(*ev);
    } catch (const std::exception& e) {
      base::log::Error("call interception failed", {{"error", e.what()}});
    }
  }
}

void SubCallIntercept::sendBack(uni::UniPhoneEvent ev) {
  {
    base::MutexLock lock(&back_mu_);
    back_.push_back(std::move(ev));
  }
  back_cv_.SignalAll();
}

// Moves completed offers into the fan-out's queue. Waiting here is harmless: the fan-out
// never waits on this thread, and the work thread goes on meanwhile.
void SubCallIntercept::forward() {
  while (true) {
    uni::UniPhoneEvent ev;
    {
      base::MutexLock lock(&back_mu_);
      while (back_.empty() && !term_.Closed()) back_cv_.Wait(&back_mu_);
      if (back_.empty()) return;
      ev = std::move(back_.front());
      back_.pop_front();
    }
    if (sink_ == nullptr || !sink_->Send(std::move(ev), &term_)) continue;
  }
}

void SubCallIntercept::handle(const uni::UniPhoneEvent& ev) {
  if (ev.event == "calls.intercept.incomplete") {
    if (auto offer = std::dynamic_pointer_cast<const uni::UniversalCallInterceptEvent>(ev.data)) {
      onIntercept(*offer);
    }
    return;
  }
  if (auto call = std::dynamic_pointer_cast<const uni::UniversalCallEvent>(ev.data)) onCall(*call);
}

void SubCallIntercept::onIntercept(const uni::UniversalCallInterceptEvent& offer) {
  const std::string& client = offer.From.Number;
  if (client == kUnknownNumber) return;
  auto completed = std::make_shared<uni::UniversalCallInterceptEvent>(offer);
  if (!completeInterceptEvent(completed.get())) return;
  if (!settings_.support) {
    completed->Event = "provider.v1.calls.intercept";
    sendBack(uni::UniPhoneEvent{"calls.intercept", std::move(completed)});
    return;
  }
  if (completed->Responsible.empty()) return;
  const std::string employee = completed->Responsible.front().Number;
  std::string client_channel;
  {
    std::shared_ptr<Call> call = m_->FindCallByNumber(client);
    if (!call) return;
    base::ReaderMutexLock lock(&m_->mu);
    client_channel = call->caller->name;
  }
  if (notify(employee, client, completed->Client, offer.EntireID, client_channel)) {
    notifications_[offer.EntireID] = NumberPair{client, employee};
  }
}

void SubCallIntercept::onCall(const uni::UniversalCallEvent& call) {
  auto it = notifications_.find(call.EntireID);
  if (it == notifications_.end()) return;
  if (call.State == "Connected") {
    NumberPair pair = it->second;
    notifications_.erase(it);
    if (call.To.Number != pair.to) interruptNotification(pair.from, pair.to);
  } else if (call.State == "Finished") {
    notifications_.erase(it);
  }
}

bool SubCallIntercept::completeInterceptEvent(uni::UniversalCallInterceptEvent* ev) {
  if (!whois_) return false;
  base::Result<InterceptWhoisAnswer> answer = whois_(ev->From.Number);
  if (!answer) return false;
  ev->Client = answer->client;
  for (const auto& r : answer->responsible) ev->Responsible.push_back(r);
  return true;
}

bool SubCallIntercept::notify(const std::string& employee, const std::string& client_number,
                              const std::string& client_name, const std::string& origin_id,
                              const std::string& client_channel) {
  std::shared_ptr<Hint> hint = m_->GetHintByNumber(employee);
  if (!hint || !hint->Online()) return false;
  if (m_->FindCallByNumber(employee)) return false;  // busy on another call
  if (!DialableNumber(client_number) || client_channel.find(',') != std::string::npos ||
      origin_id.find(',') != std::string::npos) {
    base::log::Warn("interception refused", {{"number", client_number}, {"channel", client_channel}});
    return false;
  }
  std::string channel = hint->name;
  if (settings_.multiple_registration && channel.size() > 6 && channel.starts_with("PJSIP/")) {
    channel = localChannel(channel, settings_.originate_context);
  }
  (void)p_->Action(
      "Originate",
      {{"Priority", "1"},
       {"Async", "1"},
       {"Channel", channel},
       {"Context", settings_.context},
       {"Exten", client_number},
       {"CallerID", fmt::format("{} <{}>", DisplayName(client_name), client_number)},
       {"Timeout", std::to_string(settings_.timeout_ms)},
       {"Variable",
        fmt::format("origin_id={},origCid={},_INTECEPTION_CNANNEL={},_OLD_LINKEDID={},pt1c_cid={}",
                    origin_id, client_number, client_channel, origin_id, client_number)}});
  return true;
}

void SubCallIntercept::interruptNotification(const std::string& from, const std::string& to) {
  std::vector<std::string> channels;
  {
    std::vector<std::shared_ptr<Call>> calls = m_->FindCallsBetween(from, to);
    base::ReaderMutexLock lock(&m_->mu);
    for (const auto& c : calls) channels.push_back(c->callee->name);
  }
  for (const auto& ch : channels) (void)p_->Action("Hangup", {{"Channel", ch}});
}

}  // namespace pbxlink
