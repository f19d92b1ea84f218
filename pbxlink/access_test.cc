// The pbxlink binary as someone on the company network would try it: recording ids that aim at
// other hosts or paths, copies that are no regular files, and every route with and without the
// HTTP token. A recordings endpoint and an unrelated server on loopback log every request.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "pbxlink/http/http_test_client.h"
#include "pbxlink/http/request.h"
#include "testing/free_port.h"
#include "testing/http_peer.h"
#include "testing/nats_server.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tools/ami_replay_process.h"

namespace pbxlink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::testclient::Reply;
using testing_support::BinPath;
using testing_support::Subprocess;

// A loopback HTTP server that logs every request target and answers from a table of decoded
// paths (404 for anything else).
using Files = std::map<std::string, std::string>;
class LoggingServer : public testing_support::HttpPeer {
 public:
  explicit LoggingServer(Files files)
      : HttpPeer([files = std::move(files)](const std::string& target) {
          auto path = http::Unescape(target, /*plus_as_space=*/false);
          auto it = path ? files.find(*path) : files.end();
          if (it == files.end()) return Answer{404, "404 page of the endpoint"};
          return Answer{200, it->second};
        }) {}
};

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// The path and query of an absolute link.
std::string PathOf(const std::string& link) {
  auto scheme = link.find("://");
  if (scheme == std::string::npos) return link;
  auto slash = link.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : link.substr(slash);
}

class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats_.Start().has_value());
    ASSERT_TRUE(
        pbx_.Start({testing_support::SourcePath("testdata/ami/samples/phones-register.jsonl"),
                    "--user", "pbxlink", "--secret", "Very-Secret-1"})
            .has_value());
    std::ofstream(dir_.File("headers.json")) << "[]";
    fs::create_directories(files());
  }
  void TearDown() override {
    if (p_) {
      p_->Kill(SIGTERM);
      p_->Wait(10s);
    }
  }

  std::string files() const { return dir_.File("files"); }

  // Starts pbxlink with the recordings template (or none) and the `http` members given.
  void Start(const std::string& records, const std::string& http_extra) {
    port_ = testing_support::FreePort();
    std::ofstream(dir_.File("config.json"))
        << R"({"ami": {"user": "pbxlink", "password": "Very-Secret-1", "host": "127.0.0.1",
               "port": ")"
        << pbx_.Port() << R"("}, "mq": {"host": "127.0.0.1", "port": ")" << nats_.Port()
        << R"("}, "database": {"path": ")" << dir_.File("history.db") << R"("},
               "log_level": 5, "files": ")"
        << files() << R"(", "records": )" << records << R"(,
               "http": {"port": ")"
        << port_ << R"(", "address": "127.0.0.1")" << http_extra << "}}";
    p_ = std::make_unique<Subprocess>();
    ASSERT_TRUE(p_->Start({BinPath("pbxlink/pbxlink"), "-c", dir_.File("config.json")}, dir_.Path())
                    .has_value());
    ASSERT_TRUE(testing_support::WaitFor(
        [&] {
          return Contains(p_->Output(), "long-poll server listen at") || p_->Wait(0ms).has_value();
        },
        15s))
        << p_->Output();
    ASSERT_TRUE(Contains(p_->Output(), "long-poll server listen at"))
        << p_->Output();
  }

  Reply Get(const std::string& target, const std::string& head = "") {
    return http::testclient::Exchange(static_cast<std::uint16_t>(port_), "GET", target, head);
  }
  Reply Post(const std::string& target, const std::string& head, const std::string& body) {
    return http::testclient::Exchange(static_cast<std::uint16_t>(port_), "POST", target, head,
                                      body);
  }
  std::vector<std::string> Copies() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(files())) out.push_back(e.path().filename());
    return out;
  }

  testing_support::TempDir dir_;
  testing_support::NatsServer nats_;
  ami_replay::Process pbx_;
  std::unique_ptr<Subprocess> p_;
  int port_ = 0;
};

// Every crafted id is refused before a request leaves: the unrelated server hears nothing, the
// endpoint hears nothing outside its folder, no copy is made, and the answer says what is wrong
// without paths or URLs.
TEST_F(Access, CraftedRecordIdsReachNothing) {
  LoggingServer other(Files{{"/secret.txt", "foreign secret"}, {"/x", "foreign secret"}});
  LoggingServer endpoint(Files{{"/rec/2024/04/23/in.wav", "RIFF-in"}});
  const std::string ep = "127.0.0.1:" + std::to_string(endpoint.Port());
  const std::string o = "127.0.0.1:" + std::to_string(other.Port());
  Start(R"({"request": "http://)" + ep + R"(/rec%s", "path": ""})", "");

  struct Case {
    std::string target;
    std::string want;  // the start of the answer
  };
  const Case kCases[] = {
      {"/history/record@" + o + "/secret.txt", "404 page not found"},
      {"/history/record@" + o, "{\"history\":["},  // a history page
      {"/history/record/../../secret.txt", "invalid record id"},
      {"/history/record/2024/../../../secret.txt", "invalid record id"},
      {"/history/record/..%2F..%2Fsecret.txt", "invalid record id"},
      {"/history/record/%2e%2e/secret.txt", "invalid record id"},
      {"/history/record/%2E%2E%2Fsecret.txt", "invalid record id"},
      {"/history/record//" + o + "/secret.txt", "invalid record id"},
      {"/history/record/x@" + o + "/secret.txt", "invalid record id"},
      {"/history/record/x%40" + o + "/secret.txt", "invalid record id"},
      {"/history/record/a\\..\\..\\secret.txt", "invalid record id"},
      {"/history/record/a%5C..%5Csecret.txt", "invalid record id"},
      {"/history/record/http:%2F%2F" + o + "/x", "invalid record id"},
      {"/history/record/http://" + o + "/x", "invalid record id"},
      {"/history/record/a/./b.wav", "invalid record id"},
      {"/history/record/a%00b.wav", "invalid record id"},
      {"/history/record/a%0D%0AHost:%20x/b.wav", "invalid record id"},
      {"/history/record/a.wav%3F" + o, "invalid record id"},
      {"/history/record/a.wav%23x", "invalid record id"},
      {"/history/record/" + std::string(1100, 'a') + ".wav", "invalid record id"},
      {"/history/record/", "invalid record id"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target.substr(0, 120));
    Reply r = Get(c.target + "?timeout=2");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.want.starts_with("404") ? 404 : 200);
    EXPECT_TRUE(r.body.starts_with(c.want)) << r.body;
    EXPECT_FALSE(Contains(r.body, "http://")) << r.body;
    EXPECT_FALSE(Contains(r.body, files())) << r.body;
    EXPECT_FALSE(Contains(r.body, "foreign secret"));
  }
  // The same ids through the command route get the command's error.
  for (const std::string& id :
       std::vector<std::string>{"../../secret.txt", "x@" + o + "/secret.txt", "//" + o + "/x",
                                "a\\..\\b.wav", "/2024/./in.wav"}) {
    SCOPED_TRACE(id);
    Reply r = Post("/pbx/invoke?command=provider.v1.cmd.records.get", "",
                   nlohmann::json{{"record", id}}.dump());
    EXPECT_EQ(r.body, R"({"result":"Error: call record not found"})");
  }
  EXPECT_TRUE(other.Targets().empty());
  EXPECT_TRUE(endpoint.Targets().empty());
  EXPECT_TRUE(Copies().empty());

  // A sound id still works, and only its own path was asked for.
  Reply ok = Get("/history/record/2024/04/23/in.wav");
  ASSERT_TRUE(ok.body.starts_with("http://")) << ok.body;
  EXPECT_EQ(Get(PathOf(ok.body)).body, "RIFF-in");
  EXPECT_EQ(endpoint.Targets(), std::vector<std::string>{"/rec/2024/04/23/in.wav"});
  EXPECT_TRUE(other.Targets().empty());
}

// A missing recording is an error: no link, no copy, and "call record not found" on the bus's
// command too. Two recordings with one file name have two copies; names with a space and a "+"
// give links that work.
TEST_F(Access, CopiesAreTheirRecordings) {
  LoggingServer endpoint(Files{{"/rec/2024/04/23/in.wav", "day 23"},
                               {"/rec/2024/04/24/in.wav", "day 24"},
                               {"/rec/2024/a b+c.wav", "spaced"}});
  Start(R"({"request": "http://127.0.0.1:)" + std::to_string(endpoint.Port()) +
            R"(/rec%s", "path": ""})",
        "");

  Reply missing = Get("/history/record/2024/missing.wav?timeout=2");
  EXPECT_EQ(missing.body, "call record not found");
  EXPECT_TRUE(Copies().empty());
  EXPECT_EQ(Post("/pbx/invoke?command=provider.v1.cmd.records.get", "",
                 R"({"record":"/2024/missing.wav"})")
                .body,
            R"({"result":"Error: call record not found"})");
  EXPECT_TRUE(Copies().empty());

  Reply a = Get("/history/record/2024/04/23/in.wav");
  Reply b = Get("/history/record/2024/04/24/in.wav");
  ASSERT_TRUE(a.body.starts_with("http://") && b.body.starts_with("http://"))
      << a.body << " " << b.body;
  EXPECT_NE(a.body, b.body);
  EXPECT_EQ(Get(PathOf(a.body)).body, "day 23");
  EXPECT_EQ(Get(PathOf(b.body)).body, "day 24");
  EXPECT_EQ(Copies().size(), 2u);

  Reply spaced = Get("/history/record/2024/a%20b+c.wav");
  ASSERT_TRUE(spaced.body.starts_with("http://")) << spaced.body;
  EXPECT_TRUE(Contains(spaced.body, "a%20b%2Bc.wav.mp3")) << spaced.body;
  Reply file = Get(PathOf(spaced.body));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "spaced");
  // The command hands out the same kind of link.
  auto got = nlohmann::json::parse(
      Post("/pbx/invoke?command=provider.v1.cmd.records.get", "", R"({"record":"/2024/a b+c.wav"})")
          .body,
      nullptr, false);
  ASSERT_TRUE(got.is_object() && got["data"].is_object()) << got.dump();
  EXPECT_EQ(Get(PathOf(got["data"]["path"].get<std::string>())).body, "spaced");
}

// A FIFO, a symbolic link and a device node among the copies are answered "not found" and hold
// no thread: while requests for them are out, every other route still answers.
TEST_F(Access, CopiesThatAreNoRegularFilesHoldNothing) {
  Start(R"({"request": "", "path": ""})", "");
  std::ofstream(dir_.File("secret.txt")) << "top secret";
  ASSERT_EQ(::mkfifo((fs::path(files()) / "fifo.mp3").c_str(), 0600), 0);
  fs::create_symlink(dir_.File("secret.txt"), fs::path(files()) / "link.mp3");
  const bool device =
      ::mknod((fs::path(files()) / "dev.mp3").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  if (!device) std::cerr << "mknod not permitted here: the device node case is skipped\n";

  std::vector<std::string> odd = {"fifo.mp3", "fifo.mp3", "fifo.mp3", "link.mp3"};
  if (device) odd.push_back("dev.mp3");
  // Every odd request is sent before any answer is read, over connections of their own.
  std::vector<int> fds;
  for (const auto& name : odd) {
    int fd = http::testclient::Connect(static_cast<std::uint16_t>(port_));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(http::testclient::SendAll(
        fd, "GET /history/files/" + name + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    fds.push_back(fd);
  }
  for (const char* target :
       {"/healthz", "/history/latest", "/panel/api/state", "/metrics", "/history/files/fifo.mp3"}) {
    SCOPED_TRACE(target);
    Reply r = Get(target);
    EXPECT_TRUE(r.ok);
    EXPECT_NE(r.status, 0);
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    SCOPED_TRACE(odd[i]);
    Reply r = http::testclient::ReadReply(fds[i]);
    ::close(fds[i]);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "recording not found");
  }
}

// With a token every route that shows call data asks for it; a link pbxlink hands out works
// without it until it expires; a bare or altered name does not.
TEST_F(Access, TokenGuardsEveryRouteWithCallData) {
  LoggingServer endpoint(Files{{"/rec/2024/04/23/in.wav", "RIFF-in"}});
  Start(R"({"request": "http://127.0.0.1:)" + std::to_string(endpoint.Port()) +
            R"(/rec%s", "path": ""})",
        R"(, "token": "Http-Secret-3", "metrics_token": true, "link_lifetime": 4)");
  const std::string auth = "Authorization: Bearer Http-Secret-3\r\n";
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";

  // A copy to ask for by its bare name.
  Reply link = Get("/history/record/2024/04/23/in.wav", auth);
  ASSERT_TRUE(link.body.starts_with("http://")) << link.body;
  const std::string signed_path = PathOf(link.body);
  const std::string bare = signed_path.substr(0, signed_path.find('?'));
  ASSERT_TRUE(Contains(signed_path, "?expires=") && Contains(signed_path, "&sig=")) << signed_path;

  struct Route {
    const char* method;
    std::string target;
    std::string head;
    std::string body;
  };
  const Route kGuarded[] = {
      {"GET", "/history", "", ""},
      {"GET", "/history/latest", "", ""},
      {"GET", "/history/1", "", ""},
      {"GET", "/history/users/201", "", ""},
      {"GET", "/history/record/2024/04/23/in.wav", "", ""},
      {"GET", bare, "", ""},
      {"POST", "/pbx/invoke?command=daemon.asterisk.ping", "", "{}"},
      {"POST", "/pbx/subscribe", form, "extension=101&user=u&session=s1&key=k"},
      {"POST", "/pbx/v4/subscribe", form, "extension=102&user=u&session=s2&key=k"},
      {"POST", "/pbx/unsubscribe", form, "session=s1"},
      {"GET", "/events?category=panel&timeout=1", "", ""},
      {"GET", "/panel/api/state", "", ""},
      {"GET", "/metrics", "", ""},
  };
  for (const Route& r : kGuarded) {
    SCOPED_TRACE(r.target);
    Reply without = http::testclient::Exchange(static_cast<std::uint16_t>(port_), r.method,
                                               r.target, r.head, r.body);
    EXPECT_EQ(without.status, 401) << without.body;
    Reply with = http::testclient::Exchange(static_cast<std::uint16_t>(port_), r.method, r.target,
                                            r.head + auth, r.body);
    EXPECT_EQ(with.status, 200) << with.body;
  }
  for (const char* open : {"/panel/", "/healthz"}) {
    SCOPED_TRACE(open);
    EXPECT_NE(Get(open).status, 401);
  }

  // The handed-out link (also from the command) opens without the token; altered, it does not.
  EXPECT_EQ(Get(signed_path).body, "RIFF-in");
  auto got = nlohmann::json::parse(Post("/pbx/invoke?command=provider.v1.cmd.records.get", auth,
                                        R"({"record":"/2024/04/23/in.wav"})")
                                       .body,
                                   nullptr, false);
  ASSERT_TRUE(got.is_object() && got["data"].is_object()) << got.dump();
  EXPECT_EQ(Get(PathOf(got["data"]["path"].get<std::string>())).status, 200);
  std::string altered = signed_path;
  altered.back() = altered.back() == '0' ? '1' : '0';
  EXPECT_EQ(Get(altered).status, 401);
  const std::string later =
      bare + "?expires=99999999999" + signed_path.substr(signed_path.find("&sig="));
  EXPECT_EQ(Get(later).status, 401);
  // Once expired it is refused.
  EXPECT_TRUE(testing_support::WaitFor([&] { return Get(signed_path).status == 401; }, 20s));
  EXPECT_EQ(Get(signed_path, auth).status, 200);
  p_->Kill(SIGTERM);
  p_->Wait(10s);
  EXPECT_FALSE(Contains(p_->Output(), "Http-Secret-3"));
}

// Without a request template, ids name files of the PBX's own recordings directory: by the
// full path that events carry, or relative to it.
TEST_F(Access, RecordingsFromThePbxFolder) {
  fs::path rec = dir_.Path() / "monitor";
  fs::create_directories(rec / "2024/04/23");
  std::ofstream(rec / "2024/04/23/in-101.wav") << "RIFF-local";
  std::ofstream(dir_.File("secret.txt")) << "top secret";
  Start(R"({"request": "", "path": ")" + rec.string() + R"("})", "");

  for (const std::string& id :
       {rec.string() + "/2024/04/23/in-101.wav", std::string("/2024/04/23/in-101.wav")}) {
    SCOPED_TRACE(id);
    Reply link = Get("/history/record" + id);
    ASSERT_TRUE(link.body.starts_with("http://")) << link.body;
    EXPECT_EQ(Get(PathOf(link.body)).body, "RIFF-local");
  }
  EXPECT_EQ(Get("/history/record/2024/04/23/none.wav").body, "call record not found");
  EXPECT_EQ(Get("/history/record/../secret.txt").body.rfind("invalid record id", 0), 0u);
}

}  // namespace
}  // namespace pbxlink
