// The channel sweep: the PBX lists the channels it has ("CoreShowChannels"); channels the
// model holds and the PBX no longer has end, and channels the PBX has and the model never
// heard of (calls that began while the AMI link was down, or before we started) are taken in.
// Also the end of call groups that outlived their lifetime.
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <string_view>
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
// The channel list asked at a login answers within this much event time, or not at all: a
// later list is a periodic sweep again.
constexpr std::chrono::seconds kResyncWindow{10};
// Hang-ups of unknown channels kept while the list is on its way, at most.
constexpr std::size_t kMaxEarlyHangups = 10000;

// "HH:MM:SS" (hours may have more digits), or a plain number of seconds.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text) {
  long total = 0;
  long part = 0;
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9' && part < 100000000) {
      part = part * 10 + (c - '0');
      digits = true;
    } else if (c == ':' && digits) {
      total = total * 60 + part;
      part = 0;
      digits = false;
    } else {
      return std::nullopt;
    }
  }
  if (!digits || total > 100000000) return std::nullopt;
  return std::chrono::seconds(total * 60 + part);
}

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
  addHandler("LinkUp", [](Processor& p, const AmiEvent& ev) REQUIRES(p.model_.mu) { p.onLinkUp(ev); });
}

base::Time Processor::sweepClock() const {
  if (wall_clock_) return wall_clock_();
  return time_.IsZero() ? base::Time::NowUtc() : time_;
}

void Processor::onLinkUp(const AmiEvent& ev) {
  std::string_view lost = ev.Get("LostAt");
  if (lost.empty() && (!model_.channels.empty() || !model_.groups.empty())) forgetModel();
  base::Result<base::Time> t = base::ParseRfc3339(lost);
  lost_at_ = t ? *t : base::Time();
  login_++;
  login_time_ = time_;
  resync_pending_ = true;
  early_hangups_.clear();
  early_cdr_.clear();
  base::log::Debug("AMI login seen", {{"login", std::to_string(login_)}, {"lost_at", std::string(lost)}});
}

bool Processor::resyncWindowOpen() const {
  return resync_pending_ && !(time_ - login_time_ > std::chrono::nanoseconds(kResyncWindow));
}

void Processor::noteEarlyHangup(const AmiEvent& ev) {
  if (!resyncWindowOpen() || early_hangups_.size() >= kMaxEarlyHangups) return;
  early_hangups_.push_back(ev);
}

void Processor::noteEarlyCdr(const RawEventCdr& e) {
  if (!resyncWindowOpen() || early_cdr_.size() >= kMaxEarlyHangups) return;
  auto total = ParseDuration(e.Duration);
  if (!total) return;
  auto billed = ParseDuration(e.BillableSeconds);
  const std::pair<long, long> facts{total->count(), billed ? billed->count() : 0};
  for (const std::string& name : {e.Channel, e.DestinationChannel}) {
    if (!name.empty()) early_cdr_[name] = facts;
  }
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
  if (!findChannel(name)) (void)adoptChannel(ev, time_);
}

void Processor::onCoreShowChannelsComplete(const AmiEvent& ev) {
  if (std::string(ev.Get("ActionID")) != sweep_id_) {
    // An empty list: the PBX has no channel at all.
    tmp_active_channels.clear();
    adopted_.clear();
  }
  // The list asked at a login: what the model held from before it and the PBX no longer has
  // ended while the link was down, and what came since the login is followed by its events.
  // A periodic sweep spares young channels instead: the list may predate them.
  const bool resync = resyncWindowOpen();
  resync_pending_ = false;
  const base::Time cutoff = sweepClock().Add(-std::chrono::nanoseconds(kSweepGrace));
  std::vector<std::shared_ptr<Channel>> lost;
  std::vector<std::shared_ptr<Channel>> gone;
  for (const auto& [name, ch] : model_.channels) {
    if (tmp_active_channels.count(name) != 0) continue;
    if (resync) {
      if (ch->login < login_) lost.push_back(ch);
    } else if (ch->created <= cutoff) {
      gone.push_back(ch);
    }
  }
  endLostChannels(lost);
  for (const auto& ch : gone) {
    base::log::Trace("channel no longer on the PBX", {{"channel", ch->name}});
    hangup(ch, kSweepCause);
  }
  relateAdopted();
  tmp_active_channels.clear();
  adopted_.clear();
  sweep_id_.clear();
  if (resync) adoptEarlyHangups();
  early_hangups_.clear();
  early_cdr_.clear();
  setTime(ev);
}

void Processor::endLostChannels(const std::vector<std::shared_ptr<Channel>>& lost) {
  if (lost.empty()) return;
  // Their calls ended when the link was lost, as far as we can tell: their records end there.
  const base::Time now = time_;
  if (!lost_at_.IsZero() && lost_at_ < time_) time_ = lost_at_;
  for (const auto& ch : lost) {
    base::log::Trace("channel gone while the link was down", {{"channel", ch->name}});
    if (findChannel(ch->name) == ch) hangup(ch, kSweepCause);
  }
  time_ = now;
}

void Processor::adoptEarlyHangups() {
  if (early_hangups_.empty()) return;
  std::vector<std::pair<std::shared_ptr<Channel>, AmiEvent>> taken;
  for (const AmiEvent& hup : early_hangups_) {
    const std::string name(hup.Get("Channel"));
    if (name.empty() || findChannel(name)) continue;
    // The snapshot a Hangup carries is what the list would have said of the channel; the one
    // whose id is its linked id began the call.
    AmiEvent listed;
    for (const auto& [k, v] : hup.Headers()) {
      if (k != "Event" && k != "Time") listed.Add(k, v);
    }
    const bool first = hup.Get("Uniqueid") == hup.Get("Linkedid");
    listed.Add("Application", first ? "Dial" : "AppDial");
    base::Result<base::Time> at = base::ParseRfc3339(hup.GetLast("Time"));
    const base::Time when = at ? *at : time_;
    if (auto cdr = early_cdr_.find(name); cdr != early_cdr_.end()) {
      listed.Add("Duration", std::to_string(cdr->second.first));
      if (cdr->second.second > 0) listed.Add("BridgedDuration", std::to_string(cdr->second.second));
    }
    if (std::shared_ptr<Channel> ch = adoptChannel(listed, when)) taken.emplace_back(ch, hup);
  }
  relateAdopted();
  adopted_.clear();
  for (const auto& [ch, hup] : taken) {
    setTime(hup);
    onHangup(hup);
  }
}

void Processor::forgetModel() {
  base::log::Debug("a new session begins: the call model starts empty");
  model_.channels.clear();
  model_.groups.clear();
  model_.bridges.clear();
  model_.parking.clear();
  model_.id_map.clear();
  model_.hints.clear();
  model_.confs.clear();
  model_.expiry.clear();
  qs.clear();
  tmp_active_channels.clear();
  adopted_.clear();
  sweep_id_.clear();
}

void Processor::updateTime(Call& call) {
  if (call.cdr.started.IsZero() && !call.caller->fake && !call.caller->listed_start.IsZero()) {
    call.cdr.started = call.caller->listed_start;
  }
  const bool first_answer = call.cdr.answered.IsZero();
  pbxlink::updateTime(call, time_);
  if (call.state != kCallConnected || !first_answer || call.caller->fake) return;
  base::Time answered = call.callee->listed_answer;
  if (answered.IsZero()) answered = call.caller->listed_answer;
  if (answered.IsZero() || answered < call.cdr.started || !(answered < time_)) return;
  call.cdr.answered = answered;
  call.cdr.last_answer = answered;
}

std::shared_ptr<Channel> Processor::adoptChannel(const AmiEvent& ev, base::Time at) {
  ChannelState state = kChannelDown;
  if (!ParseState(ev.Get("ChannelState"), &state)) return nullptr;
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
  // The PBX's own ages: the channel began Duration ago; it talks since BridgedDuration ago
  // when the PBX says so, else (a dialled channel that is up) at most since it was made.
  if (auto age = ParseDuration(ev.Get("Duration")); age && !at.IsZero()) {
    ch->listed_start = at.Add(-std::chrono::nanoseconds(*age));
    if (auto talk = ParseDuration(ev.Get("BridgedDuration"))) {
      ch->listed_answer = at.Add(-std::chrono::nanoseconds(*talk));
    } else if (state == kChannelUp && ch->role == kRoleCallee) {
      ch->listed_answer = ch->listed_start;
    }
  }
  model_.channels[ch->name] = ch;
  base::log::Trace("channel taken from the PBX's list", {{"channel", ch->name}});
  adopted_.emplace_back(ch, ev);
  return ch;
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
