#include "pbxlink/model/hint.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "pbxlink/ami/connector.h"
#include "pbxlink/history/records.h"
#include "pbxlink/model/parser.h"
#include "pbxlink/model/processor.h"
#include "pbxlink/ami/recorder.h"
#include "pbxlink/ami/tester.h"
#include "pbxlink/uni/payloads.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tools/ami_replay_process.h"

namespace pbxlink {
namespace {

using testing_support::WaitFor;

std::string Testdata(const std::string& name) { return std::string(TESTDATA_DIR) + "/" + name; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

AmiEvent Ev(std::initializer_list<AmiEvent::Header> headers) {
  AmiEvent ev(headers);
  ev.Add("Time", "2024-04-23T10:00:00+03:00");
  return ev;
}

AmiEvent ExtensionStatus(const std::string& exten, const std::string& hint,
                         const std::string& status) {
  return Ev({{"Event", "ExtensionStatus"}, {"Exten", exten}, {"Hint", hint}, {"Status", status}});
}

AmiEvent ContactStatusDetail(const std::string& endpoint, const std::string& ua) {
  return Ev({{"Event", "ContactStatusDetail"}, {"EndpointName", endpoint}, {"UserAgent", ua}});
}

AmiEvent ContactStatus(const std::string& endpoint, const std::string& status) {
  return Ev({{"Event", "ContactStatus"}, {"EndpointName", endpoint}, {"ContactStatus", status}});
}

// Processes events and collects what the processor sends.
class EventSink {
 public:
  explicit EventSink(Processor* p) : p_(p) { p_->SetHandler(&out_); }
  void Process(const AmiEvent& ev) { p_->Process(ev); }
  // The events sent since the last call.
  std::vector<uni::UniPhoneEvent> Take() {
    std::vector<uni::UniPhoneEvent> got;
    while (out_.Size() > 0) got.push_back(*out_.Receive());
    return got;
  }

 private:
  Processor* p_;
  base::Chan<uni::UniPhoneEvent> out_{100000};
};

// "extension online" per presence event, in order.
std::vector<std::string> Presence(const std::vector<uni::UniPhoneEvent>& events) {
  std::vector<std::string> out;
  for (const auto& ev : events) {
    if (ev.event != "presence") continue;
    auto j = ev.data->ToJson();
    out.push_back(j["extension"].get<std::string>() + " " + j["number"].get<std::string>() + " " +
                  (j["online"].get<bool>() ? "online" : "offline"));
  }
  return out;
}

TEST(Hint, ExtractChannelFromHint) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"plain", "SIP/201", "SIP/201"},
      {"with dnd", "PJSIP/101&Custom:DND101", "PJSIP/101"},
      {"with presence", "SIP/201,CustomPresence:201", "SIP/201"},
      {"both", "PJSIP/102,CustomPresence:102&Custom:DND102", "PJSIP/102"},
      {"queue", "Queue:support_avail", "Queue:support_avail"},
      {"empty", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractChannelFromHint(c.in), c.want);
  }
}

class PresenceTest : public ::testing::Test {
 protected:
  Processor p_{"", nullptr, true};
  EventSink sink_{&p_};
};

TEST_F(PresenceTest, OnlineFlagChangesSendPresence) {
  sink_.Process(ExtensionStatus("201", "SIP/201", "4"));
  EXPECT_TRUE(sink_.Take().empty()) << "a new hint that is unavailable stays offline silently";
  ASSERT_NE(p_.model().GetHint("SIP/201"), nullptr);
  EXPECT_FALSE(p_.model().GetHint("SIP/201")->Online());

  sink_.Process(ExtensionStatus("201", "SIP/201", "0"));
  auto got = sink_.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, "presence");
  EXPECT_EQ(got[0].Json(),
            R"({"time":"2024-04-23T10:00:00+03:00","event":"provider.v1.presence",)"
            R"("extension":"SIP/201","number":"201","online":true})");

  sink_.Process(ExtensionStatus("201", "SIP/201", "1"));
  sink_.Process(ExtensionStatus("201", "SIP/201", "8"));
  sink_.Process(ExtensionStatus("201", "SIP/201", "-1"));
  EXPECT_TRUE(sink_.Take().empty()) << "in use, ringing and unknown are all reachable";

  sink_.Process(ExtensionStatus("201", "SIP/201", "4"));
  EXPECT_EQ(Presence(sink_.Take()), std::vector<std::string>{"SIP/201 201 offline"});
  sink_.Process(ExtensionStatus("201", "SIP/201", "busy"));
  EXPECT_EQ(Presence(sink_.Take()), std::vector<std::string>{"SIP/201 201 online"})
      << "a status that is not a number reads as 0";
}

TEST_F(PresenceTest, HintNamedFirstInTheHintText) {
  sink_.Process(ExtensionStatus("101", "PJSIP/101&Custom:DND101", "0"));
  EXPECT_EQ(Presence(sink_.Take()), std::vector<std::string>{"PJSIP/101 101 online"});
  auto hint = p_.model().GetHint("PJSIP/101");
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->number, "101");
  EXPECT_EQ(p_.model().GetHintByNumber("101"), hint);
  EXPECT_EQ(p_.model().GetHintByNumber("10"), nullptr);
  EXPECT_EQ(p_.model().GetHint("PJSIP/101&Custom:DND101"), nullptr);
}

TEST_F(PresenceTest, DeviceUserAgentsAccumulateOnce) {
  sink_.Process(ExtensionStatus("101", "PJSIP/101", "0"));
  sink_.Process(ContactStatusDetail("101", "A"));
  sink_.Process(ContactStatusDetail("101", "B"));
  sink_.Process(ContactStatusDetail("101", "A"));
  sink_.Process(ContactStatusDetail("102", "C"));  // no hint: nothing happens
  EXPECT_EQ(p_.model().GetHint("PJSIP/101")->UserAgent(), "A;B");
  EXPECT_EQ(p_.model().GetHint("PJSIP/102"), nullptr);
  // Without a PBX link a removed contact is left alone (there is nobody to refill it).
  sink_.Process(ContactStatus("101", "Removed"));
  EXPECT_EQ(p_.model().GetHint("PJSIP/101")->UserAgent(), "A;B");
}

TEST_F(PresenceTest, HintTableIsSafeToReadWhileEventsChangeIt) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      if (auto h = p_.model().GetHintByNumber("101")) (void)(h->UserAgent().size() + h->Online());
    }
  });
  for (int i = 0; i < 300; i++) {
    sink_.Process(ExtensionStatus("101", "PJSIP/101", i % 2 ? "4" : "0"));
    sink_.Process(ContactStatusDetail("101", "ua" + std::to_string(i % 7)));
  }
  done = true;
  reader.join();
  EXPECT_EQ(Presence(sink_.Take()).size(), 300u);
  EXPECT_EQ(p_.model().GetHint("PJSIP/101")->UserAgent(), "ua0;ua1;ua2;ua3;ua4;ua5;ua6");
}

// Queue member lists collected from the answer to a QueueStatus action.
class QueueStatusTest : public PresenceTest {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_tz_ = tz;
    had_tz_ = tz != nullptr;
    setenv("TZ", "Europe/Moscow", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static AmiEvent Member(const std::string& id, const std::string& location,
                         const std::string& last_call, const std::string& status = "1",
                         const std::string& taken = "0") {
    return Ev({{"Event", "QueueMember"},
               {"ActionID", id},
               {"Queue", "support"},
               {"Location", location},
               {"Status", status},
               {"CallsTaken", taken},
               {"LastCall", last_call}});
  }
  static AmiEvent Complete(const std::string& id) {
    return Ev({{"Event", "QueueStatusComplete"}, {"ActionID", id}});
  }

  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_F(QueueStatusTest, MembersOfOneActionBecomeOneEvent) {
  const std::string id = "1712345678.12_support";
  sink_.Process(Member(id, "Local/101@from-queue/n", "0"));
  sink_.Process(Member("1712345678.99_support", "Local/103@from-queue/n", "0"));
  sink_.Process(Member(id, "Local/102@from-queue/n", "1797335107", "2", "3"));
  sink_.Process(Member(id, "SIP/203", "-5", "x", "many"));
  EXPECT_TRUE(sink_.Take().empty()) << "nothing is sent before the list is complete";

  sink_.Process(Complete(id));
  auto got = sink_.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, "queue.status");
  EXPECT_EQ(got[0].Json(),
            R"({"name":"support","member":[)"
            R"({"number":"101","status":1,"calls_taken":0,"last_call":"0001-01-01T00:00:00Z"},)"
            R"({"number":"102","status":2,"calls_taken":3,"last_call":"2026-12-15T14:45:07+03:00"},)"
            R"({"number":"203","status":0,"calls_taken":0,"last_call":"0001-01-01T00:00:00Z"}]})");
  auto status = std::dynamic_pointer_cast<const history::QueueStatus>(got[0].data);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->EntireID, "1712345678.12");

  sink_.Process(Complete(id));
  EXPECT_TRUE(sink_.Take().empty()) << "a list is sent once";
  EXPECT_EQ(p_.qs.count("1712345678.99_support"), 1u) << "another action's list waits on";
}

TEST_F(QueueStatusTest, CompleteWithoutMembersSendsNothing) {
  sink_.Process(Complete("1712345678.12_support"));
  EXPECT_TRUE(sink_.Take().empty());
}

TEST(QueueMemberNumber, FromLocation) {
  struct Case {
    const char* name;
    const char* location;
    const char* want;
  };
  const Case kCases[] = {
      {"local", "Local/101@from-queue/n", "101"},
      {"plain sip member", "SIP/203", "203"},
      {"plain pjsip member", "PJSIP/101", "101"},
      {"named peer", "SIP/trunk", ""},
      {"local without number", "Local/s@from-queue/n", ""},
      {"no slash", "101@from-queue", ""},
      {"not a number", "Local/bob@from-queue/n", ""},
      {"at before slash", "Local@x/101", ""},
      {"empty number", "Local/@from-queue/n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Processor p("", nullptr, true);
    EventSink sink(&p);
    sink.Process(Ev({{"Event", "QueueMember"}, {"ActionID", "a_q"}, {"Location", c.location}}));
    sink.Process(Ev({{"Event", "QueueStatusComplete"}, {"ActionID", "a_q"}}));
    auto got = sink.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data->ToJson()["member"][0]["number"], c.want);
  }
}

// Recorded sessions replayed straight into the processor (no PBX link for details).
std::vector<uni::UniPhoneEvent> ReplaySample(Processor* p, const std::string& sample) {
  EventSink sink(p);
  auto events = ReadSessionFile(Testdata("ami/samples/" + sample));
  EXPECT_TRUE(events.has_value());
  if (!events) return {};
  for (const TestEvent& ev : *events) sink.Process(ev.Data);
  return sink.Take();
}

TEST(PresenceSamples, PhonesRegistering) {
  Processor p("", nullptr, true);
  auto got = ReplaySample(&p, "phones-register.jsonl");
  EXPECT_EQ(Presence(got), (std::vector<std::string>{
                               "SIP/202 202 online",
                               "Queue:support_avail 600 online",
                               "SIP/201 201 online",
                               "SIP/203 203 online",
                           }));
  EXPECT_EQ(got.size(), 4u);
}

TEST(PresenceSamples, ActionsDuringCall) {
  Processor p("", nullptr, true);
  auto got = ReplaySample(&p, "actions-during-call.jsonl");
  // Ringing and in use are reachable: each hint reports online once, on its first status.
  EXPECT_EQ(Presence(got), (std::vector<std::string>{
                               "SIP/201 201 online",
                               "SIP/202 202 online",
                               "SIP/203 203 online",
                               "Queue:support_avail 600 online",
                           }));
  // The QueueStatus answer of that session lists plain SIP members: their numbers are those
  // of their peers.
  int queue_events = 0;
  for (const auto& ev : got) {
    if (ev.event != "queue.status") continue;
    queue_events++;
    auto j = ev.data->ToJson();
    EXPECT_EQ(j["name"], "support");
    ASSERT_EQ(j["member"].size(), 2u);
    EXPECT_EQ(j["member"][0]["number"], "203");
    EXPECT_EQ(j["member"][1]["number"], "202");
    EXPECT_EQ(j["member"][0]["calls_taken"], 1);
    EXPECT_EQ(j["member"][1]["status"], 2);
    EXPECT_EQ(j["member"][1]["last_call"], "0001-01-01T00:00:00Z");
  }
  EXPECT_EQ(queue_events, 1);
}

// The processor behind a real AMI link: the connector against the ami-replay peer.
class PresenceOverAmiTest : public ::testing::Test {
 protected:
  void StartPeer(const std::string& session, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{session, "--secret", "pw", "--action-log", dir_.File("actions")};
    args.insert(args.end(), extra.begin(), extra.end());
    auto st = peer_.Start(args);
    ASSERT_TRUE(st.has_value()) << st.error().message;
  }

  void Connect(Recorder* recorder = nullptr) {
    ConnectorOptions o;
    o.password = "pw";
    o.port = std::to_string(peer_.Port());
    o.recorder = recorder;
    o.action_timeout = action_timeout_;
    auto c = NewConnector(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().message;
    connector_ = std::move(*c);
    parser_ = NewParser("", connector_.get(), false);
    parser_->processor().SetHintDetailer(connector_.get());
    parser_->processor().SetHandler(&out_);
    pump_ = std::thread([this] { parser_->Parse(); });
    collector_ = std::thread([this] {
      while (auto ev = out_.Receive()) {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(std::move(*ev));
      }
    });
  }

  void TearDown() override {
    if (connector_) connector_->Stop();
    if (pump_.joinable()) pump_.join();
    out_.Close();
    if (collector_.joinable()) collector_.join();
  }

  std::shared_ptr<Hint> HintOf(const std::string& name) {
    return parser_->processor().model().GetHint(name);
  }

  std::vector<uni::UniPhoneEvent> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

  testing_support::TempDir dir_;
  std::chrono::milliseconds action_timeout_{1000};
  ami_replay::Process peer_;
  std::unique_ptr<Connector> connector_;
  std::unique_ptr<Parser> parser_;
  base::Chan<uni::UniPhoneEvent> out_{0};
  std::thread pump_;
  std::thread collector_;
  std::mutex mu_;
  std::vector<uni::UniPhoneEvent> events_;
};

TEST_F(PresenceOverAmiTest, SipUserAgentFromThePeerDetails) {
  std::ofstream(dir_.File("session.jsonl"))
      << R"({"Event":"ExtensionStatus","Exten":"202","Context":"internal","Hint":"SIP/202",)"
         R"("Status":"0","Time":"2024-04-23T10:00:00+03:00"})"
      << "\n";
  StartPeer(dir_.File("session.jsonl"),
            {"--reply", "SIPshowPeer=" + Testdata("presence/sipshowpeer-202.txt")});
  Connect();
  ASSERT_TRUE(WaitFor([&] {
    auto h = HintOf("SIP/202");
    return h && !h->UserAgent().empty();
  }));
  EXPECT_EQ(HintOf("SIP/202")->UserAgent(), "baresip v1.0.0 (x86_64/linux)");
  EXPECT_TRUE(HintOf("SIP/202")->Online());
  EXPECT_NE(ReadAll(dir_.File("actions")).find(R"("Action":"SIPshowPeer","Peer":"202")"),
            std::string::npos);
}

// A start-up burst of idle SIP hints (one detail request each) and an outside call (its line
// asked for): a session record of `hints` states and that call, whose channels hang up unless
// `keep_call`. The PBX has "FROM_DID" for the trunk's channel.
// `hints` idle phones (with `again`, each then busy and idle again), then a trunk call.
std::string burstSession(testing_support::TempDir& dir, int hints, bool keep_call,
                         bool again = false) {
  const std::string path = dir.File(keep_call ? "burst-kept.log" : "burst.log");
  std::ofstream out(path);
  const std::string at = "AMI[2024-04-23T10:00:00+03:00] ";
  out << at << R"(Variable {"Channel":"SIP/PROVIDER-trunk1-00000001","Variable":"FROM_DID",)"
      << R"("Value":"5551000"})" << "\n";
  for (const char* status : again ? std::vector<const char*>{"0", "1", "0"}
                                  : std::vector<const char*>{"0"}) {
    for (int i = 0; i < hints; i++) {
      const std::string exten = std::to_string(300 + i);
      out << at << R"(ExtensionStatus {"Event":"ExtensionStatus","Exten":")" << exten
          << R"(","Context":"internal","Hint":"SIP/)" << exten << R"(","Status":")" << status
          << R"(","Time":"2024-04-23T10:00:00+03:00"})" << "\n";
    }
  }
  std::ifstream call(Testdata("lifecycle/trunk-in-ringing-first.jsonl"));
  std::string line;
  while (std::getline(call, line)) {
    auto ev = nlohmann::json::parse(line);
    if (keep_call && ev["Event"] == "Hangup") continue;
    out << at << ev["Event"].get<std::string>() << " " << line << "\n";
  }
  return path;
}

int Count(const std::vector<uni::UniPhoneEvent>& events, const std::string& name) {
  int n = 0;
  for (const auto& ev : events) n += ev.event == name;
  return n;
}

std::string CallStates(const std::vector<uni::UniPhoneEvent>& events) {
  std::string out;
  for (const auto& ev : events) {
    if (ev.event == "calls") out += ev.data->ToJson().dump() + " ";
  }
  return out;
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The PBX answers nothing within the test: every event still goes through and out at once,
// and the model is free for readers meanwhile. (Waiting for the answers under the lock, as a
// synchronous round trip does, holds the first event for the whole action time-out.)
TEST_F(PresenceOverAmiTest, UnansweredQuestionsHoldNoEventAndNoReader) {
  constexpr int kHints = 40;
  StartPeer(burstSession(dir_, kHints, false, true), {"--answer-delay", "600000"});
  action_timeout_ = std::chrono::milliseconds(600000);
  Connect();
  ASSERT_TRUE(WaitFor([&] {
    auto got = Events();
    return Count(got, "presence") >= kHints && Count(got, "calls") == 3 &&
           Count(got, "cdr") == 1;
  })) << Count(Events(), "presence") << " presence events, calls: " << CallStates(Events());
  // The call went out, and ended, without its line number, which only the answer gives.
  auto got = Events();
  std::string last_state;
  for (const auto& ev : got) {
    if (ev.event == "calls") last_state = ev.data->ToJson()["state"].get<std::string>();
  }
  EXPECT_EQ(last_state, "Finished");
  EXPECT_EQ(CallStates(got).find("5551000"), std::string::npos) << CallStates(got);
  for (int i = 0; i < kHints; i++) {
    auto hint = HintOf("SIP/" + std::to_string(300 + i));
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->UserAgent(), "");
  }
  // Every question was put, each once (a phone idle again while its question is open is not
  // asked again), and all are still open.
  ASSERT_TRUE(WaitFor([&] {
    std::string actions = ReadAll(dir_.File("actions"));
    return Occurrences(actions, R"("Action":"SIPshowPeer")") >= kHints &&
           Occurrences(actions, R"("Variable":"FROM_DID")") == 1;
  })) << ReadAll(dir_.File("actions"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Occurrences(ReadAll(dir_.File("actions")), R"("Action":"SIPshowPeer")"), kHints);
}

// Answers that come late are applied when they come: each hint gets its user agent, and the
// trunk's channel learns its line number (asked once, never again).
TEST_F(PresenceOverAmiTest, LateAnswersAreAppliedWhenTheyCome) {
  constexpr int kHints = 40;
  StartPeer(burstSession(dir_, kHints, true),
            {"--answer-delay", "100", "--reply",
             "SIPshowPeer=" + Testdata("presence/sipshowpeer-202.txt")});
  action_timeout_ = std::chrono::milliseconds(30000);
  Connect();
  ASSERT_TRUE(WaitFor([&] {
    for (int i = 0; i < kHints; i++) {
      auto hint = HintOf("SIP/" + std::to_string(300 + i));
      if (!hint || hint->UserAgent() != "baresip v1.0.0 (x86_64/linux)") return false;
    }
    return true;
  }));
  Model& model = parser_->processor().model();
  ASSERT_TRUE(WaitFor([&] {
    base::ReaderMutexLock lock(&model.mu);
    auto ch = model.channels.find("SIP/PROVIDER-trunk1-00000001");
    return ch != model.channels.end() && ch->second->Var("FROM_DID") == "5551000";
  }));
  std::string actions = ReadAll(dir_.File("actions"));
  EXPECT_EQ(Occurrences(actions, R"("Variable":"FROM_DID")"), 1) << actions;
}

TEST_F(PresenceOverAmiTest, PjsipDevicesAndNoPasswordInLogsOrRecords) {
  base::log::Default().SetLevel(base::log::Level::kTrace);
  std::mutex log_mu;
  std::string log_text;
  base::log::Default().SetOutput(
      [&](std::string_view line) {
        std::lock_guard<std::mutex> lock(log_mu);
        log_text.append(line);
      },
      false);
  auto records_dir = dir_.File("records");
  std::filesystem::create_directory(records_dir);
  auto recorder = NewRecorder(records_dir, RecordMode::kPerRun);
  ASSERT_TRUE(recorder.has_value()) << recorder.error().message;

  StartPeer(Testdata("ami/samples/pjsip-register.jsonl"));
  Connect(recorder->get());
  const std::string both = "baresip v1.0.0 (softphone-B);baresip v1.0.0 (x86_64/linux)";
  // The recorded stream carries the original session's answers too, so the hints may fill
  // before our own question has reached the PBX: the wait covers both.
  const std::string asked = R"("Action":"PJSIPShowEndpoint","Endpoint":"101")";
  bool filled = WaitFor([&] {
    auto h = HintOf("PJSIP/101");
    return h && h->UserAgent() == both && HintOf("PJSIP/102") != nullptr &&
           ReadAll(dir_.File("actions")).find(asked) != std::string::npos;
  });
  connector_->Stop();
  pump_.join();
  (*recorder)->Terminate();
  base::log::Default().SetOutput(
      [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stdout); }, false);
  base::log::Default().SetLevel(base::log::Level::kInfo);
  ASSERT_TRUE(filled) << "user agent: " << (HintOf("PJSIP/101") ? HintOf("PJSIP/101")->UserAgent() : "");

  EXPECT_EQ(Presence(Events()),
            (std::vector<std::string>{"PJSIP/101 101 online", "PJSIP/102 102 online"}));
  // The details were asked for on the endpoints' reachability, by their bare name.
  std::string actions = ReadAll(dir_.File("actions"));
  EXPECT_NE(actions.find(asked), std::string::npos);

  std::string record = ReadAll((*recorder)->FileName());
  EXPECT_NE(record.find("ContactStatusDetail"), std::string::npos) << "the reply is recorded";
  EXPECT_EQ(record.find("AuthDetail"), std::string::npos);
  EXPECT_EQ(record.find("pw101"), std::string::npos);
  std::lock_guard<std::mutex> lock(log_mu);
  EXPECT_NE(log_text.find("PJSIPShowEndpoint"), std::string::npos) << "actions are logged";
  EXPECT_EQ(log_text.find("pw101"), std::string::npos);
}

}  // namespace
}  // namespace pbxlink
