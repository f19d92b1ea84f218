#include "chats/wa_json.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace chats::wa {
namespace {

using nlohmann::json;

// Event timestamps come from the other end of the link: whatever number they hold, the event
// decodes, and a time that cannot be held becomes the zero time.
TEST(LinkEvents, TimestampsOfAnySize) {
  struct Case {
    const char* name;
    const char* timestamp;  // JSON text; nullptr: no key
    std::int64_t want;      // Unix seconds
    bool zero;
  };
  const Case kCases[] = {
      {"seconds", "1713867243", 1713867243, false},
      {"before 1970", "-5", -5, false},
      {"a fraction is cut", "1713867243.7", 1713867243, false},
      {"absent", nullptr, 0, true},
      {"null", "null", 0, true},
      {"seconds too many for nanoseconds", "17153867243", 0, true},
      {"most negative integer", "-9223372036854775808", 0, true},
      {"largest unsigned", "18446744073709551615", 0, true},
      {"huge fraction", "1e300", 0, true},
      {"huge negative fraction", "-1e300", 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    json info = {{"chat", "79001112233@s.whatsapp.net"}, {"id", "A"}};
    json call = {{"event", "call-terminate"}, {"call_id", "C"}, {"reason", "timeout"}};
    if (c.timestamp != nullptr) {
      info["timestamp"] = json::parse(c.timestamp);
      call["timestamp"] = json::parse(c.timestamp);
    }
    auto ev = MessageEventFromJson({{"info", info}, {"message", {{"conversation", "hi"}}}});
    ASSERT_TRUE(ev.has_value()) << ev.error().message;
    EXPECT_EQ(ev->Info.Timestamp.IsZero(), c.zero);
    EXPECT_EQ(ev->Info.Timestamp.Unix(), c.want);
    EvCallTerminate t = CallTerminateFromJson(call);
    EXPECT_EQ(t.Timestamp.IsZero(), c.zero);
    EXPECT_EQ(t.Timestamp.Unix(), c.want);
    EXPECT_EQ(t.CallID, "C");
  }
  // A timestamp of the wrong type fails the message, as any field of the wrong type does; a
  // call event has no failure and takes the zero time.
  auto bad = MessageEventFromJson({{"info", {{"timestamp", "soon"}}}, {"message", json::object()}});
  EXPECT_FALSE(bad.has_value());
  EXPECT_TRUE(CallTerminateFromJson({{"timestamp", "soon"}}).Timestamp.IsZero());
}

TEST(LinkEvents, IntegerFieldsGivenAsFractions) {
  struct Case {
    const char* name;
    json message;
    std::optional<std::string> error;
  };
  const Case kCases[] = {
      {"seconds cut to whole", {{"audio", {{"seconds", 7.9}, {"ptt", true}}}}, std::nullopt},
      {"width out of range", {{"image", {{"width", 1e300}}}}, "field width is out of range"},
      {"negative width", {{"image", {{"width", -1.5}}}}, "field width is out of range"},
      {"seconds past 32 bits", {{"video", {{"seconds", 4294967296.0}}}},
       "field seconds is out of range"},
      {"file length past 64 bits", {{"document", {{"file_length", 1.9e19}}}},
       "field file_length is out of range"},
      {"file length that fits", {{"document", {{"file_length", 1.8e19}}}}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = MessageFromJson(c.message);
    ASSERT_EQ(m.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(m.error().message, *c.error);
    }
  }
  auto voice = MessageFromJson({{"audio", {{"seconds", 7.9}}}});
  ASSERT_TRUE(voice.has_value());
  EXPECT_EQ(voice->Audio->Seconds, 7u);
}

TEST(LinkEvents, MessageAndCallEventShapes) {
  auto ev = MessageEventFromJson(
      {{"event", "message"},
       {"info", {{"chat", "79001112233@s.whatsapp.net"}, {"sender", "79001112233.0:7@s.whatsapp.net"},
                 {"id", "3EB0"}, {"push_name", "Ivan"}, {"is_group", false}}},
       {"message", {{"conversation", "привет"}}}});
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Info.Sender.Device, 7);
  EXPECT_EQ(ev->Info.ID, "3EB0");
  EXPECT_EQ(ev->Content.Conversation, "привет");
  // No message at all decodes as an empty one; a message that is not an object does not.
  EXPECT_TRUE(MessageEventFromJson({{"info", json::object()}}).has_value());
  EXPECT_FALSE(MessageEventFromJson({{"message", "hi"}}).has_value());

  EvCallTerminate t = CallTerminateFromJson(
      {{"from", "79001112233.0:3@s.whatsapp.net"}, {"call_id", "c1"}, {"reason", "Timeout"}});
  EXPECT_EQ(t.From.User, "79001112233");
  EXPECT_EQ(t.From.Device, 3);
  EXPECT_EQ(t.Reason, "Timeout");
  EXPECT_TRUE(CallTerminateFromJson({{"from", "no at sign"}, {"call_id", 5}}).From.IsEmpty());
  EXPECT_EQ(CallTerminateFromJson({{"call_id", 5}}).CallID, "");
}

}  // namespace
}  // namespace chats::wa
