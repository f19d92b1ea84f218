// Channel lifecycle: channels are registered, change state, dial, meet in bridges, hold, change
// their caller number, transfer, join queues and hang up.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "pbxlink/model/processor.h"

namespace pbxlink {
namespace {

constexpr std::chrono::seconds kCompleteDelay{3};

// "ChannelState": a decimal number that fits a signed 8-bit integer.
base::Result<ChannelState> ParseChannelState(const std::string& text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v < -128 ||
      v > 127) {
    return base::Fail("invalid channel state \"" + text + "\"");
  }
  return static_cast<ChannelState>(static_cast<std::int8_t>(v));
}

bool IsDecimalInt64(const std::string& text) {
  std::int64_t v = 0;
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::int64_t WholeSeconds(const base::Time& from, const base::Time& to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// Trace records are asked first: their fields copy names, and most calls of a busy PBX make
// one or more.
void LogRelation(const char* message, const Channel& left, const Channel& right) {
  if (!base::log::Default().Enabled(base::log::Level::kTrace)) return;
  base::log::Trace(message, {{"channel", left.name}, {"destChannel", right.name}});
}

}  // namespace

std::shared_ptr<Channel> Processor::findChannel(const std::string& name) const {
  auto it = model_.channels.find(name);
  return it == model_.channels.end() ? nullptr : it->second;
}

void Processor::onNewchannelEvent(const AmiEvent& ev) {
  RawEventNewchannel e;
  if (!unmarshal(ev, &e)) return;
  std::shared_ptr<Channel> ch = newChannel(e.Channel, e.Uniqueid);
  ch->born_in_stream = true;
  ch->number = e.CallerIDNum;
  ch->group_id = e.Linkedid;
  if (!test_mode_) ch->caller_id = e.CallerIDName;
  if (ch->local) ch->number = extractLocalNumber(ch->name);
  // A long number on an unnamed endpoint is an outside line.
  if (!ch->local && !ch->provider && ch->number.size() > 5) ch->provider = true;
  if (ch->provider) ch->extension.clear();
  base::Result<ChannelState> state = ParseChannelState(e.ChannelState);
  if (!state) {
    base::log::Error("channel state parse failed", {{"error", state.error()}});
    return;
  }
  ch->state = *state;
  model_.channels[ch->name] = ch;
  if (base::log::Default().Enabled(base::log::Level::kTrace)) {
    base::log::Trace("new channel", {{"channel", ch->name}});
  }
  // The ";1" half of a Local pair leads to the ";2" half.
  if (ch->local && EndsWith(ch->name, ";2")) {
    if (std::shared_ptr<Channel> sibling = findSiblingChannel(*ch)) {
      sibling->relations[ch->name] = ch;
    }
  }
}

void Processor::onNewstateEvent(const AmiEvent& ev) {
  RawEventNewstate e;
  if (!unmarshal(ev, &e)) return;
  std::shared_ptr<Channel> ch = findChannel(e.Channel);
  if (!ch) return;
  base::Result<ChannelState> state = ParseChannelState(e.ChannelState);
  if (!state) {
    base::log::Error("channel state parse failed", {{"error", state.error()}});
    return;
  }
  ch->state = *state;
  if (ch->number.empty() || ch->number == "<unknown>") ch->number = e.CallerIDNum;

  std::shared_ptr<Group> group = getGroup(ch->group_id);
  const bool phone_without_call = !ch->local && !ch->provider && !ch->call;
  if (ch->state == kChannelUp && phone_without_call) {
    // A phone that dialled a parking space takes the parked call.
    if (auto parked = model_.parking.find(e.exten); parked != model_.parking.end()) {
      merge(getGroup(parked->second->group_id), group);
      return;
    }
    // A phone talking to the dialplan (a feature code, say): the dialplan is the other party.
    group->AddRelation(ch, newFakeChannel(e.exten, kChannelUp, e.exten), true);
  }
  if (ch->state == kChannelRing && phone_without_call) {
    group->AddRelation(ch, newFakeChannel(e.exten, kChannelRinging, e.exten), true);
  }
  group->Update();
  if (ch->state == kChannelUp && ch->provider && (!ch->call || ch->call->callee->fake)) {
    group->did = getVar(*ch, "FROM_DID", lateDid(group));
  }
  if (group->is_conf && !ch->local && ch->state == kChannelRinging) meetmeOnRinging(*group, ch);
}

void Processor::onDialBegin(const AmiEvent& ev) {
  RawEventDialBegin e;
  if (!unmarshal(ev, &e)) return;
  std::shared_ptr<Channel> from = e.Channel.empty() ? nullptr : findChannel(e.Channel);
  std::shared_ptr<Channel> to = findChannel(e.DestChannel);
  if (from && to) {
    from->role = kRoleCaller;
    to->role = kRoleCallee;
    // The parking lot calls the parker back: the parked call goes on with the dialled phone.
    if (e.CallerIDName == "Parking" && !to->local) {
      if (auto it = model_.parking.find(e.CallerIDNum); it != model_.parking.end()) {
        std::shared_ptr<Call> parked = it->second;
        merge(getGroup(parked->group_id), getGroup(from->group_id));
        if (parked->caller->provider) parked->callee = to;
        if (parked->callee->provider) parked->caller = to;
        to->call = parked;
      }
    }
    std::shared_ptr<Group> group = getGroup(from->group_id);
    if (from->provider && group->did.empty()) {
      group->did = getVar(*from, "FROM_DID", lateDid(group));
    }
    group->AddRelation(from, to, true);
    if (!group->relations.empty() && group->relations.front().left->fake) {
      Channel& fake = *group->relations.front().left;
      fake.number = e.CallerIDNum;
      std::string orig_cid = fake.Var("origCid");
      if (orig_cid == "MP3Player" || orig_cid == "Playback") {
        fake.extension = "CDR_RECORDS";  // a recording played to a phone
      } else if (!orig_cid.empty()) {
        fake.number = orig_cid;
      }
    }
    // An outgoing call is announced as soon as it is dialled to the trunk.
    if ((from->local || !from->provider) && to->provider) {
      to->state = kChannelRinging;
      group->Update();
    }
    LogRelation("new channels relation", *from, *to);
  }
  if (!e.Channel.empty() || !to || e.DestCallerIDName == "Parking") return;
  originate(e, to);
}

void Processor::originate(const RawEventDialBegin& e, const std::shared_ptr<Channel>& to) {
  // The PBX itself calls a phone: the originating side is a fake party sharing the phone's
  // variables.
  std::shared_ptr<Channel> fake = newFakeChannel(to->number, kChannelUp, e.DestCallerIDNum);
  fake->vars = to->vars;
  std::shared_ptr<Group> group = getGroup(to->group_id);
  // These variables, set by our own Originate, decide how the call is grouped and announced
  // from its first event on. The PBX announces them in VarSet events before the channel is
  // dialled; only when the stream carries no VarSet at all (a manager user without the
  // dialplan class) does the handler wait for them under the lock.
  getVarWaiting(*to, "spyee");
  getVarWaiting(*to, "origCid");
  getVarWaiting(*to, "zeltidconf");
  if (to->HasVar("spyee")) {
    std::shared_ptr<Group> listened = getGroup(to->Var("spyee"));
    if (!listened->calls.empty()) {
      fake->spy = nullptr;
      for (const auto& call : listened->calls) {
        if (call->state == kCallConnected && !call->hidden) {
          fake->spy = call;
          model_.listening_started.store(true, std::memory_order_release);
          break;
        }
      }
    }
  }
  if (std::string orig_cid = to->Var("origCid"); !orig_cid.empty()) fake->number = orig_cid;
  if (to->HasVar("zeltidconf")) {
    if (auto conf = parseConfId(to->Var("zeltidconf"))) {
      group->is_conf = true;
      group->room = conf->first;
      group->conf_organizer = conf->second;
    }
  }
  to->role = kRoleCallee;
  // A call joined to an existing call lives in that call's group.
  std::string origin_id = getVarWaiting(*to, "origin_id");
  if (!origin_id.empty()) {
    if (std::shared_ptr<Group> existing = getOnlyExistedGroup(origin_id)) {
      model_.id_map[to->group_id] = origin_id;
      if (auto it = model_.groups.find(group->id); it != model_.groups.end() && it->second == group) {
        model_.groups.erase(it);
      }
      existing->AddRelation(fake, to, true);
      if (existing->calls.size() >= 2) {
        existing->calls.back()->original = existing->calls[existing->calls.size() - 2];
      }
      LogRelation("new channels relation", *fake, *to);
      // The group left behind takes no relation: a call made there would be announced
      // besides the joined one and never end.
      return;
    }
  }
  group->AddRelation(fake, to, true);
  LogRelation("new channels relation", *fake, *to);
}

void Processor::onBridgeEnter(const AmiEvent& ev) {
  RawEventBridgeEnter e;
  if (!unmarshal(ev, &e)) return;
  std::shared_ptr<Channel> ch = findChannel(e.Channel);
  if (!ch) return;
  ChannelSet& set = model_.bridges[e.BridgeUniqueid];
  set.push_back(ch);
  if (set.size() != 2) return;
  std::shared_ptr<Channel> left = set[0];
  std::shared_ptr<Channel> right = set[1];
  if (left->role == kRoleCallee && right->role == kRoleCaller) std::swap(left, right);
  const bool strong = left->role == kRoleCaller && right->role == kRoleCallee;
  // Calls waiting side by side in a parking lot's bridge have nothing to do with each other.
  if (parkedCallOf(left) && parkedCallOf(right)) return;
  retrieveParked(left, right);
  getGroup(ch->group_id)->AddRelation(left, right, strong);
  LogRelation("new channels relation", *left, *right);
  if (freepbx_) {
    std::shared_ptr<Call> call = left->call ? left->call : right->call;
    if (call && call->state == kCallConnected) detectRecord(*call);
  }
}

void Processor::onBridgeLeave(const AmiEvent& ev) {
  RawEventBridgeLeave e;
  if (!unmarshal(ev, &e)) return;
  auto it = model_.bridges.find(e.BridgeUniqueid);
  if (it == model_.bridges.end()) return;
  ChannelSet& set = it->second;
  std::shared_ptr<Channel> leaving;
  for (const auto& c : set) {
    if (c->name == e.Channel) leaving = c;
  }
  if (!leaving) leaving = findChannel(e.Channel);
  if (set.size() == 2 && leaving) {
    getGroup(leaving->group_id)->RemoveRelation(set[0], set[1]);
    LogRelation("remove channel relation", *set[0], *set[1]);
  }
  std::erase_if(set, [&](const auto& c) { return c->name == e.Channel; });
  if (set.empty()) model_.bridges.erase(it);
}

void Processor::onHold(const AmiEvent& ev, bool hold) {
  RawEventHold e;
  if (!unmarshal(ev, &e)) return;
  std::shared_ptr<Channel> ch = findChannel(e.Channel);
  if (!ch || !ch->call) return;
  ch->call->hold = hold;
  ch->call->Update();
}

void Processor::onNewCallerid(const AmiEvent& ev) {
  RawEventNewCallerid e;
  if (!unmarshal(ev, &e)) return;
  std::shared_ptr<Channel> ch = findChannel(e.Channel);
  if (!ch || !ch->provider || !IsDecimalInt64(e.CallerIDNum)) return;
  ch->number = e.CallerIDNum;
}

void Processor::onBlindTransfer(const AmiEvent& ev) {
  RawEventBlindTransfer e;
  if (!unmarshal(ev, &e)) return;
  std::shared_ptr<Channel> ch = findChannel(e.TransfererChannel);
  if (!ch || !ch->call || e.Result != "Success") return;
  getGroup(ch->group_id)->flow = "transfer;" + ch->call->id;
}

void Processor::onQueueCallerJoin(const AmiEvent& ev) {
  RawEventJoin e;
  if (!unmarshal(ev, &e)) return;
  std::shared_ptr<Channel> ch = findChannel(e.Channel);
  if (!ch) return;
  getGroup(ch->group_id)->QueueJoin(e.Exten, e.Queue);
}

void Processor::onHangup(const AmiEvent& ev) {
  RawEventHangup e;
  if (!unmarshal(ev, &e)) return;
  std::shared_ptr<Channel> ch = findChannel(e.Channel);
  if (!ch) return noteEarlyHangup(ev);
  std::string cause = e.Cause_txt;
  if (cause == "Normal Clearing") {
    // A normal end towards a phone that is offline means the phone was not reachable.
    std::string number;
    if (ch->extension == "@app") {
      number = ch->number;
    } else if (ch->call && ch->call->caller->fake) {
      number = ch->call->caller->number;
    }
    if (!number.empty() && hintOffline(number)) cause = "No circuit/channel available";
  }
  hangup(ch, cause);
}

void Processor::hangup(const std::shared_ptr<Channel>& ch, const std::string& cause) {
  ch->state = kChannelHungUp;
  if (std::shared_ptr<Group> group = getOnlyExistedGroup(ch->group_id)) {
    group->Hangup(ch, cause);
    if (ch->provider && (!ch->call || ch->call->callee->fake) && group->cdr.empty()) {
      addProviderOnlyEntry(*group, *ch, cause);
    }
    completeIfDone(group, *ch);
    if (group->is_conf && !ch->local) meetmeOnHangup(*group, ch);
  }
  model_.channels.erase(ch->name);
}

// An outside call that reached no one (it hung up in the IVR, say) still leaves a record.
void Processor::addProviderOnlyEntry(Group& group, const Channel& ch, const std::string& cause) {
  CDR c;
  c.id = ch.group_id;
  c.from = Caller{ch.number, ""};
  c.to = Caller{ch.Var("FROM_DID"), "@app"};
  c.started = time_;
  c.finished = time_;
  c.status = "NOANSWER";
  c.finish_cause = cause;
  // A call never announced has no start to count from.
  if (ch.call && !ch.call->cdr.started.IsZero()) c.duration = WholeSeconds(ch.call->cdr.started, time_);
  group.cdr.push_back(std::move(c));
  group.provider = extractProviderName(ch.name);
}

void Processor::completeIfDone(const std::shared_ptr<Group>& group, const Channel& gone) {
  if (!group->relations.empty() || !group->calls.empty() || group->voicemail_handler ||
      group->origin) {
    return;
  }
  for (const auto& [name, other] : model_.channels) {
    if (other.get() != &gone && other->group_id == group->id) return;
  }
  if (!freepbx_) {
    completeGroup(group);
    return;
  }
  // FreePBX names the recordings in Cdr events that may follow the last hang-up.
  if (group->complete_timer) return;
  group->complete_timer = true;
  runLater(kCompleteDelay, [this, group]() REQUIRES(model_.mu) { completeGroup(group); });
}

}  // namespace pbxlink
