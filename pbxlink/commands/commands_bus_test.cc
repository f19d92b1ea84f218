// The command table on a real nats-server: every subject answers, multi-piece answers arrive
// in order on the request's reply subject, and commands run safely while the processor
// handles a flood of events.
#include "pbxlink/commands/api.h"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "pbxlink/ami/connector.h"
#include "pbxlink/commands/test_model.h"
#include "pbxlink/history/history.h"
#include "pbxlink/model/model_test_support.h"
#include "pbxlink/model/parser.h"
#include "pbxlink/model/processor.h"
#include "testing/nats_server.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tools/ami_replay_process.h"

namespace pbxlink {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A plain NATS connection that sends a request with its own reply subject and collects every
// message published there.
class Requester {
 public:
  explicit Requester(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK);
  }
  ~Requester() {
    natsConnection_Destroy(nc_);
  }

  // Sends every request at once, each with a reply subject of its own, and gathers what comes
  // back until nothing has arrived for `quiet`: the answers by subject, in arrival order.
  std::map<std::string, std::vector<std::string>> AskAll(const std::vector<std::string>& subjects,
                                                         std::chrono::milliseconds quiet) {
    const std::string prefix = "test.all." + std::to_string(++n_) + ".";
    natsSubscription* sub = nullptr;
    EXPECT_EQ(natsConnection_SubscribeSync(&sub, nc_, (prefix + ">").c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(nc_), NATS_OK);
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      const std::string inbox = prefix + std::to_string(i);
      EXPECT_EQ(natsConnection_PublishRequestString(nc_, subjects[i].c_str(), inbox.c_str(), "{}"),
                NATS_OK);
    }
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& s : subjects) out[s];
    while (true) {
      natsMsg* msg = nullptr;
      natsStatus s = natsSubscription_NextMsg(&msg, sub, static_cast<int64_t>(quiet.count()));
      // The server says so on the reply subject when a request has no subscriber at all.
      if (s == NATS_NO_RESPONDERS) continue;
      if (s != NATS_OK) break;
      const std::size_t i = std::stoul(std::string(natsMsg_GetSubject(msg)).substr(prefix.size()));
      out[subjects[i]].emplace_back(natsMsg_GetData(msg),
                                    static_cast<size_t>(natsMsg_GetDataLength(msg)));
      natsMsg_Destroy(msg);
    }
    natsSubscription_Destroy(sub);
    return out;
  }

  // Publishes without a reply subject.
  void Send(const std::string& subject) {
    EXPECT_EQ(natsConnection_PublishString(nc_, subject.c_str(), "{}"), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(nc_), NATS_OK);
  }

  // The messages on a fresh reply subject up to (and with) the first one without "no".
  std::vector<std::string> Ask(const std::string& subject, const std::string& payload) {
    const std::string inbox = "test.reply." + std::to_string(++n_);
    natsSubscription* sub = nullptr;
    EXPECT_EQ(natsConnection_SubscribeSync(&sub, nc_, inbox.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_PublishRequestString(nc_, subject.c_str(), inbox.c_str(),
                                                  payload.c_str()),
              NATS_OK);
    std::vector<std::string> out;
    while (true) {
      natsMsg* msg = nullptr;
      if (natsSubscription_NextMsg(&msg, sub, 5000) != NATS_OK) break;
      out.emplace_back(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
      natsMsg_Destroy(msg);
      auto j = json::parse(out.back(), nullptr, false);
      if (!j.is_object() || !j.contains("no")) break;
    }
    natsSubscription_Destroy(sub);
    return out;
  }

 private:
  natsConnection* nc_ = nullptr;
  int n_ = 0;
};

class CommandsOverBus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = nats_.Start();
    ASSERT_TRUE(st.has_value()) << st.error().message;
    bus_ = bus::New("nats");
    ASSERT_TRUE(bus_->Connect(nats_.Host(), std::to_string(nats_.Port())).has_value());
    auto peer = peer_.Start({std::string(PBXLINK_SOURCE_DIR) + "/testdata/ami/empty.log",
                             "--secret", "pw"});
    ASSERT_TRUE(peer.has_value()) << peer.error().message;
    ConnectorOptions o;
    o.password = "pw";
    o.port = std::to_string(peer_.Port());
    auto c = NewConnector(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().message;
    conn_ = std::move(*c);
    auto h = history::NewHistory(dir_.File("history.db"));
    ASSERT_TRUE(h.has_value()) << h.error().message;
    history_ = std::move(*h);
  }

  // The bus's delivery threads may still be answering a request (one sent without waiting
  // for its reply): they end before the command table they call goes.
  void TearDown() override {
    if (bus_) bus_->Close();
  }

  void Attach(Model* m) {
    api_ = NewApplicationInterface(m, conn_.get(), nullptr, history_.get(), &uid_, {});
    api_->Preset("", false);
    auto st = api_->attach(bus_.get());
    ASSERT_TRUE(st.has_value()) << st.error().message;
  }

  testing_support::NatsServer nats_;
  testing_support::TempDir dir_;
  ami_replay::Process peer_;
  std::unique_ptr<Connector> conn_;
  std::unique_ptr<history::History> history_;
  std::unique_ptr<bus::Queue> bus_;
  UID uid_;
  std::unique_ptr<ApplicationInterface> api_;
};

TEST_F(CommandsOverBus, EverySubjectAnswersItsEnvelope) {
  Model m;
  Attach(&m);
  Requester r(nats_.Url());
  for (const std::string& subject : ApplicationInterface::Subjects()) {
    SCOPED_TRACE(subject);
    auto answers = r.Ask(subject, "{}");
    ASSERT_EQ(answers.size(), 1u);
    if (subject == "daemon.asterisk.ping") {
      EXPECT_EQ(answers[0], "PONG");
      continue;
    }
    json j = json::parse(answers[0]);
    if (subject == "daemon.asterisk.status") {
      EXPECT_EQ(j["name"], "div-ezevudad");
      continue;
    }
    ASSERT_TRUE(j.contains("result"));
    const std::string result = j["result"];
    EXPECT_TRUE(result == "Success" || result.starts_with("Error: ")) << result;
    if (result != "Success") {
      EXPECT_EQ(j.size(), 1u);
    }
  }
}

// The commands' prefix is covered: a subject the table does not know is answered "command not
// found", once, and every known one only by its own handler (NATS hands a request to both).
// A named node answers under its own name only, and leaves the plain subjects alone; a node
// without a name leaves the commands of named nodes to them.
TEST_F(CommandsOverBus, UnknownSubjectsAreAnsweredAndKnownOnesOnlyOnce) {
  const std::string kNotFound = R"({"result":"Error: command not found"})";
  struct Case {
    const char* node;
    std::vector<std::string> unknown;     // answered "command not found"
    std::vector<std::string> unanswered;  // nobody here answers
    std::string prefix;                   // what the known subjects begin with
  };
  const Case kCases[] = {
      {"",
       {"provider.v1.cmd.calls.dail", "provider.v1.cmd.x", "provider.v1.cmd.calls.dial.now",
        "provider.v1.cmd.calls.spy", "provider.v1.cmd.meetings"},
       {"provider.v1.cmd.east.calls.dial", "provider.v1.cmd.west.contract",
        "provider.v1.calls.dial"},
       "provider.v1.cmd."},
      {"east",
       {"provider.v1.cmd.east.calls.dail", "provider.v1.cmd.east.x",
        "provider.v1.cmd.east.east.calls.dial"},
       {"provider.v1.cmd.calls.dail", "provider.v1.cmd.calls.dial",
        "provider.v1.cmd.west.calls.dial"},
       "provider.v1.cmd.east."},
  };
  Requester r(nats_.Url());
  std::deque<Model> models;  // each outlives the table that answers from it
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.node);
    Model& m = models.emplace_back();
    bus_->Close();  // before the table its threads call goes
    api_.reset();
    ASSERT_TRUE(bus_->Connect(nats_.Host(), std::to_string(nats_.Port())).has_value());
    api_ = NewApplicationInterface(&m, conn_.get(), nullptr, history_.get(), &uid_, {});
    api_->Preset("", false);
    api_->SetNode(c.node);
    ASSERT_TRUE(api_->attach(bus_.get()).has_value());

    std::vector<std::string> subjects = c.unknown;
    subjects.insert(subjects.end(), c.unanswered.begin(), c.unanswered.end());
    std::vector<std::string> known;
    for (const std::string& s : ApplicationInterface::Subjects()) {
      if (s.starts_with("provider.v1.cmd.")) known.push_back(api_->NodeSubject(s));
    }
    subjects.insert(subjects.end(), known.begin(), known.end());
    auto answers = r.AskAll(subjects, 500ms);
    for (const std::string& s : c.unknown) {
      EXPECT_EQ(answers[s], std::vector<std::string>{kNotFound}) << s;
    }
    for (const std::string& s : c.unanswered) EXPECT_TRUE(answers[s].empty()) << s;
    for (const std::string& s : known) {
      ASSERT_TRUE(s.starts_with(c.prefix)) << s;
      ASSERT_FALSE(answers[s].empty()) << s;
      // A list comes in pieces and ends with the final envelope; nothing follows it.
      EXPECT_EQ(std::count_if(answers[s].begin(), answers[s].end(),
                              [](const std::string& a) { return a.find(R"("no":)") == std::string::npos; }),
                1)
          << s;
      EXPECT_NE(answers[s].back(), kNotFound) << s;
    }
  }

  // A request for an unknown subject with no reply subject is logged and dropped.
  auto logs = std::make_shared<base::log::CaptureHook>();
  base::log::Default().AddHook(logs);
  r.Send("provider.v1.cmd.east.nothing");
  EXPECT_TRUE(testing_support::WaitFor([&] {
    return logs->Has("command without a reply subject dropped", "command",
                     "provider.v1.cmd.east.nothing");
  }));
  base::log::Default().ClearHooks();
  bus_->Close();  // before the models go
}

TEST_F(CommandsOverBus, ListsArriveInPiecesThenTheFinalEnvelope) {
  Model m;
  testing::ModelBuilder b(&m);
  b.AddCall("1700000000.1-1", b.Chan("PJSIP/PROVIDER-t-1", "79991234567", true),
            b.Chan("PJSIP/101-2", "101"), kCallConnected, "4951234567");
  auto c102 = b.Chan("PJSIP/102-5", "102");
  b.AddCall("1700000000.5-1", c102, b.Chan("PJSIP/103-6", "103"), kCallCalling);
  b.AddCall("1700000000.5-2", c102, b.Chan("PJSIP/104-7", "104"), kCallFinished);
  b.AddHint("PJSIP/101", "101", "", true);
  b.AddHint("PJSIP/102", "102", "", false);
  for (int i = 1; i <= 3; ++i) {
    history::Detail d;
    d.CallId = "c" + std::to_string(i);
    d.From.Number = "101";
    d.Started = base::Time::FromUnixNanos(1700000000'000000000LL + i * 1'000000000LL);
    ASSERT_TRUE(history_->PutDetail("users/user_101", d, 50).has_value());
  }
  Attach(&m);
  Requester r(nats_.Url());

  auto calls = r.Ask("provider.v1.cmd.calls.active", "");
  ASSERT_EQ(calls.size(), 4u);
  std::map<std::string, nlohmann::ordered_json> by_id;
  for (int i = 0; i < 3; ++i) {
    auto j = nlohmann::ordered_json::parse(calls[i]);
    EXPECT_EQ(j["result"], "Success");
    EXPECT_EQ(j["no"], i + 1);
    EXPECT_EQ(j["total"], 3);
    by_id[j["data"]["call_id"]] = j["data"];
  }
  EXPECT_EQ(calls[3], R"({"result":"Success"})");
  EXPECT_EQ(by_id["1700000000.1-1"].dump(),
            R"({"entire_id":"1700000000.1","call_id":"1700000000.1-1","state":"Connected",)"
            R"("from":{"extension":"","number":"79991234567"},)"
            R"("to":{"extension":"PJSIP/101","number":"101"},"line_number":"4951234567"})");
  EXPECT_EQ(by_id["1700000000.5-2"]["state"], "Finished");
  EXPECT_EQ(by_id["1700000000.5-1"]["entire_id"], "1700000000.5");

  auto presence = r.Ask("provider.v1.cmd.extensions.presence", "");
  ASSERT_EQ(presence.size(), 3u);
  EXPECT_EQ(presence[0],
            R"({"result":"Success","no":1,"total":2,"data":{"name":"","extension":"PJSIP/101",)"
            R"("number":"101","online":true}})");
  EXPECT_EQ(presence[2], R"({"result":"Success"})");

  auto history = r.Ask("provider.v1.cmd.calls.history", R"({"number":"101","limit":2})");
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(json::parse(history[0])["data"]["call_id"], "c3");
  EXPECT_EQ(json::parse(history[1])["data"]["call_id"], "c2");
  EXPECT_EQ(json::parse(history[1])["total"], 2);
  EXPECT_EQ(r.Ask("provider.v1.cmd.calls.history", R"({"number":"101"})"),
            std::vector<std::string>{R"({"result":"Success"})"});
  EXPECT_EQ(r.Ask("provider.v1.cmd.calls.history", R"({"number":"101","limit":500})").size(), 4u);

  Model empty;
  bus_->Close();
  api_.reset();
  ASSERT_TRUE(bus_->Connect(nats_.Host(), std::to_string(nats_.Port())).has_value());
  Attach(&empty);
  EXPECT_EQ(r.Ask("provider.v1.cmd.calls.active", ""),
            std::vector<std::string>{R"({"result":"Success"})"});
}

TEST_F(CommandsOverBus, AttachFailsOnAClosedBus) {
  Model m;
  bus_->Close();
  auto api = NewApplicationInterface(&m, conn_.get(), nullptr, nullptr, &uid_, {});
  auto st = api->attach(bus_.get());
  EXPECT_FALSE(st.has_value());
}

// Commands read and change the model while the processor handles a stream of recorded
// sessions; run under ThreadSanitizer this shows every access is ordered by the model lock.
TEST_F(CommandsOverBus, CommandsDuringAFloodOfEvents) {
  std::vector<AmiEvent> events;
  for (const char* name : {"internal-answered.jsonl", "trunk-in-answered.jsonl",
                           "hold-unhold.jsonl", "queue-answered.jsonl"}) {
    auto session = testing::LoadSession(testing::ModelTestdata(name));
    events.insert(events.end(), session.begin(), session.end());
  }
  std::vector<AmiEvent> flood;
  for (int i = 0; i < 30; ++i) flood.insert(flood.end(), events.begin(), events.end());
  testing::ReplayReader reader(std::move(flood));
  auto parser = NewParser("FreePBX", &reader, /*test_mode=*/true);
  base::Chan<uni::UniPhoneEvent> out{0};
  parser->processor().SetHandler(&out);
  Model& m = parser->processor().model();
  Attach(&m);

  std::atomic<bool> done{false};
  std::thread drain([&] {
    while (out.Receive()) {
    }
  });
  std::thread pump([&] {
    parser->Parse();
    done = true;
  });
  Requester r(nats_.Url());
  int rounds = 0;
  while (!done) {
    ++rounds;
    auto pieces = r.Ask("provider.v1.cmd.calls.active", "");
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.back(), R"({"result":"Success"})");
    std::string id;
    if (pieces.size() > 1) id = json::parse(pieces[0])["data"]["call_id"];
    for (const char* cmd : {"calls.hold", "calls.hangup", "calls.dtmf", "spy", "calls.redirect",
                            "meetings.transform"}) {
      json req{{"call_id", id}, {"method", "blind"}, {"to_number", "100"}, {"digit", "1"}};
      json j = json::parse(api_->Invoke(std::string("provider.v1.cmd.") + cmd, req.dump()));
      EXPECT_TRUE(j["result"].is_string());
    }
    (void)r.Ask("provider.v1.cmd.extensions.presence", "");
  }
  pump.join();
  out.Close();
  drain.join();
  EXPECT_GT(rounds, 0);
}

}  // namespace
}  // namespace pbxlink
