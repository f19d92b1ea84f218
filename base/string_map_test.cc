#include "base/string_map.h"

#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

// Names that differ in one byte, at every place of every length up to 24 (both sides of the
// eight-byte steps), each hash differently and are found by a view of themselves and of
// nothing else: a hash that dropped the bytes of a step or of the tail would merge some.
TEST(StringMapTest, EveryByteOfTheKeyCounts) {
  StringMap<int> map;
  std::set<std::size_t> hashes;
  int keys = 0;
  for (std::size_t len = 1; len <= 24; len++) {
    for (std::size_t at = 0; at < len; at++) {
      for (char c : {'a', 'b'}) {
        std::string key(len, 'x');
        key[at] = c;
        if (map.emplace(key, keys).second) {
          hashes.insert(StringHash{}(key));
          keys++;
        }
      }
    }
  }
  map.emplace("", -1);
  hashes.insert(StringHash{}(""));
  EXPECT_EQ(hashes.size(), map.size());
  for (const auto& [key, value] : map) {
    auto it = map.find(std::string_view(key));
    ASSERT_NE(it, map.end()) << key;
    EXPECT_EQ(it->second, value);
  }
  EXPECT_EQ(map.find(std::string_view("xxxxxxxxxc")), map.end());
  EXPECT_EQ(map.find(std::string_view("xxxxxxxxxxxxxxxxxxxxxxxxx")), map.end());
  EXPECT_EQ(map.find("")->second, -1);
}

// Channel names as the PBX makes them: a thousand in a row get a thousand hashes.
TEST(StringMapTest, ChannelNamesSpread) {
  std::set<std::size_t> hashes;
  for (int i = 0; i < 1000; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "PJSIP/201-%08x", i);
    hashes.insert(StringHash{}(name));
  }
  EXPECT_EQ(hashes.size(), 1000u);
}

}  // namespace
}  // namespace base
