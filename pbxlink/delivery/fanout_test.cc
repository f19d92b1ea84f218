#include "pbxlink/delivery/fanout.h"

#include <atomic>
#include <fstream>
#include <thread>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "bus/bus.h"
#include "pbxlink/ami/connector.h"
#include "testing/nats_server.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "tools/ami_replay_process.h"
#include "testing/wait.h"

namespace pbxlink {
namespace {

using namespace std::chrono_literals;

// Collects what arrives on a set of subjects through a second bus client.
class BusTap {
 public:
  explicit BusTap(const testing_support::NatsServer& nats) : client_(bus::New("nats")) {
    EXPECT_TRUE(client_->Connect(nats.Host(), std::to_string(nats.Port())).has_value());
  }
  ~BusTap() { client_->Close(); }

  void Tap(const std::string& subject) {
    auto ch = std::make_unique<base::Chan<std::string>>(1000);
    ASSERT_TRUE(client_->Subscribe(subject, ch.get()).has_value());
    chans_[subject] = std::move(ch);
    // A request is a round trip: once it is answered (here: "no responders"), the server has
    // seen the subscription above.
    (void)client_->Request("_tap.sync", "", 2s);
  }
  // Waits for the next message of the subject.
  std::optional<std::string> Next(const std::string& subject, std::chrono::milliseconds d = 3s) {
    return chans_.at(subject)->ReceiveFor(d);
  }
  bool Quiet(const std::string& subject) { return !Next(subject, 200ms).has_value(); }
  bus::Queue& client() { return *client_; }

 private:
  std::unique_ptr<bus::Queue> client_;
  std::map<std::string, std::unique_ptr<base::Chan<std::string>>> chans_;
};

// The AMI actions our AMI peer received, one JSON object a line.
std::vector<nlohmann::json> ActionsIn(const std::string& log, const std::string& name) {
  std::vector<nlohmann::json> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line);
    if (j.value("Action", "") == name) out.push_back(j);
  }
  return out;
}

std::shared_ptr<uni::UniversalCallEvent> Call(const std::string& from, const std::string& to) {
  auto c = std::make_shared<uni::UniversalCallEvent>();
  c->Event = "provider.v1.calls";
  c->EntireID = "1713855600.10";
  c->CallID = "1713855600.10-1";
  c->State = "Calling";
  c->From = {"201", from, ""};
  c->To = {"202", to, ""};
  return c;
}

class FanOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats_.Start().has_value());
    mq_ = bus::New("nats");
    ASSERT_TRUE(mq_->Connect(nats_.Host(), std::to_string(nats_.Port())).has_value());
    tap_ = std::make_unique<BusTap>(nats_);
    for (const char* s : {"provider.v1.calls", "provider.v1.app.calls", "provider.v1.1c.calls",
                          "provider.v1.service.calls", "provider.v1.presence",
                          "crm.v1.cmd.call_notify"}) {
      tap_->Tap(s);
    }
    // The PBX: our AMI peer, logging every action it gets.
    ASSERT_TRUE(pbx_.Start({testing_support::SourcePath("testdata/ami/empty.log"), "--secret",
                            "pw", "--action-log", action_log_})
                    .has_value());
    ConnectorOptions o;
    o.password = "pw";
    o.port = std::to_string(pbx_.Port());
    auto conn = NewConnector(std::move(o));
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    ami_ = std::move(*conn);
    ami_->SetDevMode(true);
    ami_->SetEventHandler(&ami_events_);
    listener_ = std::thread([this] { ami_->Listen(); });

    FanOutDeps deps;
    deps.mq = mq_.get();
    deps.subscriptions = &subs_;
    deps.actions = &actions_;
    deps.cdr = &cdr_;
    deps.ami = ami_.get();
    deps.longPoll = [this](const std::string& category, const std::string& json) {
      std::lock_guard<std::mutex> lock(mu_);
      long_poll_.push_back(category + " " + json);
    };
    fanout_ = std::make_unique<FanOut>(std::move(deps));
  }
  void TearDown() override {
    fanout_.reset();
    if (ami_) ami_->Stop();
    if (listener_.joinable()) listener_.join();
    tap_.reset();
    mq_->Close();
  }
  std::vector<std::string> LongPoll() {
    std::lock_guard<std::mutex> lock(mu_);
    return long_poll_;
  }

  testing_support::NatsServer nats_;
  std::unique_ptr<bus::Queue> mq_;
  std::unique_ptr<BusTap> tap_;
  Subscriptions subs_{nullptr, std::chrono::seconds(0)};
  ActionsCache actions_{std::chrono::seconds(60), std::chrono::seconds(0)};
  CdrQueue cdr_{100};
  testing_support::TempDir dir_;
  std::string action_log_ = dir_.File("actions.log");
  ami_replay::Process pbx_;
  std::unique_ptr<Connector> ami_;
  EventQueue ami_events_{1000};
  std::thread listener_;
  std::mutex mu_;
  std::vector<std::string> long_poll_;
  std::unique_ptr<FanOut> fanout_;
};

TEST_F(FanOutTest, CallWithoutSubscriptionGoesOnlyToTheFourCallSubjects) {
  auto c = Call("201", "202");
  fanout_->Handle({"calls", c});
  std::string json = c->ToJson().dump();
  for (const char* s : {"provider.v1.calls", "provider.v1.app.calls", "provider.v1.1c.calls",
                        "provider.v1.service.calls"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(tap_->Next(s), json);
  }
  EXPECT_TRUE(tap_->Quiet("crm.v1.cmd.call_notify"));
  EXPECT_TRUE(LongPoll().empty());
}

TEST_F(FanOutTest, SubscribedCallCarriesTheCallersKey) {
  subs_.Subscribe("s-callee", "u", "202", "callee-key", "1");
  subs_.Subscribe("s-caller", "u", "201", "caller-key", "1");
  auto c = Call("201", "202");
  fanout_->Handle({"calls", c});

  auto notify = tap_->Next("crm.v1.cmd.call_notify");
  ASSERT_TRUE(notify.has_value());
  auto j = nlohmann::json::parse(*notify);
  EXPECT_EQ(j["subject"], "provider.v1.calls");
  auto payload = base::Base64Decode(j["payload"].get<std::string>());
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(nlohmann::json::parse(*payload)["key"], "caller-key");
  EXPECT_TRUE(tap_->Quiet("crm.v1.cmd.call_notify"));  // delivered once
  ASSERT_EQ(LongPoll().size(), 1u);
  EXPECT_NE(LongPoll()[0].find("\"key\":\"caller-key\""), std::string::npos);
  // The public subjects carry the event without a key.
  auto plain = tap_->Next("provider.v1.app.calls");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(nlohmann::json::parse(*plain).contains("key"));

  subs_.Unsubscribe("s-caller");
  fanout_->Handle({"calls", c});
  notify = tap_->Next("crm.v1.cmd.call_notify");
  ASSERT_TRUE(notify.has_value());
  payload = base::Base64Decode(nlohmann::json::parse(*notify)["payload"].get<std::string>());
  EXPECT_EQ(nlohmann::json::parse(*payload)["key"], "callee-key");
}

TEST_F(FanOutTest, PresenceReachesTheCrmAsBase64AndLongPoll) {
  auto p = std::make_shared<uni::UniversalPresenseEvent>();
  p->Extension = "201";
  p->Number = "201";
  p->Event = "provider.v1.presence";
  std::string json = p->ToJson().dump();
  fanout_->Handle({"presence", p});
  EXPECT_EQ(tap_->Next("provider.v1.presence"), json);
  auto notify = tap_->Next("crm.v1.cmd.call_notify");
  ASSERT_TRUE(notify.has_value());
  auto j = nlohmann::json::parse(*notify);
  EXPECT_EQ(j["subject"], "provider.v1.presence");
  EXPECT_EQ(base::Base64Decode(j["payload"].get<std::string>()), json);
  EXPECT_EQ(LongPoll(), std::vector<std::string>{"events " + json});
}

// Busy batches go out on the bulk connection, gathered, quiet ones on the main connection a
// message at a time; across the switches every message arrives once, in order.
TEST_F(FanOutTest, BusyBatchesTakeTheBulkConnectionAndKeepTheOrder) {
  auto bulk = bus::New("nats");
  bulk->SetBulk(true);
  ASSERT_TRUE(bulk->Connect(nats_.Host(), std::to_string(nats_.Port())).has_value());
  const std::uint64_t main_before = mq_->GetStats().published;
  FanOutDeps deps;
  deps.mq = mq_.get();
  deps.bulk = bulk.get();
  deps.subscriptions = &subs_;
  deps.actions = &actions_;
  FanOut fanout(std::move(deps));
  base::Chan<uni::UniPhoneEvent> events(0);
  base::Signal term;
  fanout.Start(&events, &term);
  int n = 0;
  // Busy batches in a row (100, 45) and a busy one last (60): nothing waits for a later batch.
  for (std::size_t size : {1, 30, 1, 2, 100, 45, 1, 7, 1, 1, 60}) {
    std::vector<uni::UniPhoneEvent> batch;
    for (std::size_t i = 0; i < size; i++) {
      auto p = std::make_shared<uni::UniversalPresenseEvent>();
      p->Event = "provider.v1.presence";
      p->Number = std::to_string(n++);
      batch.push_back({"presence", p});
    }
    ASSERT_EQ(events.SendBatch(&batch), size);  // a hand-off: taken as one batch
  }
  for (int i = 0; i < n; i++) {
    auto m = tap_->Next("provider.v1.presence");
    ASSERT_TRUE(m.has_value()) << i;
    ASSERT_NE(m->find("\"number\":\"" + std::to_string(i) + "\""), std::string::npos) << *m;
  }
  EXPECT_TRUE(tap_->Quiet("provider.v1.presence"));
  term.Close();
  fanout.Join();
  // Each presence also goes to the CRM subject: two messages an event. Batches of 30, 100, 45,
  // 7 and 60 took the bulk connection, the six single ones and the pair the main one.
  EXPECT_EQ(bulk->GetStats().published, 2u * (30 + 100 + 45 + 7 + 60));
  EXPECT_EQ(mq_->GetStats().published - main_before, 2u * 7);
  bulk->Close();
}

TEST_F(FanOutTest, UnansweredQueueCallAsksForQueueStatusOncePerMinute) {
  auto finished = [](const std::string& status, const std::string& queue) {
    auto c = Call("201", "600");
    c->State = "Finished";
    c->Status = status;
    c->Queue = queue;
    return c;
  };
  for (int i = 0; i < 3; i++) fanout_->Handle({"calls", finished("NOANSWER", "600")});
  fanout_->Handle({"calls", finished("ANSWER", "601")});
  fanout_->Handle({"calls", finished("NOANSWER", "")});
  // The fan-out does not wait for the answers. One action on the same connection, waited
  // for, comes after all of them: once it is answered the log holds everything sent before.
  ASSERT_TRUE(ami_->Action("Ping", {}).ok);
  auto sent = ActionsIn(action_log_, "QueueStatus");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["ActionID"], "1713855600.10_600");
  EXPECT_EQ(sent[0]["Queue"], "600");
}

TEST_F(FanOutTest, CdrGoesToTheCdrQueueAndTaskEndsOnStop) {
  auto cdr = std::make_shared<uni::UniversalCdrEvent>();
  cdr->EntireID = "1713855600.10";
  base::Chan<uni::UniPhoneEvent> events(0);
  base::Signal term;
  fanout_->Start(&events, &term);
  ASSERT_TRUE(events.Send({"cdr", cdr}));
  auto got = cdr_.ReceiveFor(3s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->EntireID, "1713855600.10");
  term.Close();
  fanout_->Join();
}

// A batch's CDRs go to the CDR task together at its end; a batch of more CDRs than the
// task's queue holds waits for room as the task takes them, and every CDR arrives once, in
// order, mixed with other events.
TEST_F(FanOutTest, BatchOfMoreCdrsThanTheQueueHoldsArrivesWholeAndInOrder) {
  base::Chan<uni::UniPhoneEvent> events(300);
  std::vector<uni::UniPhoneEvent> batch;
  for (int i = 0; i < 250; i++) {
    auto cdr = std::make_shared<uni::UniversalCdrEvent>();
    cdr->EntireID = "1713855600." + std::to_string(i);
    batch.push_back({"cdr", cdr});
    if (i % 10 == 0) batch.push_back({"presence", std::make_shared<uni::UniversalPresenseEvent>()});
  }
  const std::size_t queued = batch.size();
  ASSERT_EQ(events.SendBatch(&batch), queued);  // all waiting before the task starts
  base::Signal term;
  fanout_->Start(&events, &term);
  std::vector<std::string> got;
  while (auto cdr = cdr_.ReceiveFor(got.size() < 250 ? 3s : 300ms)) got.push_back((*cdr)->EntireID);
  term.Close();
  fanout_->Join();
  ASSERT_EQ(got.size(), 250u);
  for (int i = 0; i < 250; i++) EXPECT_EQ(got[i], "1713855600." + std::to_string(i));
}

TEST(Subscriptions, RenewKeepsFirstKeyAndExpiryEndsTheWholeSession) {
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point{}};
  Subscriptions subs([&] { return now.load(); }, std::chrono::seconds(0));
  subs.Subscribe("s1", "u", "101", "first", "1");
  subs.Subscribe("s1", "u", "102", "k", "1");
  subs.Subscribe("s2", "u", "103", "other", "1");
  now = now.load() + std::chrono::minutes(9);
  subs.Subscribe("s9", "u", "101", "second", "1");  // renews; keeps session and key
  EXPECT_EQ(subs.Find("101")->key, "first");
  EXPECT_EQ(subs.Find("101")->session, "s1");
  now = now.load() + std::chrono::minutes(2);  // 102 and 103 are past their 10 minutes
  subs.Sweep();
  // 102 expired, and its session s1 also held 101: both are gone.
  EXPECT_FALSE(subs.Find("101").has_value());
  EXPECT_FALSE(subs.Find("102").has_value());
  EXPECT_FALSE(subs.Find("103").has_value());
  EXPECT_EQ(subs.Size(), 0u);
}

TEST(Subscriptions, UnsubscribeRemovesEveryExtensionOfTheSession) {
  Subscriptions subs(nullptr, std::chrono::seconds(0));
  subs.Subscribe("s1", "u", "101", "k", "1");
  subs.Subscribe("s1", "u", "102", "k", "1");
  subs.Subscribe("s2", "u", "103", "k", "1");
  subs.Unsubscribe("s1");
  subs.Unsubscribe("unknown");
  EXPECT_FALSE(subs.Find("101").has_value());
  EXPECT_FALSE(subs.Find("102").has_value());
  EXPECT_TRUE(subs.Find("103").has_value());
}

}  // namespace
}  // namespace pbxlink
