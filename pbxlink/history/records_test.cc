#include "pbxlink/history/records.h"

#include <gtest/gtest.h>

namespace pbxlink::history {
namespace {

base::Time At(std::int64_t unix_seconds, std::int64_t nanos = 0, int offset = 0) {
  return base::Time::FromUnixNanos(unix_seconds * 1'000'000'000 + nanos, offset);
}

uni::UniversalCdrDetail Leg() {
  uni::UniversalCdrDetail d;
  d.Event = "provider.v1.cdr.detail";
  d.CallId = "1713867243.1-1";
  d.Status = "ANSWER";
  d.CallFlow = "out";
  d.Started = At(1713867243, 0, 3 * 3600);
  d.Answered = At(1713867248, 0, 3 * 3600);
  d.Finished = At(1713867308, 0, 3 * 3600);
  d.From.Extension = "PJSIP/201";
  d.From.Number = "201";
  d.To.Number = "79001234567";
  d.Duration = "65";
  d.Conversation = "60";
  d.Record = "r.wav";
  d.FinishCause = "callee";
  return d;
}

QueueStatus Sales() {
  QueueStatus q;
  q.Name = "sales";
  q.EntireID = "1713867243.1";
  QueueMember m;
  m.Number = "201";
  m.Status = 1;
  m.CallsTaken = 4;
  m.LastCall = At(1713867000, 500'000'000);
  q.Members = {m};
  return q;
}

constexpr const char* kLegJson =
    R"({"event":"provider.v1.cdr.detail","call_id":"1713867243.1-1","status":"ANSWER",)"
    R"("call_flow":"out","queue":"","started":"2024-04-23T13:14:03+03:00",)"
    R"("answered":"2024-04-23T13:14:08+03:00","finished":"2024-04-23T13:15:08+03:00",)"
    R"("from":{"extension":"PJSIP/201","number":"201"},)"
    R"("to":{"extension":"","number":"79001234567"},"duration":"65","conversation":"60",)"
    R"("record_file":"r.wav","finish_cause":"callee"})";

TEST(RecordsTest, JsonKeyOrder) {
  Record r;
  r.No = "7";
  r.Event = "provider.v1.cdr";
  r.EntireID = "1713867243.1";
  r.Details = {Leg()};
  r.LineNumber = "74950000000";
  EXPECT_EQ(r.ToJson().dump(), std::string(R"({"no":"7","event":"provider.v1.cdr",)") +
                                   R"("entire_id":"1713867243.1","details":[)" + kLegJson +
                                   R"(],"line_number":"74950000000"})");

  EXPECT_EQ(uni::JsonTextOf(r), r.ToJson().dump());  // as written to the file

  r.QueueStatus = {Sales()};
  EXPECT_EQ(uni::JsonTextOf(r), r.ToJson().dump());
  const std::string json = r.ToJson().dump();
  EXPECT_EQ(json.substr(json.find(R"(,"queue_status")")),
            R"(,"queue_status":[{"name":"sales","member":[{"number":"201","status":1,)"
            R"("calls_taken":4,"last_call":"2024-04-23T10:10:00.5Z"}]}]})");

  EXPECT_EQ(Detail(Leg()).ToJson().dump(), kLegJson);

  QueueStatus empty;
  empty.Name = "support";
  EXPECT_EQ(empty.ToJson().dump(), R"({"name":"support","member":[]})");
}

TEST(RecordsTest, XmlForms) {
  Record r;
  r.No = "7";
  r.Event = "provider.v1.cdr";
  r.EntireID = "g";
  uni::UniversalCdrDetail leg;
  leg.CallId = "g-1";
  r.Details = {leg};
  r.Line = "trunk";
  r.QueueStatus = {Sales()};
  EXPECT_EQ(r.ToXml(),
            R"(<history_record no="7" entire_id="g" line="trunk"><details call_id="g-1" )"
            R"(status="" call_flow="" queue="" started="0001-01-01T00:00:00Z" )"
            R"(answered="0001-01-01T00:00:00Z" finished="0001-01-01T00:00:00Z" duration="" )"
            R"(conversation="" record_file="" finish_cause=""><from ext="" number=""></from>)"
            R"(<to ext="" number=""></to></details><queue_status name="sales">)"
            R"(<member number="201" status="1" calls_taken="4" )"
            R"(last_call="2024-04-23T10:10:00.5Z"></member></queue_status></history_record>)");

  EXPECT_EQ(Detail(leg).ToXml(),
            R"(<history_detail call_id="g-1" status="" call_flow="" queue="" )"
            R"(started="0001-01-01T00:00:00Z" answered="0001-01-01T00:00:00Z" )"
            R"(finished="0001-01-01T00:00:00Z" duration="" conversation="" record_file="" )"
            R"(finish_cause=""><from ext="" number=""></from><to ext="" number=""></to>)"
            R"(</history_detail>)");
}

TEST(RecordsTest, ReadBack) {
  Record r;
  r.No = "12";
  r.EntireID = "g";
  r.Details = {Leg()};
  auto back = RecordFromJson(nlohmann::json::parse(r.ToJson().dump()));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->ToJson(), r.ToJson());

  auto d = DetailFromJson(nlohmann::json::parse(kLegJson));
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->ToJson().dump(), kLegJson);

  EXPECT_FALSE(RecordFromJson(nlohmann::json::parse(R"({"no":12})")));
  EXPECT_FALSE(RecordFromJson(nlohmann::json::parse("\"text\"")));
  EXPECT_FALSE(DetailFromJson(nlohmann::json::parse(R"({"started":"soon"})")));
}

}  // namespace
}  // namespace pbxlink::history
