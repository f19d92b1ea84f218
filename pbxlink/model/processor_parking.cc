// Parking and retrieval, call pickup, the dialplan's user events (recordings, interception
// offers, voicemail, failed dials), the voicemail wait and the recording names of Cdr events.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "pbxlink/model/processor.h"

namespace pbxlink {
namespace {

constexpr std::chrono::seconds kVoicemailWait{60};
constexpr const char* kDefaultRecordsPath = "/var/spool/asterisk/monitor/";

base::Mutex records_mu;
std::string& recordsPath() REQUIRES(records_mu) {
  static std::string path = kDefaultRecordsPath;
  return path;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The number part of a phone's channel name (SIP/201-0000001a gives 201), or empty.
std::string NumberOfChannelName(std::string_view name) {
  std::string ext = extractExtensionFromName(name);
  std::size_t slash = ext.find('/');
  return slash == std::string::npos ? std::string() : ext.substr(slash + 1);
}

bool SameParties(const std::string& a, const std::string& b, const std::string& x,
                 const std::string& y) {
  return (a == x && b == y) || (a == y && b == x);
}

}  // namespace

void SetRecordsPath(const std::string& path) {
  base::MutexLock lock(&records_mu);
  recordsPath() = path.empty() ? kDefaultRecordsPath : path;
}

std::string RecordsDir(const base::Time& t) {
  std::string dir;
  {
    base::MutexLock lock(&records_mu);
    dir = recordsPath();
  }
  if (dir.empty() || dir.back() != '/') dir += '/';
  using namespace std::chrono;
  auto local = t.Utc() + seconds(t.OffsetSeconds());
  year_month_day day{floor<days>(local)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02u/%02u/", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return dir + buf;
}

void Processor::onParkedCall(const AmiEvent& ev) {
  RawEventParkedCall e;
  if (!unmarshal(ev, &e)) return;
  std::shared_ptr<Channel> parkee = findChannel(e.ParkeeChannel);
  if (!parkee) return;
  std::shared_ptr<Group> group = getGroup(parkee->group_id);
  for (std::size_t i = 0; i < group->calls.size(); i++) {
    std::shared_ptr<Call> call = group->calls[i];
    if (call->state != kCallConnected) continue;
    call->hold = true;
    call->parked = true;
    if (StartsWith(call->caller->extension, e.ParkerDialString)) call->holder = call->caller;
    if (StartsWith(call->callee->extension, e.ParkerDialString)) call->holder = call->callee;
    call->Update();
    model_.parking[e.ParkingSpace] = call;
  }
}

// The parked party hung up: the space is free, and the call ends with the hang-up that
// follows (a parked call would outlive it).
void Processor::onParkedCallGiveUp(const AmiEvent& ev) {
  RawEventParkedCall e;
  if (!unmarshal(ev, &e)) return;
  std::shared_ptr<Channel> parkee = findChannel(e.ParkeeChannel);
  if (!parkee) return;
  auto it = model_.parking.find(e.ParkingSpace);
  if (it == model_.parking.end()) return;
  std::shared_ptr<Call> call = it->second;
  model_.parking.erase(it);
  call->parked = false;
  if (call->caller == parkee || call->callee == parkee) return;
  if (std::shared_ptr<Group> group = getOnlyExistedGroup(call->group_id)) {
    group->EndCall(call, "Normal Clearing");
  }
}

// Nobody fetched the parked call in time: it ends here and the space is free. What the PBX
// does next with the parked party (calling the parker back) is a call of its own.
void Processor::onParkedCallTimeOut(const AmiEvent& ev) {
  RawEventParkedCall e;
  if (!unmarshal(ev, &e)) return;
  auto it = model_.parking.find(e.ParkingSpace);
  if (it == model_.parking.end()) return;
  std::shared_ptr<Call> call = it->second;
  model_.parking.erase(it);
  std::shared_ptr<Group> group = getOnlyExistedGroup(call->group_id);
  if (!group) return;
  group->EndCall(call, "Parking timeout");
}

std::shared_ptr<Call> Processor::parkedCallOf(const std::shared_ptr<Channel>& ch) const {
  for (const auto& [space, call] : model_.parking) {
    if (call->parked && (call->caller == ch || call->callee == ch)) return call;
  }
  return nullptr;
}

bool Processor::retrieveParked(const std::shared_ptr<Channel>& a,
                               const std::shared_ptr<Channel>& b) {
  for (const auto& [parkee, retriever] : {std::pair{a, b}, std::pair{b, a}}) {
    std::shared_ptr<Call> call = parkedCallOf(parkee);
    if (!call || call->caller == retriever || call->callee == retriever) continue;
    // Two calls waiting side by side in the parking lot's bridge retrieve nothing.
    if (retriever->fake || retriever->state == kChannelHungUp || parkedCallOf(retriever)) continue;
    std::shared_ptr<Group> home = getGroup(call->group_id);
    std::shared_ptr<Group> theirs = getGroup(retriever->group_id);
    // The retriever's own call into the dialplan (it dialled the parking space, or the PBX
    // called it to fetch the call) ends here.
    if (std::shared_ptr<Call> own = retriever->call; own && own != call) {
      std::shared_ptr<Channel> other = own->caller == retriever ? own->callee : own->caller;
      if (other->fake) {
        std::shared_ptr<Group> group = getOnlyExistedGroup(own->group_id);
        other->state = kChannelHungUp;
        (group ? group : theirs)->Hangup(other, "Normal Clearing");
        retriever->relations.erase(other->name);
      }
    }
    if (call->caller == parkee) {
      call->callee = retriever;
    } else {
      call->caller = retriever;
    }
    call->hold = false;
    call->parked = false;
    parkee->call = call;
    retriever->call = call;
    // The call left its space: a later call parked or dialled there is another one.
    std::erase_if(model_.parking, [&](const auto& entry) { return entry.second == call; });
    if (home != theirs) merge(home, theirs);
    call->Update();
    return true;
  }
  return false;
}

void Processor::onPickup(const AmiEvent& ev) {
  RawEventPickup e;
  if (!unmarshal(ev, &e)) return;
  std::shared_ptr<Channel> picker = findChannel(e.Channel);
  std::shared_ptr<Channel> target = findChannel(e.TargetChannel);
  if (!picker || !target) return;
  std::shared_ptr<Group> mine = getGroup(e.Linkedid);
  std::shared_ptr<Group> theirs = getGroup(e.TargetLinkedid);
  const bool same_group = mine == theirs;
  // The picker's call into the dialplan (the pickup code, or the PBX calling the picker).
  std::shared_ptr<Call> call;
  if (same_group) {
    for (const auto& c : mine->calls) {
      if ((c->caller == picker && c->callee->fake) || (c->callee == picker && c->caller->fake)) {
        call = c;
      }
    }
  } else {
    if (mine->calls.size() != 1) return;
    call = mine->calls.front();
  }
  std::shared_ptr<Call> ringing;
  for (const auto& c : theirs->calls) {
    if (c->callee == target) ringing = c;
  }
  if (!ringing) return;
  if (call) {
    // The picker's call becomes the picked-up call, under its own id: the ringing call's
    // caller now talks to the picker.
    std::shared_ptr<Channel> fake = call->callee->fake ? call->callee : call->caller;
    std::shared_ptr<Channel> real = call->callee->fake ? call->caller : call->callee;
    call->caller = ringing->caller;
    call->callee = real;
    call->did = theirs->did;
    call->hidden = false;
    // A call from a fake party kept no times: it is announced afresh with its real parties.
    if (call->cdr.started.IsZero()) call->state = kCallUnknown;
    call->RefreshLabel();
    call->Update();
    fake->state = kChannelHungUp;
    picker->relations.erase(fake->name);
  }
  if (!same_group) {
    merge(mine, theirs);
    mine->did = theirs->did;
    mine->provider = theirs->provider;
  }
  // The ringing leg was answered elsewhere.
  target->state = kChannelHungUp;
  mine->Hangup(target, "Answered elsewhere");
  picker->role = kRoleCallee;
}

void Processor::onUserEvent(const AmiEvent& ev) {
  RawEventUserEvent e;
  if (!unmarshal(ev, &e)) return;
  if (e.UserEvent == "StartRecording") {
    onStartRecording(e);
  } else if (e.UserEvent == "InterceptionCTI2") {
    onInterception(e);
  } else if (e.UserEvent == "voicemail_end") {
    auto it = model_.groups.find(e.linkedid);
    if (it == model_.groups.end()) return;
    std::shared_ptr<Group> group = it->second;
    if (!group->voicemail_handler || group->voicemail_handler->closed) return;
    std::string file = e.VoiceMail;
    if (file.size() >= 4 && file.compare(file.size() - 4, 4, ".wav") == 0) {
      file.replace(file.size() - 4, 4, ".mp3");
    }
    finishVoicemailWait(group, file);
  } else if (e.UserEvent == "DialFail") {
    onDialFail(e);
  }
}

void Processor::onStartRecording(const RawEventUserEvent& e) {
  std::shared_ptr<Channel> ch = findChannel(e.recchan);
  if (!ch) return;
  if (ch->call && !ch->call->hidden) {
    CDR& cdr = ch->call->cdr;
    if (cdr.record.empty() || e.recordingfile.find("pickup_") != std::string::npos) {
      cdr.record = e.recordingfile;
    }
    // The callee's recording is the one of the conversation.
    if (ch->call->callee == ch) cdr.record = e.recordingfile;
    return;
  }
  if (ch->record.empty()) ch->record = e.recordingfile;
}

void Processor::onInterception(const RawEventUserEvent& e) {
  std::shared_ptr<Channel> ch = findChannel(e.Channel);
  if (!ch) return;
  if (!e.FromDid.empty()) (*ch->vars)["FROM_DID"] = e.FromDid;
  ch->can_intercept = true;
  std::shared_ptr<Channel> fake = newFakeChannel(e.CallerIDNum, kChannelRinging, "");
  getGroup(ch->group_id)->AddRelation(ch, fake, true);
  ch->can_intercept = false;
}

void Processor::onDialFail(const RawEventUserEvent& e) {
  std::shared_ptr<Channel> ch = findChannel(e.Channel);
  if (!ch) return;
  std::shared_ptr<Group> group = getOnlyExistedGroup(ch->group_id);
  if (!group) return;
  CDR c;
  c.id = group->nextCallId();
  std::shared_ptr<Channel> party = ch;
  if (ch->local) {
    if (std::shared_ptr<Channel> head = group->findHead(ch)) party = head;
  }
  c.from = Caller{party->number, party->extension};
  c.to = Caller{e.Exten, ""};
  c.started = time_;
  c.finished = time_;
  c.status = "CHANUNAVAIL";
  c.finish_cause = "No circuit/channel available";
  c.call_flow = group->queue;
  c.queue = group->queue;
  group->cdr.push_back(std::move(c));
  // The failed chain makes no further calls.
  ch->fake = true;
  if (std::shared_ptr<Channel> sibling = findSiblingChannel(*ch)) sibling->fake = true;
}

void Processor::onMessageWaiting(const AmiEvent& ev) {
  RawEventMessageWaiting e;
  if (!unmarshal(ev, &e)) return;
  auto it = model_.groups.find(e.Linkedid);
  if (it == model_.groups.end() || it->second->voicemail_handler) return;
  std::shared_ptr<Group> group = it->second;
  auto wait = std::make_shared<VoicemailWait>();
  group->voicemail_handler = wait;
  // Without the file name the records go out when the wait runs out.
  runLater(kVoicemailWait, [this, group, wait]() REQUIRES(model_.mu) {
    if (!wait->closed) finishVoicemailWait(group, "");
  });
}

void Processor::finishVoicemailWait(const std::shared_ptr<Group>& group, const std::string& file) {
  group->voicemail_handler->closed = true;
  if (!file.empty() && !group->cdr.empty()) group->cdr.back().voicemail = file;
  completeGroup(group);
}

void Processor::onCdr(const AmiEvent& ev) {
  RawEventCdr e;
  if (!unmarshal(ev, &e)) return;
  noteEarlyCdr(e);
  std::shared_ptr<Group> group = getOnlyExistedGroup(e.linkedid);
  if (!group || e.recordingfile.empty() || e.Disposition == "NO ANSWER") return;
  const std::string path = RecordsDir(time_) + e.recordingfile;
  std::string src = NumberOfChannelName(e.Channel);
  if (src.empty()) src = e.Source;
  std::string dst = NumberOfChannelName(e.DestinationChannel);
  if (dst.empty()) dst = e.Destination;
  for (CDR& entry : group->cdr) {
    if (SameParties(entry.from.number, entry.to.number, src, dst)) entry.record = path;
  }
  for (const auto& call : group->calls) {
    if (SameParties(call->caller->number, call->callee->number, src, dst)) {
      call->cdr.record = path;
    }
  }
}

void Processor::detectRecord(Call& call) {
  static const std::string kVar = "MIXMONITOR_FILENAME";
  const std::string fallback = call.caller->Var(kVar);
  // A name the PBX gives only later still reaches the call's detail record, unless another
  // was found meanwhile.
  LateVar late = [weak = call.weak_from_this(), fallback](const std::string& value) {
    std::shared_ptr<Call> c = weak.lock();
    if (c && (c->cdr.record.empty() || c->cdr.record == fallback)) c->cdr.record = value;
  };
  CDR& cdr = call.cdr;
  if (!call.caller->local && !call.caller->fake) cdr.record = getVar(*call.caller, kVar, late);
  if (!call.callee->local && cdr.record == fallback) {
    cdr.record = getVar(*call.callee, kVar, late);
  }
  if (cdr.record.empty()) {
    if (std::shared_ptr<Group> group = getOnlyExistedGroup(call.group_id)) {
      for (const Relation& r : group->relations) {
        if (r.left->local) cdr.record = getVar(*r.left, kVar, late);
        if (cdr.record.empty() && r.right->local) cdr.record = getVar(*r.right, kVar, late);
        if (!cdr.record.empty()) break;
      }
    }
  }
  if (cdr.record.empty()) cdr.record = fallback;
}

Processor::LateVar Processor::lateDid(const std::shared_ptr<Group>& group) {
  return [weak = std::weak_ptr<Group>(group)](const std::string& did) {
    std::shared_ptr<Group> g = weak.lock();
    if (!g || !g->did.empty()) return;
    g->did = did;
    for (const auto& call : g->calls) {
      if (!call->parked && call->did.empty()) call->did = did;
    }
  };
}

}  // namespace pbxlink
