#include "pbxlink/ami/connector.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "pbxlink/ami/recorder.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tools/ami_replay_process.h"

namespace pbxlink {
namespace {

using namespace std::chrono_literals;
using testing_support::WaitFor;

const std::string kSecret = "ami-pw-7Q";

std::string fixture(const std::string& name) {
  return std::string(AMI_TESTDATA_DIR) + "/" + name;
}

// The actions the peer received, one JSON object each.
std::vector<nlohmann::json> actions(const std::string& log) {
  std::vector<nlohmann::json> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

int countActions(const std::string& log, const std::string& name) {
  int n = 0;
  for (const auto& a : actions(log)) n += a.value("Action", "") == name;
  return n;
}

class LogCapture {
 public:
  LogCapture() : hook_(std::make_shared<base::log::CaptureHook>()) {
    base::log::Default().AddHook(hook_);
  }
  ~LogCapture() { base::log::Default().ClearHooks(); }
  base::log::CaptureHook& operator*() { return *hook_; }
  base::log::CaptureHook* operator->() { return hook_.get(); }

 private:
  std::shared_ptr<base::log::CaptureHook> hook_;
};

class ConnectorTest : public ::testing::Test {
 protected:
  void StartPeer(std::vector<std::string> extra = {}, const std::string& session = "filter.log") {
    std::vector<std::string> args{fixture(session), "--secret", kSecret, "--action-log",
                                  action_log_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto st = peer_.Start(args);
    ASSERT_TRUE(st.has_value()) << st.error().message;
  }

  ConnectorOptions Options() {
    ConnectorOptions o;
    o.password = kSecret;
    o.port = std::to_string(peer_.Port());
    return o;
  }

  std::unique_ptr<Connector> Connect(ConnectorOptions o) {
    auto c = NewConnector(std::move(o));
    EXPECT_TRUE(c.has_value()) << c.error().message;
    return c ? std::move(*c) : nullptr;
  }

  // Runs Listen on its own thread until the test ends; the listener owns the connector from
  // now on, so that it is stopped before the connector goes away.
  Connector* Listen(std::unique_ptr<Connector> c, EventQueue* q) {
    listening_ = std::move(c);
    listening_->SetEventHandler(q);
    listener_ = std::thread([c = listening_.get()] { c->Listen(); });
    return listening_.get();
  }

  void TearDown() override {
    if (listening_ != nullptr) listening_->Stop();
    if (listener_.joinable()) listener_.join();
    listening_.reset();
  }

  // The names of the next n events in the queue.
  static std::vector<std::string> Take(EventQueue* q, int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) {
      auto ev = q->ReceiveFor(10s);
      if (!ev) break;
      names.emplace_back(ev->Name());
    }
    return names;
  }

  testing_support::TempDir dir_;
  std::string action_log_ = dir_.File("actions.log");
  ami_replay::Process peer_;
  // The listener's queue lives as long as the fixture: the listener is stopped only in
  // TearDown, after the test body's own variables are gone.
  EventQueue queue_{0};
  std::thread listener_;
  std::unique_ptr<Connector> listening_;
};

TEST_F(ConnectorTest, LogsInAndAsksForExtensionStatesOnce) {
  StartPeer();
  auto c = Connect(Options());
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Connected());
  auto login = actions(action_log_);
  ASSERT_FALSE(login.empty());
  EXPECT_EQ(login[0]["Action"], "Login");
  EXPECT_EQ(login[0]["Username"], "admin");
  EXPECT_EQ(login[0]["Secret"], "*****");  // the peer masks it; the right one was accepted

  EventQueue& q = queue_;
  Connector* l = Listen(std::move(c), &q);
  ASSERT_EQ(Take(&q, 6).size(), 6u);
  ASSERT_TRUE(WaitFor([&] { return countActions(action_log_, "ExtensionStateList") == 1; }));
  l->Listen();  // a second Listen returns at once and asks nothing
  EXPECT_EQ(countActions(action_log_, "ExtensionStateList"), 1);
}

TEST_F(ConnectorTest, DevModeSkipsTheExtensionStateRequest) {
  StartPeer();
  auto c = Connect(Options());
  ASSERT_NE(c, nullptr);
  c->SetDevMode(true);
  EventQueue& q = queue_;
  Connector* l = Listen(std::move(c), &q);
  ASSERT_EQ(Take(&q, 6).size(), 6u);
  // A later action is logged after anything Listen sent.
  ASSERT_TRUE(l->Action("Ping", {}).ok);
  ASSERT_TRUE(WaitFor([&] { return countActions(action_log_, "Ping") >= 1; }));
  EXPECT_EQ(countActions(action_log_, "ExtensionStateList"), 0);
}

TEST_F(ConnectorTest, DropsBlackListedAndUnlistedUserEvents) {
  StartPeer();
  auto c = Connect(Options());
  ASSERT_NE(c, nullptr);
  EventQueue& q = queue_;
  Listen(std::move(c), &q);
  std::vector<std::string> names;
  std::string user_event;
  for (int i = 0; i < 6; i++) {
    auto ev = q.ReceiveFor(10s);
    ASSERT_TRUE(ev.has_value());
    names.emplace_back(ev->Name());
    if (ev->Name() == "UserEvent") user_event = std::string(ev->Get("UserEvent"));
    EXPECT_FALSE(ev->Get("Time").empty()) << ev->Name();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"FullyBooted", "Newchannel", "UserEvent", "Hangup",
                                             "Newstate", "Shutdown"}));
  EXPECT_EQ(user_event, "StartRecording");
  EXPECT_FALSE(q.ReceiveFor(50ms).has_value());
}

TEST_F(ConnectorTest, RecordsPassedEventsAndVariableReadsWithoutSecrets) {
  StartPeer();
  LogCapture logs;
  base::log::Default().SetLevel(base::log::Level::kTrace);
  auto rec = NewRecorder(dir_.File("rec"), RecordMode::kDaily);
  ASSERT_TRUE(rec.has_value());
  ConnectorOptions o = Options();
  o.recorder = rec->get();
  auto c = Connect(std::move(o));
  ASSERT_NE(c, nullptr);
  EventQueue& q = queue_;
  Connector* l = Listen(std::move(c), &q);
  ASSERT_EQ(Take(&q, 6).size(), 6u);

  EXPECT_EQ(l->GetChannelVar("SIP/201-00000018", "FROM_DID"), "5551000");
  EXPECT_EQ(l->GetChannelVar("SIP/999-00000001", "FROM_DID"), std::nullopt);
  base::log::Default().SetLevel(base::log::Level::kInfo);

  std::string record = testing_support::ReadFile((*rec)->FileName());
  EXPECT_NE(record.find("] Variable {\"Channel\":\"SIP/201-00000018\",\"Variable\":\"FROM_DID\","
                        "\"Value\":\"5551000\"}\n"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("] Newchannel {\"Event\":\"Newchannel\""), std::string::npos);
  EXPECT_EQ(record.find("AuthDetail"), std::string::npos);
  EXPECT_EQ(record.find("pjsip-secret-42"), std::string::npos);
  EXPECT_EQ(record.find(kSecret), std::string::npos);
  for (const auto& r : logs->Records()) {
    EXPECT_EQ(r.message.find(kSecret), std::string::npos) << r.message;
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find(kSecret), std::string::npos) << f.key;
  }
}

TEST_F(ConnectorTest, VariableReadWithoutRecorderRecordsNothing) {
  StartPeer();
  auto c = Connect(Options());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetChannelVar("SIP/201-00000018", "FROM_DID"), "5551000");
  EXPECT_TRUE(c->SetChannelVar("SIP/201-00000018", "origCid", "201"));
  auto all = actions(action_log_);
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.back()["Action"], "SetVar");
  EXPECT_EQ(all.back()["Value"], "201");
}

TEST_F(ConnectorTest, OnlyExactSuccessIsSuccess) {
  StartPeer({"--fail-action", "Originate=success", "--fail-action", "Hangup",
             "--silent-action", "Redirect"});
  LogCapture logs;
  auto c = Connect(Options());
  ASSERT_NE(c, nullptr);

  struct Case {
    const char* name;
    const char* action;
    bool ok;
    const char* message;
  };
  const Case kCases[] = {
      {"success", "Atxfer", true, ""},
      {"lower-case success", "Originate", false, "Action failed"},
      {"error", "Hangup", false, "Action failed"},
      {"no answer within the time-out", "Redirect", false, ""},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    logs->Clear();
    ActionResult r = c->Action(k.action, {{"Channel", "SIP/201-00000018"}});
    EXPECT_EQ(r.ok, k.ok);
    if (k.ok) {
      EXPECT_FALSE(logs->Has("AMI action failed"));
      continue;
    }
    ASSERT_TRUE(logs->Has("AMI action failed", "action", k.action));
    for (const auto& rec : logs->Records()) {
      if (rec.message != "AMI action failed") continue;
      EXPECT_EQ(rec.Get("message"), k.message);
      EXPECT_NE(rec.Get("params").find("SIP/201-00000018"), std::string::npos);
    }
  }
  // The connection survives a time-out.
  EXPECT_TRUE(c->Action("Ping", {}).ok);
}

TEST_F(ConnectorTest, RefusesLineBreaksInActionHeaders) {
  StartPeer();
  auto c = Connect(Options());
  ASSERT_NE(c, nullptr);
  struct Case {
    const char* name;
    ActionParams params;
  };
  const Case kCases[] = {
      {"CRLF in a value", {{"Channel", "SIP/201\r\nAction: Originate"}}},
      {"LF in a value", {{"Channel", "SIP/201\nAction: Originate"}}},
      {"CR in a name", {{"Chan\rnel", "SIP/201"}}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_FALSE(c->Action("Hangup", k.params).ok);
  }
  ASSERT_TRUE(c->Action("Ping", {}).ok);
  ASSERT_TRUE(WaitFor([&] { return countActions(action_log_, "Ping") == 1; }));
  EXPECT_EQ(countActions(action_log_, "Hangup"), 0);
  EXPECT_EQ(countActions(action_log_, "Originate"), 0);
}

TEST_F(ConnectorTest, HintDetailRequestByTechnology) {
  StartPeer();
  auto c = Connect(Options());
  ASSERT_NE(c, nullptr);
  struct Case {
    const char* hint;
    const char* action;  // null: nothing sent
    const char* key;
    const char* value;
  };
  const Case kCases[] = {
      {"PJSIP/101", "PJSIPShowEndpoint", "Endpoint", "101"},
      {"SIP/100", "SIPshowPeer", "Peer", "100"},
      {"IAX2/100", nullptr, nullptr, nullptr},
      {"SIP", nullptr, nullptr, nullptr},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.hint);
    std::size_t before = actions(action_log_).size();
    auto r = c->HintDetailRequest(k.hint);
    auto all = actions(action_log_);
    if (k.action == nullptr) {
      EXPECT_FALSE(r.has_value());
      EXPECT_EQ(all.size(), before);
      continue;
    }
    EXPECT_TRUE(r.has_value());
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back()["Action"], k.action);
    EXPECT_EQ(all.back()[k.key], k.value);
  }
}

TEST_F(ConnectorTest, KeepAlivePingWhileIdle) {
  StartPeer({}, "empty.log");
  ConnectorOptions o = Options();
  o.ping_interval = 20ms;
  auto c = Connect(std::move(o));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(WaitFor([&] { return countActions(action_log_, "Ping") >= 2; }));
  EXPECT_TRUE(c->Connected());
}

TEST(ConnectorStartTest, FirstConnectFailing) {
  // A port nobody listens on: bind one, learn it, close it.
  ami_replay::Process peer;
  ASSERT_TRUE(peer.Start({fixture("empty.log")}).has_value());
  std::string port = std::to_string(peer.Port());
  peer.Stop();
  auto c = NewConnector("admin", "pw", "127.0.0.1", port, nullptr);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "cannot connect to ami");
}

TEST(ConnectorStartTest, WrongSecretIsNotALogin) {
  testing_support::TempDir dir;
  ami_replay::Process peer;
  ASSERT_TRUE(peer.Start({fixture("empty.log"), "--secret", "right"}).has_value());
  ConnectorOptions o;
  o.password = "wrong";
  o.port = std::to_string(peer.Port());
  o.first_login_wait = 300ms;
  auto c = NewConnector(std::move(o));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "cannot connect to ami");
}

TEST_F(ConnectorTest, ReconnectDelayDoublesAndALoginResetsIt) {
  StartPeer({}, "empty.log");
  const std::string port = std::to_string(peer_.Port());
  LogCapture logs;
  base::Chan<std::chrono::milliseconds> delays(0);
  base::Signal done;
  ConnectorOptions o = Options();
  o.sleep = [&](std::chrono::milliseconds d) { delays.Send(d, &done); };
  auto c = Connect(std::move(o));
  ASSERT_NE(c, nullptr);
  struct Release {
    base::Signal* s;
    ~Release() { s->Close(); }
  } release{&done};  // lets a waiting reconnect go before the connector is destroyed

  peer_.Stop();
  std::vector<long> got;
  for (int i = 0; i < 8; i++) {
    auto d = delays.ReceiveFor(10s);
    ASSERT_TRUE(d.has_value());
    got.push_back(d->count() / 1000);
  }
  EXPECT_EQ(got, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60}));
  EXPECT_TRUE(logs->Has("reconnect in 32 seconds"));
  EXPECT_TRUE(logs->Has("reconnect in 60 seconds"));

  // The next attempt finds the PBX back and logs in; the next loss waits 1 s again.
  StartPeer({"--port", port}, "empty.log");
  ASSERT_EQ(delays.ReceiveFor(10s), std::chrono::milliseconds(60000));
  ASSERT_TRUE(WaitFor([&] { return c->Connected(); }));
  EXPECT_TRUE(logs->Has("connected", "interface", "127.0.0.1:" + port));
  peer_.Stop();
  EXPECT_EQ(delays.ReceiveFor(10s), std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace pbxlink
