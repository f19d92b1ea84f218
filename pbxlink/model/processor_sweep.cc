// The channel sweep: the PBX lists the channels it has ("CoreShowChannels"); channels the
// model holds and the PBX no longer has end, and channels the PBX has and the model never
// heard of (calls that began while the AMI link was down, or before we started) are taken in.
// Also the end of call groups that outlived their lifetime.
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "pbxlink/model/processor.h"

namespace pbxlink {
namespace {

// Channels younger than this are spared: the list may have been made before they existed.
constexpr std::chrono::minutes kSweepGrace{1};
constexpr const char* kSweepCause = "Unknown";

bool ParseState(std::string_view text, ChannelState* out) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > 127) return false;
  *out = static_cast<ChannelState>(v);
  return true;
}

// The dialling side runs Dial (or Queue, which dials the members); the dialled side AppDial.
ChannelRole RoleOf(std::string_view application) {
  if (application == "AppDial" || application == "AppQueue") return kRoleCallee;
  if (application == "Dial" || application == "Queue") return kRoleCaller;
  return kRoleNone;
}

}  // namespace

void Processor::registerSweepHandlers() {
  addHandler("CoreShowChannel", [](Processor& p, const AmiEvent& ev) REQUIRES(p.model_.mu) { p.onCoreShowChannel(ev); });
  addHandler("CoreShowChannelsComplete",
             [](Processor& p, const AmiEvent& ev) REQUIRES(p.model_.mu) { p.onCoreShowChannelsComplete(ev); });
}

void Processor::onCoreShowChannel(const AmiEvent& ev) {
  std::string id(ev.Get("ActionID"));
  if (id != sweep_id_) {
    // A list that never completed (the link dropped in the middle) must not lend its names
    // to the next one.
    tmp_active_channels.clear();
    adopted_.clear();
    sweep_id_ = id;
  }
  std::string name(ev.Get("Channel"));
  if (name.empty()) return;
  tmp_active_channels.insert(name);
  if (!findChannel(name)) adoptChannel(ev);
}

void Processor::onCoreShowChannelsComplete(const AmiEvent& ev) {
  if (std::string(ev.Get("ActionID")) != sweep_id_) {
    // An empty list: the PBX has no channel at all.
    tmp_active_channels.clear();
    adopted_.clear();
  }
  const base::Time cutoff = wallNow().Add(-std::chrono::nanoseconds(kSweepGrace));
  std::vector<std::shared_ptr<Channel>> gone;
  for (const auto& [name, ch] : model_.channels) {
    if (tmp_active_channels.count(name) != 0) continue;
    if (!(ch->created <= cutoff)) continue;
    gone.push_back(ch);
  }
  for (const auto& ch : gone) {
    base::log::Trace("channel no longer on the PBX", {{"channel", ch->name}});
    hangup(ch, kSweepCause);
  }
  relateAdopted();
  tmp_active_channels.clear();
  adopted_.clear();
  sweep_id_.clear();
}

void Processor::adoptChannel(const AmiEvent& ev) {
  ChannelState state = kChannelDown;
  if (!ParseState(ev.Get("ChannelState"), &state)) return;
  std::shared_ptr<Channel> ch = newChannel(std::string(ev.Get("Channel")),
                                           std::string(ev.Get("Uniqueid")));
  ch->number = std::string(ev.Get("CallerIDNum"));
  ch->group_id = std::string(ev.Get("Linkedid"));
  if (!test_mode_) ch->caller_id = std::string(ev.Get("CallerIDName"));
  if (ch->local) ch->number = extractLocalNumber(ch->name);
  if (!ch->local && !ch->provider && ch->number.size() > 5) ch->provider = true;
  if (ch->provider) ch->extension.clear();
  ch->state = state;
  ch->role = RoleOf(ev.Get("Application"));
  model_.channels[ch->name] = ch;
  base::log::Trace("channel taken from the PBX's list", {{"channel", ch->name}});
  adopted_.emplace_back(ch, ev);
}

void Processor::relateAdopted() {
  std::map<std::string, std::shared_ptr<Group>> touched;
  // Two channels in one bridge talk to each other.
  for (const auto& [ch, ev] : adopted_) {
    std::string bridge(ev.Get("BridgeId"));
    if (bridge.empty()) continue;
    ChannelSet& set = model_.bridges[bridge];
    set.push_back(ch);
    if (set.size() != 2) continue;
    std::shared_ptr<Channel> left = set[0];
    std::shared_ptr<Channel> right = set[1];
    if (left->role == kRoleCallee && right->role == kRoleCaller) std::swap(left, right);
    const bool strong = left->role == kRoleCaller && right->role == kRoleCallee;
    std::shared_ptr<Group> group = getGroup(ch->group_id);
    group->AddRelation(left, right, strong);
    touched[group->id] = group;
  }
  // A dialled channel not yet bridged rings for the dialling channel of its linked call.
  for (const auto& [ch, ev] : adopted_) {
    if (ch->role != kRoleCallee || !ev.Get("BridgeId").empty()) continue;
    for (const auto& [name, other] : model_.channels) {
      if (other == ch || other->role != kRoleCaller || other->group_id != ch->group_id) continue;
      std::shared_ptr<Group> group = getGroup(ch->group_id);
      group->AddRelation(other, ch, true);
      touched[group->id] = group;
      break;
    }
  }
  for (const auto& [id, group] : touched) group->Update();
}

bool Processor::groupHasChannels(const Group& group) const {
  for (const auto& [name, ch] : model_.channels) {
    if (ch->group_id == group.id) return true;
    auto alias = model_.id_map.find(ch->group_id);
    if (alias != model_.id_map.end() && alias->second == group.id) return true;
  }
  return false;
}

void Processor::dropGroup(const std::shared_ptr<Group>& group) {
  base::log::Trace("call group expired", {{"group", group->id}});
  // Its calls end as the PBX forgot them, and whatever history they made is sent.
  std::vector<std::shared_ptr<Call>> calls;
  {
    base::ReaderMutexLock lock(&group->mu);
    calls = group->calls;
  }
  for (const auto& call : calls) {
    std::shared_ptr<Channel> ch = call->caller;
    if (!ch->fake && findChannel(ch->name) == ch) ch = call->callee;
    if (!ch->fake && findChannel(ch->name) == ch) continue;  // alive in another group
    ch->state = kChannelHungUp;
    group->Hangup(ch, kSweepCause);
  }
  group->relations.clear();
  group->origin.reset();
  group->voicemail_handler.reset();
  completeGroup(group);
  auto it = model_.groups.find(group->id);
  if (it != model_.groups.end() && it->second == group) model_.groups.erase(it);
}

}  // namespace pbxlink
