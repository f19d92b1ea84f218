// Call control: dial, answer, hang up, transfer, park and return, DTMF.
#include <thread>

#include "base/log.h"
#include "pbxlink/commands/api.h"
#include "pbxlink/commands/model_views.h"
#include "pbxlink/commands/requests.h"
#include "pbxlink/commands/response.h"
#include "pbxlink/model/hint.h"
#include "pbxlink/model/meetme.h"
#include "pbxlink/model/model.h"

namespace pbxlink {

namespace log = base::log;

namespace {

constexpr const char* kPbxOriginateContext = "zelt-cti2-originate";
constexpr const char* kGotoContext = "zelt-cti2-goto";
constexpr const char* kRoomExten = "10000107";
constexpr const char* kRoomContext = "zelt_cti2";
constexpr const char* kRoomOptions = "qdMT";
constexpr std::size_t kMaxDtmfDigits = 64;

bool isPjsip(const std::string& endpoint) {
  return endpoint.size() > 4 && endpoint.starts_with("PJSIP");
}

// The party outside the PBX: the caller when it came from a provider, else the callee.
const ChannelView& externalParty(const CallView& call) {
  return call.caller.provider ? call.caller : call.callee;
}

// One to kMaxDtmfDigits of 0-9, *, # and A-D.
bool dtmfDigits(std::string_view digits) {
  if (digits.empty() || digits.size() > kMaxDtmfDigits) return false;
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D'))) return false;
  }
  return true;
}

std::string failWith(const char* what, const std::string& id, const std::string& cause) {
  log::Error(what, {{"id", id}, {"error", cause}});
  return wrapError(cause);
}

}  // namespace

void ApplicationInterface::addAutoAnswerHeader(ActionParams* params, const std::string& endpoint) {
  std::shared_ptr<Hint> hint = m_->GetHint(endpoint);
  if (!hint) return;
  std::string agent = hint->UserAgent();
  if (agent.empty()) return;
  setAutoAnswer(params, agent, endpoint, o_.AutoAnswerHeaders);
}

std::string ApplicationInterface::dial(const bus::Request& req) {
  auto r = decodeDial(req.Data);
  if (!r) return wrapError(r.error().message);
  std::string hint_number;
  if (auto hint = m_->GetHint(r->Caller.Extension)) hint_number = hint->number;

  const std::string n = clearNumber(r->ToNumber);
  if (n.empty() || n == "+") {
    log::Error(errCannotDial, {{"error", errNothingToDial}});
    return wrapError(errNothingToDial);
  }
  std::string channel = r->Caller.Extension;
  const bool pjsip = isPjsip(channel);
  if (o_.MultipleRegistrationSupport && pjsip) channel = localChannel(channel, kPbxOriginateContext);
  const std::string& cid = r->CallerID.empty() ? hint_number : r->CallerID;

  ActionParams p{{"Priority", "1"},
                 {"Async", "1"},
                 {"Channel", channel},
                 {"Context", pjsip ? kGotoContext : o_.DefaultContext},
                 {"Exten", n},
                 {"CallerID", cid + " <" + cid + ">"}};
  appendVariable(&p, "origCid=" + n);
  if (pjsip) appendVariable(&p, "zeltContext=" + o_.DefaultContext + ",ALLOW_MULTY_ANSWER=1");
  if (r->AutoAnswer) addAutoAnswerHeader2(&p, n);

  if (auto err = act("Originate", p, errCannotDial)) {
    log::Error(errCannotDial, {{"error", *err}});
    return wrapError(*err);
  }
  m_->phone_data.Set(n, r->UserData);
  return success();
}

std::string ApplicationInterface::answer(const bus::Request& req) {
  auto r = decodeCall(req.Data);
  if (!r) return wrapError(r.error().message);
  auto call = viewCall(*m_, r->CallID);
  if (!call) return failWith(errCannotAnswer, r->CallID, errCallNotFound);

  const std::string e = extractExtensionFromName(call->callee.name);
  ActionParams p{{"Application", "PickupChan"},
                 {"Data", call->callee.name},
                 {"Async", "1"},
                 {"Channel", e},
                 {"Context", o_.DefaultContext},
                 {"CallerID", call->callee.number + " <" + call->callee.number + ">"}};
  appendVariable(&p, "origin_id=" + call->group_id);
  if (zentrix_) appendVariable(&p, "ALLOW_MULTY_ANSWER=1");
  addAutoAnswerHeader(&p, e);
  if (auto err = act("Originate", p, errCannotAnswer)) {
    return failWith(errCannotAnswer, r->CallID, *err);
  }
  return success();
}

std::string ApplicationInterface::hangup(const bus::Request& req) {
  auto r = decodeHangup(req.Data);
  if (!r) return wrapError(r.error().message);
  auto call = viewCall(*m_, r->CallID);
  if (!call) return failWith(errCannotHangup, r->CallID, errCallNotFound);

  std::vector<ChannelView> targets = findAllChannels(*m_, *call, r->Whom.Extension);
  if (targets.empty()) {
    const ChannelView* ch = &findCallChannel(*call, r->Whom.Extension, r->Whom.Number);
    if (ch == &call->caller && call->caller.fake) ch = &call->callee;
    if (ch == &call->caller && call->flow.starts_with("transfer;") &&
        call->state == kCallCalling) {
      ch = &call->callee;
    }
    targets.push_back(*ch);
  }
  const char* cause = call->state == kCallCalling ? "21" : "16";
  for (const ChannelView& t : targets) {
    if (auto err = act("Hangup", {{"Channel", t.name}, {"Cause", cause}}, errCannotHangup)) {
      return failWith(errCannotHangup, r->CallID, *err);
    }
  }
  return success();
}

std::string ApplicationInterface::redirect(const bus::Request& req) {
  auto r = decodeRedirect(req.Data);
  if (!r) return wrapError(r.error().message);
  bool attended;
  if (r->Method == "blind") {
    attended = false;
  } else if (r->Method == "attended") {
    attended = true;
  } else {
    log::Error(errUnknownRedirectMethod, {{"id", r->CallID}, {"method", r->Method}});
    return wrapError(errUnknownRedirectMethod);
  }
  auto found = viewCall(*m_, r->CallID);
  if (!found) return failWith(errCannotRedirect, r->CallID, errCallNotFound);
  CallView call = *found;

  const std::string n = clearNumber(r->ToNumber);
  std::optional<std::string> room_organizer;  // set when the number names a room
  if (std::shared_ptr<Meetme> conf = m_->GetConf(r->ToNumber)) {
    base::ReaderMutexLock lock(&m_->mu);
    room_organizer = conf->organizer ? conf->organizer->extension : std::string();
  }

  const bool whom = !r->Whom.Extension.empty() || !r->Whom.Number.empty();
  ChannelView ch;
  if (!attended) {
    ch = whom ? findCallChannel(call, r->Whom.Extension, r->Whom.Number) : externalParty(call);
    if (call.caller_held_call) {
      // The caller is in the middle of an attended transfer: that one is cancelled, and the
      // held call is transferred the attended way instead.
      if (auto err = act("CancelAtxfer", {{"Channel", call.caller.name}}, errCannotAbortRedirect)) {
        return failWith(errCannotAbortRedirect, r->CallID, *err);
      }
      sleep_(std::chrono::seconds(1));
      CallView held = *call.caller_held_call;
      call = std::move(held);
      attended = true;
    }
  } else {
    ch = call.caller;
  }
  if (attended) {
    if (whom) {
      const ChannelView& picked = findCallChannel(call, r->Whom.Extension, r->Whom.Number);
      ch = &picked == &call.caller ? call.callee : picked;
    }
    if (ch.provider) ch = call.caller.provider ? call.callee : call.caller;
  }

  ActionParams p{{"Priority", "1"}, {"Channel", ch.name}};
  if (room_organizer) {
    p["Exten"] = kRoomExten;
    p["Context"] = kRoomContext;
    const std::pair<const char*, std::string> vars[] = {
        {"zeltconfcid", ch.number},
        {"zeltidconf", r->ToNumber + ";" + *room_organizer},
        {"zeltparamconf", kRoomOptions}};
    for (const auto& [name, value] : vars) {
      if (!p_->SetChannelVar(ch.name, name, value)) {
        return failWith(errCannotRedirect, r->CallID, errCannotRedirect);
      }
    }
  } else {
    p["Exten"] = n;
    p["Context"] = o_.TransferContext;
  }
  if (auto err = act(attended ? "Atxfer" : "Redirect", p, errCannotRedirect)) {
    return failWith(errCannotRedirect, r->CallID, *err);
  }
  return success();
}

std::string ApplicationInterface::redirectAbort(const bus::Request& req) {
  auto r = decodeCall(req.Data);
  if (!r) return wrapError(r.error().message);
  auto call = viewCall(*m_, r->CallID);
  if (!call) return failWith(errCannotAbortRedirect, r->CallID, errCallNotFound);
  if (auto err = act("CancelAtxfer", {{"Channel", call->caller.name}}, errCannotAbortRedirect)) {
    return failWith(errCannotAbortRedirect, r->CallID, *err);
  }
  return success();
}

std::string ApplicationInterface::hold(const bus::Request& req) {
  auto r = decodeCall(req.Data);
  if (!r) return wrapError(r.error().message);
  std::shared_ptr<Call> call = m_->FindCall(r->CallID);
  if (!call) return failWith(errCannotHold, r->CallID, errCallNotFound);
  std::shared_ptr<Channel> parked, holder;
  std::string parked_name, holder_name;
  {
    base::ReaderMutexLock lock(&m_->mu);
    const bool from_provider = call->caller && call->caller->provider;
    parked = from_provider ? call->caller : call->callee;
    holder = from_provider ? call->callee : call->caller;
    if (parked) parked_name = parked->name;
    if (holder) holder_name = holder->name;
  }
  ActionParams p{{"Channel", parked_name}, {"Channel2", holder_name}, {"Timeout", "600000"}};
  if (auto err = act("Park", p, errCannotHold)) return failWith(errCannotHold, r->CallID, *err);
  // The event path is the model's one writer: the holder goes in as a step of its own.
  m_->RunStep([call, holder] { call->holder = holder; });
  return success();
}

std::string ApplicationInterface::unhold(const bus::Request& req) {
  auto r = decodeCall(req.Data);
  if (!r) return wrapError(r.error().message);
  auto call = viewCall(*m_, r->CallID);
  if (!call) return failWith(errCannotUnhold, r->CallID, errCallNotFound);
  std::optional<std::string> space = m_->FindParkedCall(r->CallID);
  if (!space) return failWith(errCannotUnhold, r->CallID, errCallNotParked);
  if (!call->holder) return failWith(errCannotUnhold, r->CallID, errUnknownHolder);

  ActionParams p{{"Priority", "1"},
                 {"Async", "1"},
                 {"Channel", originateChannel(call->holder->extension)},
                 {"Context", o_.DefaultContext},
                 {"Exten", *space},
                 {"CallerID", "Parking <" + *space + ">"}};
  if (auto err = act("Originate", p, errCannotUnhold)) {
    return failWith(errCannotUnhold, r->CallID, *err);
  }
  return success();
}

std::string ApplicationInterface::dtmf(const bus::Request& req) {
  auto r = decodeDtmf(req.Data);
  if (!r) return wrapError(r.error().message);
  if (!dtmfDigits(r->Digit)) return failWith(errCannotDTMF, r->CallID, errBadDtmf);
  auto call = viewCall(*m_, r->CallID);
  if (!call) return failWith(errCannotDTMF, r->CallID, errCallNotFound);
  ActionParams p{{"Channel", externalParty(*call).name}, {"Digit", r->Digit}};
  if (auto err = act("PlayDTMF", p, errCannotDTMF)) return failWith(errCannotDTMF, r->CallID, *err);
  return success();
}

}  // namespace pbxlink
