// Runs the pbxlink binary as a user would and checks what it logs and how it ends.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "pbxlink/http/http_test_client.h"
#include "testing/nats_server.h"
#include "testing/wait.h"
#include "tools/ami_replay_process.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace pbxlink {
namespace {

using namespace std::chrono_literals;
using testing_support::BinPath;
using testing_support::Subprocess;

struct Outcome {
  int code = -1;
  std::string out;
};

Outcome RunPbxlink(const std::vector<std::string>& args, const std::string& cwd,
               std::chrono::milliseconds timeout = 15s) {
  std::vector<std::string> argv{BinPath("pbxlink/pbxlink")};
  argv.insert(argv.end(), args.begin(), args.end());
  Subprocess p;
  EXPECT_TRUE(p.Start(argv, cwd).has_value());
  auto code = p.Wait(timeout);
  EXPECT_TRUE(code.has_value()) << "pbxlink did not end; output:\n" << p.Output();
  return {code.value_or(-1), p.Output()};
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

TEST(Service, NoConfigIsFatal) {
  testing_support::TempDir dir;
  Outcome r = RunPbxlink({}, dir.Path());
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.out, "FATA")) << r.out;
  EXPECT_TRUE(Contains(r.out, "config file not specified (set key --config)")) << r.out;
  EXPECT_TRUE(Contains(r.out, "starting div-ezevudad service...")) << r.out;
  EXPECT_TRUE(Contains(r.out, "2.7.20240423.348")) << r.out;
}

TEST(Service, LogLevelOutsideRangeIsFatal) {
  struct Case {
    const char* name;
    const char* json;
  };
  const Case kCases[] = {
      {"seven", R"({"log_level": 7})"},
      {"minus one", R"({"log_level": -1})"},
      {"key in capitals", R"({"LOG_LEVEL": 7})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    WriteFile(dir.File("config.json"), c.json);
    WriteFile(dir.File("headers.json"), "[]");
    Outcome r = RunPbxlink({"-c", dir.File("config.json")}, dir.Path());
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Contains(r.out, "incorrect log level")) << r.out;
  }
}

TEST(Service, CreatesDefaultConfigAndReadsItBack) {
  testing_support::TempDir dir;
  Outcome r = RunPbxlink({"--create-default-config", "-c", "config.json"}, dir.Path());
  EXPECT_TRUE(Contains(r.out, "config file has been created")) << r.out;
  EXPECT_TRUE(Contains(r.out, "read config")) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No "headers.json" was created beside it: reported, and loading goes on.
  EXPECT_TRUE(Contains(r.out, "cannot read config file")) << r.out;
}

// A PBX (our AMI peer serving a recorded session) and a bus for a production run.
class ProductionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats_.Start().has_value());
    ASSERT_TRUE(pbx_.Start({testing_support::SourcePath("testdata/ami/samples/phones-register.jsonl"),
                            "--user", "pbxlink", "--secret", "Very-Secret-1"})
                    .has_value());
  }

  // The configuration for both peers, with `extra` JSON members added.
  std::string Config(const std::string& extra) const {
    return R"({"ami": {"user": "pbxlink", "password": "Very-Secret-1", "host": "127.0.0.1",
               "port": ")" + std::to_string(pbx_.Port()) + R"("},
               "mq": {"host": "127.0.0.1", "port": ")" + std::to_string(nats_.Port()) + R"("},
               "database": {"path": ")" + dir_.File("history.db") + R"("})" +
           extra + "}";
  }

  // Starts pbxlink, waits until it is connected to the bus, then stops it.
  std::string RunUntilConnected(const std::string& cfg) {
    Subprocess p;
    EXPECT_TRUE(p.Start({BinPath("pbxlink/pbxlink"), "-c", cfg}, dir_.Path()).has_value());
    bool connected = testing_support::WaitFor(
        [&] {
          return Contains(p.Output(), "nats://127.0.0.1:" + std::to_string(nats_.Port())) ||
                 p.Wait(0ms).has_value();
        },
        10s);
    EXPECT_TRUE(connected) << p.Output();
    p.Kill(SIGTERM);
    p.Wait(5s);
    return p.Output();
  }

  testing_support::NatsServer nats_;
  ami_replay::Process pbx_;
  testing_support::TempDir dir_;
};

// A configuration next to a missing "headers.json": the error is logged and the file's own
// settings are used (here: the PBX and bus addresses), while its log settings are not applied.
TEST_F(ProductionRun, MissingHeadersFileKeepsTheFileSettings) {
  WriteFile(dir_.File("config.json"),
            Config(R"(, "log_level": 1, "log_path": ")" + dir_.File("logs") + R"(")"));
  std::string out = RunUntilConnected(dir_.File("config.json"));
  EXPECT_TRUE(Contains(out, "cannot read config file")) << out;
  EXPECT_TRUE(Contains(out, "nats://127.0.0.1:" + std::to_string(nats_.Port()))) << out;
  EXPECT_FALSE(std::filesystem::exists(dir_.File("logs/vozi.log")));
  EXPECT_FALSE(Contains(out, "Very-Secret-1"));
}

TEST_F(ProductionRun, LogFileStartsWithTheStartLineAndHasNoColours) {
  WriteFile(dir_.File("headers.json"), "[]");
  WriteFile(dir_.File("config.json"),
            Config(R"(, "log_level": 4, "log_path": ")" + dir_.File("logs") + R"(")"));
  std::string out = RunUntilConnected(dir_.File("config.json"));
  std::ifstream in(dir_.File("logs/vozi.log"));
  std::string first;
  ASSERT_TRUE(std::getline(in, first)) << out;
  EXPECT_TRUE(Contains(first, "msg=\"starting div-ezevudad service...\" version=2.7.20240423.348"))
      << first;
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(Contains(rest, "msg=connected")) << rest;
  EXPECT_TRUE(Contains(rest, "msg=\"recording to file...\"")) << rest;
  EXPECT_FALSE(Contains(rest, "\x1b[")) << rest;
  EXPECT_FALSE(Contains(rest, "Very-Secret-1")) << rest;
  // The day's AMI session record is beside it, and it holds no password either.
  bool found_record = false;
  for (const auto& e : std::filesystem::directory_iterator(dir_.File("logs"))) {
    std::string name = e.path().filename().string();
    if (name.size() > 8 && name.substr(name.size() - 8) == ".ami.log") {
      found_record = true;
      std::ifstream rec(e.path());
      std::string text((std::istreambuf_iterator<char>(rec)), std::istreambuf_iterator<char>());
      EXPECT_FALSE(Contains(text, "Very-Secret-1"));
    }
  }
  EXPECT_TRUE(found_record);
}

// A port number nobody listens on right now, and a socket holding another one busy.
int FreePort(bool keep_busy, int* busy_fd) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  if (keep_busy) {
    *busy_fd = fd;
  } else {
    ::close(fd);
  }
  return ntohs(addr.sin_port);
}

// The HTTP API serves the history once the service runs; a busy port is logged and the bus
// side keeps working.
TEST_F(ProductionRun, ServesHttpOrGoesOnWithoutIt) {
  WriteFile(dir_.File("headers.json"), "[]");
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy port" : "free port");
    int busy_fd = -1;
    int port = FreePort(busy, &busy_fd);
    WriteFile(dir_.File("config.json"),
              Config(R"(, "log_level": 4, "files": ")" + dir_.File("files") +
                     R"(", "http": {"port": ")" +
                     std::to_string(port) + R"("})"));
    Subprocess p;
    ASSERT_TRUE(p.Start({BinPath("pbxlink/pbxlink"), "-c", dir_.File("config.json")},
                        dir_.Path()).has_value());
    const std::string wanted = busy ? "cannot start http server" : "long-poll server listen at";
    ASSERT_TRUE(testing_support::WaitFor(
        [&] { return Contains(p.Output(), wanted) || p.Wait(0ms).has_value(); }, 10s))
        << p.Output();
    ASSERT_TRUE(Contains(p.Output(), wanted)) << p.Output();
    if (busy) {
      EXPECT_TRUE(Contains(p.Output(), "http://0.0.0.0:" + std::to_string(port))) << p.Output();
      EXPECT_FALSE(p.Wait(0ms).has_value());
      ::close(busy_fd);
    } else {
      auto r = pbxlink::http::testclient::Exchange(static_cast<std::uint16_t>(port), "GET",
                                                   "/history/latest");
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "{\"history\":[]}\n");
    }
    p.Kill(SIGTERM);
    p.Wait(5s);
  }
}

// A PBX that cannot be reached is fatal, and the log names the login without its password.
TEST(Service, FailedAmiLoginNeverShowsThePassword) {
  testing_support::TempDir dir;
  WriteFile(dir.File("headers.json"), "[]");
  // Port 1 on loopback: nothing listens there.
  WriteFile(dir.File("config.json"),
            R"({"ami": {"user": "pbxlink", "password": "Very-Secret-1", "host": "127.0.0.1",
                        "port": "1"}, "log_level": 4})");
  Outcome r = RunPbxlink({"-c", dir.File("config.json")}, dir.Path());
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.out, "cannot connect to ami")) << r.out;
  EXPECT_TRUE(Contains(r.out, "pass\x1b[0m=\"*****\"")) << r.out;
  EXPECT_TRUE(Contains(r.out, "user\x1b[0m=pbxlink")) << r.out;
  EXPECT_FALSE(Contains(r.out, "Very-Secret-1")) << r.out;
}

// A bus that demands a user and a password: pbxlink connects with the configured ones, and a
// wrong password ends the start-up with the server's reason and never shows either password.
TEST(Service, BusWithUserAndPassword) {
  testing_support::NatsServer nats;
  nats.SetExtraArgs({"--user", "pbx", "--pass", "Bus-Secret-7"});
  ASSERT_TRUE(nats.Start().has_value());
  ami_replay::Process pbx;
  ASSERT_TRUE(pbx.Start({testing_support::SourcePath("testdata/ami/samples/phones-register.jsonl"),
                         "--user", "pbxlink", "--secret", "Very-Secret-1"})
                  .has_value());
  struct Case {
    const char* name;
    const char* password;
    bool starts;
  };
  const Case kCases[] = {{"right password", "Bus-Secret-7", true},
                         {"wrong password", "Wrong-Secret-9", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    WriteFile(dir.File("headers.json"), "[]");
    WriteFile(dir.File("config.json"),
              R"({"ami": {"user": "pbxlink", "password": "Very-Secret-1", "host": "127.0.0.1",
                          "port": ")" + std::to_string(pbx.Port()) + R"("},
                  "mq": {"host": "127.0.0.1", "port": ")" + std::to_string(nats.Port()) +
                  R"(", "user": "pbx", "password": ")" + c.password + R"("},
                  "database": {"path": ")" + dir.File("history.db") + R"("}, "log_level": 4})");
    Subprocess p;
    ASSERT_TRUE(p.Start({BinPath("pbxlink/pbxlink"), "-c", dir.File("config.json")}, dir.Path())
                    .has_value());
    const std::string connected = "nats://127.0.0.1:" + std::to_string(nats.Port());
    ASSERT_TRUE(testing_support::WaitFor(
        [&] { return Contains(p.Output(), connected) || p.Wait(0ms).has_value(); }, 10s))
        << p.Output();
    std::optional<int> code = p.Wait(0ms);
    if (c.starts) {
      EXPECT_FALSE(code.has_value()) << p.Output();
      EXPECT_TRUE(Contains(p.Output(), connected)) << p.Output();
      p.Kill(SIGTERM);
      p.Wait(5s);
    } else {
      EXPECT_EQ(code, 1) << p.Output();
      EXPECT_TRUE(Contains(p.Output(), "Authorization Violation")) << p.Output();
    }
    EXPECT_FALSE(Contains(p.Output(), c.password)) << p.Output();
    EXPECT_FALSE(Contains(p.Output(), "Very-Secret-1")) << p.Output();
  }
}

}  // namespace
}  // namespace pbxlink
