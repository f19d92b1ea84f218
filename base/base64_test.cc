#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, KnownVectorsRoundTrip) {
  const std::pair<std::string, std::string> kCases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foobar", "Zm9vYmFy"}, {std::string("\xff\x00\x10", 3), "/wAQ"},
  };
  for (const auto& [plain, coded] : kCases) {
    SCOPED_TRACE(coded);
    EXPECT_EQ(Base64Encode(plain), coded);
    std::string appended = "x";
    Base64Append(&appended, plain);
    EXPECT_EQ(appended, "x" + coded);
    EXPECT_EQ(Base64Decode(coded), plain);
  }
}

TEST(Base64, RejectsMalformed) {
  for (const char* bad : {"Zg=", "Z===", "Zm9v!", "Zg==Zg==", "=Zg="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad).has_value());
  }
}

}  // namespace
}  // namespace base
