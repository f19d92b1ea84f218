#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chats/http_server.h"
#include "chats/store.h"

namespace chats {
namespace {

TEST(HttpRouteTest, PatternsMatchAsPrefixes) {
  struct Case {
    const char* path;
    Route want;
    std::string segment;
  };
  const Case kCases[] = {
      {"/chats/status", Route::kStatus, ""},
      {"/chats/status/extra", Route::kStatus, ""},
      {"/chats/statusfoo", Route::kStatus, ""},
      {"/chats/qrcode", Route::kQRCode, ""},
      {"/chats/exit", Route::kExit, ""},
      {"/chats/sendMessage", Route::kSendMessage, ""},
      {"/chats/messages", Route::kMessages, ""},
      {"/chats/sendStatus", Route::kSendStatus, ""},
      {"/chats/markRead", Route::kMarkRead, ""},
      {"/chats/getMedia/eyJ0eXBlIjoiaW1hZ2Uv", Route::kGetMedia, "eyJ0eXBlIjoiaW1hZ2Uv"},
      {"/chats/getMedia/ab/cd+ef", Route::kGetMedia, "ab"},
      {"/chats/getMedia/", Route::kNotFound, ""},
      {"/chats/getMedia", Route::kNotFound, ""},
      {"/chats/getMedia//x", Route::kNotFound, ""},
      {"/chats/checkPhone/+79001234567", Route::kCheckPhone, "+79001234567"},
      {"/chats/checkPhone/79001234567/more", Route::kCheckPhone, "79001234567"},
      {"/chats/checkPhone/", Route::kNotFound, ""},
      {"/chats/", Route::kNotFound, ""},
      {"/chats/Status", Route::kNotFound, ""},
      {"/status", Route::kNotFound, ""},
      {"/healthz", Route::kHealth, ""},
      {"/metrics", Route::kMetrics, ""},
      {"/healthz/x", Route::kNotFound, ""},
      {"/metricsx", Route::kNotFound, ""},
      {"/chats/metrics", Route::kNotFound, ""},
      {"", Route::kNotFound, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    RouteMatch m = matchRoute(c.path);
    EXPECT_EQ(m.route, c.want);
    EXPECT_EQ(m.segment, c.segment);
  }
}

TEST(HttpRouteTest, PathEscapes) {
  struct Case {
    const char* raw;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"/chats/checkPhone/%2B7900", "/chats/checkPhone/+7900"},
      {"/a%2fb%20c", "/a/b c"},
      {"/%00", std::string(1, '/') + std::string(1, '\0')},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4g", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(percentDecode(c.raw), c.want);
  }
}

TEST(HttpRouteTest, SendMessageBodies) {
  auto ok = decodeSendMessage(
      R"({"ID":"t1","remote_jid":"7900@s.whatsapp.net","text":"hi","timestamp":17,)"
      R"("attachments":[{"content_type":"image/png","data":"AAAA"},null]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->id, "t1");
  EXPECT_EQ(ok->remoteJid, "7900@s.whatsapp.net");
  EXPECT_EQ(ok->text, "hi");
  EXPECT_EQ(ok->timestamp, 17u);
  ASSERT_EQ(ok->attachments.size(), 2u);
  EXPECT_EQ(ok->attachments[0].data, "AAAA");
  const std::string longest(kMaxIdBytes, 'i');
  auto at_limit = decodeSendMessage(R"({"id":")" + longest + R"(","remote_jid":"7900@s.whatsapp.net"})");
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message;
  EXPECT_EQ(at_limit->id, longest);
  const std::string too_long = R"({"id":")" + longest + R"(x","remote_jid":"7900@s.whatsapp.net"})";

  struct Case {
    const char* body;
    const char* error;
  };
  const Case kCases[] = {
      {"[1]", "cannot decode array into a message"},
      {"null", "cannot decode null into a message"},
      {R"("hello")", "cannot decode string into a message"},
      {"17", "cannot decode number into a message"},
      {"{}", "message id missing"},
      {R"({"id":null,"remote_jid":"7900@s.whatsapp.net"})", "message id missing"},
      {R"({"id":"a"})", "remote_jid missing"},
      {too_long.c_str(), "message id longer than 500 bytes"},
      {R"({"timestamp":-1})", R"(cannot decode "timestamp": want an unsigned integer)"},
      {R"({"timestamp":1.5})", R"(cannot decode "timestamp": want an unsigned integer)"},
      {R"({"text":7})", R"(cannot decode "text": want text)"},
      {R"({"attachments":{}})", R"(cannot decode "attachments": want a list of attachments)"},
      {R"({"attachments":[{"data":1}]})", R"(cannot decode "data": want text)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    auto r = decodeSendMessage(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_FALSE(decodeSendMessage("{not json").has_value());
}

TEST(HttpRouteTest, StatusAndReadBodies) {
  auto ids = decodeSendStatus(R"(["a","b"])");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(decodeSendStatus(R"({"ids":["a"]})").has_value());
  EXPECT_FALSE(decodeSendStatus(R"(["a",1])").has_value());
  for (const char* body : {"null", R"("a")", "{}", "1"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decodeSendStatus(body).has_value());
  }
  const std::string longest(kMaxIdBytes, 'i');
  EXPECT_TRUE(decodeSendStatus(R"([")" + longest + R"("])").has_value());
  auto too_long = decodeSendStatus(R"(["a",")" + longest + R"(x"])");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message, "message id longer than 500 bytes");
  // markRead names incoming ids, which may be longer than a store key.
  const std::string long_incoming(kMaxIdBytes + 1, 'i');
  const std::string too_long_read = R"({"ids":[")" + std::string(kMaxIncomingIdBytes + 1, 'i') + R"("]})";
  const std::string long_read = R"({"ids":[")" + long_incoming + R"("]})";

  struct Case {
    const char* name;
    const char* body;
    bool ok;
    std::vector<std::string> ids;
    bool mark_read;
  };
  const Case kCases[] = {
      {"object", R"({"ids":["a"],"mark_read":true})", true, {"a"}, true},
      {"object without receipts", R"({"IDS":["a","b"]})", true, {"a", "b"}, false},
      {"bare list: always receipts", R"(["c"])", true, {"c"}, true},
      {"null", "null", false, {}, false},
      {"a text", R"("a")", false, {}, false},
      {"an incoming id longer than a key", long_read.c_str(), true, {long_incoming}, false},
      {"an id too long", too_long_read.c_str(), false, {}, false},
      {"ids of the wrong type", R"({"ids":"a"})", false, {}, false},
      {"flag of the wrong type", R"({"ids":["a"],"mark_read":1})", false, {}, false},
      {"a number", "5", false, {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = decodeMarkRead(c.body);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->ids, c.ids);
    EXPECT_EQ(r->mark_read, c.mark_read);
  }
}

}  // namespace
}  // namespace chats
