// The sample configuration files that the packages install decode with the daemons' own
// readers, hold every key the daemons know, and every key is documented in README.md.
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chats/config.h"
#include "pbxlink/config.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

std::string ReadFile(const std::string& relative) {
  return testing_support::ReadFile(testing_support::SourcePath(relative));
}

// "a.b" for every leaf of a JSON object.
template <class Json>
void Flatten(const Json& j, const std::string& prefix, std::set<std::string>* out) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it.value().is_object()) {
      Flatten(it.value(), key, out);
    } else {
      out->insert(key);
    }
  }
}

std::set<std::string> Keys(const std::string& text) {
  std::set<std::string> out;
  Flatten(nlohmann::json::parse(text), "", &out);
  return out;
}

TEST(ContribConfigTest, PbxlinkSampleHoldsEveryKeyAndDecodes) {
  std::string text = ReadFile("contrib/config/pbxlink/config.json");
  auto parsed = pbxlink::ParseConfig(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->LogLevel, 4);
  EXPECT_EQ(parsed->Originate.DefaultContext, "all_peers");
  EXPECT_EQ(parsed->Http.Port, "8000");

  std::set<std::string> known;
  Flatten(pbxlink::Config::Default().ToJson(), "", &known);
  // Filled from headers.json, never from this file.
  known.erase("originate.AutoAnswerHeaders");
  EXPECT_EQ(Keys(text), known);

  auto headers = pbxlink::readHeaders(
      testing_support::SourcePath("contrib/config/pbxlink/headers.json"), "");
  ASSERT_TRUE(headers.has_value()) << headers.error().message;
}

TEST(ContribConfigTest, ChatsSampleDecodes) {
  auto parsed = chats::ParseConfig(ReadFile("contrib/config/chats/config.json"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->log_level, 4);
  EXPECT_EQ(parsed->mq.port, "4222");
  EXPECT_EQ(parsed->database.path, "/var/lib/chats");
}

TEST(ContribConfigTest, ReadmeDocumentsEveryKey) {
  std::string readme = ReadFile("contrib/README.md");
  for (const char* sample : {"contrib/config/pbxlink/config.json", "contrib/config/chats/config.json"}) {
    SCOPED_TRACE(sample);
    for (const std::string& key : Keys(ReadFile(sample))) {
      EXPECT_NE(readme.find("| `" + key + "` |"), std::string::npos) << key;
    }
  }
}

}  // namespace
