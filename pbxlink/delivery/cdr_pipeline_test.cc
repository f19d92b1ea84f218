#include "pbxlink/delivery/cdr_pipeline.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/log.h"
#include "pbxlink/history/history.h"
#include "bus/bus.h"
#include "testing/nats_server.h"
#include "testing/temp_dir.h"

namespace pbxlink {
namespace {

using namespace std::chrono_literals;

uni::UniversalCdrDetail Leg(const std::string& id, uni::UniversalCaller from,
                            uni::UniversalCaller to, const std::string& started) {
  uni::UniversalCdrDetail d;
  d.Event = "provider.v1.cdr";
  d.CallId = id;
  d.Status = "ANSWER";
  d.Started = *base::ParseRfc3339(started);
  d.From = std::move(from);
  d.To = std::move(to);
  d.Duration = "10";
  d.Conversation = "5";
  return d;
}

uni::UniversalCdrEvent Cdr(const std::string& id, std::vector<uni::UniversalCdrDetail> legs) {
  uni::UniversalCdrEvent ev;
  ev.Event = "provider.v1.cdr";
  ev.EntireID = id;
  ev.Details = std::move(legs);
  return ev;
}

class CdrPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats_.Start().has_value());
    mq_ = bus::New("nats");
    ASSERT_TRUE(mq_->Connect(nats_.Host(), std::to_string(nats_.Port())).has_value());
    crm_ = bus::New("nats");
    ASSERT_TRUE(crm_->Connect(nats_.Host(), std::to_string(nats_.Port())).has_value());
    tap_ = bus::New("nats");
    ASSERT_TRUE(tap_->Connect(nats_.Host(), std::to_string(nats_.Port())).has_value());
    ASSERT_TRUE(tap_->Subscribe(kCdrDetailSubject, &details_).has_value());
    (void)tap_->Request("_sync", "", 2s);  // the server has the subscription once this returns
    auto h = history::NewHistory(dir_.File("history.db"));
    ASSERT_TRUE(h.has_value()) << h.error().message;
    h_ = std::move(*h);
    pipeline_ = std::make_unique<CdrPipeline>(mq_.get(), h_.get(), &numbers_, 1s);
    base::log::Default().AddHook(logs_);
  }
  void TearDown() override {
    base::log::Default().ClearHooks();
    pipeline_.reset();
    tap_->Close();
    crm_->Close();
    mq_->Close();
  }

  // A CRM that knows one employee number and counts the questions it gets.
  void StartCrm() {
    ASSERT_TRUE(crm_->RegisterRPC(kWhoisSubject, [this](const bus::Request& r) {
                      whois_asked_++;
                      auto number = nlohmann::json::parse(r.Data)["Number"].get<std::string>();
                      WhoisResponse answer;
                      answer.Data.Client = "ACME";
                      if (number == "79005550105") {
                        answer.Data.IsEmployee = true;
                        answer.Data.Extension = "105";
                      }
                      return answer.ToJson();
                    })
                    .has_value());
    (void)crm_->Request("_sync", "", 2s);
  }

  std::vector<std::string> Details(std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto m = details_.ReceiveFor(3s);
      if (!m) break;
      out.push_back(*m);
    }
    return out;
  }
  std::vector<std::string> FiledCallIds(const std::string& user) {
    std::vector<std::string> ids;
    for (const auto& d : h_->GetReverse("users/user_" + user, 100)) ids.push_back(d.CallId);
    return ids;
  }

  testing_support::NatsServer nats_;
  testing_support::TempDir dir_;
  std::unique_ptr<bus::Queue> mq_, crm_, tap_;
  base::Chan<std::string> details_{100};
  std::unique_ptr<history::History> h_;
  NumbersCache numbers_{24h, 0s};
  std::unique_ptr<CdrPipeline> pipeline_;
  std::atomic<int> whois_asked_{0};
  std::shared_ptr<base::log::CaptureHook> logs_ = std::make_shared<base::log::CaptureHook>();
};

TEST_F(CdrPipelineTest, InternalCallIsFiledForBothUsersWithoutWhois) {
  StartCrm();
  pipeline_->Handle(Cdr("1.1", {Leg("1.1-1", {"201", "201", ""}, {"202", "202", ""},
                                    "2024-04-23T10:00:00+03:00")}));
  EXPECT_EQ(whois_asked_.load(), 0);
  EXPECT_EQ(FiledCallIds("201"), std::vector<std::string>{"1.1-1"});
  EXPECT_EQ(FiledCallIds("202"), std::vector<std::string>{"1.1-1"});
  auto latest = h_->GetLatest("history", 10);
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0].EntireID, "1.1");
  EXPECT_EQ(Details(1).size(), 1u);
}

TEST_F(CdrPipelineTest, OutsideCallerIsAskedOnceAndEmployeesBecomeTheirExtension) {
  StartCrm();
  auto outside = Cdr("2.1", {Leg("2.1-1", {"", "79001234567", ""}, {"201", "201", ""},
                                 "2024-04-23T10:00:00+03:00")});
  pipeline_->Handle(outside);
  outside.Details[0].CallId = "2.1-2";
  outside.Details[0].Started = *base::ParseRfc3339("2024-04-23T10:05:00+03:00");
  pipeline_->Handle(outside);
  EXPECT_EQ(whois_asked_.load(), 1);  // the second answer came from the cache
  EXPECT_EQ(FiledCallIds("201"), (std::vector<std::string>{"2.1-2", "2.1-1"}));
  EXPECT_TRUE(FiledCallIds("79001234567").empty());
  auto published = Details(2);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(published[0])["from"]["number"], "79001234567");

  pipeline_->Handle(Cdr("3.1", {Leg("3.1-1", {"", "79005550105", ""}, {"202", "202", ""},
                                    "2024-04-23T11:00:00+03:00")}));
  EXPECT_EQ(FiledCallIds("105"), std::vector<std::string>{"3.1-1"});
  published = Details(1);
  ASSERT_EQ(published.size(), 1u);
  auto from = nlohmann::json::parse(published[0])["from"];
  EXPECT_EQ(from["number"], "105");
  EXPECT_EQ(from["extension"], "105");
  // The stored call keeps the legs as they were before completion.
  auto latest = h_->GetLatest("history", 1);
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0].Details[0].From.Number, "79005550105");
}

TEST_F(CdrPipelineTest, WithoutCrmTheLegsAreStillFiledAndPublished) {
  pipeline_->Handle(Cdr("4.1", {Leg("4.1-1", {"", "79001234567", ""}, {"201", "201", ""},
                                    "2024-04-23T10:00:00+03:00"),
                                Leg("4.1-2", {"", "79005550105", ""}, {"202", "202", ""},
                                    "2024-04-23T10:00:05+03:00")}));
  EXPECT_TRUE(logs_->Has("whois request failed", "number", "79001234567"));
  EXPECT_FALSE(logs_->Has("whois request failed", "number", "79005550105"));  // stopped there
  EXPECT_EQ(FiledCallIds("201"), std::vector<std::string>{"4.1-1"});
  EXPECT_EQ(FiledCallIds("202"), std::vector<std::string>{"4.1-2"});
  EXPECT_EQ(Details(2).size(), 2u);
}

// Without a CRM every call with an outside party fails its whois: one warning for the outage,
// every failure counted, one info line when answers come back, and a later outage warns again.
TEST_F(CdrPipelineTest, CrmOutageIsLoggedOnceAndCounted) {
  auto lines = [&](const char* message, base::log::Level level) {
    int n = 0;
    for (const auto& r : logs_->Records()) n += r.message == message && r.level == level;
    return n;
  };
  auto outsideCall = [&](const std::string& id, const std::string& number) {
    pipeline_->Handle(Cdr(id, {Leg(id + "-1", {"", number, ""}, {"201", "201", ""},
                                   "2024-04-23T10:00:00+03:00")}));
  };
  for (int i = 0; i < 5; i++) outsideCall("7." + std::to_string(i), "7900000000" + std::to_string(i));
  EXPECT_EQ(lines("whois request failed", base::log::Level::kWarning), 1);
  EXPECT_EQ(lines("whois request failed", base::log::Level::kError), 0);
  EXPECT_TRUE(logs_->Has("whois request failed", "number", "79000000000"));
  EXPECT_EQ(pipeline_->WhoisFailures(), 5u);
  EXPECT_EQ(lines("whois requests answered again", base::log::Level::kInfo), 0);

  StartCrm();
  outsideCall("7.5", "79000000005");
  outsideCall("7.6", "79000000006");
  EXPECT_EQ(whois_asked_.load(), 2);
  EXPECT_EQ(lines("whois requests answered again", base::log::Level::kInfo), 1);
  EXPECT_EQ(pipeline_->WhoisFailures(), 5u);

  ASSERT_TRUE(crm_->Unsubscribe(kWhoisSubject).has_value());
  (void)crm_->Request("_sync", "", 2s);
  outsideCall("7.7", "79000000007");
  outsideCall("7.8", "79000000008");
  EXPECT_EQ(lines("whois request failed", base::log::Level::kWarning), 2);
  EXPECT_TRUE(logs_->Has("whois request failed", "number", "79000000007"));
  EXPECT_EQ(pipeline_->WhoisFailures(), 7u);
  // Every leg was still published.
  EXPECT_EQ(Details(9).size(), 9u);
}

TEST_F(CdrPipelineTest, FailedHistoryWriteFilesNothingButPublishes) {
  StartCrm();
  h_->Close();
  pipeline_->Handle(Cdr("5.1", {Leg("5.1-1", {"201", "201", ""}, {"202", "202", ""},
                                    "2024-04-23T10:00:00+03:00")}));
  EXPECT_TRUE(logs_->Has("cannot write cdr to main db section", "id", "5.1"));
  EXPECT_EQ(Details(1).size(), 1u);
}

TEST_F(CdrPipelineTest, BytesThatAreNoUtf8AreReplacedAndTheLegsGoOut) {
  std::vector<std::string> asked;
  std::mutex asked_mu;
  ASSERT_TRUE(crm_->RegisterRPC(kWhoisSubject, [&](const bus::Request& r) {
                    std::lock_guard<std::mutex> lock(asked_mu);
                    asked.push_back(nlohmann::json::parse(r.Data)["Number"].get<std::string>());
                    return WhoisResponse().ToJson();
                  })
                  .has_value());
  (void)crm_->Request("_sync", "", 2s);
  pipeline_->Handle(Cdr("6.1", {Leg("6.1-1", {"", "7900\xff" "1234", ""}, {"201", "201", ""},
                                    "2024-04-23T10:00:00+03:00")}));
  {
    std::lock_guard<std::mutex> lock(asked_mu);
    EXPECT_EQ(asked, std::vector<std::string>{"7900\xEF\xBF\xBD" "1234"});
  }
  EXPECT_EQ(FiledCallIds("201"), std::vector<std::string>{"6.1-1"});
  auto published = Details(1);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(published[0])["from"]["number"], "7900\xEF\xBF\xBD" "1234");
  EXPECT_FALSE(logs_->Has("cannot handle cdr", "id", "6.1"));
}

// CDRs that waited together are stored together and each is still completed, filed under
// its users and published, in the order they came: every leg filed and published as its own
// completed self, whatever the number of legs per call.
// The legs of CDRs that waited together go out on the bulk connection, in order.
TEST_F(CdrPipelineTest, CdrsThatWaitedTogetherAreAllStoredFiledAndPublished) {
  StartCrm();
  auto bulk = bus::New("nats");
  bulk->SetBulk(true);
  ASSERT_TRUE(bulk->Connect(nats_.Host(), std::to_string(nats_.Port())).has_value());
  pipeline_->SetBulk(bulk.get());
  CdrQueue queue(100);
  base::Signal term;
  std::vector<std::string> published_ids, filed_202, filed_201, filed_105, filed_203;
  std::set<std::string> from_employee;
  for (int i = 1; i <= 30; i++) {
    const std::string id = "7." + std::to_string(i);
    const bool outside = i % 3 == 0;
    auto ev = Cdr(id, {Leg(id + "-1", outside ? uni::UniversalCaller{"", "79005550105", ""}
                                              : uni::UniversalCaller{"201", "201", ""},
                           {"202", "202", ""}, "2024-04-23T10:00:00+03:00")});
    published_ids.push_back(id + "-1");
    (outside ? filed_105 : filed_201).push_back(id + "-1");
    if (outside) from_employee.insert(id + "-1");
    filed_202.push_back(id + "-1");
    if (i % 5 == 0) {  // transferred on: a second leg
      ev.Details.push_back(Leg(id + "-2", {"202", "202", ""}, {"203", "203", ""},
                               "2024-04-23T10:00:00+03:00"));
      published_ids.push_back(id + "-2");
      filed_202.push_back(id + "-2");
      filed_203.push_back(id + "-2");
    }
    for (auto& d : ev.Details) d.Started = d.Started.Add(std::chrono::seconds(i));
    ASSERT_TRUE(queue.TrySend(std::make_shared<const uni::UniversalCdrEvent>(ev)));
  }
  queue.Close();
  pipeline_->Start(&queue, &term);
  pipeline_->Join();
  auto latest = h_->GetLatest("history", 100);
  ASSERT_EQ(latest.size(), 30u);
  for (int i = 1; i <= 30; i++) {
    EXPECT_EQ(latest[i - 1].EntireID, "7." + std::to_string(i));
    EXPECT_EQ(latest[i - 1].No, std::to_string(i));
  }
  // Newest first: the later start, then (same second) the later call id.
  for (auto* ids : {&filed_202, &filed_201, &filed_105, &filed_203}) {
    std::reverse(ids->begin(), ids->end());
  }
  EXPECT_EQ(FiledCallIds("202"), filed_202);
  EXPECT_EQ(FiledCallIds("201"), filed_201);
  EXPECT_EQ(FiledCallIds("203"), filed_203);
  // The employee's outside number became the extension before the legs were filed.
  EXPECT_EQ(FiledCallIds("105"), filed_105);
  for (const auto& d : h_->GetReverse("users/user_105", 100)) EXPECT_EQ(d.From.Number, "105");

  auto published = Details(published_ids.size());
  ASSERT_EQ(published.size(), published_ids.size());
  for (std::size_t i = 0; i < published.size(); i++) {
    const auto leg = nlohmann::json::parse(published[i]);
    EXPECT_EQ(leg["call_id"], published_ids[i]);
    // Published as completed.
    if (from_employee.count(published_ids[i]) > 0) {
      EXPECT_EQ(leg["from"]["number"], "105") << published[i];
      EXPECT_EQ(leg["from"]["extension"], "105") << published[i];
    }
  }
  // The same text as filed.
  for (const auto& d : h_->GetReverse("users/user_203", 100)) {
    const auto at = std::find(published_ids.begin(), published_ids.end(), d.CallId);
    ASSERT_NE(at, published_ids.end());
    EXPECT_EQ(published[at - published_ids.begin()], history::DetailText(d));
  }
  EXPECT_EQ(bulk->GetStats().published, published_ids.size());
  bulk->Close();
}

TEST(WhoisResponse, KeysMatchExactlyFirstThenIgnoringCase) {
  struct Case {
    const char* name;
    const char* json;
    bool employee;
    const char* extension;
    const char* client;
    std::size_t responsible;
  };
  const Case kCases[] = {
      {"exact", R"({"Data":{"Client":"ACME","is_employee":true,"Extension":"105",)"
                R"("Responsible":[{"Employee":"Ann","Extension":"201"}]}})",
       true, "105", "ACME", 1},
      {"other case", R"({"data":{"client":"ACME","IS_EMPLOYEE":true,"extension":"105",)"
                     R"("responsible":[{"employee":"Ann","EXTENSION":"201"}]}})",
       true, "105", "ACME", 1},
      {"exact wins over another case", R"({"Data":{"extension":"999","Extension":"105",)"
                                       R"("is_employee":true,"Is_Employee":false}})",
       true, "105", "", 0},
      {"no data", R"({"Result":"none"})", false, "", "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = WhoisResponse::FromJson(c.json);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->Data.IsEmployee, c.employee);
    EXPECT_EQ(r->Data.Extension, c.extension);
    EXPECT_EQ(r->Data.Client, c.client);
    ASSERT_EQ(r->Data.Responsible.size(), c.responsible);
    if (c.responsible > 0) {
      EXPECT_EQ(r->Data.Responsible[0].Employee, "Ann");
      EXPECT_EQ(r->Data.Responsible[0].Extension, "201");
    }
  }
}

}  // namespace
}  // namespace pbxlink
