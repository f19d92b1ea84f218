#include "pbxlink/ami/tester.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pbxlink/ami/connector.h"
#include "pbxlink/ami/recorder.h"
#include "testing/temp_dir.h"
#include "tools/ami_replay_process.h"

namespace pbxlink {
namespace {

using namespace std::chrono_literals;

std::string fixture(const std::string& name) {
  return std::string(AMI_TESTDATA_DIR) + "/" + name;
}

// Replays a file and collects everything that reaches the queue, up to its close.
std::vector<AmiEvent> replay(Tester* t) {
  EventQueue q(0);
  t->SetEventHandler(&q);
  t->DisableOutput = true;
  t->SetFinalWait(0ms);
  std::thread runner([t] { EXPECT_TRUE(t->Run().has_value()); });
  std::vector<AmiEvent> out;
  while (auto ev = q.Receive()) out.push_back(std::move(*ev));
  runner.join();
  return out;
}

std::vector<std::string> names(const std::vector<AmiEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.emplace_back(e.Has("Event") ? e.Name() : "(variable)");
  return out;
}

TEST(TesterTest, ParseRecordLine) {
  struct Case {
    const char* name;
    const char* line;
    bool ok;
    const char* event;
  };
  const Case kCases[] = {
      {"event", R"(AMI[2024-04-23T10:14:03+03:00] Hangup {"Event":"Hangup","Cause":"16"})", true,
       "Hangup"},
      {"variable", R"(AMI[t] Variable {"Channel":"c","Variable":"v","Value":"x"})", true,
       "Variable"},
      {"internal event", R"(UNI[t] calls {"id":"1"})", false, ""},
      {"marker", "# 1", false, ""},
      {"short", "AM", false, ""},
      {"no object", "AMI[t] Hangup no object here", false, ""},
      {"value not text", R"(AMI[t] Number {"Count":1})", false, ""},
      {"broken json", R"(AMI[t] Hangup {"Event":)", false, ""},
      {"empty name", R"(AMI[t]  {"Event":""})", true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestEvent ev;
    ASSERT_EQ(ParseRecordLine(c.line, &ev), c.ok);
    if (c.ok) {
      EXPECT_EQ(ev.Event, c.event);
    }
  }
  TestEvent ev;
  ASSERT_TRUE(ParseRecordLine(R"(AMI[t] Newchannel {"Event":"Newchannel","Channel":"SIP/1","Exten":"s"})", &ev));
  ASSERT_EQ(ev.Data.Headers().size(), 3u);
  EXPECT_EQ(ev.Data.Headers()[1].first, "Channel");
  EXPECT_EQ(ev.Data.Headers()[2].first, "Exten");
}

TEST(TesterTest, ReplaysEveryParsableLineInOrder) {
  Tester t(fixture("filter.log"), "");
  auto evs = replay(&t);
  EXPECT_EQ(names(evs),
            (std::vector<std::string>{"FullyBooted", "Newchannel", "DialState", "AuthDetail",
                                      "UserEvent", "UserEvent", "(variable)", "", "Hangup",
                                      "ExtensionStateListComplete", "Newstate", "Shutdown"}));
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[1].Get("Time"), "2026-12-15T11:46:50.421139811+00:00");
  EXPECT_EQ(t.GetChannelVar("SIP/201-00000018", "FROM_DID"), "5551000");
  EXPECT_EQ(t.GetChannelVar("SIP/201-00000018", "MIXMONITOR_FILENAME"), std::nullopt);
  EXPECT_EQ(t.GetChannelVar("SIP/202-00000019", "FROM_DID"), std::nullopt);
}

TEST(TesterTest, FilterKeepsOneLinkedIdAndLinesWithoutOne) {
  struct Case {
    const char* name;
    const char* filter;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"the call's linked id", "1797335210.28",
       {"FullyBooted", "Newchannel", "DialState", "AuthDetail", "UserEvent", "UserEvent",
        "(variable)", "", "Hangup", "ExtensionStateListComplete", "Shutdown"}},
      {"another linked id", "1797335300.40",
       {"FullyBooted", "AuthDetail", "(variable)", "", "ExtensionStateListComplete", "Newstate",
        "Shutdown"}},
      {"an unknown linked id", "1.1",
       {"FullyBooted", "AuthDetail", "(variable)", "", "ExtensionStateListComplete",
        "Shutdown"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Tester t(fixture("filter.log"), c.filter);
    EXPECT_EQ(names(replay(&t)), c.want);
  }
}

TEST(TesterTest, ReadsJsonLinesSessions) {
  Tester t(fixture("samples/originate-failed.jsonl"), "");
  auto evs = replay(&t);
  ASSERT_EQ(evs.size(), 22u);
  EXPECT_EQ(evs[0].Name(), "FullyBooted");
  EXPECT_EQ(evs[0].Headers().back().first, "Time");
}

TEST(TesterTest, MissingFileIsAnError) {
  Tester t("/nonexistent/session.log", "");
  t.DisableOutput = true;
  auto st = t.Run();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message.find("/nonexistent/session.log"), std::string::npos);
}

// A live session recorded by the connector replays into the same event sequence.
TEST(TesterTest, RecordedSessionReplaysTheSame) {
  testing_support::TempDir dir;
  ami_replay::Process peer;
  ASSERT_TRUE(peer.Start({fixture("samples/queue-answered.jsonl"), "--secret", "pw"}).has_value());
  auto rec = NewRecorder(dir.File("records"), RecordMode::kPerRun, nullptr, 1h);
  ASSERT_TRUE(rec.has_value());
  ConnectorOptions o;
  o.password = "pw";
  o.port = std::to_string(peer.Port());
  o.recorder = rec->get();
  auto c = NewConnector(std::move(o));
  ASSERT_TRUE(c.has_value());
  (*c)->SetDevMode(true);
  EventQueue q(0);
  (*c)->SetEventHandler(&q);
  std::thread listener([&] { (*c)->Listen(); });
  std::vector<AmiEvent> live;
  // Every event of this session passes the filters but the black-listed ones.
  std::size_t want = 0;
  {
    Tester all(fixture("samples/queue-answered.jsonl"), "");
    for (const auto& e : replay(&all)) {
      if (!IsBlackListedEvent(e.Name())) want++;
    }
  }
  while (live.size() < want) {
    auto ev = q.ReceiveFor(10s);
    ASSERT_TRUE(ev.has_value()) << live.size();
    live.push_back(std::move(*ev));
  }
  (*c)->Stop();
  listener.join();
  ASSERT_TRUE((*c)->GetChannelVar("SIP/201-00000018", "X") == std::nullopt);

  Tester t((*rec)->FileName(), "");
  auto replayed = replay(&t);
  ASSERT_EQ(replayed.size(), live.size());
  for (std::size_t i = 0; i < live.size(); i++) {
    ASSERT_EQ(replayed[i].Headers(), live[i].Headers()) << i;
  }
}

// A line of exactly 64 KiB (before its line end, a CR included) is read; one byte more ends the
// read there, and nothing after it is read, however the line ends.
TEST(TesterTest, LineLimitIsExact) {
  struct Case {
    const char* name;
    std::size_t length;  // of the long line, without "\n"
    bool crlf;
    std::size_t want;  // events read
  };
  const std::size_t kMax = SessionLineReader::kMaxLine;
  const Case kCases[] = {
      {"exactly the limit", kMax, false, 3},
      {"exactly the limit with CR", kMax, true, 3},
      {"one byte over", kMax + 1, false, 1},
      {"one byte over with CR", kMax + 1, true, 1},
      {"far over", 10 * kMax, false, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const std::string path = dir.File("long.log");
    {
      std::ofstream out(path, std::ios::binary);
      out << "AMI[2026-12-15T11:46:49+00:00] Newchannel {\"Event\":\"Newchannel\",\"N\":\"1\"}\n";
      const std::string head = "AMI[2026-12-15T11:46:49+00:00] Newchannel {\"Event\":\"Newchannel\",\"Pad\":\"";
      const std::string tail = c.crlf ? "\"}\r" : "\"}";
      out << head << std::string(c.length - head.size() - tail.size(), 'x') << tail << "\n";
      out << "AMI[2026-12-15T11:46:49+00:00] Newchannel {\"Event\":\"Newchannel\",\"N\":\"3\"}\n";
    }
    auto events = ReadSessionFile(path);
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(events->size(), c.want);
    if (c.want == 3) {
      EXPECT_EQ(events->at(1).Line.size(), c.length - (c.crlf ? 1 : 0));
    }
  }
}

// The replay never holds the file: a session far larger than the reader's buffer, ending
// without a line break, goes through whole and in order.
TEST(TesterTest, ReplayStreamsALargeFile) {
  testing_support::TempDir dir;
  const std::string path = dir.File("big.log");
  constexpr int kEvents = 20000;  // about 1.5 MB
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < kEvents; i++) {
      out << "AMI[2026-12-15T11:46:49+00:00] Newchannel {\"Event\":\"Newchannel\",\"Seq\":\"" << i
          << "\",\"Pad\":\"" << std::string(40, 'p') << "\"}";
      if (i + 1 < kEvents) out << "\n";
    }
  }
  Tester t(path, "");
  t.DisableOutput = true;
  t.SetFinalWait(std::chrono::milliseconds(0));
  EventQueue q(kEvents);
  t.SetEventHandler(&q);
  ASSERT_TRUE(t.Run().has_value());
  for (int i = 0; i < kEvents; i++) {
    auto ev = q.TryReceive();
    ASSERT_TRUE(ev.has_value()) << i;
    ASSERT_EQ(ev->Get("Seq"), std::to_string(i));
  }
  EXPECT_FALSE(q.TryReceive().has_value());
}

}  // namespace
}  // namespace pbxlink
