// Conference rooms: create, turn a call into one, invite, kick, mute, describe.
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

constexpr const char* kRoomExten = "10000107";
constexpr const char* kRoomContext = "zelt_cti2";
constexpr const char* kRoomOptions = "qdMT";

// The dialplan entry of every room.
ActionParams roomEntry(const std::string& channel) {
  return {{"Exten", kRoomExten}, {"Context", kRoomContext}, {"Priority", "1"},
          {"Channel", channel}};
}

// The three room variables as one "Variable" list.
std::string roomVariables(const std::string& number, const std::string& room,
                          const std::string& organizer) {
  return "zeltconfcid=" + number + ",zeltidconf=" + room + ";" + organizer +
         ",zeltparamconf=" + kRoomOptions;
}

// Request texts that go into the "Variable" list must not split it.
bool splitsVariables(const uni::UniversalCaller& c) {
  return c.Number.find(',') != std::string::npos || c.Extension.find(',') != std::string::npos;
}

struct Participant {
  std::string channel;
  std::string usernum;
};

// The member (else the invitee) whose number is exactly `number`; the last one met wins.
// REQUIRES: the model's lock held shared.
std::optional<Participant> findParticipant(const Meetme& conf, const std::string& number) {
  std::optional<Participant> found;
  for (const auto& [name, ch] : conf.members) {
    if (ch && ch->number == number) {
      auto u = conf.users.find(name);
      found = Participant{name, u == conf.users.end() ? std::string() : u->second};
    }
  }
  if (found) return found;
  for (const auto& [name, ch] : conf.invites) {
    if (ch && ch->number == number) {
      auto u = conf.users.find(name);
      found = Participant{name, u == conf.users.end() ? std::string() : u->second};
    }
  }
  return found;
}

}  // namespace

std::string ApplicationInterface::meetingCreate(const bus::Request& req) {
  auto r = decodeMeetingCreate(req.Data);
  if (!r) return wrapError(r.error().message);
  const uni::UniversalCaller& org = r->Organizer;
  if (splitsVariables(org)) {
    log::Error(errCannotConference, {{"channel", org.Extension}, {"error", "comma in organizer"}});
    return wrapError(errCannotConference);
  }
  const std::string room = roomNumber();
  std::string number = org.Number;
  if (number.empty()) {
    if (auto hint = m_->GetHint(org.Extension)) number = hint->number;
  }
  const std::string channel = originateChannel(org.Extension);
  ActionParams p = roomEntry(channel);
  p["Async"] = "1";
  p["CallerID"] = "Conference <" + number + ">";
  appendVariable(&p, roomVariables(number, room, org.Extension));
  if (r->AutoAnswer) addAutoAnswerHeader2(&p, "");
  if (auto err = act("Originate", p, errCannotConference)) {
    log::Error(errCannotConference, {{"channel", channel}, {"error", *err}});
    return wrapError(*err);
  }
  return successWith({{"room", room}});
}

std::string ApplicationInterface::meetingTransform(const bus::Request& req) {
  auto r = decodeMeetingTransform(req.Data);
  if (!r) return wrapError(r.error().message);
  auto fail = [&](const std::string& cause) {
    log::Error(errCannotTransform, {{"id", r->CallID}, {"error", cause}});
    return wrapError(cause);
  };
  auto call = viewCall(*m_, r->CallID);
  if (!call) return fail(errCallNotFound);
  const std::string room = roomNumber();

  const ChannelView* org = call->caller.provider ? &call->callee : &call->caller;
  const ChannelView* member = call->caller.provider ? &call->caller : &call->callee;
  if (!r->Organizer.Extension.empty() || !r->Organizer.Number.empty()) {
    org = &findCallChannel(*call, r->Organizer.Extension, r->Organizer.Number);
    member = org == &call->caller ? &call->callee : &call->caller;
  }

  ActionParams p = roomEntry(originateChannel(org->extension));
  p["Async"] = "1";
  p["CallerID"] = "Conference <" + org->number + ">";
  appendVariable(&p, roomVariables(org->number, room, org->extension));
  addAutoAnswerHeader2(&p, "");
  if (auto err = act("Originate", p, errCannotTransform)) return fail(*err);

  const std::pair<const char*, std::string> vars[] = {
      {"zeltconfcid", member->number},
      {"zeltidconf", room + ";" + org->extension},
      {"zeltparamconf", kRoomOptions}};
  for (const auto& [name, value] : vars) {
    if (!p_->SetChannelVar(member->name, name, value)) return fail(errCannotTransform);
  }
  if (auto err = act("Redirect", roomEntry(member->name), errCannotTransform)) return fail(*err);
  return successWith({{"room", room}});
}

std::string ApplicationInterface::meetingInvite(const bus::Request& req) {
  auto r = decodeMeetingInvite(req.Data);
  if (!r) return wrapError(r.error().message);
  std::shared_ptr<Meetme> conf = m_->GetConf(r->Room);
  if (!conf) {
    log::Error(errCannotInvite, {{"room", r->Room}, {"error", errRoomNotFound}});
    return wrapError(errRoomNotFound);
  }
  for (const auto& member : r->Members) {
    if (splitsVariables(member)) {
      log::Error(errCannotInvite, {{"room", r->Room}, {"error", "comma in member"}});
      return wrapError(errCannotInvite);
    }
  }
  std::string org_number, org_extension;
  {
    base::ReaderMutexLock lock(&m_->mu);
    if (conf->organizer) {
      org_number = conf->organizer->number;
      org_extension = conf->organizer->extension;
    }
  }
  for (const auto& member : r->Members) {
    ActionParams p = roomEntry(originateChannel(member.Extension));
    p["Async"] = "1";
    p["CallerID"] = "Conference <" + org_number + ">";
    appendVariable(&p, roomVariables(member.Number, r->Room, org_extension));
    if (auto err = act("Originate", p, errCannotInvite)) {
      log::Error(errCannotInvite, {{"room", r->Room}, {"error", *err}});
      return wrapError(*err);
    }
  }
  return success();
}

std::string ApplicationInterface::meetingKick(const bus::Request& req) {
  auto r = decodeMeetingMember(req.Data);
  if (!r) return wrapError(r.error().message);
  auto fail = [&](const char* field, const std::string& value, const std::string& cause) {
    log::Error(errCannotKick, {{field, value}, {"error", cause}});
    return wrapError(cause);
  };
  std::shared_ptr<Meetme> conf = m_->GetConf(r->Room);
  if (!conf) return fail("room", r->Room, errRoomNotFound);
  std::optional<Participant> who;
  {
    base::ReaderMutexLock lock(&m_->mu);
    who = findParticipant(*conf, r->Member.Number);
  }
  if (!who) return fail("member", r->Member.Number, errMemberNotFound);
  if (auto err = act("Hangup", {{"Channel", who->channel}}, errCannotKick)) {
    return fail("room", r->Room, *err);
  }
  return success();
}

std::string ApplicationInterface::meetingMute(const bus::Request& req) {
  auto r = decodeMeetingMember(req.Data);
  if (!r) return wrapError(r.error().message);
  auto fail = [&](const char* field, const std::string& value, const std::string& cause) {
    log::Error(errCannotMute, {{field, value}, {"error", cause}});
    return wrapError(cause);
  };
  std::shared_ptr<Meetme> conf = m_->GetConf(r->Room);
  if (!conf) return fail("room", r->Room, errRoomNotFound);
  std::optional<Participant> who;
  std::string organizer;
  {
    base::ReaderMutexLock lock(&m_->mu);
    who = findParticipant(*conf, r->Member.Number);
    if (conf->organizer) organizer = conf->organizer->extension;
  }
  if (!who) return fail("member", r->Member.Number, errMemberNotFound);
  ActionParams p{{"Meetme", r->Room + ";" + organizer}, {"Usernum", who->usernum}};
  if (auto err = act(r->Status ? "MeetmeMute" : "MeetmeUnmute", p, errCannotMute)) {
    return fail("room", r->Room, *err);
  }
  return success();
}

std::string ApplicationInterface::meetingDetails(const bus::Request& req) {
  auto r = decodeMeetingDetails(req.Data);
  if (!r) return wrapError(r.error().message);
  std::shared_ptr<Meetme> conf = m_->GetConf(r->Room);
  if (!conf) {
    log::Error("cannot get conference details", {{"room", r->Room}, {"error", errRoomNotFound}});
    return wrapError(errRoomNotFound);
  }
  auto party = [](const std::shared_ptr<Channel>& ch) {
    uni::UniversalCaller c;
    if (ch) {
      c.Extension = ch->extension;
      c.Number = ch->number;
    }
    return c.ToJson();
  };
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  {
    base::ReaderMutexLock lock(&m_->mu);
    data["organizer"] = party(conf->organizer);
    data["members"] = nlohmann::ordered_json::array();
    for (const auto& [name, ch] : conf->members) data["members"].push_back(party(ch));
    data["invites"] = nlohmann::ordered_json::array();
    for (const auto& [name, ch] : conf->invites) data["invites"].push_back(party(ch));
  }
  return successWith(std::move(data));
}

}  // namespace pbxlink
