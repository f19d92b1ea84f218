// Conference rooms of the PBX's MeetMe application: who organised a room, who is invited, who
// is inside and who talks, and the room's detail records when it ends.
#include <chrono>

#include "pbxlink/model/meetme.h"
#include "pbxlink/model/processor.h"
#include "pbxlink/uni/payloads.h"

namespace pbxlink {
namespace {

struct RawEventMeetme {
  std::string Channel, Meetme, User, Status;
  static const std::array<RawField<RawEventMeetme>, 4> kFields;
};
const std::array<RawField<RawEventMeetme>, 4> RawEventMeetme::kFields{{
    {"Channel", &RawEventMeetme::Channel},
    {"Meetme", &RawEventMeetme::Meetme},
    {"User", &RawEventMeetme::User},
    {"Status", &RawEventMeetme::Status},
}};

std::int64_t WholeSecondsBetween(const base::Time& from, const base::Time& to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

uni::UniversalCaller PartyOf(const Channel* ch) {
  uni::UniversalCaller c;
  if (ch != nullptr) {
    c.Extension = ch->extension;
    c.Number = ch->number;
  }
  return c;
}

uni::UniversalCdrDetail RoomDetail(const CDR& entry, const Channel* organizer) {
  uni::UniversalCdrDetail d;
  d.Event = "provider.v1.cdr.detail";
  d.CallId = entry.id;
  d.Started = entry.started;
  d.Answered = entry.answered;
  d.Finished = entry.finished;
  d.Status = entry.status;
  d.Duration = std::to_string(entry.duration);
  d.Conversation = std::to_string(entry.conversation);
  d.CallFlow = entry.call_flow;
  d.FinishCause = entry.finish_cause;
  if (!entry.answered.IsZero()) d.Record = entry.record;
  d.From = PartyOf(organizer);
  d.To.Extension = entry.to.extension;
  d.To.Number = entry.to.number;
  return d;
}

}  // namespace

void Processor::registerMeetmeHandlers() {
  addHandler("MeetmeJoin", [](Processor& p, const AmiEvent& ev) REQUIRES(p.model_.mu) { p.onMeetmeJoin(ev); });
  addHandler("MeetmeLeave", [](Processor& p, const AmiEvent& ev) REQUIRES(p.model_.mu) { p.onMeetmeLeave(ev); });
  addHandler("MeetmeTalking", [](Processor& p, const AmiEvent& ev) REQUIRES(p.model_.mu) { p.onMeetmeTalking(ev); });
  // Rooms hold channels that may have left every other part of the model.
  base::MutexLock lock(&model_.mu);
  model_.addRootMarker([this](ObjectTracker::Marks* marks) NO_THREAD_SAFETY_ANALYSIS {
    for (const auto& [room, conf] : model_.confs) {
      marks->Mark(conf->organizer);
      for (const auto& [name, ch] : conf->members) marks->Mark(ch);
      for (const auto& [name, ch] : conf->invites) marks->Mark(ch);
      for (const auto& [action, ch] : conf->pool) marks->Mark(ch);
    }
  });
}

std::optional<std::pair<std::string, std::string>> Processor::parseConfId(
    const std::string& value) {
  auto parsed = parseMeetme(value);
  if (parsed.first.empty()) return std::nullopt;
  return parsed;
}

std::shared_ptr<Meetme> Processor::findConf(const std::string& room) const {
  auto it = model_.confs.find(room);
  return it == model_.confs.end() ? nullptr : it->second;
}

std::shared_ptr<Meetme> Processor::getConf(const std::string& room) {
  if (auto conf = findConf(room)) return conf;
  auto conf = std::make_shared<Meetme>(
      room, [this](Meetme& m, ConfAction action, const std::shared_ptr<Channel>& member) REQUIRES(model_.mu) {
        sendMeetingEvent(m, action, member);
      });
  conf->started = time_;
  conf->NewAction(ConfAction::kStarted);
  model_.confs[room] = conf;
  return conf;
}

void Processor::endConfIfEmpty(const std::shared_ptr<Meetme>& conf) {
  if (!conf->members.empty() || !conf->invites.empty()) return;
  conf->NewAction(ConfAction::kEnded);
  // A room that ends before its organizer was known reported nothing and never will: its
  // pooled actions must not be replayed into a later room of the same number.
  if (!conf->organizer) {
    conf->pool.clear();
    conf->ended = true;
    forgetConf(*conf);
  }
}

void Processor::forgetConf(const Meetme& conf) {
  auto it = model_.confs.find(conf.room);
  if (it != model_.confs.end() && it->second.get() == &conf) model_.confs.erase(it);
}

void Processor::onMeetmeJoin(const AmiEvent& ev) {
  RawEventMeetme e;
  if (!unmarshal(ev, &e)) return;
  std::shared_ptr<Channel> ch = findChannel(e.Channel);
  if (!ch) return;
  auto [room, organizer_ext] = parseMeetme(e.Meetme);
  if (room.empty()) return;
  std::shared_ptr<Channel> member = ch->DeepRelation();
  std::shared_ptr<Meetme> conf = getConf(room);
  if (!conf->organizer) {
    std::size_t slash = organizer_ext.find('/');
    std::string suffix = slash == std::string::npos ? std::string() : organizer_ext.substr(slash + 1);
    std::shared_ptr<Channel> placeholder = NewChannel("fake/" + suffix, "");
    placeholder->fake = true;
    placeholder->number = suffix;
    placeholder->extension = organizer_ext;
    conf->SetOrganizer(std::move(placeholder));
  }
  if (conf->organizer->fake && !organizer_ext.empty()) {
    for (const auto& [name, candidate] : model_.channels) {
      if (ChannelOfEndpoint(name, organizer_ext)) {
        conf->SetOrganizer(candidate);
        break;
      }
    }
  }
  conf->members[member->name] = member;
  conf->users[member->name] = e.User;
  conf->invites.erase(member->name);
  conf->NewAction(ConfAction::kMemberJoined, member);

  CDR entry;
  entry.id = member->id;
  entry.to = Caller{member->number, member->extension};
  entry.started = time_;
  entry.answered = time_;
  auto [it, fresh] = conf->cdr.try_emplace(member->name, entry);
  if (!fresh) {
    // The member was here before: keep the record of the earlier visit once it is closed.
    if (!it->second.finished.IsZero()) conf->cdr_done.push_back(std::move(it->second));
    it->second = std::move(entry);
  }
}

// The member and the existing room a MeetmeLeave or MeetmeTalking event names. Nothing when
// the event does not decode, the channel is unknown, or the room has ended and gone: making
// it anew would only leave a room behind that reports its start to a later conference of the
// same number.
std::optional<Processor::MeetmeTarget> Processor::meetmeTarget(const AmiEvent& ev) {
  RawEventMeetme e;
  if (!unmarshal(ev, &e)) return std::nullopt;
  std::shared_ptr<Channel> ch = findChannel(e.Channel);
  if (!ch) return std::nullopt;
  std::string room = parseMeetme(e.Meetme).first;
  MeetmeTarget t;
  t.status = e.Status;
  if (room.empty()) return std::nullopt;
  t.member = ch->DeepRelation();
  t.conf = findConf(room);
  if (!t.conf) return std::nullopt;
  return t;
}

void Processor::onMeetmeLeave(const AmiEvent& ev) {
  auto t = meetmeTarget(ev);
  if (!t || t->member->local) return;
  bool was_in = t->conf->members.erase(t->member->name) > 0;
  was_in = t->conf->invites.erase(t->member->name) > 0 || was_in;
  if (was_in) t->conf->NewAction(ConfAction::kMemberLeave, t->member);
  endConfIfEmpty(t->conf);
}

void Processor::onMeetmeTalking(const AmiEvent& ev) {
  auto t = meetmeTarget(ev);
  if (!t) return;
  t->conf->NewAction(
      t->status == "on" ? ConfAction::kMemberTalking : ConfAction::kMemberSilent,
      t->member);
}

void Processor::meetmeOnRinging(Group& group, const std::shared_ptr<Channel>& ch) {
  if (!group.is_conf || ch->local || group.room.empty()) return;
  std::shared_ptr<Meetme> conf = getConf(group.room);
  conf->invites[ch->name] = ch;
  conf->NewAction(ConfAction::kMemberInvite, ch);
  if (!conf->organizer && ChannelOfEndpoint(ch->name, group.conf_organizer)) {
    conf->SetOrganizer(ch);
  }
  // The invitation's own call leg ends without a call event of its own.
  group.multi[ch->extension]++;
}

void Processor::meetmeOnHangup(Group& group, const std::shared_ptr<Channel>& ch) {
  if (!group.is_conf || ch->local || group.room.empty()) return;
  std::shared_ptr<Meetme> conf = findConf(group.room);
  if (!conf) return;
  if (conf->members.erase(ch->name) > 0) conf->NewAction(ConfAction::kMemberLeave, ch);
  if (conf->invites.erase(ch->name) > 0) {
    group.multi_calling.erase(ch->extension);
    auto m = group.multi.find(ch->extension);
    if (m != group.multi.end() && m->second > 0) {
      m->second--;
    } else {
      conf->NewAction(ConfAction::kMemberLeave, ch);
    }
  }
  endConfIfEmpty(conf);
}

void Processor::sendMeetingEvent(Meetme& conf, ConfAction action,
                                 const std::shared_ptr<Channel>& member) {
  const Channel* organizer = conf.organizer.get();
  if (action == ConfAction::kMemberInvite && member) {
    // Each extension is announced as invited once per organizer group. A placeholder
    // organizer has no group, and none is made up for it.
    std::shared_ptr<Group> group;
    if (organizer != nullptr && !organizer->group_id.empty()) group = getGroup(organizer->group_id);
    if (group && !group->multi_calling.insert(member->extension).second) return;
  }
  if (action == ConfAction::kMemberLeave && member) {
    if (auto it = conf.cdr.find(member->name); it != conf.cdr.end()) {
      CDR& entry = it->second;
      entry.finished = time_;
      entry.status = "ANSWER";
      entry.duration = WholeSecondsBetween(entry.started, time_);
      entry.conversation = WholeSecondsBetween(entry.answered, time_);
    }
  }

  const bool short_form = action == ConfAction::kStarted || action == ConfAction::kEnded;
  std::shared_ptr<uni::UniversalMeetingEvent> rec;
  if (short_form || !member) {
    rec = std::make_shared<uni::UniversalMeetingEvent>();
  } else {
    auto ext = std::make_shared<uni::UniversalMeetingEventExt>();
    ext->Member = PartyOf(member.get());
    ext->TotalMembers = static_cast<std::int64_t>(conf.members.size());
    rec = ext;
  }
  rec->Time = time_;
  rec->Event = "provider.v1.meetings";
  rec->Room = conf.room;
  rec->Action = std::string(String(action));
  rec->Organizer = PartyOf(organizer);
  send(uni::UniPhoneEvent{"meetings", std::move(rec)});
  if (action != ConfAction::kEnded) return;

  auto cdr = std::make_shared<uni::UniversalCdrEvent>();
  cdr->Event = "provider.v1.cdr";
  cdr->EntireID = conf.MeetingId();
  for (const CDR& entry : conf.cdr_done) cdr->Details.push_back(RoomDetail(entry, organizer));
  for (const auto& [name, entry] : conf.cdr) cdr->Details.push_back(RoomDetail(entry, organizer));
  send(uni::UniPhoneEvent{"cdr", std::move(cdr)});
  // The room is over: a later conference of the same number starts afresh.
  conf.ended = true;
  forgetConf(conf);
}

}  // namespace pbxlink
