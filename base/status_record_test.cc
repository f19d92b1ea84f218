#include "base/status_record.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(UptimeText, PicksTheFirstUnitThatApplies) {
  struct Case {
    std::int64_t secs;
    const char* want;
  };
  const Case kCases[] = {
      {0, "0s"},          {59, "59s"},           {61, "1m1s"},
      {3600, "1h0m0s"},   {93784, "1d2h3m4s"},   {86400 * 365, "1y0d0h0m0s"},
      {86400 * 400 + 5, "1y35d0h0m5s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(UptimeText(c.secs), c.want);
  }
}

TEST(StatusRecord, JsonLeavesOutEmptyLastError) {
  Time start = *ParseRfc3339("2024-04-23T10:00:00.5+03:00");
  Time now = start.Add(std::chrono::seconds(61));
  auto r = StatusRecord::Of("div-ezevudad", "2.7.20240423.348", start, now);
  EXPECT_EQ(r.ToJson().dump(),
            R"({"state":"ok","name":"div-ezevudad","version":"2.7.20240423.348",)"
            R"("uptime":"1m1s","start":"2024-04-23T10:00:00.5+03:00"})");
  r.last_error = "boom";
  EXPECT_EQ(r.ToJson().begin().key(), "state");
  EXPECT_EQ(r.ToJson()["last_error"], "boom");
}

}  // namespace
}  // namespace base
