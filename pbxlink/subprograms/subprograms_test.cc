// The subprograms against ami-replay over TCP, a real nats-server, a test CRM answering whois,
// the real connector, processor, fan-out and CDR pipeline.
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pbxlink/ami/connector.h"
#include "pbxlink/delivery/cdr_pipeline.h"
#include "pbxlink/delivery/fanout.h"
#include "pbxlink/history/history.h"
#include "pbxlink/model/parser.h"
#include "pbxlink/subprograms/sub_call_intercept.h"
#include "pbxlink/subprograms/sub_cleaner.h"
#include "pbxlink/subprograms/sub_leave_spy_call.h"
#include "bus/bus.h"
#include "testing/nats_server.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tools/ami_replay_process.h"

namespace pbxlink {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

std::string Testdata(const std::string& name) { return std::string(TESTDATA_DIR) + "/" + name; }

// Messages of one subject, as they arrive; Await looks through those seen so far first.
class Tap {
 public:
  base::Chan<std::string> chan{100000};

  // The first message that satisfies `pred`, waiting up to 10 s for it.
  std::optional<json> Await(const std::function<bool(const json&)>& pred) {
    for (const auto& j : seen_) {
      if (pred(j)) return j;
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = chan.ReceiveFor(100ms);
      if (!m) continue;
      seen_.push_back(json::parse(*m));
      if (pred(seen_.back())) return seen_.back();
    }
    return std::nullopt;
  }
  // Everything that has arrived by now.
  const std::vector<json>& Seen() {
    while (auto m = chan.TryReceive()) seen_.push_back(json::parse(*m));
    return seen_;
  }

 private:
  std::vector<json> seen_;
};

auto CallIs(const std::string& entire_id, const std::string& state) {
  return [=](const json& j) { return j["entire_id"] == entire_id && j["state"] == state; };
}

struct CrmAnswer {
  std::string client;
  std::vector<std::pair<std::string, std::string>> responsible;  // employee, extension
};

// pbxlink's delivery side as start-up wires it, around a real AMI link to ami-replay.
class Rig {
 public:
  ~Rig() { Stop(); }

  void Start(const std::string& session, std::vector<std::string> replay_args,
             InterceptSettings intercept = {}) {
    ASSERT_TRUE(nats_.Start().has_value());
    for (auto* q : {&mq_, &crm_, &tap_}) {
      *q = bus::New("nats");
      ASSERT_TRUE((*q)->Connect(nats_.Host(), std::to_string(nats_.Port())).has_value());
    }
    ASSERT_TRUE(crm_->RegisterRPC(kWhoisSubject, [this](const bus::Request& r) {
                      return answerWhois(r);
                    }).has_value());
    for (auto& [subject, tap] : std::map<std::string, Tap*>{
             {"provider.v1.calls", &calls},
             {"provider.v1.calls.intercept", &intercepts},
             {"provider.v1.cdr.detail", &details},
             {"provider.v1.presence", &presence}}) {
      ASSERT_TRUE(tap_->Subscribe(subject, &tap->chan).has_value());
    }
    (void)tap_->Request("_sync", "", 2s);
    (void)crm_->Request("_sync", "", 2s);

    auto h = history::NewHistory(dir_.File("history.db"));
    ASSERT_TRUE(h.has_value()) << h.error().message;
    history_ = std::move(*h);

    std::string file = session.starts_with("/") ? session : Testdata(session);
    std::vector<std::string> args = {file, "--secret", "pw", "--action-log",
                                     actionLog()};
    args.insert(args.end(), replay_args.begin(), replay_args.end());
    ASSERT_TRUE(peer_.Start(args).has_value());
    ConnectorOptions o;
    o.password = "pw";
    o.port = std::to_string(peer_.Port());
    o.base_delay = 20ms;
    o.first_login_wait = 5s;
    auto conn = NewConnector(std::move(o));
    ASSERT_TRUE(conn.has_value());
    conn_ = std::move(*conn);

    parser_ = NewParser("", conn_.get(), false);
    Processor& p = parser_->processor();
    p.SetHandler(&events_);
    p.TEST_SetWallClock([this] { return base::Time::NowUtc().Add(clock_offset.load()); });
    Model* m = &p.model();

    cdr_task_ = std::make_unique<CdrPipeline>(mq_.get(), history_.get(), &numbers_, 2s);
    spy_ = NewSubLeaveSpyCall(m, conn_.get());
    InterceptWhois whois = [this](const std::string& number) -> base::Result<InterceptWhoisAnswer> {
      auto answer = cdr_task_->whois(number, /*use_cache=*/false);
      if (!answer) return tl::unexpected(answer.error());
      InterceptWhoisAnswer out{answer->Data.Client, {}};
      for (const auto& r : answer->Data.Responsible) out.responsible.push_back({r.Employee, r.Extension});
      return out;
    };
    intercept_ = NewSubCallIntercept(&events_, whois, m, conn_.get(), intercept);
    Connector* c = conn_.get();
    cleaner_ = NewSubCleaner([c] { return c->Connected(); }, m, c, 1h);
    conn_->SetReloginHandler([s = cleaner_.get()] { s->Resync(); });

    FanOutDeps deps;
    deps.mq = mq_.get();
    deps.subscriptions = &subscriptions_;
    deps.actions = &actions_;
    deps.cdr = &cdr_;
    deps.ami = conn_.get();
    deps.subprograms = {spy_.get(), intercept_.get(), cleaner_.get()};
    fanout_ = std::make_unique<FanOut>(std::move(deps));
    fanout_->Start(&events_, &term_);
    cdr_task_->Start(&cdr_, &term_);
    pump_ = std::thread([this] { parser_->Parse(); });
  }

  void Stop() {
    if (!pump_.joinable()) return;
    conn_->SetReloginHandler(nullptr);
    conn_->Stop();
    pump_.join();
    term_.Close();
    fanout_->Join();
    cdr_task_->Join();
    spy_.reset();
    intercept_.reset();
    cleaner_.reset();
    parser_.reset();
    conn_.reset();
    peer_.Stop();
    for (auto* q : {&tap_, &crm_, &mq_}) (*q)->Close();
  }

  void SetCrm(const std::string& number, CrmAnswer a) {
    std::lock_guard<std::mutex> lock(mu_);
    crm_answers_[number] = std::move(a);
  }
  void SetCrmDelay(std::chrono::milliseconds d) { crm_delay_ = d; }
  std::vector<std::string> WhoisAsked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

  // The actions ami-replay received with this name, in order.
  std::vector<json> Actions(const std::string& name) {
    std::vector<json> out;
    std::ifstream in(actionLog());
    std::string line;
    while (std::getline(in, line)) {
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("Action", "") == name) out.push_back(j);
    }
    return out;
  }
  bool AwaitAction(const std::string& name, std::size_t n = 1) {
    return testing_support::WaitFor([&] { return Actions(name).size() >= n; });
  }

  std::vector<history::Record> Stored() { return history_->GetLatest("history", 100); }
  bool HasChannel(const std::string& name) {
    Model& m = parser_->processor().model();
    base::ReaderMutexLock lock(&m.mu);
    return m.channels.count(name) != 0;
  }

  Connector& conn() { return *conn_; }
  SubCleaner& cleaner() { return *cleaner_; }
  Model& model() { return parser_->processor().model(); }

  Tap calls, intercepts, details, presence;
  std::atomic<std::chrono::nanoseconds> clock_offset{std::chrono::nanoseconds(0)};

 private:
  std::string actionLog() { return dir_.File("actions.log"); }

  std::string answerWhois(const bus::Request& r) {
    if (crm_delay_.count() > 0) std::this_thread::sleep_for(crm_delay_);  // a slow CRM
    std::string number = json::parse(r.Data)["Number"].get<std::string>();
    WhoisResponse w;
    std::lock_guard<std::mutex> lock(mu_);
    asked_.push_back(number);
    if (auto it = crm_answers_.find(number); it != crm_answers_.end()) {
      w.Data.Client = it->second.client;
      for (const auto& [employee, ext] : it->second.responsible) {
        w.Data.Responsible.push_back({"", employee, ext});
      }
    }
    return w.ToJson();
  }

  testing_support::NatsServer nats_;
  testing_support::TempDir dir_;
  std::unique_ptr<bus::Queue> mq_, crm_, tap_;
  std::unique_ptr<history::History> history_;
  ami_replay::Process peer_;
  std::unique_ptr<Connector> conn_;
  std::unique_ptr<Parser> parser_;
  base::Chan<uni::UniPhoneEvent> events_{0};
  base::Signal term_;
  CdrQueue cdr_{100};
  NumbersCache numbers_{24h, 0s};
  Subscriptions subscriptions_;
  ActionsCache actions_{60s, 30s};
  std::unique_ptr<CdrPipeline> cdr_task_;
  std::unique_ptr<SubLeaveSpyCall> spy_;
  std::unique_ptr<SubCallIntercept> intercept_;
  std::unique_ptr<SubCleaner> cleaner_;
  std::unique_ptr<FanOut> fanout_;
  std::thread pump_;

  std::mutex mu_;
  std::map<std::string, CrmAnswer> crm_answers_;
  std::vector<std::string> asked_;
  std::chrono::milliseconds crm_delay_{0};
};

TEST(SubLeaveSpyCallTest, SpiedCallFinishingHangsUpTheListenerThroughItsRealChannel) {
  Rig rig;
  rig.Start("spy.log", {});
  ASSERT_TRUE(rig.calls.Await(CallIs("A", "Finished")));
  ASSERT_TRUE(rig.AwaitAction("Hangup"));
  std::vector<json> hangups = rig.Actions("Hangup");
  ASSERT_EQ(hangups.size(), 1u);
  // The listener's caller is a stand-in for the PBX: the hang-up goes to the phone.
  EXPECT_EQ(hangups[0]["Channel"], "SIP/203-00000003");
  EXPECT_FALSE(hangups[0].contains("Cause"));
}

TEST(SubCallInterceptTest, SupportOffPublishesTheCompletedOfferAndSkipsHiddenNumbers) {
  Rig rig;
  rig.SetCrm("79001112233", {"Acme Ltd", {{"Ann", "201"}, {"Bob", "202"}}});
  rig.Start("intercept.log", {});
  auto offer = rig.intercepts.Await([](const json& j) { return j["entire_id"] == "K"; });
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["from"]["number"], "79001112233");
  EXPECT_EQ((*offer)["client"], "Acme Ltd");
  EXPECT_EQ((*offer)["responsible"],
            json::parse(R"([{"name":"Ann","number":"201"},{"name":"Bob","number":"202"}])"));
  // The hidden number's offer came first and asked nobody; the known one asked once.
  EXPECT_EQ(rig.WhoisAsked(), std::vector<std::string>{"79001112233"});
  EXPECT_EQ(rig.intercepts.Seen().size(), 1u);
  EXPECT_TRUE(rig.Actions("Originate").empty());
}

TEST(SubCallInterceptTest, SupportOnRingsOnlyAFreeOnlineEmployeeAndStopsWhenAnotherAnswers) {
  Rig rig;
  rig.SetCrm("79000000001", {"Client 1", {{"Bob", "202"}}});    // busy on a call
  rig.SetCrm("79000000002", {"Client 2", {{"Carol", "203"}}});  // offline
  rig.SetCrm("79000000003", {"Client 3", {{"Ann", "201"}, {"Erin", "205"}}});
  InterceptSettings on;
  on.support = true;
  rig.Start("intercept-ring.log", {"--wait", "Originate@18"}, on);

  ASSERT_TRUE(rig.AwaitAction("Originate"));
  std::vector<json> rung = rig.Actions("Originate");
  ASSERT_EQ(rung.size(), 1u);
  const json want = {{"Action", "Originate"},
                     {"Async", "1"},
                     {"CallerID", "Client 3 <79000000003>"},
                     {"Channel", "SIP/201"},
                     {"Context", "interception-bridge"},
                     {"Exten", "79000000003"},
                     {"Priority", "1"},
                     {"Timeout", "10000"},
                     {"Variable",
                      "origin_id=C3,origCid=79000000003,_INTECEPTION_CNANNEL=SIP/trunk-00000003,"
                      "_OLD_LINKEDID=C3,pt1c_cid=79000000003"}};
  json got = rung[0];
  got.erase("ActionID");
  EXPECT_EQ(got, want);

  // The client is put through to 205, not to the employee being rung: the ringing stops.
  ASSERT_TRUE(rig.calls.Await(CallIs("C3", "Connected")));
  ASSERT_TRUE(rig.AwaitAction("Hangup"));
  std::vector<json> hangups = rig.Actions("Hangup");
  ASSERT_EQ(hangups.size(), 1u);
  EXPECT_EQ(hangups[0]["Channel"], "SIP/201-00000010");
  EXPECT_EQ(rig.WhoisAsked(),
            (std::vector<std::string>{"79000000001", "79000000002", "79000000003"}));
  EXPECT_TRUE(rig.intercepts.Seen().empty());
}

TEST(SubCallInterceptTest, ClientConnectedToTheRungEmployeeKeepsTheCall) {
  Rig rig;
  rig.SetCrm("79000000004", {"Client 4", {{"Ann", "201"}}});
  rig.SetCrm("79000000005", {"Client 5", {{"Frank", "206"}}});
  InterceptSettings on;
  on.support = true;
  on.multiple_registration = true;  // SIP endpoints are rung directly all the same
  on.timeout_ms = 15000;
  rig.Start("intercept-keep.log", {"--wait", "Originate@4"}, on);
  ASSERT_TRUE(rig.calls.Await(CallIs("C4", "Connected")));
  // The second client's offer is handled after the first client's connection.
  ASSERT_TRUE(rig.AwaitAction("Originate", 2));
  std::vector<json> rung = rig.Actions("Originate");
  EXPECT_EQ(rung[0]["Channel"], "SIP/201");
  EXPECT_EQ(rung[0]["Timeout"], "15000");
  EXPECT_EQ(rung[1]["Channel"], "SIP/206");
  EXPECT_EQ(rung[1]["Exten"], "79000000005");
  EXPECT_TRUE(rig.Actions("Hangup").empty());
}

TEST(SubCallInterceptTest, LocalChannelForMultipleRegistrations) {
  struct Case {
    const char* endpoint;
    const char* context;
    const char* want;
  };
  const Case kCases[] = {
      {"PJSIP/101", "internal-originate", "Local/101@internal-originate"},
      {"SIP/201", "ctx", "Local/201@ctx"},
      {"Local/101@x", "ctx", "Local/101@x"},
      {"101", "ctx", "101"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(localChannel(c.endpoint, c.context), c.want);
  }
}

TEST(SubCleanerTest, SweepEndsOnlyChannelsOlderThanAMinuteThatThePbxForgot) {
  Rig rig;
  rig.clock_offset = -150s;  // call A's channels are made two and a half minutes "ago"
  rig.Start("sweep.log", {"--wait", "Command@8", "--list", "CoreShowChannels=" + Testdata("no-channels.list")});
  ASSERT_TRUE(rig.calls.Await(CallIs("A", "Connected")));
  rig.clock_offset = -30s;  // call B's, thirty seconds "ago"
  (void)rig.conn().Action("Command", {});
  ASSERT_TRUE(rig.calls.Await(CallIs("B", "Connected")));
  rig.clock_offset = 0s;

  ASSERT_TRUE(rig.cleaner().check());
  ASSERT_TRUE(rig.calls.Await(CallIs("A", "Finished")));
  auto leg = rig.details.Await([](const json& j) { return j["call_id"] == "A-1"; });
  ASSERT_TRUE(leg);
  EXPECT_EQ((*leg)["finish_cause"], "Unknown");
  EXPECT_EQ((*leg)["status"], "ANSWER");
  ASSERT_TRUE(testing_support::WaitFor([&] { return rig.Stored().size() == 1; }));
  EXPECT_EQ(rig.Stored()[0].EntireID, "A");
  // The sweep has been handled in full: B's channels were spared.
  EXPECT_FALSE(rig.HasChannel("SIP/201-00000001"));
  EXPECT_TRUE(rig.HasChannel("SIP/203-00000003"));
  EXPECT_TRUE(rig.HasChannel("SIP/204-00000004"));
  for (const auto& j : rig.calls.Seen()) EXPECT_FALSE(CallIs("B", "Finished")(j)) << j.dump();
  EXPECT_EQ(rig.Actions("CoreShowChannels").size(), 1u);
}

TEST(SubCleanerTest, SweepSkippedWithoutGroupsOrWithoutTheLink) {
  Rig rig;
  rig.Start("intercept.log", {"--wait", "Command@0"});  // no event reaches the model
  ASSERT_EQ(rig.model().GroupsCount(), 0u);
  EXPECT_FALSE(rig.cleaner().check());
  EXPECT_TRUE(rig.Actions("CoreShowChannels").empty());

  (void)rig.conn().Action("Command", {});
  ASSERT_TRUE(testing_support::WaitFor([&] { return rig.model().GroupsCount() > 0; }));
  Model* m = &rig.model();
  Provider* p = &rig.conn();
  SubCleaner down([] { return false; }, m, p, 1h);
  EXPECT_FALSE(down.check());
  EXPECT_FALSE(down.resyncNow());
  EXPECT_TRUE(rig.Actions("CoreShowChannels").empty());
  EXPECT_TRUE(rig.cleaner().check());
  EXPECT_TRUE(rig.AwaitAction("CoreShowChannels"));
}

// The link is cut while X and Y are talking. Meanwhile X ended, Z began and 201 went offline.
TEST(ResyncTest, ModelIsRightAgainAfterTheLinkComesBack) {
  Rig rig;
  rig.Start("resync.log",
            {"--wait", "CoreShowChannels@16", "--cut-on", "Command", "--list",
             "CoreShowChannels=" + Testdata("resync-channels.list"), "--list",
             "ExtensionStateList=" + Testdata("states-before.list"), "--list",
             "ExtensionStateList=" + Testdata("states-after.list")});
  ASSERT_TRUE(rig.calls.Await(CallIs("X", "Connected")));
  ASSERT_TRUE(rig.calls.Await(CallIs("Y", "Connected")));
  ASSERT_TRUE(rig.presence.Await([](const json& j) { return j["number"] == "201"; }));
  rig.clock_offset = 5min;  // the cut lasted long enough for X's channels to be old
  (void)rig.conn().Action("Command", {});  // the PBX drops the link

  // X: finished with the unknown cause, its history stored and published.
  ASSERT_TRUE(rig.calls.Await(CallIs("X", "Finished")));
  auto x = rig.details.Await([](const json& j) { return j["call_id"] == "X-1"; });
  ASSERT_TRUE(x);
  EXPECT_EQ((*x)["finish_cause"], "Unknown");
  // Z: announced from the PBX's list, then finished with its history when it hangs up.
  auto z = rig.calls.Await(CallIs("Z", "Connected"));
  ASSERT_TRUE(z);
  EXPECT_EQ((*z)["from"]["number"], "205");
  EXPECT_EQ((*z)["to"]["number"], "206");
  ASSERT_TRUE(rig.calls.Await(CallIs("Z", "Finished")));
  auto zleg = rig.details.Await([](const json& j) { return j["call_id"] == "Z-1"; });
  ASSERT_TRUE(zleg);
  EXPECT_EQ((*zleg)["status"], "ANSWER");
  EXPECT_EQ((*zleg)["finish_cause"], "Normal Clearing");
  ASSERT_TRUE(testing_support::WaitFor([&] { return rig.Stored().size() == 2; }));

  // Y is untouched: one Connected, nothing after it.
  std::vector<std::string> y_states;
  for (const auto& j : rig.calls.Seen()) {
    if (j["entire_id"] == "Y") y_states.push_back(j["state"]);
  }
  EXPECT_EQ(y_states, (std::vector<std::string>{"Calling", "Connected"}));
  EXPECT_TRUE(rig.HasChannel("SIP/203-00000003"));
  // 201 went offline during the cut: one presence event for it, after the first.
  ASSERT_TRUE(rig.presence.Await(
      [](const json& j) { return j["number"] == "201" && j["online"] == false; }));
  int p201 = 0;
  for (const auto& j : rig.presence.Seen()) p201 += j["number"] == "201";
  EXPECT_EQ(p201, 2);
  EXPECT_EQ(rig.Actions("ExtensionStateList").size(), 2u);
}

// A flood of interception offers with a slow CRM: the interception's queue fills while the
// fan-out feeds it, and its completed offers go back into the fan-out; nothing stalls.
TEST(SubCallInterceptTest, FloodOfOffersNeverStallsTheFanOut) {
  constexpr int kOffers = 400;
  testing_support::TempDir dir;
  std::string session = dir.File("flood.log");
  {
    std::ofstream out(session);
    for (int i = 0; i < kOffers; ++i) {
      std::string ch = "SIP/trunk-" + std::to_string(100000 + i);
      std::string number = "7900" + std::to_string(1000000 + i);
      std::string id = "F" + std::to_string(i);
      out << "AMI[2026-12-15T10:00:00+00:00] Newchannel "
          << json{{"Event", "Newchannel"}, {"Channel", ch}, {"CallerIDNum", number},
                  {"ChannelState", "6"}, {"Exten", "100"}, {"Linkedid", id}, {"Uniqueid", id}}
                 .dump()
          << "\n";
      out << "AMI[2026-12-15T10:00:00+00:00] UserEvent "
          << json{{"Event", "UserEvent"}, {"UserEvent", "InterceptionCTI2"}, {"Channel", ch},
                  {"CallerIDNum", "100"}}
                 .dump()
          << "\n";
    }
    // An ordinary call after the flood.
    auto line = [&](json j) {
      j["Linkedid"] = "AFTER";
      out << "AMI[2026-12-15T10:00:01+00:00] " << j["Event"].get<std::string>() << " " << j.dump()
          << "\n";
    };
    line({{"Event", "Newchannel"}, {"Channel", "SIP/201-1"}, {"CallerIDNum", "201"},
          {"ChannelState", "4"}, {"Exten", "202"}, {"Uniqueid", "AFTER"}});
    line({{"Event", "Newchannel"}, {"Channel", "SIP/202-2"}, {"CallerIDNum", "202"},
          {"ChannelState", "0"}, {"Exten", "s"}, {"Uniqueid", "AFTER.1"}});
    line({{"Event", "DialBegin"}, {"Channel", "SIP/201-1"}, {"DestChannel", "SIP/202-2"},
          {"CallerIDNum", "201"}, {"DestCallerIDNum", "202"}});
    line({{"Event", "Newstate"}, {"Channel", "SIP/202-2"}, {"ChannelState", "6"},
          {"CallerIDNum", "202"}, {"Exten", "s"}});
    line({{"Event", "Newstate"}, {"Channel", "SIP/201-1"}, {"ChannelState", "6"},
          {"CallerIDNum", "201"}, {"Exten", "202"}});
  }
  Rig rig;
  rig.SetCrmDelay(1ms);
  rig.Start(session, {});
  for (int i = 0; i < kOffers; ++i) {
    std::string id = "F" + std::to_string(i);
    ASSERT_TRUE(rig.intercepts.Await([&](const json& j) { return j["entire_id"] == id; })) << id;
  }
  EXPECT_EQ(rig.intercepts.Seen().size(), static_cast<std::size_t>(kOffers));
  // The fan-out went on with everything else meanwhile.
  ASSERT_TRUE(rig.calls.Await(CallIs("AFTER", "Connected")));
}

}  // namespace
}  // namespace pbxlink
