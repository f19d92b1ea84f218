// Runs the pbxlink binary as a user would and checks what it logs and how it ends.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "pbxlink/history/history.h"
#include "bus/bus.h"
#include "pbxlink/http/http_test_client.h"
#include "bus/bus.h"
#include "testing/prometheus_text.h"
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

// True when a TCP connection to `ip`:`port` is accepted.
bool Accepts(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &addr.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// With a listen address and a token the HTTP API answers on that address only, and its
// history and commands need the token; the token never reaches the log, and the operator
// panel is told that its actions need one.
TEST_F(ProductionRun, HttpOnItsAddressWithItsToken) {
  WriteFile(dir_.File("headers.json"), "[]");
  int port = FreePort(false, nullptr);
  WriteFile(dir_.File("config.json"),
            Config(R"(, "log_level": 6, "files": ")" + dir_.File("files") +
                   R"(", "http": {"port": ")" + std::to_string(port) +
                   R"(", "address": "127.0.0.1", "token": "Http-Secret-3"})"));
  Subprocess p;
  ASSERT_TRUE(p.Start({BinPath("pbxlink/pbxlink"), "-c", dir_.File("config.json")}, dir_.Path())
                  .has_value());
  ASSERT_TRUE(testing_support::WaitFor(
      [&] { return Contains(p.Output(), "long-poll server listen at") || p.Wait(0ms).has_value(); },
      10s))
      << p.Output();
  EXPECT_TRUE(Contains(p.Output(), "http://127.0.0.1:" + std::to_string(port) + "/events"));
  EXPECT_TRUE(Accepts("127.0.0.1", port));
  EXPECT_FALSE(Accepts("127.0.0.2", port));  // another loopback address: not listened on

  const auto u16 = static_cast<std::uint16_t>(port);
  using pbxlink::http::testclient::Exchange;
  struct Case {
    const char* name;
    const char* target;
    std::string auth;
    int status;
  };
  const Case kCases[] = {
      {"history without the token", "/history/latest", "", 401},
      {"history with the token", "/history/latest", "Authorization: Bearer Http-Secret-3\r\n", 200},
      {"command with another token", "/pbx/invoke?command=daemon.asterisk.ping",
       "Authorization: Bearer Http-Secret-4\r\n", 401},
      {"command with the token", "/pbx/invoke?command=daemon.asterisk.ping",
       "Authorization: Bearer Http-Secret-3\r\n", 200},
      {"panel state without the token", "/panel/api/state", "", 401},
      {"panel state with the token", "/panel/api/state", "Authorization: Bearer Http-Secret-3\r\n",
       200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Exchange(u16, "GET", c.target, c.auth);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  EXPECT_EQ(Exchange(u16, "GET", "/pbx/invoke?command=daemon.asterisk.ping",
                     "Authorization: Bearer Http-Secret-3\r\n").body,
            "PONG");
  auto state = nlohmann::json::parse(
      Exchange(u16, "GET", "/panel/api/state", "Authorization: Bearer Http-Secret-3\r\n").body,
      nullptr, false);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["token_required"], true);
  p.Kill(SIGTERM);
  p.Wait(5s);
  EXPECT_FALSE(Contains(p.Output(), "Http-Secret-3")) << p.Output();
}

// The subjects of every connection to nats-server, from its monitoring port.
std::vector<std::vector<std::string>> SubjectsPerConnection(int monitor_port) {
  auto r = pbxlink::http::testclient::Exchange(static_cast<std::uint16_t>(monitor_port), "GET",
                                               "/connz?subs=1&limit=1000");
  std::string body = r.body;
  // Large answers come chunked: drop the chunk-size lines.
  if (r.headers["transfer-encoding"] == "chunked") {
    std::string plain;
    std::size_t at = 0;
    while (at < body.size()) {
      std::size_t eol = body.find("\r\n", at);
      if (eol == std::string::npos) break;
      std::size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
      if (size == 0) break;
      plain += body.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
    body = plain;
  }
  std::vector<std::vector<std::string>> out;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("connections")) return out;
  for (const auto& c : j["connections"]) {
    std::vector<std::string> subjects;
    if (c.contains("subscriptions_list")) {
      for (const auto& s : c["subscriptions_list"]) subjects.push_back(s.get<std::string>());
    }
    out.push_back(std::move(subjects));
  }
  return out;
}

// Two PBXs on one bus, each pbxlink with its node name: each answers its own ping and status
// and nothing of the other's; the plain subjects have no responder; and the server shows each
// connection subscribed to its own node's subjects only.
TEST(Service, TwoNodesOnOneBusAnswerOnlyTheirOwnCommands) {
  int monitor = FreePort(false, nullptr);
  testing_support::NatsServer nats;
  nats.SetExtraArgs({"-m", std::to_string(monitor)});
  ASSERT_TRUE(nats.Start().has_value());
  struct Node {
    std::string name;
    ami_replay::Process pbx;
    testing_support::TempDir dir;
    Subprocess daemon;
  };
  Node nodes[2];
  nodes[0].name = "east";
  nodes[1].name = "west";
  for (Node& n : nodes) {
    ASSERT_TRUE(n.pbx.Start({testing_support::SourcePath("testdata/ami/samples/phones-register.jsonl"),
                             "--user", "pbxlink", "--secret", "Very-Secret-1"})
                    .has_value());
    WriteFile(n.dir.File("headers.json"), "[]");
    WriteFile(n.dir.File("config.json"),
              R"({"ami": {"user": "pbxlink", "password": "Very-Secret-1", "host": "127.0.0.1",
                          "port": ")" + std::to_string(n.pbx.Port()) + R"("},
                  "mq": {"host": "127.0.0.1", "port": ")" + std::to_string(nats.Port()) + R"("},
                  "database": {"path": ")" + n.dir.File("history.db") + R"("},
                  "files": ")" + n.dir.File("files") + R"(", "log_level": 4,
                  "node": ")" + n.name + R"("})");
    ASSERT_TRUE(n.daemon.Start({BinPath("pbxlink/pbxlink"), "-c", n.dir.File("config.json")},
                               n.dir.Path())
                    .has_value());
  }
  std::unique_ptr<bus::Queue> bus = bus::New("nats");
  ASSERT_TRUE(bus->Connect(nats.Host(), std::to_string(nats.Port())).has_value());
  // Ready once each answers the last command it registers (the table's last).
  for (Node& n : nodes) {
    const std::string last = "provider.v1.cmd." + n.name + ".meetings.details";
    ASSERT_TRUE(testing_support::WaitFor(
        [&] {
          auto r = bus->Request(last, "{}", 500ms);
          return r.has_value() || n.daemon.Wait(0ms).has_value();
        },
        15s))
        << n.daemon.Output();
    ASSERT_FALSE(n.daemon.Wait(0ms).has_value()) << n.daemon.Output();
  }

  struct Case {
    std::string subject;
    std::string want;  // a part of the answer; empty: nobody answers
  };
  const Case kCases[] = {
      {"daemon.asterisk.east.ping", "PONG"},
      {"daemon.asterisk.west.ping", "PONG"},
      {"daemon.asterisk.east.status", R"("node":"east")"},
      {"daemon.asterisk.west.status", R"("node":"west")"},
      {"provider.v1.cmd.west.contract", R"("v1.cmd.west.calls.dial")"},
      {"provider.v1.cmd.east.calls.active", R"("result":"Success")"},
      {"daemon.asterisk.ping", ""},
      {"daemon.asterisk.status", ""},
      {"provider.v1.cmd.contract", ""},
      {"daemon.asterisk.north.ping", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.subject);
    auto r = bus->Request(c.subject, c.subject.ends_with("active") ? "{}" : "", 5s);
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_NE(r.error().message.find("No responders"), std::string::npos) << r.error().message;
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_NE(r->find(c.want), std::string::npos) << *r;
    }
  }

  // Exactly one connection carries each node's commands, and none carries both or a plain one.
  int carriers[2] = {0, 0};
  for (const auto& subjects : SubjectsPerConnection(monitor)) {
    bool has[2] = {false, false};
    for (const std::string& s : subjects) {
      EXPECT_NE(s, "daemon.asterisk.ping");
      EXPECT_NE(s, "provider.v1.cmd.calls.dial");
      for (int i = 0; i < 2; ++i) {
        if (s.find("." + nodes[i].name + ".") != std::string::npos) has[i] = true;
      }
    }
    EXPECT_FALSE(has[0] && has[1]);
    for (int i = 0; i < 2; ++i) carriers[i] += has[i] ? 1 : 0;
  }
  EXPECT_EQ(carriers[0], 1);
  EXPECT_EQ(carriers[1], 1);
  bus->Close();
  for (Node& n : nodes) {
    n.daemon.Kill(SIGTERM);
    n.daemon.Wait(5s);
  }
}

// /metrics strictly parsed, or the parse error.
base::Result<testing_support::PromFamilies> Scrape(int port) {
  auto r = pbxlink::http::testclient::Exchange(static_cast<std::uint16_t>(port), "GET", "/metrics");
  if (r.status != 200) return base::Fail("status " + std::to_string(r.status));
  if (r.headers["content-type"] != "text/plain; version=0.0.4; charset=utf-8") {
    return base::Fail("content type " + r.headers["content-type"]);
  }
  return testing_support::ParsePrometheusText(r.body);
}

// The health and the metrics of a running pbxlink while a recorded session is replayed: the
// phones register, then the call waits in the replay until a dial command reaches the PBX.
// Every scrape parses strictly; the counters move with the call; /healthz follows the bus and
// the AMI link going away and the bus coming back.
TEST(Service, HealthAndMetricsDuringAReplayedSession) {
  testing_support::TempDir dir;
  const std::string samples = testing_support::SourcePath("testdata/ami/samples/");
  {
    std::ofstream session(dir.File("session.jsonl"));
    for (const char* part : {"phones-register.jsonl", "internal-answered.jsonl"}) {
      std::ifstream in(samples + part);
      session << in.rdbuf();
    }
  }
  testing_support::NatsServer nats;
  ASSERT_TRUE(nats.Start().has_value());
  ami_replay::Process pbx;
  // Event 24 is the call's first: held until an Originate comes in.
  ASSERT_TRUE(pbx.Start({dir.File("session.jsonl"), "--user", "pbxlink", "--secret",
                         "Very-Secret-1", "--speed", "0", "--wait", "Originate@24"})
                  .has_value());
  int port = FreePort(false, nullptr);
  WriteFile(dir.File("headers.json"), "[]");
  WriteFile(dir.File("config.json"),
            R"({"ami": {"user": "pbxlink", "password": "Very-Secret-1", "host": "127.0.0.1",
                        "port": ")" + std::to_string(pbx.Port()) + R"("},
                "mq": {"host": "127.0.0.1", "port": ")" + std::to_string(nats.Port()) + R"("},
                "database": {"path": ")" + dir.File("history.db") + R"("},
                "files": ")" + dir.File("files") + R"(", "log_level": 4,
                "http": {"port": ")" + std::to_string(port) + R"(", "token": "T"}})");
  Subprocess p;
  ASSERT_TRUE(p.Start({BinPath("pbxlink/pbxlink"), "-c", dir.File("config.json")}, dir.Path())
                  .has_value());
  using pbxlink::http::testclient::Exchange;
  const auto u16 = static_cast<std::uint16_t>(port);
  auto health = [&] { return Exchange(u16, "GET", "/healthz"); };
  ASSERT_TRUE(testing_support::WaitFor(
      [&] { return health().status == 200 || p.Wait(0ms).has_value(); }, 15s))
      << p.Output();
  EXPECT_EQ(health().body, "ok\n");

  // Before the call: the phones' events are in, nothing is stored yet.
  auto before = Scrape(port);
  ASSERT_TRUE(before.has_value()) << before.error().message;
  using testing_support::PromSum;
  using testing_support::PromValue;
  EXPECT_EQ(PromValue(*before, "pbxlink_ami_up"), 1);
  EXPECT_EQ(PromValue(*before, "pbxlink_bus_up"), 1);
  EXPECT_EQ(PromValue(*before, "pbxlink_history_writes_total"), 0);
  EXPECT_EQ(PromValue(*before, "pbxlink_ami_events_total", {{"group", "dial"}}), 0);
  EXPECT_EQ(PromValue(*before, "pbxlink_commands_total", {{"command", "provider.v1.cmd.calls.dial"}}),
            0);
  for (const char* q : {"ami_events", "cdr", "spy_cleaner", "call_intercept"}) {
    EXPECT_TRUE(PromValue(*before, "pbxlink_queue_depth", {{"queue", q}}).has_value()) << q;
  }
  for (const char* gauge : {"pbxlink_channels", "pbxlink_calls", "pbxlink_groups"}) {
    EXPECT_TRUE(PromValue(*before, gauge).has_value()) << gauge;
  }

  // The dial command releases the call.
  std::unique_ptr<bus::Queue> bus = bus::New("nats");
  ASSERT_TRUE(bus->Connect(nats.Host(), std::to_string(nats.Port())).has_value());
  auto dialed = bus->Request("provider.v1.cmd.calls.dial",
                             R"({"from": {"extension": "PJSIP/201", "number": "201"},
                                 "to_number": "202"})",
                             5s);
  ASSERT_TRUE(dialed.has_value()) << dialed.error().message;

  std::string last_error;
  std::optional<testing_support::PromFamilies> after;
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        auto m = Scrape(port);
        if (!m) {
          last_error = m.error().message;
          return true;  // reported below
        }
        after = *m;
        return PromValue(*m, "pbxlink_history_writes_total").value_or(0) >= 1;
      },
      20s))
      << p.Output();
  ASSERT_TRUE(last_error.empty()) << last_error;
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(PromSum(*after, "pbxlink_ami_events_total"), PromSum(*before, "pbxlink_ami_events_total"));
  for (const char* group : {"channel", "dial", "bridge"}) {
    EXPECT_GT(PromValue(*after, "pbxlink_ami_events_total", {{"group", group}}).value_or(0), 0)
        << group;
  }
  EXPECT_GT(PromValue(*after, "pbxlink_bus_messages_out_total").value_or(0),
            PromValue(*before, "pbxlink_bus_messages_out_total").value_or(0));
  EXPECT_EQ(PromValue(*after, "pbxlink_commands_total", {{"command", "provider.v1.cmd.calls.dial"}}),
            1);
  EXPECT_TRUE(after->at("pbxlink_command_failures_total").type == "counter");

  // The bus goes away and comes back; then the PBX goes away.
  ASSERT_TRUE(nats.Stop().has_value());
  ASSERT_TRUE(testing_support::WaitFor([&] { return health().status == 503; }, 10s));
  EXPECT_EQ(health().body, "bus link down\n");
  ASSERT_TRUE(nats.Restart().has_value());
  ASSERT_TRUE(testing_support::WaitFor([&] { return health().status == 200; }, 15s))
      << health().body;
  // The count follows the NATS client's reconnected notice, which comes after the link is up.
  EXPECT_TRUE(testing_support::WaitFor(
      [&] {
        auto back = Scrape(port);
        return back.has_value() && PromValue(*back, "pbxlink_bus_reconnects_total").value_or(0) >= 1;
      },
      10s));
  pbx.Stop();
  ASSERT_TRUE(testing_support::WaitFor([&] { return health().status == 503; }, 10s));
  EXPECT_EQ(health().body, "ami link down\n");
  auto down = Scrape(port);
  ASSERT_TRUE(down.has_value()) << down.error().message;
  EXPECT_EQ(PromValue(*down, "pbxlink_ami_up"), 0);
  bus->Close();
  p.Kill(SIGTERM);
  p.Wait(5s);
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

// SIGTERM (what systemd sends) stops pbxlink in order: a call's CDR that has just left the
// call model is still stored, the database is closed, and the process exits by itself with
// status 0 within 5 seconds.
TEST(Service, StopsOrderlyOnSigterm) {
  testing_support::TempDir dir;
  testing_support::NatsServer nats;
  ASSERT_TRUE(nats.Start().has_value());
  ami_replay::Process pbx;
  ASSERT_TRUE(pbx.Start({testing_support::SourcePath("testdata/ami/samples/internal-answered.jsonl"),
                         "--user", "pbxlink", "--secret", "pw"})
                  .has_value());
  auto bus = bus::New("nats");
  ASSERT_TRUE(bus->Connect("127.0.0.1", std::to_string(nats.Port())).has_value());
  base::Chan<std::string> cdrs(10);
  ASSERT_TRUE(bus->Subscribe("provider.v1.cdr", &cdrs).has_value());
  WriteFile(dir.File("headers.json"), "[]");
  WriteFile(dir.File("config.json"),
            R"({"ami": {"user": "pbxlink", "password": "pw", "host": "127.0.0.1", "port": ")" +
                std::to_string(pbx.Port()) + R"("}, "mq": {"host": "127.0.0.1", "port": ")" +
                std::to_string(nats.Port()) + R"("}, "database": {"path": ")" +
                dir.File("history.db") + R"("}, "log_level": 4})");
  Subprocess p;
  ASSERT_TRUE(p.Start({BinPath("pbxlink/pbxlink"), "-c", dir.File("config.json")}, dir.Path())
                  .has_value());
  ASSERT_TRUE(cdrs.ReceiveFor(10s).has_value()) << p.Output();
  p.Kill(SIGTERM);
  auto code = p.Wait(5s);
  ASSERT_TRUE(code.has_value()) << "still running 5 s after SIGTERM:\n" << p.Output();
  EXPECT_EQ(*code, 0) << p.Output();
  EXPECT_TRUE(Contains(p.Output(), "stopped")) << p.Output();

  // The database was closed (it opens again at once) and holds the call.
  auto h = history::NewHistory(dir.File("history.db"));
  ASSERT_TRUE(h.has_value()) << h.error().message;
  EXPECT_EQ((*h)->GetLatest("history", 10).size(), 1u);
}

}  // namespace
}  // namespace pbxlink
