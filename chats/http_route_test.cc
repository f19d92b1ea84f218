#include <string>

#include <gtest/gtest.h>

#include "chats/http_server.h"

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
      {"", Route::kNotFound, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    RouteMatch m = matchRoute(c.path);
    EXPECT_EQ(m.route, c.want);
    EXPECT_EQ(m.segment, c.segment);
  }
}

}  // namespace
}  // namespace chats
