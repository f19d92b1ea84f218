#include "pbxlink/commands/response.h"

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pbxlink/commands/api.h"
#include "pbxlink/commands/test_model.h"
#include "pbxlink/history/file_storage.h"

namespace pbxlink {
namespace {

using nlohmann::json;

TEST(Envelope, OnlyTheKeysThatAreSet) {
  EXPECT_EQ(success(), R"({"result":"Success"})");
  EXPECT_EQ(wrapError(errCallNotFound), R"({"result":"Error: call not found"})");
  EXPECT_EQ(wrapPiece(2, 3, {{"a", 1}}), R"({"result":"Success","no":2,"total":3,"data":{"a":1}})");
  EXPECT_EQ(successWith(json::array()), R"({"result":"Success","data":[]})");
}

TEST(SharedOperations, NumbersChannelsAndEscapes) {
  EXPECT_EQ(clearNumber("+7 (999) 123-45-67 ext."), "+79991234567");
  EXPECT_EQ(clearNumber(""), "");
  struct Case {
    const char* endpoint;
    const char* context;
    const char* want;
  };
  const Case kLocal[] = {
      {"PJSIP/101", "internal-originate", "Local/101@internal-originate"},
      {"SIP/201", "x", "Local/201@x"},
      {"Local/101@ctx", "x", "Local/101@ctx"},
      {"101", "x", "101"},
  };
  for (const Case& c : kLocal) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(localChannel(c.endpoint, c.context), c.want);
  }
  EXPECT_EQ(pathEscape("2024/04/23/a b,c;d?.wav"), "2024%2F04%2F23%2Fa%20b%2Cc%3Bd%3F.wav");
  EXPECT_EQ(pathEscape("a+b=c@d:e$f&g~h-i_j"), "a+b=c@d:e$f&g~h-i_j");
}

TEST(SharedOperations, VariableJoining) {
  ActionParams p;
  appendVariable(&p, "a=1");
  EXPECT_EQ(p["Variable"], "a=1");
  appendVariable(&p, "b=2");
  EXPECT_EQ(p["Variable"], "a=1,b=2");
  p["Variable"] = "c=3,";
  appendVariable(&p, "d=4");
  EXPECT_EQ(p["Variable"], "c=3,d=4");
}

TEST(AutoAnswer, FirstMatchingRuleByUserAgent) {
  const std::vector<AutoAnswerRule> rules = {
      {"Call-Info: answer-after=0", {{"Zentrix", "Alert-Info: auto"}}, {"yealink", "Fanvil"}},
      {"X-Auto: 1", {}, {"grandstream", "yealink"}},
  };
  struct Case {
    const char* name;
    const char* agent;
    const char* channel;
    bool matched;
    const char* variable;
  };
  const Case kCases[] = {
      {"capitals in the agent match a lower-case pattern", "Yealink SIP-T46S", "SIP/101", true,
       "Call-Info: answer-after=0"},
      {"a pjsip channel takes the flavour's header", "yealink", "PJSIP/101", true,
       "Alert-Info: auto"},
      {"a pattern with capitals never matches", "fanvil x4", "SIP/101", false, ""},
      {"the second rule", "Grandstream GXP", "PJSIP/101", true, "X-Auto: 1"},
      {"no rule", "Snom", "PJSIP/101", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ActionParams p;
    EXPECT_EQ(setAutoAnswer(&p, c.agent, c.channel, rules), c.matched);
    EXPECT_EQ(p["Variable"], c.variable);
  }
  ActionParams p{{"Variable", "origCid=1"}};
  EXPECT_TRUE(setAutoAnswer(&p, "yealink", "SIP/1", rules));
  EXPECT_EQ(p["Variable"], "origCid=1,Call-Info: answer-after=0");
}

TEST(UID, RandomVersionFourUuids) {
  UID uid;
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string s = uid.String();
    ASSERT_EQ(s.size(), 36u) << s;
    for (int k = 0; k < 36; ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(s[k], '-') << s;
      } else {
        ASSERT_TRUE((s[k] >= '0' && s[k] <= '9') || (s[k] >= 'a' && s[k] <= 'f')) << s;
      }
    }
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Preset, FlavourSwitches) {
  struct Case {
    const char* pbx;
    bool mp3;
    bool want_zentrix;
    bool want_mp3;
  };
  const Case kCases[] = {
      {"", false, true, true},          {"Zentrix", false, true, true},
      {"FreePBX", false, false, false}, {"FreePBX", true, false, true},
      {"zentrix", false, false, false},
  };
  Model m;
  UID uid;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pbx);
    auto api = NewApplicationInterface(&m, nullptr, nullptr, nullptr, &uid, {});
    EXPECT_TRUE(api->zentrix());
    EXPECT_TRUE(api->mp3playback());
    api->Preset(c.pbx, c.mp3);
    EXPECT_EQ(api->zentrix(), c.want_zentrix);
    EXPECT_EQ(api->mp3playback(), c.want_mp3);
  }
  auto api = NewApplicationInterface(&m, nullptr, nullptr, nullptr, &uid, {"", "t", "", false, {}});
  EXPECT_EQ(api->originate().DefaultContext, "all_peers");
  EXPECT_EQ(api->originate().TransferContext, "t");
  EXPECT_EQ(api->originate().OriginateContext, "internal-originate");
}

// Commands that need no PBX, through Invoke as the HTTP API calls them.
class InvokeTest : public ::testing::Test {
 protected:
  InvokeTest() { api_ = NewApplicationInterface(&m_, nullptr, nullptr, nullptr, &uid_, {}); }
  Model m_;
  UID uid_;
  std::unique_ptr<ApplicationInterface> api_;
};

TEST_F(InvokeTest, ServiceCommandsAndUnknownNames) {
  EXPECT_EQ(api_->Invoke("daemon.asterisk.ping", ""), "PONG");
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.nothing", "{}"),
            R"({"result":"Error: command not found"})");
  EXPECT_EQ(api_->Invoke("v1.cmd.calls.dial", "{}"), R"({"result":"Error: command not found"})");
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.contract", ""),
            R"({"result":"Success","data":["v1.cmd.calls.dial","v1.cmd.calls.hangup",)"
            R"("v1.cmd.calls.active","v1.cmd.calls.redirect","v1.cmd.calls.redirect-abort",)"
            R"("v1.cmd.calls.hold","v1.cmd.calls.dtmf","v1.cmd.extensions.presence",)"
            R"("v1.cmd.extensions.detail","v1.cmd.spy","v1.cmd.records.get",)"
            R"("v1.cmd.records.listen","v1.cmd.meetings.create","v1.cmd.meetings.invite",)"
            R"("v1.cmd.meetings.kick","v1.cmd.meetings.transform"]})");
  EXPECT_EQ(ApplicationInterface::Subjects().size(), 25u);

  api_->TEST_SetStart(base::Time::Now().Add(-std::chrono::hours(49)));
  json st = json::parse(api_->Invoke("daemon.asterisk.status", ""));
  EXPECT_EQ(st["state"], "ok");
  EXPECT_FALSE(st.contains("last_error"));
  EXPECT_EQ(st["name"], "div-ezevudad");
  EXPECT_EQ(st["version"], "2.7.20240423.348");
  EXPECT_TRUE(st["uptime"].get<std::string>().starts_with("2d1h0m")) << st["uptime"];
}

// A node name goes after the fixed beginning of every command subject, into the contract's
// names and into the status record; over HTTP both the plain and the node's names work.
TEST_F(InvokeTest, NodeNameInSubjectsContractAndStatus) {
  EXPECT_FALSE(json::parse(api_->Invoke("daemon.asterisk.status", "")).contains("node"));
  api_->SetNode("east");
  struct Case {
    const char* name;
    const char* subject;
  };
  const Case kCases[] = {
      {"daemon.asterisk.ping", "daemon.asterisk.east.ping"},
      {"daemon.asterisk.status", "daemon.asterisk.east.status"},
      {"provider.v1.cmd.contract", "provider.v1.cmd.east.contract"},
      {"provider.v1.cmd.calls.redirect-abort", "provider.v1.cmd.east.calls.redirect-abort"},
      {"provider.v1.cmd.meetings.details", "provider.v1.cmd.east.meetings.details"},
      {"v1.cmd.spy", "v1.cmd.east.spy"},
  };
  for (const Case& c : kCases) EXPECT_EQ(api_->NodeSubject(c.name), c.subject);
  EXPECT_EQ(api_->Invoke("daemon.asterisk.east.ping", ""), "PONG");
  EXPECT_EQ(api_->Invoke("daemon.asterisk.ping", ""), "PONG");
  EXPECT_EQ(api_->Invoke("daemon.asterisk.west.ping", ""),
            R"({"result":"Error: command not found"})");
  json contract = json::parse(api_->Invoke("provider.v1.cmd.east.contract", ""));
  ASSERT_EQ(contract["data"].size(), 16u);
  EXPECT_EQ(contract["data"][0], "v1.cmd.east.calls.dial");
  EXPECT_EQ(contract["data"][15], "v1.cmd.east.meetings.transform");
  json st = json::parse(api_->Invoke("daemon.asterisk.status", ""));
  EXPECT_EQ(st["node"], "east");
  EXPECT_EQ(st["name"], "div-ezevudad");
}

// Every run is counted under its command, and an error answer also as a failure.
TEST_F(InvokeTest, CountsRunsAndErrorAnswers) {
  auto count = [&](std::string_view name) {
    for (const auto& c : api_->Counts()) {
      if (c.name == name) return std::make_pair(c.calls, c.failures);
    }
    return std::make_pair(std::uint64_t{999}, std::uint64_t{999});
  };
  EXPECT_EQ(api_->Counts().size(), ApplicationInterface::Subjects().size());
  EXPECT_EQ(count("daemon.asterisk.ping"), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  for (int i = 0; i < 3; ++i) (void)api_->Invoke("daemon.asterisk.ping", "");
  (void)api_->Invoke("provider.v1.cmd.calls.hangup", R"({"call_id":"nope-1"})");
  (void)api_->Invoke("provider.v1.cmd.calls.hangup", "{not json");
  (void)api_->Invoke("provider.v1.cmd.contract", "");
  EXPECT_EQ(count("daemon.asterisk.ping"), std::make_pair(std::uint64_t{3}, std::uint64_t{0}));
  EXPECT_EQ(count("provider.v1.cmd.calls.hangup"),
            std::make_pair(std::uint64_t{2}, std::uint64_t{2}));
  EXPECT_EQ(count("provider.v1.cmd.contract"), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
}

TEST_F(InvokeTest, PayloadsThatDoNotDecode) {
  struct Case {
    const char* payload;
    const char* want_prefix;
  };
  const Case kCases[] = {
      {"", "Error: parse error at line 1, column 1"},
      {"{\"call_id\":", "Error: parse error"},
      {"[1]", "Error: cannot decode request: want an object, got array"},
      {R"({"call_id":12})", R"(Error: cannot decode "call_id": want text, got number)"},
      {R"({"call_id":"1-1","whom":"PJSIP/1"})", R"(Error: cannot decode "whom": want an object)"},
      {R"({"call_id":"1-1","whom":{"number":5}})", R"(Error: cannot decode "whom.number")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.payload);
    json j = json::parse(api_->Invoke("provider.v1.cmd.calls.hangup", c.payload));
    EXPECT_EQ(j.size(), 1u);
    EXPECT_TRUE(j["result"].get<std::string>().starts_with(c.want_prefix)) << j["result"];
  }
  // Unknown keys are ignored, missing ones are empty, a null is missing.
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.calls.hangup",
                         R"({"CALL_ID":null,"extra":{"x":[1,2]},"whom":null})"),
            R"({"result":"Error: call not found"})");
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.calls.history", R"({"number":"101","limit":"5"})"),
            R"({"result":"Error: cannot decode \"limit\": want an integer, got string"})");
}

TEST_F(InvokeTest, QueriesOverHttpAnswerOnlyTheFinalEnvelope) {
  testing::ModelBuilder b(&m_);
  b.AddCall("1.1-1", b.Chan("PJSIP/101-1", "101"), b.Chan("PJSIP/102-2", "102"), kCallConnected);
  b.AddHint("PJSIP/101", "101", "", true);
  b.AddHint("PJSIP/102", "102", "", false);
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.calls.active", ""), R"({"result":"Success"})");
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.extensions.presence", "garbage"),
            R"({"result":"Success"})");
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.calls.history", R"({"number":"101","limit":5})"),
            R"({"result":"Success"})");
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.extensions.detail", R"({"number":"102"})"),
            R"({"result":"Success","data":{"name":"","extension":"PJSIP/102","number":"102","online":false}})");
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.extensions.detail", R"({"number":"10"})"),
            R"({"result":"Error: extension not found"})");
}

TEST_F(InvokeTest, RoomDetailsAndRecordLinks) {
  testing::ModelBuilder b(&m_);
  b.AddRoom("0a0b");
  auto full = b.AddRoom("3f2a");
  {
    base::MutexLock lock(&m_.mu);
    full->organizer = b.Chan("PJSIP/101-0000000a", "101");
    full->members["PJSIP/101-0000000a"] = full->organizer;
    full->invites["PJSIP/104-0000000d"] = b.Chan("PJSIP/104-0000000d", "104");
  }
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.meetings.details", R"({"room":"0a0b"})"),
            R"({"result":"Success","data":{"organizer":{"extension":"","number":""},)"
            R"("members":[],"invites":[]}})");
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.meetings.details", R"({"room":"3f2a"})"),
            R"({"result":"Success","data":{"organizer":{"extension":"PJSIP/101","number":"101"},)"
            R"("members":[{"extension":"PJSIP/101","number":"101"}],)"
            R"("invites":[{"extension":"PJSIP/104","number":"104"}]}})");
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.meetings.details", R"({"room":"ffff"})"),
            R"({"result":"Error: conference room not found"})");
  // Without a recordings locator no recording is known.
  EXPECT_EQ(api_->Invoke("provider.v1.cmd.records.get", R"({"record":"a.wav"})"),
            R"({"result":"Error: call record not found"})");
}

// A copies store that already holds one copy and cannot download others.
class OneCopy : public history::Storage {
 public:
  base::Result<std::string> Add(std::string_view, const std::string& url, int) override {
    return base::Fail("cannot download " + url);
  }
  base::Result<std::string> AddLocal(std::string_view, const std::string&,
                                     std::string_view relative) override {
    return base::Fail("cannot copy " + std::string(relative));
  }
  std::optional<std::string> Get(std::string_view id) override {
    if (id == "1700000000.1") return std::string("1700000000.1.mp3");
    return std::nullopt;
  }
};

TEST(RecordGet, LinksThroughTheRecordingsLocator) {
  Model m;
  UID uid;
  OneCopy copies;
  history::Records records(&copies, "/files", "http://127.0.0.1:1/rec?id=%s");
  auto api = NewApplicationInterface(&m, nullptr, &records, nullptr, &uid, {});
  EXPECT_EQ(api->Invoke("provider.v1.cmd.records.get", R"({"record":"1700000000.1"})"),
            R"({"result":"Success","data":{"path":"http://127.0.0.1:8000/history/files/1700000000.1.mp3"}})");
  EXPECT_EQ(api->Invoke("provider.v1.cmd.records.get", R"({"record":"1700000000.2"})"),
            R"({"result":"Error: call record not found"})");
}

// Whether another thread takes the model's exclusive lock (as the processor does for every
// event) within a deadline. A command that waits for the bus or the PBX must not hold the
// model meanwhile. The probes are joined when the probe goes, once the command has returned.
class ModelLockProbe {
 public:
  explicit ModelLockProbe(Model* m) : m_(m) {}
  ~ModelLockProbe() {
    for (auto& p : probes_) p.wait();
  }
  bool ProcessorCanRun() {
    probes_.push_back(std::async(std::launch::async, [m = m_] { base::MutexLock lock(&m->mu); }));
    return probes_.back().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }

 private:
  Model* m_;
  std::vector<std::future<void>> probes_;
};

// A bus that records the command handlers and the replies, probing the model lock at each
// reply.
class ProbingBus : public bus::Queue {
 public:
  explicit ProbingBus(ModelLockProbe* probe) : probe_(probe) {}
  void Close() override {}
  base::Status Connect(const std::string&, const std::string&) override { return base::Ok(); }
  base::Status LastError() override { return base::Ok(); }
  base::Status Publish(const std::string& subject, std::string_view data) override {
    replies.emplace_back(subject, std::string(data));
    locked_replies += probe_->ProcessorCanRun() ? 0 : 1;
    return base::Ok();
  }
  base::Status RegisterRPC(const std::string& subject, bus::RequestHandler handler) override {
    handlers[subject] = std::move(handler);
    return base::Ok();
  }
  base::Result<std::string> Request(const std::string&, std::string_view,
                                    std::chrono::milliseconds) override {
    return base::Fail("no requests here");
  }
  void SetName(const std::string&) override {}
  void SetSecurity(const bus::Security&) override {}
  base::Status Subscribe(const std::string&, base::Chan<std::string>*) override {
    return base::Ok();
  }
  base::Status Unsubscribe(const std::string&) override { return base::Ok(); }

  std::map<std::string, bus::RequestHandler> handlers;
  std::vector<std::pair<std::string, std::string>> replies;
  int locked_replies = 0;

 private:
  ModelLockProbe* probe_;
};

// A PBX that answers every action with success, probing the model lock while it "waits".
class ProbingPbx : public Provider {
 public:
  explicit ProbingPbx(ModelLockProbe* probe) : probe_(probe) {}
  ActionResult Action(const std::string& name, const ActionParams&) override {
    actions.push_back(name);
    locked_actions += probe_->ProcessorCanRun() ? 0 : 1;
    return ActionResult{{{"Response", "Success"}}, true};
  }
  bool SetChannelVar(const std::string&, const std::string&, const std::string&) override {
    return true;
  }
  std::optional<std::string> GetChannelVar(const std::string&, const std::string&) override {
    return std::nullopt;
  }

  std::vector<std::string> actions;
  int locked_actions = 0;

 private:
  ModelLockProbe* probe_;
};

TEST(ModelLock, PresenceRepliesAfterReleasingIt) {
  Model m;
  testing::ModelBuilder b(&m);
  b.AddHint("PJSIP/101", "101", "", true);
  b.AddHint("PJSIP/102", "102", "", false);
  UID uid;
  ModelLockProbe probe(&m);
  ProbingBus bus(&probe);
  auto api = NewApplicationInterface(&m, nullptr, nullptr, nullptr, &uid, {});
  ASSERT_TRUE(api->attach(&bus).has_value());
  bus::Request req{"", "provider.v1.cmd.extensions.presence", "reply.1", &bus};
  EXPECT_EQ(bus.handlers.at(req.Subj)(req), R"({"result":"Success"})");
  ASSERT_EQ(bus.replies.size(), 2u);
  EXPECT_EQ(bus.replies[0].second,
            R"({"result":"Success","no":1,"total":2,"data":{"name":"","extension":"PJSIP/101",)"
            R"("number":"101","online":true}})");
  EXPECT_EQ(bus.replies[1].first, "reply.1");
  EXPECT_EQ(bus.locked_replies, 0);
}

TEST(ModelLock, RecordListenWaitsForThePbxWithoutIt) {
  Model m;
  testing::ModelBuilder b(&m);
  b.AddHint("SIP/201", "201");
  UID uid;
  ModelLockProbe probe(&m);
  ProbingPbx pbx(&probe);
  auto api = NewApplicationInterface(&m, &pbx, nullptr, nullptr, &uid, {});
  EXPECT_EQ(api->Invoke("provider.v1.cmd.records.listen",
                        R"({"record":"1700000000.1.wav","listener":{"extension":"SIP/201"}})"),
            R"({"result":"Success"})");
  EXPECT_EQ(pbx.actions, std::vector<std::string>{"Originate"});
  EXPECT_EQ(pbx.locked_actions, 0);
  // A listener without a hint is still refused.
  EXPECT_EQ(api->Invoke("provider.v1.cmd.records.listen",
                        R"({"record":"1700000000.1.wav","listener":{"extension":"SIP/299"}})"),
            R"({"result":"Error: extension not found"})");
}

}  // namespace
}  // namespace pbxlink
