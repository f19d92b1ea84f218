#include "pbxlink/model/meetme.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "pbxlink/model/processor.h"
#include "pbxlink/ami/tester.h"
#include "pbxlink/uni/payloads.h"

namespace pbxlink {
namespace {

std::string B1() { return "PJSIP/102-00000002"; }

std::string Meetings(const std::string& name) {
  return std::string(TESTDATA_DIR) + "/meetme/" + name;
}

// Channel variables of a hand-written session, from its "Variable" lines.
class SessionVars : public VarGetter {
 public:
  std::optional<std::string> GetChannelVar(const std::string& channel,
                                           const std::string& variable) override {
    auto it = vars.find(channel + "/" + variable);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> vars;
};

// Replays a session through the processor with the channel lifecycle and conference handlers.
class MeetmeSessionTest : public ::testing::Test {
 protected:
  MeetmeSessionTest() { p_.SetHandler(&out_); }

  // Replays lines [from, to) of the session (all of them by default) and returns the events.
  std::vector<uni::UniPhoneEvent> Replay(const std::string& file, std::size_t from = 0,
                                         std::size_t to = SIZE_MAX) {
    if (session_.empty()) {
      auto events = ReadSessionFile(Meetings(file));
      EXPECT_TRUE(events.has_value());
      for (auto& ev : *events) {
        if (ev.Event == "Variable") {
          vars_.vars[std::string(ev.Data.Get("Channel")) + "/" +
                     std::string(ev.Data.Get("Variable"))] = std::string(ev.Data.Get("Value"));
        } else {
          session_.push_back(std::move(ev.Data));
        }
      }
    }
    for (std::size_t i = from; i < std::min(to, session_.size()); i++) p_.Process(session_[i]);
    std::vector<uni::UniPhoneEvent> got;
    while (out_.Size() > 0) got.push_back(*out_.Receive());
    return got;
  }

  // "Action" or "Action member/total" of each meeting event; "cdr" for the room's record.
  static std::vector<std::string> Actions(const std::vector<uni::UniPhoneEvent>& events) {
    std::vector<std::string> out;
    for (const auto& ev : events) {
      auto j = ev.data->ToJson();
      if (ev.event == "cdr" && j["entire_id"].get<std::string>().rfind("3f2a-", 0) == 0) {
        out.push_back("cdr");
      }
      if (ev.event != "meetings") continue;
      std::string s = j["action"];
      if (j.contains("member")) {
        s += " " + j["member"]["number"].get<std::string>() + "/" +
             std::to_string(j["total_members"].get<int>());
      }
      out.push_back(s);
    }
    return out;
  }

  static const uni::UniPhoneEvent* Find(const std::vector<uni::UniPhoneEvent>& events,
                                        const std::string& name, const std::string& action = "") {
    for (const auto& ev : events) {
      if (ev.event != name) continue;
      if (!action.empty() && ev.data->ToJson()["action"] != action) continue;
      return &ev;
    }
    return nullptr;
  }

  SessionVars vars_;
  Processor p_{"", &vars_, true};
  base::Chan<uni::UniPhoneEvent> out_{100000};
  std::vector<AmiEvent> session_;
};

TEST_F(MeetmeSessionTest, InviteeFirstThenOrganizerJoinsTalksAndEnds) {
  // The invitee rings while nobody is known to have organised the room: nothing yet.
  auto got = Replay("invitee-first.jsonl", 0, 3);
  EXPECT_TRUE(Actions(got).empty());

  // The organizer joins: the room starts, the invitation follows, then the join.
  got = Replay("invitee-first.jsonl", 3, 5);
  EXPECT_EQ(Actions(got),
            (std::vector<std::string>{"Started", "MemberInvite 102/0", "MemberJoined 101/1"}));
  const auto* started = Find(got, "meetings", "Started");
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->Json(),
            R"({"time":"2024-04-23T10:00:03+03:00","event":"provider.v1.meetings","room":"3f2a",)"
            R"("action":"Started","organizer":{"extension":"PJSIP/101","number":"101"}})");
  const auto* joined = Find(got, "meetings", "MemberJoined");
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(joined->Json(),
            R"({"time":"2024-04-23T10:00:03+03:00","event":"provider.v1.meetings","room":"3f2a",)"
            R"("action":"MemberJoined","organizer":{"extension":"PJSIP/101","number":"101"},)"
            R"("member":{"extension":"PJSIP/101","number":"101"},"total_members":1})");
  {
    base::ReaderMutexLock lock(&p_.model().mu);
    auto room = p_.model().confs.at("3f2a");
    ASSERT_NE(room->organizer, nullptr);
    EXPECT_EQ(room->organizer->name, "PJSIP/101-00000001") << "the placeholder gave way";
  }

  got = Replay("invitee-first.jsonl", 5, 11);
  EXPECT_EQ(Actions(got), (std::vector<std::string>{
                              "MemberJoined 102/2",
                              "MemberTalking 102/2",
                              "MemberSilent 102/2",
                              "MemberSilent 101/2",
                              "MemberLeave 101/1",
                          }));
  auto room = p_.model().GetConf("3f2a");
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->Snapshot().members, (std::map<std::string, std::string>{{B1(), "2"}}));

  // The last member leaves: the room ends with one detail per member, from the organizer.
  got = Replay("invitee-first.jsonl", 11, 12);
  EXPECT_EQ(Actions(got), (std::vector<std::string>{"MemberLeave 102/0", "Ended", "cdr"}));
  const auto* cdr = Find(got, "cdr");
  ASSERT_NE(cdr, nullptr);
  EXPECT_EQ(cdr->Json(),
            R"({"event":"provider.v1.cdr","entire_id":"3f2a-1713855602","details":[)"
            R"({"event":"provider.v1.cdr.detail","call_id":"1713855603.1","status":"ANSWER",)"
            R"("call_flow":"","queue":"","started":"2024-04-23T10:00:03+03:00",)"
            R"("answered":"2024-04-23T10:00:03+03:00","finished":"2024-04-23T10:00:10+03:00",)"
            R"("from":{"extension":"PJSIP/101","number":"101"},)"
            R"("to":{"extension":"PJSIP/101","number":"101"},"duration":"7","conversation":"7",)"
            R"("record_file":"","finish_cause":""},)"
            R"({"event":"provider.v1.cdr.detail","call_id":"1713855601.2","status":"ANSWER",)"
            R"("call_flow":"","queue":"","started":"2024-04-23T10:00:05+03:00",)"
            R"("answered":"2024-04-23T10:00:05+03:00","finished":"2024-04-23T10:00:12+03:00",)"
            R"("from":{"extension":"PJSIP/101","number":"101"},)"
            R"("to":{"extension":"PJSIP/102","number":"102"},"duration":"7","conversation":"7",)"
            R"("record_file":"","finish_cause":""}]})");
  EXPECT_EQ(p_.model().GetConf("3f2a"), nullptr) << "an ended room leaves the table";
  EXPECT_TRUE(room->ended);

  // Late events of the old room report nothing and make no room.
  got = Replay("invitee-first.jsonl", 12);
  EXPECT_TRUE(Actions(got).empty());
  EXPECT_EQ(p_.model().GetConf("3f2a"), nullptr);
}

TEST_F(MeetmeSessionTest, MeetingsHeldOneAfterAnotherInOneRoomKeepTheirOwnRecords) {
  // The same meeting again twenty minutes later, in the same room.
  std::vector<std::string> ids;
  auto collect = [&](const std::vector<uni::UniPhoneEvent>& events) {
    for (const auto& ev : events) {
      if (ev.event == "cdr") ids.push_back(ev.data->ToJson()["entire_id"]);
    }
  };
  collect(Replay("invitee-first.jsonl"));
  for (AmiEvent ev : session_) {
    auto t = base::ParseRfc3339(ev.Get("Time"));
    if (t) ev.Set("Time", base::FormatRfc3339(t->Add(std::chrono::minutes(20))));
    p_.Process(ev);
  }
  std::vector<uni::UniPhoneEvent> later;
  while (out_.Size() > 0) later.push_back(*out_.Receive());
  collect(later);
  EXPECT_EQ(ids, (std::vector<std::string>{"3f2a-1713855602", "3f2a-1713856802"}));
}

TEST_F(MeetmeSessionTest, LastMemberLeavesWhileAnInviteeRings) {
  // The organizer is called into the room: its own ringing is its invitation.
  auto got = Replay("invitee-rings-at-end.jsonl", 0, 5);
  EXPECT_EQ(Actions(got),
            (std::vector<std::string>{"Started", "MemberInvite 101/0", "MemberJoined 101/1"}));

  got = Replay("invitee-rings-at-end.jsonl", 5, 8);
  EXPECT_EQ(Actions(got), (std::vector<std::string>{"MemberInvite 102/1"}));

  // The organizer leaves while 102 still rings: the room goes on.
  got = Replay("invitee-rings-at-end.jsonl", 8, 10);
  EXPECT_EQ(Actions(got), (std::vector<std::string>{"MemberLeave 101/0"}));
  ASSERT_NE(p_.model().GetConf("3f2a"), nullptr);

  // The invitee hangs up: the leg its ringing announced ends silently, and the room ends.
  got = Replay("invitee-rings-at-end.jsonl", 10);
  EXPECT_EQ(Actions(got), (std::vector<std::string>{"Ended", "cdr"}));
  auto cdr = Find(got, "cdr")->data->ToJson();
  ASSERT_EQ(cdr["details"].size(), 1u) << "an invitee who never joined has no detail";
  EXPECT_EQ(cdr["details"][0]["to"]["number"], "101");
  EXPECT_EQ(cdr["details"][0]["from"]["number"], "101");
  EXPECT_EQ(cdr["details"][0]["duration"], "5");
  EXPECT_EQ(p_.model().GetConf("3f2a"), nullptr);
}



TEST_F(MeetmeSessionTest, InvitedDeviceThatGivesUpLeavesSilently) {
  // Two devices of 102 ring in one invitation: one MemberInvite, and each device's ringing
  // raises the count of legs that end silently.
  auto got = Replay("invitee-two-devices.jsonl", 0, 11);
  EXPECT_EQ(Actions(got), (std::vector<std::string>{"Started", "MemberInvite 101/0",
                                                    "MemberJoined 101/1", "MemberInvite 102/1"}));
  int silent_before;
  {
    base::ReaderMutexLock lock(&p_.model().mu);
    silent_before = p_.model().groups.at("1713855705.12")->multi["PJSIP/102"];
  }
  // One device gives up: the count drops and nothing is reported; the other still rings.
  got = Replay("invitee-two-devices.jsonl", 11, 12);
  EXPECT_TRUE(Actions(got).empty());
  base::ReaderMutexLock lock(&p_.model().mu);
  EXPECT_EQ(p_.model().groups.at("1713855705.12")->multi["PJSIP/102"], silent_before - 1);
  EXPECT_EQ(p_.model().confs.at("3f2a")->invites.count("PJSIP/102-00000012"), 1u);
  EXPECT_EQ(p_.model().confs.at("3f2a")->invites.count("PJSIP/102-00000013"), 0u);
}

// When the group's own hang-up has already used up the silent-leg count of the invitee's
// extension, the invitee's hang-up is reported as its leaving.
TEST_F(MeetmeSessionTest, InviteeHangupAtZeroSilentCountReportsLeave) {
  Replay("invitee-two-devices.jsonl", 0, 11);
  {
    base::MutexLock lock(&p_.model().mu);
    p_.model().groups.at("1713855705.12")->multi["PJSIP/102"] = 0;
  }
  auto got = Replay("invitee-two-devices.jsonl", 11, 12);
  EXPECT_EQ(Actions(got), (std::vector<std::string>{"MemberLeave 102/1"}));
  base::ReaderMutexLock lock(&p_.model().mu);
  EXPECT_EQ(p_.model().confs.at("3f2a")->invites.count("PJSIP/102-00000013"), 0u);
}

// A room driven directly, without AMI events.
struct Recorded {
  std::vector<std::string> actions;
  Meetme::Hook Hook() {
    return [this](Meetme&, ConfAction a, const std::shared_ptr<Channel>& m) {
      actions.push_back(std::string(String(a)) + (m ? " " + m->name : ""));
    };
  }
};

TEST(Meetme, PoolWaitsForTheOrganizerAndNothingFollowsEnded) {
  Recorded rec;
  Meetme room("3f2a", rec.Hook());
  auto a = NewChannel("PJSIP/101-1", "1");
  auto b = NewChannel("PJSIP/102-2", "2");
  room.NewAction(ConfAction::kStarted);
  room.NewAction(ConfAction::kMemberInvite, b);
  EXPECT_TRUE(rec.actions.empty());
  room.SetOrganizer(a);
  EXPECT_EQ(rec.actions, (std::vector<std::string>{"Started", "MemberInvite PJSIP/102-2"}));
  EXPECT_TRUE(room.pool.empty());
  room.NewAction(ConfAction::kEnded);
  room.NewAction(ConfAction::kMemberJoined, b);
  room.NewAction(ConfAction::kEnded);
  EXPECT_EQ(rec.actions,
            (std::vector<std::string>{"Started", "MemberInvite PJSIP/102-2", "Ended"}));
  EXPECT_TRUE(room.ended);
}

TEST(Meetme, ActionTexts) {
  EXPECT_EQ(String(ConfAction::kStarted), "Started");
  EXPECT_EQ(String(ConfAction::kMemberSilent), "MemberSilent");
  EXPECT_EQ(String(static_cast<ConfAction>(7)), "");
}

TEST(Meetme, ParseMeetme) {
  struct Case {
    const char* name;
    const char* in;
    const char* room;
    const char* organizer;
    bool warns;
  };
  const Case kCases[] = {
      {"room and organizer", "3f2a;PJSIP/101", "3f2a", "PJSIP/101", false},
      {"empty", "", "", "", false},
      {"no separator", "3f2a", "", "", true},
      {"two separators", "3f2a;PJSIP/101;x", "", "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto hook = std::make_shared<base::log::CaptureHook>();
    base::log::Default().AddHook(hook);
    auto [room, organizer] = parseMeetme(c.in);
    base::log::Default().ClearHooks();
    EXPECT_EQ(room, c.room);
    EXPECT_EQ(organizer, c.organizer);
    EXPECT_EQ(hook->Has("meetme variable has incorrect format", "meetme", c.in), c.warns);
  }
}

TEST(Meetme, ChannelOfEndpoint) {
  EXPECT_TRUE(ChannelOfEndpoint("PJSIP/101-0000002a", "PJSIP/101"));
  EXPECT_FALSE(ChannelOfEndpoint("PJSIP/1010-0000002b", "PJSIP/101"));
  EXPECT_FALSE(ChannelOfEndpoint("PJSIP/101-0000002a", ""));
}

TEST_F(MeetmeSessionTest, BadMeetmeHeaderChangesNothing) {
  auto hook = std::make_shared<base::log::CaptureHook>();
  base::log::Default().AddHook(hook);
  AmiEvent nc{{"Event", "Newchannel"}, {"Channel", "PJSIP/101-1"}, {"ChannelState", "6"},
              {"CallerIDNum", "101"}, {"Linkedid", "L"}, {"Uniqueid", "L"}};
  p_.Process(nc);
  p_.Process(AmiEvent{{"Event", "MeetmeJoin"}, {"Channel", "PJSIP/101-1"}, {"Meetme", "3f2a"},
                      {"User", "1"}});
  base::log::Default().ClearHooks();
  EXPECT_TRUE(hook->Has("meetme variable has incorrect format", "meetme", "3f2a"));
  EXPECT_EQ(out_.Size(), 0u);
  base::ReaderMutexLock lock(&p_.model().mu);
  EXPECT_TRUE(p_.model().confs.empty());
}

TEST_F(MeetmeSessionTest, RoomNumberReusedAfterEndStartsFresh) {
  Replay("invitee-first.jsonl");
  AmiEvent nc{{"Event", "Newchannel"}, {"Channel", "PJSIP/103-9"}, {"ChannelState", "6"},
              {"CallerIDNum", "103"}, {"Linkedid", "M"}, {"Uniqueid", "M"}};
  p_.Process(nc);
  p_.Process(AmiEvent{{"Event", "MeetmeJoin"}, {"Channel", "PJSIP/103-9"},
                      {"Meetme", "3f2a;PJSIP/103"}, {"User", "1"}});
  std::vector<uni::UniPhoneEvent> got;
  while (out_.Size() > 0) got.push_back(*out_.Receive());
  EXPECT_EQ(Actions(got), (std::vector<std::string>{"Started", "MemberJoined 103/1"}));
}

}  // namespace
}  // namespace pbxlink
