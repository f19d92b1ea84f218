// Presence of the phone endpoints and the member lists of call queues.
#include <charconv>
#include <ctime>

#include "pbxlink/model/hint.h"
#include "pbxlink/history/records.h"
#include "pbxlink/model/processor.h"
#include "pbxlink/uni/payloads.h"

namespace pbxlink {
namespace {

struct RawEventExtensionStatus {
  std::string Exten, Hint, Status;
  static const std::array<RawField<RawEventExtensionStatus>, 3> kFields;
};
const std::array<RawField<RawEventExtensionStatus>, 3> RawEventExtensionStatus::kFields{{
    {"Exten", &RawEventExtensionStatus::Exten},
    {"Hint", &RawEventExtensionStatus::Hint},
    {"Status", &RawEventExtensionStatus::Status},
}};

struct RawEventContactStatus {
  std::string ContactStatus, EndpointName;
  static const std::array<RawField<RawEventContactStatus>, 2> kFields;
};
const std::array<RawField<RawEventContactStatus>, 2> RawEventContactStatus::kFields{{
    {"ContactStatus", &RawEventContactStatus::ContactStatus},
    {"EndpointName", &RawEventContactStatus::EndpointName},
}};

struct RawEventContactStatusDetail {
  std::string EndpointName, UserAgent;
  static const std::array<RawField<RawEventContactStatusDetail>, 2> kFields;
};
const std::array<RawField<RawEventContactStatusDetail>, 2> RawEventContactStatusDetail::kFields{{
    {"EndpointName", &RawEventContactStatusDetail::EndpointName},
    {"UserAgent", &RawEventContactStatusDetail::UserAgent},
}};

struct RawEventQueueMember {
  std::string ActionID, Queue, Location, Status, CallsTaken, LastCall;
  static const std::array<RawField<RawEventQueueMember>, 6> kFields;
};
const std::array<RawField<RawEventQueueMember>, 6> RawEventQueueMember::kFields{{
    {"ActionID", &RawEventQueueMember::ActionID},
    {"Queue", &RawEventQueueMember::Queue},
    {"Location", &RawEventQueueMember::Location},
    {"Status", &RawEventQueueMember::Status},
    {"CallsTaken", &RawEventQueueMember::CallsTaken},
    {"LastCall", &RawEventQueueMember::LastCall},
}};

struct RawEventQueueStatusComplete {
  std::string ActionID;
  static const std::array<RawField<RawEventQueueStatusComplete>, 1> kFields;
};
const std::array<RawField<RawEventQueueStatusComplete>, 1> RawEventQueueStatusComplete::kFields{{
    {"ActionID", &RawEventQueueStatusComplete::ActionID},
}};

// A decimal integer, or 0 when the text is not one.
std::int64_t NumberOrZero(std::string_view s) {
  std::int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  return ec == std::errc() && ptr == end ? v : 0;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The extension of a queue member's location: Local/101@from-queue/n and a plain SIP/202 or
// PJSIP/101 give 101 and 202.
std::string LocationNumber(std::string_view location) {
  std::size_t slash = location.find('/');
  if (slash == std::string_view::npos) return {};
  std::size_t at = location.find('@');
  if (at != std::string_view::npos && at < slash) return {};
  std::string_view number = location.substr(slash + 1, at == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : at - slash - 1);
  return AllDigits(number) ? std::string(number) : std::string();
}

// Unix seconds as a time in the machine's zone; the zero time below 1.
base::Time LocalUnixTime(std::int64_t seconds) {
  if (seconds < 1) return base::Time();
  std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return base::Time::FromUnixNanos(seconds * 1000000000, static_cast<int>(tm.tm_gmtoff));
}

}  // namespace

void Processor::registerPresenceHandlers() {
  addHandler("ExtensionStatus", [](Processor& p, const AmiEvent& ev) REQUIRES(p.model_.mu) { p.onExtensionStatus(ev); });
  addHandler("ContactStatus", [](Processor& p, const AmiEvent& ev) REQUIRES(p.model_.mu) { p.onContactStatus(ev); });
  addHandler("ContactStatusDetail",
             [](Processor& p, const AmiEvent& ev) REQUIRES(p.model_.mu) { p.onContactStatusDetail(ev); });
  addHandler("QueueMember", [](Processor& p, const AmiEvent& ev) REQUIRES(p.model_.mu) { p.onQueueMember(ev); });
  addHandler("QueueStatusComplete",
             [](Processor& p, const AmiEvent& ev) REQUIRES(p.model_.mu) { p.onQueueStatusComplete(ev); });
}

std::shared_ptr<Hint> Processor::findHint(const std::string& name) const {
  auto it = model_.hints.find(name);
  return it == model_.hints.end() ? nullptr : it->second;
}

bool Processor::hintOffline(const std::string& number) {
  for (const auto& [name, hint] : model_.hints) {
    if (hint->number == number) return !hint->Online();
  }
  return false;
}

void Processor::onExtensionStatus(const AmiEvent& ev) {
  RawEventExtensionStatus e;
  if (!unmarshal(ev, &e)) return;
  std::string name = extractChannelFromHint(e.Hint);
  std::shared_ptr<Hint> hint = findHint(name);
  if (!hint) {
    hint = std::make_shared<Hint>(name, e.Exten, [this](const Hint& h) REQUIRES(model_.mu) { sendPresenceEvent(h); });
    model_.hints[name] = hint;
  }
  const auto code = static_cast<int>(NumberOrZero(e.Status));
  hint->updateStatus(code);
  if (code != 0 || hint_detailer_ == nullptr) return;
  // A start-up burst of states asks once per idle hint: the answers are applied as they come,
  // and nobody waits for them. While one question about a hint is on its way, its answer
  // serves the idle states that come meanwhile.
  if (!hint_details_asked_.insert(name).second) return;
  auto at_once = askPbx<std::optional<ActionParams>>(
      [&](HintDetailer::DetailFn done) {
        hint_detailer_->RequestHintDetail(name, std::move(done));
      },
      [this, name](std::optional<ActionParams> detail) REQUIRES(model_.mu) {
        hint_details_asked_.erase(name);
        applyHintDetail(name, detail);
      });
  if (at_once) {
    hint_details_asked_.erase(name);
    applyHintDetail(name, *at_once);
  }
}

void Processor::applyHintDetail(const std::string& name,
                                const std::optional<ActionParams>& detail) {
  if (!detail) return;
  std::shared_ptr<Hint> hint = findHint(name);
  if (!hint) return;
  auto ua = detail->find("SIP-Useragent");
  if (ua != detail->end() && !ua->second.empty()) hint->setUserAgent(ua->second);
}

void Processor::onContactStatus(const AmiEvent& ev) {
  RawEventContactStatus e;
  if (!unmarshal(ev, &e)) return;
  const bool removed = e.ContactStatus == "Removed";
  if (!removed && e.ContactStatus != "Reachable") return;
  std::string name = "PJSIP/" + e.EndpointName;
  std::shared_ptr<Hint> hint = findHint(name);
  if (!hint || hint_detailer_ == nullptr) return;
  // The endpoint's details come back as ContactStatusDetail events, one per device still
  // registered, and fill the user agents again.
  hint_detailer_->RequestHintDetail(name, [](std::optional<ActionParams>) {});
  if (removed) hint->setUserAgent("");
}

void Processor::onContactStatusDetail(const AmiEvent& ev) {
  RawEventContactStatusDetail e;
  if (!unmarshal(ev, &e)) return;
  if (std::shared_ptr<Hint> hint = findHint("PJSIP/" + e.EndpointName)) {
    hint->addUserAgent(e.UserAgent);
  }
}

void Processor::onQueueMember(const AmiEvent& ev) {
  RawEventQueueMember e;
  if (!unmarshal(ev, &e)) return;
  std::shared_ptr<history::QueueStatus>& status = qs[e.ActionID];
  if (!status) {
    status = std::make_shared<history::QueueStatus>();
    status->Name = e.Queue;
    status->EntireID = e.ActionID.substr(0, e.ActionID.find('_'));
  }
  history::QueueMember m;
  m.Number = LocationNumber(e.Location);
  m.Status = NumberOrZero(e.Status);
  m.CallsTaken = NumberOrZero(e.CallsTaken);
  m.LastCall = LocalUnixTime(NumberOrZero(e.LastCall));
  status->Members.push_back(std::move(m));
}

void Processor::onQueueStatusComplete(const AmiEvent& ev) {
  RawEventQueueStatusComplete e;
  if (!unmarshal(ev, &e)) return;
  auto it = qs.find(e.ActionID);
  if (it == qs.end()) return;
  std::shared_ptr<const history::QueueStatus> status = std::move(it->second);
  qs.erase(it);
  send(uni::UniPhoneEvent{"queue.status", std::move(status)});
}

void Processor::sendPresenceEvent(const Hint& hint) {
  auto p = std::make_shared<uni::UniversalPresenseEvent>();
  p->Time = time_;
  p->Event = "provider.v1.presence";
  p->Extension = hint.name;
  p->Number = hint.number;
  p->Online = hint.Online();
  send(uni::UniPhoneEvent{"presence", std::move(p)});
}

}  // namespace pbxlink
