#include "pbxlink/config.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace pbxlink {
namespace {

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(Config, DefaultFileHasEveryKeyInDocumentedOrder) {
  testing_support::TempDir dir;
  std::string path = dir.File("config.json");
  ASSERT_TRUE(WriteDefaultConfig(path));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string want =
      R"({"pbx":"","ami":{"user":"9pmby","password":")" + Config::Default().Ami.Pwd +
      R"(","host":"127.0.0.1","port":"5038"},)"
      R"("originate":{"default_context":"","transfer_context":"","originate_context":"",)"
      R"("interception_context":"","interception_timeout":0,)"
      R"("multiple_registration_support":false,"AutoAnswerHeaders":null},)"
      R"("mq":{"host":"127.0.0.1","port":"4222"},"database":{"path":""},"files":"",)"
      R"("records":{"request":"","path":""},"mp3playback":false,"interception_support":false,)"
      R"("log_level":4,"log_path":"","http":{"port":"","limit":0},)"
      R"("long_poll":{"event_time_to_live":0}})";
  EXPECT_EQ(text, want);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // What was written reads back as the defaults.
  auto back = ParseConfig(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->ToJson(), Config::Default().ToJson());
}

TEST(Config, KeysMatchExactlyFirstThenWithoutCase) {
  auto c = ParseConfig(R"({"LOG_LEVEL": 6, "Ami": {"USER": "u", "password": "p"},
                           "log_path": "/a", "LOG_PATH": "/b", "unknown": [1,2]})");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->LogLevel, 6);
  EXPECT_EQ(c->Ami.User, "u");
  EXPECT_EQ(c->LogPath, "/a");  // the exact key wins over a case variant
  EXPECT_EQ(c->Queue.Host, "");  // missing keys keep the zero value
}

// The bus credentials and TLS files are optional; absent, they are empty and TLS is off, and the
// created default file does not mention them (see the first test).
TEST(Config, BusSecuritySettings) {
  auto c = ParseConfig(R"({"mq": {"host": "h", "port": "4222", "user": "u", "password": "p",
                                   "token": "t", "tls": true, "tls_ca": "/ca.pem",
                                   "tls_cert": "/c.pem", "tls_key": "/c.key"}})");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->Queue.User, "u");
  EXPECT_EQ(c->Queue.Password, "p");
  EXPECT_EQ(c->Queue.Token, "t");
  EXPECT_TRUE(c->Queue.Tls);
  EXPECT_EQ(c->Queue.TlsCa, "/ca.pem");
  EXPECT_EQ(c->Queue.TlsCert, "/c.pem");
  EXPECT_EQ(c->Queue.TlsKey, "/c.key");
  auto plain = ParseConfig(R"({"mq": {"host": "h", "port": "4222"}})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->Queue.User.empty() && plain->Queue.Password.empty() &&
              plain->Queue.Token.empty() && plain->Queue.TlsCa.empty());
  EXPECT_FALSE(plain->Queue.Tls);
  EXPECT_FALSE(ParseConfig(R"({"mq": {"tls": "yes"}})").has_value());
}

// The HTTP listen address and token and the node name are optional: absent, they are empty
// (all addresses, no token, the plain subjects). A node name becomes one token of bus
// subjects, so anything that would change a subject's meaning is refused.
TEST(Config, EventStreamIsOptIn) {
  auto plain = ParseConfig(R"({"mq": {"host": "h", "port": "4222"}})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->Queue.JetStream.has_value());
  auto c = ParseConfig(R"({"mq": {"host": "h", "port": "4222", "jetstream": {"stream": "PBX1",
      "max_age": "24h", "max_bytes": 1000000, "replicas": 3, "duplicate_window": "5m"}}})");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  ASSERT_TRUE(c->Queue.JetStream.has_value());
  EXPECT_EQ(c->Queue.JetStream->name, "PBX1");
  EXPECT_EQ(c->Queue.JetStream->max_age, std::chrono::hours(24));
  EXPECT_EQ(c->Queue.JetStream->max_bytes, 1000000);
  EXPECT_EQ(c->Queue.JetStream->replicas, 3);
  EXPECT_EQ(c->Queue.JetStream->duplicate_window, std::chrono::minutes(5));
  auto defaults = ParseConfig(R"({"mq": {"jetstream": {}}})");
  ASSERT_TRUE(defaults.has_value());
  ASSERT_TRUE(defaults->Queue.JetStream.has_value());
  EXPECT_EQ(defaults->Queue.JetStream->name, "PBXLINK");
  auto bad = ParseConfig(R"({"mq": {"jetstream": {"replicas": 7}}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("mq.jetstream.replicas"), std::string::npos);
}

TEST(Config, HttpAccessAndNodeSettings) {
  auto c = ParseConfig(
      R"({"http": {"port": "8000", "address": "127.0.0.1", "token": "T0k"}, "node": "pbx-2_a"})");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->Http.Address, "127.0.0.1");
  EXPECT_EQ(c->Http.Token, "T0k");
  EXPECT_EQ(c->Node, "pbx-2_a");
  auto plain = ParseConfig(R"({"http": {"port": "8000"}})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->Http.Address.empty() && plain->Http.Token.empty() && plain->Node.empty());

  struct Case {
    const char* name;
    std::string node;
    bool ok;
  };
  const Case kCases[] = {
      {"letters and digits", "Pbx2", true},
      {"64 characters", std::string(64, 'n'), true},
      {"a dot splits the subject", "a.b", false},
      {"a wildcard", "a*", false},
      {"a full wildcard", ">", false},
      {"a blank", "a b", false},
      {"65 characters", std::string(65, 'n'), false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto r = ParseConfig(R"({"node": ")" + k.node + R"("})");
    EXPECT_EQ(r.has_value(), k.ok);
    if (!r.has_value()) {
      EXPECT_NE(r.error().message.find("node"), std::string::npos);
    }
  }
  EXPECT_FALSE(ParseConfig(R"({"http": {"token": 5}})").has_value());
  // The created default file stays as it was: none of these keys.
  auto def = Config::Default().ToJson();
  EXPECT_FALSE(def.contains("node"));
  EXPECT_FALSE(def["http"].contains("address"));
  EXPECT_FALSE(def["http"].contains("token"));
}

// The AMI record's bounds: absent keys give 7 days and 1024 MiB, 0 turns a bound off, and
// what is no count is refused.
TEST(Config, AmiRecordBounds) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    long long days;
    long long mb;
  };
  const Case kCases[] = {
      {"absent: the defaults", R"({"log_path": "/var/log/pbxlink"})", true, 7, 1024},
      {"set", R"({"log_ami_days": 30, "log_ami_max_mb": 50})", true, 30, 50},
      {"zero: unbounded", R"({"log_ami_days": 0, "log_ami_max_mb": 0})", true, 0, 0},
      {"key in capitals", R"({"LOG_AMI_DAYS": 2})", true, 2, 1024},
      {"negative days", R"({"log_ami_days": -1})", false, 0, 0},
      {"negative size", R"({"log_ami_max_mb": -5})", false, 0, 0},
      {"size that overflows", R"({"log_ami_max_mb": 9223372036854775807})", false, 0, 0},
      {"text", R"({"log_ami_days": "7"})", false, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = ParseConfig(c.json);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->LogAmiDays, c.days);
    EXPECT_EQ(r->LogAmiMaxMb, c.mb);
  }
  auto def = Config::Default().ToJson();
  EXPECT_FALSE(def.contains("log_ami_days"));
  EXPECT_FALSE(def.contains("log_ami_max_mb"));
}

TEST(Config, WrongTypesAndBrokenJsonAreErrors) {
  for (const char* bad : {R"({"log_level": "4"})", R"({"ami": "x"})", R"({"pbx": 1})",
                          "{not json", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseConfig(bad).has_value());
  }
}

TEST(Config, HeadersKeepOnlyTheFirstEntryOfTheConfiguredFlavour) {
  testing_support::TempDir dir;
  WriteFile(dir.File("headers.json"), R"([
    {"header": {"Default": "D1", "pbx": [
        {"name": "Other", "driver": {"PJSIP": "O"}},
        {"name": "FreePBX", "driver": {"PJSIP": "F1"}},
        {"name": "FreePBX", "driver": {"PJSIP": "F2"}}]},
     "phones": ["yealink", "snom"]},
    {"header": {"Default": "D2", "pbx": [{"name": "Other", "driver": {"PJSIP": "O"}}]},
     "phones": ["grandstream"]}
  ])");
  auto list = readHeaders(dir.File("headers.json"), "FreePBX");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Header.Default, "D1");
  ASSERT_EQ((*list)[0].Header.Pbx.size(), 1u);
  EXPECT_EQ((*list)[0].Header.Pbx[0].PJSIP, "F1");
  EXPECT_EQ((*list)[0].Phones, (std::vector<std::string>{"yealink", "snom"}));
  EXPECT_EQ((*list)[1].Header.Default, "D2");
  EXPECT_TRUE((*list)[1].Header.Pbx.empty());
}

TEST(Config, MissingHeadersFileGivesTheRecordAndAnError) {
  testing_support::TempDir dir;
  WriteFile(dir.File("config.json"), R"({"pbx": "FreePBX", "log_level": 2})");
  LoadedConfig loaded = NewConfig(dir.File("config.json"));
  ASSERT_TRUE(loaded.config.has_value());
  EXPECT_TRUE(loaded.error.has_value());
  EXPECT_EQ(loaded.config->Pbx, "FreePBX");
  EXPECT_TRUE(loaded.config->Originate.AutoAnswerHeaders.empty());

  WriteFile(dir.File("headers.json"), R"([{"header": {"Default": "x"}, "phones": []}])");
  loaded = NewConfig(dir.File("config.json"));
  EXPECT_FALSE(loaded.error.has_value());
  EXPECT_EQ(loaded.config->Originate.AutoAnswerHeaders.size(), 1u);

  loaded = NewConfig(dir.File("absent.json"));
  EXPECT_FALSE(loaded.config.has_value());
  EXPECT_TRUE(loaded.error.has_value());
}

}  // namespace
}  // namespace pbxlink
