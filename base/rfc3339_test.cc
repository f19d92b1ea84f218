#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Rfc3339, RoundTripKeepsOffsetAndNanoseconds) {
  struct Case {
    const char* in;
    const char* nano;
    const char* secs;
  };
  const Case kCases[] = {
      {"2024-04-23T10:14:03.123456789+03:00", "2024-04-23T10:14:03.123456789+03:00",
       "2024-04-23T10:14:03+03:00"},
      {"2024-04-23T10:14:03.120+03:00", "2024-04-23T10:14:03.12+03:00",
       "2024-04-23T10:14:03+03:00"},
      {"2024-04-23T10:14:03Z", "2024-04-23T10:14:03Z", "2024-04-23T10:14:03Z"},
      {"2024-04-23T00:00:00-05:30", "2024-04-23T00:00:00-05:30", "2024-04-23T00:00:00-05:30"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {"2024-02-29T23:59:59+00:00", "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"1700-01-02T03:04:05.000000001-00:30", "1700-01-02T03:04:05.000000001-00:30",
       "1700-01-02T03:04:05-00:30"},
      {"2199-12-31T23:59:59.9+23:59", "2199-12-31T23:59:59.9+23:59",
       "2199-12-31T23:59:59+23:59"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRfc3339(c.in);
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(FormatRfc3339Nano(*t), c.nano);
    EXPECT_EQ(FormatRfc3339(*t), c.secs);
  }
}

TEST(Rfc3339, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRfc3339Nano(zero), "0001-01-01T00:00:00Z");
  auto parsed = ParseRfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_TRUE(zero < Time::Now());
}

TEST(Rfc3339, SameInstantInTwoZones) {
  auto a = ParseRfc3339("2024-04-23T10:00:00+03:00");
  auto b = ParseRfc3339("2024-04-23T07:00:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a - *b).count(), 0);
  EXPECT_EQ(a->Unix(), 1713855600);
}

TEST(Rfc3339, RejectsMalformed) {
  for (const char* bad : {"", "2024-04-23", "2024-04-23T10:14:03", "2024-13-01T00:00:00Z",
                          "2024-04-23T10:14:03+0300", "2024-04-23T10:14:03.Z",
                          "2024-04-23T10:14:03Zjunk", "yesterday"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRfc3339(bad).has_value());
  }
}

}  // namespace
}  // namespace base
