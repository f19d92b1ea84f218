#include "pbxlink/uni/payloads.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

namespace pbxlink::uni {
namespace {

// 2024-04-23T13:14:03.25+03:00
base::Time MoscowTime() {
  return base::Time::FromUnixNanos(1713867243'250000000LL, 3 * 3600);
}
base::Time UtcTime() { return base::Time::FromUnixNanos(1713867243'000000000LL, 0); }

UniversalCaller Caller(std::string ext, std::string number, std::string cid = "") {
  UniversalCaller c;
  c.Extension = std::move(ext);
  c.Number = std::move(number);
  c.CallerID = std::move(cid);
  return c;
}

UniversalCdrDetail AnsweredDetail() {
  UniversalCdrDetail d;
  d.Event = "provider.v1.cdr.detail";
  d.CallId = "1713867243.1-1";
  d.Status = "ANSWER";
  d.CallFlow = "internal";
  d.Queue = "sales";
  d.Started = MoscowTime();
  d.Answered = MoscowTime().Add(std::chrono::seconds(5));
  d.Finished = MoscowTime().Add(std::chrono::seconds(65));
  d.From = Caller("PJSIP/201", "201", "Alice");
  d.To = Caller("PJSIP/202", "202");
  d.Duration = "65";
  d.Conversation = "60";
  d.Record = "rec-1.wav";
  d.Voicemail = "";
  d.FinishCause = "caller";
  return d;
}

struct JsonCase {
  const char* name;
  std::function<std::shared_ptr<const Payload>()> make;
  const char* want;
};

const JsonCase kJsonCases[] = {
    {"call event with nothing set keeps the required keys only",
     [] { return std::make_shared<UniversalCallEvent>(); },
     R"({"entire_id":"","call_id":"","state":"","from":{"extension":"","number":""},)"
     R"("to":{"extension":"","number":""}})"},
    {"call event with every key in order, whole seconds in the own zone",
     [] {
       auto e = std::make_shared<UniversalCallEvent>();
       e->Time = MoscowTime();
       e->Event = "provider.v1.calls";
       e->EntireID = "1713867243.1";
       e->CallID = "1713867243.1-1";
       e->State = "Finished";
       e->From = Caller("PJSIP/201", "201", "Alice");
       e->To = Caller("", "+74951234567");
       e->Started = base::Time::FromUnixNanos(1713867220'000000000LL, 0);  // 10:13:40Z
       e->Status = "ANSWER";
       e->Record = "rec.wav";
       e->Line = "trunk1";
       e->LineNumber = "74950000000";
       e->Queue = "sales";
       e->Cause = "callee";
       e->UserData = {{"b", "2"}, {"a", "1"}};
       e->Key = "k1";
       return e;
     },
     R"({"time":"2024-04-23T13:14:03+03:00","event":"provider.v1.calls",)"
     R"("entire_id":"1713867243.1","call_id":"1713867243.1-1","state":"Finished",)"
     R"("from":{"extension":"PJSIP/201","number":"201","caller_id":"Alice"},)"
     R"("to":{"extension":"","number":"+74951234567"},"started":"2024-04-23T10:13:40Z",)"
     R"("status":"ANSWER","record":"rec.wav",)"
     R"("line":"trunk1","line_number":"74950000000","queue":"sales","cause":"callee",)"
     R"("user_data":{"a":"1","b":"2"},"key":"k1"})"},
    {"bytes that are not UTF-8 become U+FFFD instead of breaking the JSON",
     [] {
       auto e = std::make_shared<UniversalCallEvent>();
       e->State = "Calling";
       e->From = Caller("", "79001234567", "\xC8\xE2\xE0\xED");  // a cp1251 name
       e->UserData = {{"n\xFF", "v\xFE"}};
       return e;
     },
     "{\"entire_id\":\"\",\"call_id\":\"\",\"state\":\"Calling\",\"from\":{\"extension\":\"\","
     "\"number\":\"79001234567\",\"caller_id\":\"\uFFFD\uFFFD\uFFFD\uFFFD\"},"
     "\"to\":{\"extension\":\"\",\"number\":\"\"},\"user_data\":{\"n\uFFFD\":\"v\uFFFD\"}}"},
    {"quotes, backslashes, control characters and other scripts are escaped as JSON does",
     [] {
       auto e = std::make_shared<UniversalCallEvent>();
       e->EntireID = "a\"b\\c";
       e->State = "Calling";
       e->From = Caller("PJSIP/201", "201", "Анна \t\x01\x7f 😀");
       e->Cause = "line\nbreak";
       e->UserData = {{"k\"", "\r"}};
       return e;
     },
     "{\"entire_id\":\"a\\\"b\\\\c\",\"call_id\":\"\",\"state\":\"Calling\","
     "\"from\":{\"extension\":\"PJSIP/201\",\"number\":\"201\","
     "\"caller_id\":\"Анна \\t\\u0001\x7f 😀\"},\"to\":{\"extension\":\"\",\"number\":\"\"},"
     "\"cause\":\"line\\nbreak\",\"user_data\":{\"k\\\"\":\"\\r\"}}"},
    {"call event time never set prints the zero time",
     [] {
       auto e = std::make_shared<UniversalCallEvent>();
       e->Time = base::Time();
       e->State = "Calling";
       return e;
     },
     R"({"time":"0001-01-01T00:00:00Z","entire_id":"","call_id":"","state":"Calling",)"
     R"("from":{"extension":"","number":""},"to":{"extension":"","number":""}})"},
    {"intercept event without responsible writes null",
     [] {
       auto e = std::make_shared<UniversalCallInterceptEvent>();
       e->Time = UtcTime();
       e->Event = "provider.v1.calls.intercept";
       e->EntireID = "g";
       e->CallID = "g-1";
       e->State = "Calling";
       e->From = Caller("", "79001234567");
       e->To = Caller("@app", "201");
       e->LineNumber = "74950000000";
       return e;
     },
     R"({"time":"2024-04-23T10:14:03Z","event":"provider.v1.calls.intercept","entire_id":"g",)"
     R"("call_id":"g-1","state":"Calling","from":{"extension":"","number":"79001234567"},)"
     R"("to":{"extension":"@app","number":"201"},"line_number":"74950000000",)"
     R"("client":"","responsible":null})"},
    {"intercept event with responsible after the call keys",
     [] {
       auto e = std::make_shared<UniversalCallInterceptEvent>();
       e->State = "Connected";
       e->Client = "ACME";
       e->Responsible = {{"Bob", "202"}, {"Eve", "203"}};
       e->Key = "k1";
       return e;
     },
     R"({"entire_id":"","call_id":"","state":"Connected","from":{"extension":"","number":""},)"
     R"("to":{"extension":"","number":""},"key":"k1","client":"ACME",)"
     R"("responsible":[{"name":"Bob","number":"202"},{"name":"Eve","number":"203"}]})"},
    {"spying event",
     [] {
       auto e = std::make_shared<UniversalSpyingEvent>();
       e->Time = UtcTime();
       e->Event = "provider.v1.spying";
       e->EntireID = "g";
       e->CallID = "g-2";
       e->From = Caller("PJSIP/201", "201");
       e->To = Caller("PJSIP/202", "202");
       e->Spy = Caller("PJSIP/100", "100");
       e->Action = "Joined";
       e->UserData = {{"crm", "7"}};
       return e;
     },
     R"({"time":"2024-04-23T10:14:03Z","event":"provider.v1.spying","entire_id":"g",)"
     R"("call_id":"g-2","from":{"extension":"PJSIP/201","number":"201"},)"
     R"("to":{"extension":"PJSIP/202","number":"202"},)"
     R"("spy":{"extension":"PJSIP/100","number":"100"},"action":"Joined",)"
     R"("user_data":{"crm":"7"}})"},
    {"presence keeps the caller keys at the top level and writes online false",
     [] {
       auto e = std::make_shared<UniversalPresenseEvent>();
       e->Time = MoscowTime();
       e->Event = "provider.v1.presence";
       e->Extension = "201";
       e->Number = "201";
       e->Online = false;
       return e;
     },
     R"({"time":"2024-04-23T13:14:03+03:00","event":"provider.v1.presence",)"
     R"("extension":"201","number":"201","online":false})"},
    {"meeting start has no member keys and always a time",
     [] {
       auto e = std::make_shared<UniversalMeetingEvent>();
       e->Event = "provider.v1.meetings";
       e->Room = "800";
       e->Action = "Started";
       e->Organizer = Caller("PJSIP/201", "201");
       return e;
     },
     R"({"time":"0001-01-01T00:00:00Z","event":"provider.v1.meetings","room":"800",)"
     R"("action":"Started","organizer":{"extension":"PJSIP/201","number":"201"}})"},
    {"meeting member change carries member and a count even of zero",
     [] {
       auto e = std::make_shared<UniversalMeetingEventExt>();
       e->Time = UtcTime();
       e->Room = "800";
       e->Action = "MemberLeave";
       e->Organizer = Caller("PJSIP/201", "201");
       e->Member = Caller("PJSIP/202", "202");
       e->TotalMembers = 0;
       return e;
     },
     R"({"time":"2024-04-23T10:14:03Z","room":"800","action":"MemberLeave",)"
     R"("organizer":{"extension":"PJSIP/201","number":"201"},)"
     R"("member":{"extension":"PJSIP/202","number":"202"},"total_members":0})"},
    {"unanswered detail has the zero time and an empty record file",
     [] {
       auto d = std::make_shared<UniversalCdrDetail>();
       d->CallId = "g-1";
       d->Status = "NOANSWER";
       d->Started = UtcTime();
       d->Finished = UtcTime().Add(std::chrono::seconds(20));
       d->Duration = "20";
       d->Conversation = "0";
       return d;
     },
     R"({"call_id":"g-1","status":"NOANSWER","call_flow":"","queue":"",)"
     R"("started":"2024-04-23T10:14:03Z","answered":"0001-01-01T00:00:00Z",)"
     R"("finished":"2024-04-23T10:14:23Z","from":{"extension":"","number":""},)"
     R"("to":{"extension":"","number":""},"duration":"20","conversation":"0",)"
     R"("record_file":"","finish_cause":""})"},
    {"cdr event with a voicemail detail, line keys last",
     [] {
       auto e = std::make_shared<UniversalCdrEvent>();
       e->Event = "provider.v1.cdr";
       e->EntireID = "g";
       UniversalCdrDetail d = AnsweredDetail();
       d.Voicemail = "vm-201.wav";
       e->Details = {d};
       e->Line = "trunk1";
       e->LineNumber = "74950000000";
       return e;
     },
     R"({"event":"provider.v1.cdr","entire_id":"g","details":[{"event":"provider.v1.cdr.detail",)"
     R"("call_id":"1713867243.1-1","status":"ANSWER","call_flow":"internal","queue":"sales",)"
     R"("started":"2024-04-23T13:14:03+03:00","answered":"2024-04-23T13:14:08+03:00",)"
     R"("finished":"2024-04-23T13:15:08+03:00",)"
     R"("from":{"extension":"PJSIP/201","number":"201","caller_id":"Alice"},)"
     R"("to":{"extension":"PJSIP/202","number":"202"},"duration":"65","conversation":"60",)"
     R"("record_file":"rec-1.wav","voicemail":"vm-201.wav","finish_cause":"caller"}],)"
     R"("line":"trunk1","line_number":"74950000000"})"},
    {"cdr event with two details, names escaped",
     [] {
       auto e = std::make_shared<UniversalCdrEvent>();
       e->EntireID = "g";
       UniversalCdrDetail d = AnsweredDetail();
       d.Event = "";
       d.From.CallerID = "O\"Neil";
       UniversalCdrDetail second;
       second.CallId = "g-2";
       e->Details = {d, second};
       return e;
     },
     R"({"entire_id":"g","details":[{"call_id":"1713867243.1-1","status":"ANSWER",)"
     R"("call_flow":"internal","queue":"sales","started":"2024-04-23T13:14:03+03:00",)"
     R"("answered":"2024-04-23T13:14:08+03:00","finished":"2024-04-23T13:15:08+03:00",)"
     R"("from":{"extension":"PJSIP/201","number":"201","caller_id":"O\"Neil"},)"
     R"("to":{"extension":"PJSIP/202","number":"202"},"duration":"65","conversation":"60",)"
     R"("record_file":"rec-1.wav","finish_cause":"caller"},{"call_id":"g-2","status":"",)"
     R"("call_flow":"","queue":"","started":"0001-01-01T00:00:00Z",)"
     R"("answered":"0001-01-01T00:00:00Z","finished":"0001-01-01T00:00:00Z",)"
     R"("from":{"extension":"","number":""},"to":{"extension":"","number":""},)"
     R"("duration":"","conversation":"","record_file":"","finish_cause":""}]})"},
    {"cdr event without details writes an empty list",
     [] {
       auto e = std::make_shared<UniversalCdrEvent>();
       e->EntireID = "800";
       return e;
     },
     R"({"entire_id":"800","details":[]})"},
};

TEST(PayloadJsonTest, ExactTextKeyOrderAndOmissions) {
  for (const JsonCase& c : kJsonCases) {
    SCOPED_TRACE(c.name);
    UniPhoneEvent ev{"x", c.make()};
    // The text written straight and the text of the tree are the same.
    EXPECT_EQ(ev.Json(), c.want);
    EXPECT_EQ(CompactJson(ev.data->ToJson()), c.want);
  }
}

TEST(PayloadJsonTest, StateTexts) {
  struct Case {
    std::string_view (*fn)(int);
    int in;
    std::string_view want;
  };
  const Case cases[] = {
      {CallStateText, 1, "Calling"},     {CallStateText, 2, "Connected"},
      {CallStateText, 3, "OnHold"},      {CallStateText, 4, "Finished"},
      {CallStateText, 0, "Unknown"},     {CallStateText, 5, "Unknown"},
      {SpyStateText, 1, "Joining"},      {SpyStateText, 2, "Joined"},
      {SpyStateText, 3, "Unknown"},      {SpyStateText, 4, "Leave"},
      {MeetingActionText, 0, "Started"}, {MeetingActionText, 3, "MemberLeave"},
      {MeetingActionText, 6, "MemberSilent"}, {MeetingActionText, 7, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.fn(c.in), c.want);
  }
}

struct XmlCase {
  const char* name;
  std::function<std::string()> make;
  const char* want;
};

const XmlCase kXmlCases[] = {
    {"caller without caller id",
     [] { return Caller("PJSIP/201", "201").ToXml(); },
     R"(<UniversalCaller ext="PJSIP/201" number="201"></UniversalCaller>)"},
    {"caller id escaped",
     [] { return Caller("", "+7", "A&B <\"Q\">").ToXml(); },
     R"(<UniversalCaller ext="" number="+7" caller_id="A&amp;B &lt;&#34;Q&#34;&gt;">)"
     R"(</UniversalCaller>)"},
    {"detail without event, parties as elements",
     [] {
       UniversalCdrDetail d = AnsweredDetail();
       d.From.CallerID.clear();
       return d.ToXml();
     },
     R"(<UniversalCdrDetail call_id="1713867243.1-1" status="ANSWER" call_flow="internal" )"
     R"(queue="sales" started="2024-04-23T13:14:03+03:00" answered="2024-04-23T13:14:08+03:00" )"
     R"(finished="2024-04-23T13:15:08+03:00" duration="65" conversation="60" )"
     R"(record_file="rec-1.wav" finish_cause="caller"><from ext="PJSIP/201" number="201">)"
     R"(</from><to ext="PJSIP/202" number="202"></to></UniversalCdrDetail>)"},
    {"cdr event attributes first, details elements, no event",
     [] {
       UniversalCdrEvent e;
       e.Event = "provider.v1.cdr";
       e.EntireID = "g";
       UniversalCdrDetail d;
       d.CallId = "g-1";
       d.Voicemail = "vm.wav";
       e.Details = {d};
       e.LineNumber = "7495";
       return e.ToXml();
     },
     R"(<UniversalCdrEvent entire_id="g" line_number="7495"><details call_id="g-1" status="" )"
     R"(call_flow="" queue="" started="0001-01-01T00:00:00Z" answered="0001-01-01T00:00:00Z" )"
     R"(finished="0001-01-01T00:00:00Z" duration="" conversation="" record_file="" )"
     R"(voicemail="vm.wav" finish_cause=""><from ext="" number=""></from>)"
     R"(<to ext="" number=""></to></details></UniversalCdrEvent>)"},
};

TEST(PayloadXmlTest, ExactText) {
  for (const XmlCase& c : kXmlCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.make(), c.want);
  }
}

TEST(PayloadReadTest, CdrEventRoundTripsThroughJson) {
  UniversalCdrEvent e;
  e.Event = "provider.v1.cdr";
  e.EntireID = "g";
  UniversalCdrDetail unanswered;
  unanswered.CallId = "g-2";
  e.Details = {AnsweredDetail(), unanswered};
  e.Line = "trunk1";

  auto back = UniversalCdrEventFromJson(nlohmann::json::parse(e.ToJson().dump()));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->ToJson(), e.ToJson());
  ASSERT_EQ(back->Details.size(), 2u);
  EXPECT_EQ(back->Details[0].Started.OffsetSeconds(), 3 * 3600);
  EXPECT_TRUE(back->Details[1].Answered.IsZero());
  EXPECT_EQ(back->Details[0].From, Caller("PJSIP/201", "201", "Alice"));
}

TEST(PayloadReadTest, CallerFromRequest) {
  auto c = UniversalCallerFromJson(
      nlohmann::json::parse(R"({"number":"79001234567","extension":"PJSIP/201","extra":1})"));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(*c, Caller("PJSIP/201", "79001234567"));
}

TEST(PayloadReadTest, MalformedInputFails) {
  struct Case {
    const char* name;
    const char* json;
    bool detail;  // decode as a detail, otherwise as a cdr event
  };
  const Case cases[] = {
      {"not an object", R"(["a"])", false},
      {"number where text belongs", R"({"entire_id":5})", false},
      {"details not a list", R"({"details":{}})", false},
      {"bad detail inside", R"({"details":[{"started":"yesterday"}]})", false},
      {"bad timestamp", R"({"answered":"2024-13-01T00:00:00Z"})", true},
      {"caller not an object", R"({"from":"201"})", true},
      {"caller number not text", R"({"to":{"number":202}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = nlohmann::json::parse(c.json);
    if (c.detail) {
      EXPECT_FALSE(UniversalCdrDetailFromJson(j));
    } else {
      EXPECT_FALSE(UniversalCdrEventFromJson(j));
    }
  }
  EXPECT_FALSE(UniversalCallerFromJson(nlohmann::json::parse(R"({"caller_id":true})")));
}

}  // namespace
}  // namespace pbxlink::uni
