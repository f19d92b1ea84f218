// The outgoing events of the call model: call state changes, listening calls, interception
// offers and the detail records of finished call groups.
#include <memory>
#include <string>
#include <utility>

#include "pbxlink/model/processor.h"
#include "pbxlink/uni/payloads.h"

namespace pbxlink {
namespace {

constexpr std::chrono::seconds kRecordDetectDelay{3};

uni::UniversalCaller PartyOf(const Channel& ch, bool with_caller_id) {
  uni::UniversalCaller c;
  c.Extension = ch.extension;
  c.Number = ch.number;
  if (with_caller_id) c.CallerID = ch.caller_id;
  return c;
}

uni::UniversalCaller PartyOf(const Caller& c) {
  uni::UniversalCaller out;
  out.Extension = c.extension;
  out.Number = c.number;
  return out;
}

// The id a client knows the call by: a leg that repeats another keeps the first leg's id.
const std::string& VisibleCallId(const Call& call) {
  return call.original ? call.original->id : call.id;
}

}  // namespace

void Processor::onNewCallState(const std::shared_ptr<Call>& call) {
  if (!call->on_new_state) {
    call->on_new_state = [this](const std::shared_ptr<Call>& c) REQUIRES(model_.mu) { onNewCallState(c); };
  }
  if (call->state == kCallUnknown) return;
  if (call->caller->number.empty() || call->caller->number == call->callee->number) return;
  if (call->state == kCallCalling) {
    std::shared_ptr<Group> group = getGroup(call->group_id);
    // Several devices of one extension ring at once: the extension is announced once.
    if (!group->multi_calling.insert(call->callee->extension).second) return;
    call->caller->started = time_;
  }
  // The detail record keeps its times whether or not anyone takes the events.
  updateTime(*call);
  if (call->spy) {
    sendSpyEvent(*call);
    return;
  }
  if (call->caller->can_intercept) sendInterceptEvent(*call);
  if (call->hidden) return;
  if (freepbx_ && call->state == kCallConnected && !call->caller->fake &&
      call->cdr.record.empty()) {
    if (test_mode_) {
      detectRecord(*call);
    } else {
      // The mixing monitor names its file a moment after the call connects.
      runLater(kRecordDetectDelay, [this, call]() REQUIRES(model_.mu) { detectRecord(*call); });
    }
  }
  sendCallEvent(*call);
}

void Processor::sendCallEvent(const Call& call) {
  if (handler_ == nullptr) return;
  auto ev = std::make_shared<uni::UniversalCallEvent>();
  ev->Time = time_;
  ev->Event = "provider.v1.calls";
  ev->EntireID = call.group_id;
  ev->CallID = VisibleCallId(call);
  ev->State = std::string(StringState(call.state));
  ev->From = PartyOf(*call.caller, true);
  ev->To = PartyOf(*call.callee, true);
  // Whoever shows the call later (a panel opened meanwhile) counts its duration from here.
  if (!call.cdr.started.IsZero()) ev->Started = call.cdr.started;
  if (std::shared_ptr<Group> group = getOnlyExistedGroup(call.group_id)) {
    ev->Line = group->provider;
  }
  if (call.caller->provider || call.callee->provider) ev->LineNumber = call.did;
  ev->Queue = call.queue;
  if (call.state == kCallCalling || call.state == kCallConnected) {
    const std::string& ext = call.caller->extension;
    const std::string& key =
        ext.empty() || ext == "@app" ? call.caller->number : call.callee->number;
    if (std::optional<PhoneData> data = model_.phone_data.Get(key)) ev->UserData = *data;
  }
  if (call.state == kCallFinished) {
    ev->Status = call.cdr.status;
    ev->Cause = call.cdr.finish_cause;
    if (call.cdr.status != "CANCEL") ev->Record = call.cdr.record;
  }
  send(uni::UniPhoneEvent{"calls", std::move(ev)});
}

void Processor::sendSpyEvent(const Call& call) {
  if (handler_ == nullptr) return;
  const std::shared_ptr<Call>& target = call.caller->spy;
  if (!target) return;
  auto ev = std::make_shared<uni::UniversalSpyingEvent>();
  ev->Time = time_;
  ev->Event = "provider.v1.spying";
  ev->EntireID = call.group_id;
  ev->CallID = VisibleCallId(call);
  ev->From = PartyOf(*target->caller, false);
  ev->To = PartyOf(*target->callee, false);
  ev->Spy = PartyOf(*call.callee, false);
  ev->Action = std::string(SpyState(call.state));
  if (call.state == kCallCalling || call.state == kCallConnected) {
    const std::string& ext = target->caller->extension;
    const std::string& key =
        ext.empty() || ext == "@app" ? target->caller->number : target->callee->number;
    if (std::optional<PhoneData> data = model_.phone_data.Get(key)) ev->UserData = *data;
  }
  send(uni::UniPhoneEvent{"spying", std::move(ev)});
}

void Processor::sendInterceptEvent(const Call& call) {
  if (call.state != kCallCalling && call.state != kCallConnected) return;
  if (call.callee->extension != "@app") return;
  if (handler_ != nullptr) {
    auto ev = std::make_shared<uni::UniversalCallInterceptEvent>();
    ev->Time = time_;
    ev->Event = "provider.v1.calls.intercept";
    ev->EntireID = call.group_id;
    ev->CallID = VisibleCallId(call);
    ev->State = std::string(StringState(call.state));
    ev->From = PartyOf(*call.caller, false);
    ev->To = PartyOf(*call.callee, false);
    ev->LineNumber = call.did;
    send(uni::UniPhoneEvent{"calls.intercept.incomplete", std::move(ev)});
  }
  // One offer per caller channel.
  call.caller->can_intercept = false;
}

void Processor::sendCdrEvent(const Group& group) {
  if (handler_ == nullptr || group.is_conf || group.cdr.empty()) return;
  auto ev = std::make_shared<uni::UniversalCdrEvent>();
  ev->Event = "provider.v1.cdr";
  ev->EntireID = group.id;
  ev->Line = group.provider;
  ev->LineNumber = group.did;
  ev->Details.reserve(group.cdr.size());
  for (const CDR& c : group.cdr) {
    uni::UniversalCdrDetail& d = ev->Details.emplace_back();
    d.Event = "provider.v1.cdr.detail";
    d.CallId = c.id;
    d.Status = c.status;
    d.CallFlow = c.call_flow;
    d.Queue = c.queue;
    d.Started = c.started;
    d.Answered = c.answered;
    d.Finished = c.finished;
    d.From = PartyOf(c.from);
    d.To = PartyOf(c.to);
    d.Duration = std::to_string(c.duration);
    d.Conversation = std::to_string(c.conversation);
    if (!c.answered.IsZero()) d.Record = c.record;
    d.Voicemail = c.voicemail;
    d.FinishCause = c.finish_cause;
  }
  send(uni::UniPhoneEvent{"cdr", std::move(ev)});
}

void Processor::completeGroup(const std::shared_ptr<Group>& group) {
  if (!group->cdr.empty()) sendCdrEvent(*group);
  auto it = model_.groups.find(group->id);
  if (it != model_.groups.end() && it->second == group) model_.groups.erase(it);
  if (base::log::Default().Enabled(base::log::Level::kTrace)) {
    base::log::Trace("call group complete", {{"group", group->id}});
  }
}

}  // namespace pbxlink
