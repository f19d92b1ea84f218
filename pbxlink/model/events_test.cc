// Outgoing events: their exact JSON, their order and the back-pressure of the event queue, the
// delayed work of the voicemail wait and of FreePBX mode, recording paths, and the daemon's
// replay printing them.
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pbxlink/model/event_capture_testing.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace pbxlink {
namespace {

using testing::EventCapture;
using testing::LoadSession;
using testing::SourceFile;

AmiEvent Ev(std::vector<std::pair<std::string, std::string>> headers) {
  AmiEvent ev;
  for (auto& [k, v] : headers) ev.Add(k, v);
  return ev;
}

std::vector<AmiEvent> Session(const std::string& name) {
  return LoadSession(SourceFile("testdata/lifecycle/" + name));
}

std::vector<std::string> Texts(EventCapture& cap, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& ev : cap.Sent()) {
    if (ev.event == name) out.push_back(ev.Json());
  }
  return out;
}

// Two devices of 101 ring for 201; the second answers. Its events carry the first leg's id.
std::vector<AmiEvent> TwoDevices() {
  const std::string t = "2024-04-23T10:00:0";
  auto nc = [&](const char* ch, const char* num, const char* st, int s) {
    return Ev({{"Event", "Newchannel"}, {"Channel", ch}, {"CallerIDNum", num}, {"ChannelState", st},
               {"Exten", "101"}, {"Linkedid", "L9"}, {"Time", t + std::to_string(s) + "+03:00"}});
  };
  auto ns = [&](const char* ch, const char* st, int s) {
    return Ev({{"Event", "Newstate"}, {"Channel", ch}, {"ChannelState", st},
               {"Time", t + std::to_string(s) + "+03:00"}});
  };
  auto dial = [&](const char* a, const char* b, int s) {
    return Ev({{"Event", "DialBegin"}, {"Channel", a}, {"DestChannel", b},
               {"Time", t + std::to_string(s) + "+03:00"}});
  };
  auto hangup = [&](const char* ch, const char* cause, int s) {
    return Ev({{"Event", "Hangup"}, {"Channel", ch}, {"Cause-txt", cause},
               {"Time", t + std::to_string(s) + "+03:00"}});
  };
  return {nc("SIP/201-01", "201", "4", 0),   nc("PJSIP/101-01", "101", "0", 0),
          nc("PJSIP/101-02", "101", "0", 0), dial("SIP/201-01", "PJSIP/101-01", 0),
          dial("SIP/201-01", "PJSIP/101-02", 0), ns("PJSIP/101-01", "5", 1),
          ns("PJSIP/101-02", "5", 1),        ns("PJSIP/101-02", "6", 3),
          ns("SIP/201-01", "6", 3),          hangup("PJSIP/101-01", "Answered elsewhere", 3),
          hangup("PJSIP/101-02", "Normal Clearing", 8), hangup("SIP/201-01", "Normal Clearing", 8)};
}

// The session with a recording announced for the callee of its first call once it rings.
std::vector<AmiEvent> WithRecording(std::vector<AmiEvent> s) {
  s.insert(s.begin() + 4, Ev({{"Event", "UserEvent"}, {"UserEvent", "StartRecording"},
                              {"recchan", "SIP/202-00000002"}, {"recordingfile", "r.wav"}}));
  return s;
}

TEST(Events, ExactPayloads) {
  struct Case {
    const char* name;
    std::vector<AmiEvent> session;
    std::function<void(EventCapture&)> prepare;
    std::string event;
    std::size_t index;  // which event of that name
    std::string want;
  };
  auto nothing = [](EventCapture&) {};
  const Case cases[] = {
      {"finished and answered: the record", WithRecording(Session("blind-transfer.jsonl")),
       nothing, "calls", 2,
       R"({"time":"2024-04-23T10:00:05+03:00","event":"provider.v1.calls","entire_id":"L1",)"
       R"("call_id":"L1-1","state":"Finished","from":{"extension":"SIP/201","number":"201"},)"
       R"("to":{"extension":"SIP/202","number":"202"},"started":"2024-04-23T10:00:00+03:00",)"
       R"("status":"ANSWER","record":"r.wav",)"
       R"("cause":"Normal Clearing"})"},
      {"calling with user data of the dialled number", Session("blind-transfer.jsonl"),
       [](EventCapture& c) { c.processor().model().phone_data.Set("202", {{"deal", "42"}}); },
       "calls", 0,
       R"({"time":"2024-04-23T10:00:00+03:00","event":"provider.v1.calls","entire_id":"L1",)"
       R"("call_id":"L1-1","state":"Calling","from":{"extension":"SIP/201","number":"201"},)"
       R"("to":{"extension":"SIP/202","number":"202"},"started":"2024-04-23T10:00:00+03:00",)"
       R"("user_data":{"deal":"42"}})"},
      {"finished: status and cause, no user data", Session("blind-transfer.jsonl"),
       [](EventCapture& c) { c.processor().model().phone_data.Set("202", {{"deal", "42"}}); },
       "calls", 2,
       R"({"time":"2024-04-23T10:00:05+03:00","event":"provider.v1.calls","entire_id":"L1",)"
       R"("call_id":"L1-1","state":"Finished","from":{"extension":"SIP/201","number":"201"},)"
       R"("to":{"extension":"SIP/202","number":"202"},"started":"2024-04-23T10:00:00+03:00",)"
       R"("status":"ANSWER","cause":"Normal Clearing"})"},
      {"outside call: line and line number", Session("park-retrieve-dial.jsonl"), nothing,
       "calls", 1,
       R"({"time":"2024-04-23T10:00:02+03:00","event":"provider.v1.calls","entire_id":"L1",)"
       R"("call_id":"L1-1","state":"Connected","from":{"extension":"","number":"79001234567"},)"
       R"("to":{"extension":"SIP/201","number":"201"},"started":"2024-04-23T10:00:00+03:00",)"
       R"("line":"PROVIDER-trunk1",)"
       R"("line_number":"5551000"})"},
      {"cancelled call carries no record", WithRecording(Session("pickup-other-group.jsonl")),
       nothing, "calls", 3,
       R"({"time":"2024-04-23T10:00:03+03:00","event":"provider.v1.calls","entire_id":"L1",)"
       R"("call_id":"L1-1","state":"Finished","from":{"extension":"SIP/201","number":"201"},)"
       R"("to":{"extension":"SIP/202","number":"202"},"started":"2024-04-23T10:00:00+03:00",)"
       R"("status":"CANCEL",)"
       R"("cause":"Answered elsewhere"})"},
      {"a leg that repeats another reports the first leg's id", TwoDevices(), nothing, "calls",
       1,
       R"({"time":"2024-04-23T10:00:03+03:00","event":"provider.v1.calls","entire_id":"L9",)"
       R"("call_id":"L9-1","state":"Connected","from":{"extension":"SIP/201","number":"201"},)"
       R"("to":{"extension":"PJSIP/101","number":"101"},"started":"2024-04-23T10:00:03+03:00"})"},
      {"cdr: zero answer time, no record, provider-only entry",
       Session("provider-ivr-hangup.jsonl"), nothing, "cdr", 0,
       R"({"event":"provider.v1.cdr","entire_id":"L1","details":[{"event":)"
       R"("provider.v1.cdr.detail","call_id":"L1","status":"NOANSWER","call_flow":"",)"
       R"("queue":"","started":"2024-04-23T10:00:09+03:00","answered":"0001-01-01T00:00:00Z",)"
       R"("finished":"2024-04-23T10:00:09+03:00","from":{"extension":"","number":)"
       R"("79001234567"},"to":{"extension":"@app","number":"5551000"},"duration":"0",)"
       R"("conversation":"0","record_file":"","finish_cause":"Unknown"}],)"
       R"("line":"PROVIDER-trunk1","line_number":"5551000"})"},
      {"cdr of the repeated leg carries the first leg's id", TwoDevices(), nothing, "cdr", 0,
       R"({"event":"provider.v1.cdr","entire_id":"L9","details":[{"event":)"
       R"("provider.v1.cdr.detail","call_id":"L9-1","status":"ANSWER","call_flow":"",)"
       R"("queue":"","started":"2024-04-23T10:00:03+03:00","answered":"2024-04-23T10:00:03+03:00",)"
       R"("finished":"2024-04-23T10:00:08+03:00","from":{"extension":"SIP/201","number":"201"},)"
       R"("to":{"extension":"PJSIP/101","number":"101"},"duration":"5","conversation":"5",)"
       R"("record_file":"","finish_cause":"Normal Clearing"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventCapture cap;
    cap.vars().vars["SIP/PROVIDER-trunk1-00000001/FROM_DID"] = "5551000";
    c.prepare(cap);
    cap.Feed(c.session);
    std::vector<std::string> got = Texts(cap, c.event);
    ASSERT_GT(got.size(), c.index);
    EXPECT_EQ(got[c.index], c.want);
  }
}

TEST(Events, InterceptionOfferGoesOutOnceAndTheCallStaysHidden) {
  EventCapture cap;
  const char* trunk = "SIP/PROVIDER-trunk1-00000001";
  cap.Feed({Ev({{"Event", "Newchannel"}, {"Channel", trunk}, {"CallerIDNum", "79001234567"},
                {"ChannelState", "4"}, {"Linkedid", "L1"}, {"Time", "2024-04-23T10:00:00Z"}}),
            Ev({{"Event", "UserEvent"}, {"UserEvent", "InterceptionCTI2"}, {"Channel", trunk},
                {"CallerIDNum", "201"}, {"FROM_DID", "5551000"},
                {"Time", "2024-04-23T10:00:01Z"}})});
  std::vector<uni::UniPhoneEvent> sent = cap.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "calls.intercept.incomplete");
  EXPECT_EQ(sent[0].Json(),
            R"({"time":"2024-04-23T10:00:01Z","event":"provider.v1.calls.intercept",)"
            R"("entire_id":"L1","call_id":"L1-1","state":"Calling","from":{"extension":"",)"
            R"("number":"79001234567"},"to":{"extension":"@app","number":""},)"
            R"("client":"","responsible":null})");
  base::MutexLock lock(&cap.processor().model().mu);
  auto ch = cap.processor().model().channels.at(trunk);
  EXPECT_FALSE(ch->can_intercept);
  EXPECT_EQ(ch->Var("FROM_DID"), "5551000");
}

TEST(Events, VoicemailWaitWithoutEndRunsOutAfterAMinute) {
  EventCapture cap;
  cap.Feed(Session("voicemail-no-end.jsonl"));
  EXPECT_NE(cap.processor().model().GetGroup("L1"), nullptr) << "the wait holds the group";
  cap.clock().Advance(std::chrono::seconds(59));
  EXPECT_NE(cap.processor().model().GetGroup("L1"), nullptr);
  cap.clock().Advance(std::chrono::seconds(1));
  EXPECT_EQ(cap.processor().model().GetGroup("L1"), nullptr);
  // An end announced after the wait changes nothing.
  cap.Feed({Ev({{"Event", "UserEvent"}, {"UserEvent", "voicemail_end"}, {"linkedid", "L1"},
                {"vm-recordingfile", "/v/msg0000.wav"}})});
  std::vector<nlohmann::json> cdr = cap.Json("cdr");
  ASSERT_EQ(cdr.size(), 1u);
  EXPECT_FALSE(cdr[0]["details"][0].contains("voicemail"));
  EXPECT_EQ(cdr[0]["details"][0]["status"], "NOANSWER");
}

TEST(Events, VoicemailEndSendsTheRecordsAtOnceAndOnlyOnce) {
  EventCapture cap;
  std::vector<AmiEvent> s = Session("voicemail-no-end.jsonl");
  s.insert(s.end() - 1, Ev({{"Event", "UserEvent"}, {"UserEvent", "voicemail_end"},
                            {"linkedid", "L1"}, {"vm-recordingfile", "/v/INBOX/msg0000.wav"}}));
  s.push_back(Ev({{"Event", "UserEvent"}, {"UserEvent", "voicemail_end"}, {"linkedid", "L1"},
                  {"vm-recordingfile", "/v/INBOX/msg0001.wav"}}));
  cap.Feed(s);
  EXPECT_EQ(cap.processor().model().GetGroup("L1"), nullptr);
  cap.clock().Advance(std::chrono::seconds(60));  // the wait's time-out finds it closed
  std::vector<nlohmann::json> cdr = cap.Json("cdr");
  ASSERT_EQ(cdr.size(), 1u);
  EXPECT_EQ(cdr[0]["details"][0]["voicemail"], "/v/INBOX/msg0000.mp3");
}

TEST(Events, FreePbxDetectsTheRecordingAndCompletesThreeSecondsLater) {
  EventCapture cap("FreePBX", /*test_mode=*/false);
  cap.vars().vars["SIP/202-00000002/MIXMONITOR_FILENAME"] = "/rec/callee.wav";
  std::vector<AmiEvent> s = Session("freepbx-call.jsonl");
  const std::size_t connected = 6;  // both phones up
  cap.Feed({s.begin(), s.begin() + connected});
  EXPECT_EQ(cap.clock().Pending(), 1u) << "recording detection";
  auto record = [&] {
    base::MutexLock lock(&cap.processor().model().mu);
    return cap.processor().model().channels.at("SIP/201-00000001")->call->cdr.record;
  };
  EXPECT_EQ(record(), "");
  cap.clock().Advance(std::chrono::seconds(3));
  EXPECT_EQ(record(), "/rec/callee.wav");
  cap.Feed({s.begin() + connected, s.end()});
  EXPECT_NE(cap.processor().model().GetGroup("L1"), nullptr);
  EXPECT_EQ(cap.clock().Pending(), 1u) << "one completion timer";
  cap.clock().Advance(std::chrono::seconds(3));
  EXPECT_EQ(cap.processor().model().GetGroup("L1"), nullptr);
  std::vector<nlohmann::json> cdr = cap.Json("cdr");
  ASSERT_EQ(cdr.size(), 1u);
  EXPECT_EQ(cdr[0]["details"][0]["record_file"], "/rec/callee.wav");
}

TEST(Events, CdrEventNamesTheRecordingFileByTheDayOfTheEvent) {
  struct Case {
    const char* name;
    std::string path;  // configured records path
    std::string disposition;
    std::string want;
  };
  const Case cases[] = {
      {"default directory, day in the event's own zone", "", "ANSWERED",
       "/var/spool/asterisk/monitor/2024/04/23/a.wav"},
      {"configured directory without a closing slash", "/data/rec", "ANSWERED",
       "/data/rec/2024/04/23/a.wav"},
      {"unanswered legs name nothing", "", "NO ANSWER", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRecordsPath(c.path);
    EventCapture cap;
    std::vector<AmiEvent> s = Session("freepbx-call.jsonl");
    cap.Feed({s.begin(), s.begin() + 6});
    // The leg's Cdr names the parties the other way round: the call still matches.
    cap.Feed({Ev({{"Event", "Cdr"}, {"Channel", "SIP/202-00000002"},
                  {"DestinationChannel", "SIP/201-00000001"}, {"Disposition", c.disposition},
                  {"linkedid", "L1"}, {"recordingfile", "a.wav"},
                  {"Time", "2024-04-23T00:30:00+03:00"}})});
    cap.Feed({s.begin() + 6, s.end()});
    std::vector<nlohmann::json> cdr = cap.Json("cdr");
    ASSERT_EQ(cdr.size(), 1u);
    EXPECT_EQ(cdr[0]["details"][0]["record_file"], c.want);
  }
  SetRecordsPath("");
}

// The event queue is a hand-off: while nobody takes events the processor waits, and with it
// the intake; every event arrives once taken, in order.
TEST(Events, SlowConsumerSlowsIntakeAndLosesNothing) {
  std::vector<AmiEvent> session =
      LoadSession(SourceFile("testdata/ami/samples/internal-answered.jsonl"));
  // Reference run into a roomy queue: each outgoing event and the AMI event that made it.
  std::vector<std::string> want;
  std::vector<std::size_t> made_by;
  {
    Processor p("", nullptr, true);
    base::Chan<uni::UniPhoneEvent> out(1000);
    p.SetHandler(&out);
    for (std::size_t i = 0; i < session.size(); i++) {
      p.Process(session[i]);
      while (auto ev = out.TryReceive()) {
        want.push_back(ev->event + ev->Json());
        made_by.push_back(i);
      }
    }
  }
  ASSERT_GE(want.size(), 4u);

  Processor p("", nullptr, true);
  base::Chan<uni::UniPhoneEvent> out(0);
  p.SetHandler(&out);
  std::atomic<std::size_t> handled{0};
  std::thread intake([&] {
    for (const AmiEvent& ev : session) {
      p.Process(ev);
      handled++;
    }
  });
  std::vector<std::string> got;
  for (std::size_t i = 0; i < want.size(); i++) {
    // The intake waits inside the event whose output nobody has taken yet.
    EXPECT_TRUE(testing_support::WaitFor([&] { return handled.load() == made_by[i]; }))
        << "event " << i << ": intake at " << handled.load() << ", expected " << made_by[i];
    std::optional<uni::UniPhoneEvent> ev = out.Receive();
    ASSERT_TRUE(ev);
    got.push_back(ev->event + ev->Json());
  }
  intake.join();
  EXPECT_EQ(handled.load(), session.size());
  EXPECT_EQ(got, want);
}

TEST(Events, ReplayModePrintsTheEvents) {
  testing_support::TempDir dir;
  std::ofstream(dir.Path() / "config.json") << R"({"log_level":4})";
  std::ofstream(dir.Path() / "headers.json") << "{}";
  testing_support::Subprocess p;
  ASSERT_TRUE(p.Start({PBXLINK_BINARY, "--test",
                       SourceFile("testdata/ami/samples/internal-answered.jsonl"), "-c",
                       (dir.Path() / "config.json").string(), "-v"},
                      dir.Path().string()));
  std::optional<int> code = p.Wait(std::chrono::seconds(30));  // replay waits 5 s at the end
  ASSERT_TRUE(code);
  const std::string out = p.Output();
  EXPECT_NE(out.find(R"(calls: {"time":"2026-12-15T11:44:14Z","event":"provider.v1.calls",)"
                     R"("entire_id":"1797335050.0","call_id":"1797335050.0-1","state":"Connected")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"(cdr: {"event":"provider.v1.cdr","entire_id":"1797335050.0")"),
            std::string::npos);
}

}  // namespace
}  // namespace pbxlink

namespace pbxlink {
namespace {

TEST(TimerThread, RunsWorkInDueOrderAndDropsWorkPendingAtTheEnd) {
  std::mutex mu;
  std::vector<int> ran;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> lock(mu);
      ran.push_back(n);
    };
  };
  {
    TimerThread timers;
    timers.After(std::chrono::hours(1), record(3));
    timers.After(std::chrono::milliseconds(20), record(2));
    timers.After(std::chrono::milliseconds(0), record(1));
    ASSERT_TRUE(testing_support::WaitFor([&] {
      std::lock_guard<std::mutex> lock(mu);
      return ran.size() == 2;
    }));
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace pbxlink
