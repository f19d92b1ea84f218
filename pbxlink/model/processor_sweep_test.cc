// The channel sweep and the end of call groups that outlive their lifetime.
#include <gtest/gtest.h>

#include "pbxlink/model/event_capture_testing.h"

namespace pbxlink {
namespace {

using testing::CallLine;
using testing::EventCapture;

AmiEvent Ev(std::vector<std::pair<std::string, std::string>> headers, const std::string& hms) {
  AmiEvent ev;
  for (auto& [k, v] : headers) ev.Add(k, v);
  ev.Add("Time", "2024-04-23T" + hms + "+00:00");
  return ev;
}

// 201 calls 202 in group A at 10:00; both answer.
std::vector<AmiEvent> ConnectedCall() {
  return {
      Ev({{"Event", "Newchannel"}, {"Channel", "SIP/201-1"}, {"CallerIDNum", "201"},
          {"ChannelState", "4"}, {"Linkedid", "A"}, {"Uniqueid", "A"}}, "10:00:00"),
      Ev({{"Event", "Newchannel"}, {"Channel", "SIP/202-2"}, {"CallerIDNum", "202"},
          {"ChannelState", "0"}, {"Linkedid", "A"}, {"Uniqueid", "A.1"}}, "10:00:00"),
      Ev({{"Event", "DialBegin"}, {"Channel", "SIP/201-1"}, {"DestChannel", "SIP/202-2"}},
         "10:00:00"),
      Ev({{"Event", "Newstate"}, {"Channel", "SIP/202-2"}, {"ChannelState", "5"}}, "10:00:01"),
      Ev({{"Event", "Newstate"}, {"Channel", "SIP/202-2"}, {"ChannelState", "6"}}, "10:00:05"),
      Ev({{"Event", "Newstate"}, {"Channel", "SIP/201-1"}, {"ChannelState", "6"}}, "10:00:05"),
  };
}

// Any handled event of another group, at a later time: the lifetime check runs on it.
AmiEvent Later(const std::string& hms) {
  return Ev({{"Event", "Newchannel"}, {"Channel", "SIP/209-9"}, {"CallerIDNum", "209"},
             {"ChannelState", "0"}, {"Linkedid", "Q"}, {"Uniqueid", "Q"}}, hms);
}

std::vector<std::string> Lines(EventCapture& cap, std::vector<std::string>* causes) {
  std::vector<std::string> out;
  for (const auto& ev : cap.Sent()) {
    auto j = nlohmann::json::parse(ev.Json());
    if (ev.event == "calls") out.push_back(CallLine(j));
    if (ev.event == "cdr") {
      for (const auto& d : j["details"]) causes->push_back(d["call_id"].get<std::string>() + " " +
                                                           d["finish_cause"].get<std::string>());
    }
  }
  return out;
}

TEST(GroupLifetimeTest, LongCallOutlivesTheLifetimeAndEndsWhenThePbxForgetsIt) {
  EventCapture cap;
  Processor& p = cap.processor();
  base::Time wall = base::Time::NowUtc();
  p.TEST_SetWallClock([&] { return wall; });
  cap.Feed(ConnectedCall());
  cap.Feed({Later("14:00:01"), Later("14:00:02"), Later("18:00:03")});
  ASSERT_NE(p.model().GetGroup("A"), nullptr);  // still talking after eight hours

  wall = wall.Add(std::chrono::minutes(2));
  cap.Feed({Ev({{"Event", "CoreShowChannel"}, {"ActionID", "s1"}, {"Channel", "SIP/209-9"}},
               "18:00:04"),
            Ev({{"Event", "CoreShowChannelsComplete"}, {"ActionID", "s1"}}, "18:00:04")});
  EXPECT_EQ(p.model().GetGroup("A"), nullptr);
  std::vector<std::string> causes;
  std::vector<std::string> calls = Lines(cap, &causes);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().substr(0, 12), "A-1 Finished");
  EXPECT_EQ(causes, std::vector<std::string>{"A-1 Unknown"});
}

TEST(GroupLifetimeTest, ExpiredGroupWhoseChannelsAreGoneEndsItsCallsAndSendsItsHistory) {
  EventCapture cap;
  Processor& p = cap.processor();
  cap.Feed(ConnectedCall());
  {
    // The model lost the channels' ends (a hang-up it never understood, say).
    base::MutexLock lock(&p.model().mu);
    p.model().channels.clear();
  }
  cap.Feed({Later("13:00:00")});
  ASSERT_NE(p.model().GetGroup("A"), nullptr);
  cap.Feed({Later("14:00:01")});
  EXPECT_EQ(p.model().GetGroup("A"), nullptr);
  std::vector<std::string> causes;
  std::vector<std::string> calls = Lines(cap, &causes);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].substr(0, 12), "A-1 Finished");
  EXPECT_EQ(causes, std::vector<std::string>{"A-1 Unknown"});
}

TEST(ChannelSweepTest, ListsOfTheLinkThatDroppedLendNoNames) {
  EventCapture cap;
  Processor& p = cap.processor();
  base::Time wall = base::Time::NowUtc();
  p.TEST_SetWallClock([&] { return wall; });
  cap.Feed(ConnectedCall());
  wall = wall.Add(std::chrono::minutes(2));
  // A list cut short names both channels; the next one, complete, names none.
  cap.Feed({Ev({{"Event", "CoreShowChannel"}, {"ActionID", "s1"}, {"Channel", "SIP/201-1"}},
               "10:01:00"),
            Ev({{"Event", "CoreShowChannel"}, {"ActionID", "s1"}, {"Channel", "SIP/202-2"}},
               "10:01:00"),
            Ev({{"Event", "CoreShowChannelsComplete"}, {"ActionID", "s2"}}, "10:02:00")});
  EXPECT_EQ(p.model().GetGroup("A"), nullptr);
}

}  // namespace
}  // namespace pbxlink
