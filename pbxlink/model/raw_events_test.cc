#include "pbxlink/model/raw_events.h"

#include <gtest/gtest.h>

namespace pbxlink {
namespace {

TEST(RawEvents, DecodesByHeaderNameIgnoringCase) {
  AmiEvent ev{{"Event", "Hangup"},        {"channel", "PJSIP/201-00000001"},
              {"CAUSE-TXT", "User busy"}, {"Cause", "17"},
              {"Unrelated", "x"},         {"Linkedid", "1712345678.12"}};
  RawEventHangup r;
  ASSERT_TRUE(DecodeRawEvent(ev, &r));
  EXPECT_EQ(r.Event, "Hangup");
  EXPECT_EQ(r.Channel, "PJSIP/201-00000001");
  EXPECT_EQ(r.Cause_txt, "User busy");
  EXPECT_EQ(r.Cause, "17");
  EXPECT_EQ(r.Linkedid, "1712345678.12");
  EXPECT_EQ(r.Uniqueid, "");  // missing header
  EXPECT_EQ(r.CallerIDName, "");
}

TEST(RawEvents, ExactCaseWinsAndRepeatedHeadersKeepTheLast) {
  // A user event carries the channel snapshot first, then the dialplan's own headers.
  AmiEvent ev{{"Event", "UserEvent"},     {"Channel", "Local/201@internal-0000000a;2"},
              {"Linkedid", "snapshot"},   {"Exten", "s"},
              {"UserEvent", "DialFail"},  {"Channel", "Local/201@internal-0000000a;2"},
              {"Exten", "5553"},          {"linkedid", "1712345678.12"},
              {"FROM_DID", "5551000"},    {"vm-recordingfile", "/tmp/msg0000.wav"}};
  RawEventUserEvent r;
  ASSERT_TRUE(DecodeRawEvent(ev, &r));
  EXPECT_EQ(r.linkedid, "1712345678.12");
  EXPECT_EQ(r.Exten, "5553");
  EXPECT_EQ(r.FromDid, "5551000");
  EXPECT_EQ(r.VoiceMail, "/tmp/msg0000.wav");
  EXPECT_EQ(r.UserEvent, "DialFail");
}

struct RawEventCounted {
  std::string Name;
  std::int64_t Count = 0;
  static const std::array<RawField<RawEventCounted>, 2> kFields;
};
const std::array<RawField<RawEventCounted>, 2> RawEventCounted::kFields{{
    {"Name", &RawEventCounted::Name, nullptr},
    {"Count", nullptr, &RawEventCounted::Count},
}};

TEST(RawEvents, NumberFields) {
  struct Case {
    const char* name;
    std::string value;
    bool ok;
    std::int64_t want;
  };
  const Case kCases[] = {
      {"plain", "42", true, 42},  {"negative", "-3", true, -3}, {"empty", "", true, 0},
      {"text", "abc", false, 0},  {"trailing", "4x", false, 0}, {"overflow", "99999999999999999999", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawEventCounted r;
    base::Status st = DecodeRawEvent(AmiEvent{{"Name", "q"}, {"count", c.value}}, &r);
    EXPECT_EQ(bool(st), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.Count, c.want);
    }
  }
}

TEST(RawEvents, JsonOfTheEventForLogs) {
  AmiEvent ev{{"Event", "Newstate"}, {"Channel", "a\"b"}};
  EXPECT_EQ(RawEventJson(ev), R"({"Event":"Newstate","Channel":"a\"b"})");
}

}  // namespace
}  // namespace pbxlink
