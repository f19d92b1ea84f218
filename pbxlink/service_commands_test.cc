// The pbxlink binary on a real nats-server answers every request on its commands' prefix: a
// misspelled command at once with "command not found", a known one exactly once.
#include <nats/nats.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "testing/nats_server.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tools/ami_replay_process.h"

namespace pbxlink {
namespace {

using namespace std::chrono_literals;
using testing_support::BinPath;
using testing_support::Subprocess;

// A plain NATS connection: requests with reply subjects of its own, and messages without one.
class RawClient {
 public:
  explicit RawClient(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK);
  }
  ~RawClient() { natsConnection_Destroy(nc_); }

  // Sends each request with a reply subject of its own and gathers the answers until nothing
  // has come for `quiet`, by subject.
  std::map<std::string, std::vector<std::string>> AskAll(const std::vector<std::string>& subjects,
                                                         std::chrono::milliseconds quiet) {
    natsSubscription* sub = nullptr;
    EXPECT_EQ(natsConnection_SubscribeSync(&sub, nc_, "test.answers.>"), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(nc_), NATS_OK);
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      const std::string inbox = "test.answers." + std::to_string(i);
      EXPECT_EQ(natsConnection_PublishRequestString(nc_, subjects[i].c_str(), inbox.c_str(), "{}"),
                NATS_OK);
    }
    std::map<std::string, std::vector<std::string>> out;
    natsMsg* msg = nullptr;
    while (natsSubscription_NextMsg(&msg, sub, static_cast<int64_t>(quiet.count())) == NATS_OK) {
      const std::size_t i = std::stoul(std::string(natsMsg_GetSubject(msg)).substr(13));
      out[subjects[i]].emplace_back(natsMsg_GetData(msg),
                                    static_cast<size_t>(natsMsg_GetDataLength(msg)));
      natsMsg_Destroy(msg);
    }
    natsSubscription_Destroy(sub);
    return out;
  }

  void Send(const std::string& subject) {
    EXPECT_EQ(natsConnection_PublishString(nc_, subject.c_str(), "{}"), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(nc_), NATS_OK);
  }

 private:
  natsConnection* nc_ = nullptr;
};

TEST(ServiceCommands, UnknownSubjectsAreAnsweredAndKnownOnesOnce) {
  testing_support::NatsServer nats;
  ASSERT_TRUE(nats.Start().has_value());
  ami_replay::Process pbx;
  ASSERT_TRUE(pbx.Start({testing_support::SourcePath("testdata/ami/samples/phones-register.jsonl"),
                         "--user", "pbxlink", "--secret", "Very-Secret-1"})
                  .has_value());
  testing_support::TempDir dir;
  testing_support::WriteFile(dir.File("headers.json"), "[]");
  testing_support::WriteFile(
      dir.File("config.json"),
      R"({"ami": {"user": "pbxlink", "password": "Very-Secret-1", "host": "127.0.0.1",
                  "port": ")" + std::to_string(pbx.Port()) + R"("},
          "mq": {"host": "127.0.0.1", "port": ")" + std::to_string(nats.Port()) + R"("},
          "database": {"path": ")" + dir.File("history.db") + R"("},
          "files": ")" + dir.File("files") + R"(", "log_level": 4})");
  Subprocess daemon;
  ASSERT_TRUE(daemon.Start({BinPath("pbxlink/pbxlink"), "-c", dir.File("config.json")}, dir.Path())
                  .has_value());
  std::unique_ptr<bus::Queue> bus = bus::New("nats");
  ASSERT_TRUE(bus->Connect(nats.Host(), std::to_string(nats.Port())).has_value());
  // Ready once the subscription registered after the whole table answers.
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        auto r = bus->Request("provider.v1.cmd.ready.check", "{}", 500ms);
        return r.has_value() || daemon.Wait(0ms).has_value();
      },
      15s))
      << daemon.Output();
  ASSERT_FALSE(daemon.Wait(0ms).has_value()) << daemon.Output();

  const std::string kNotFound = R"({"result":"Error: command not found"})";
  struct Case {
    std::string subject;
    std::vector<std::string> want;  // every answer, in order
  };
  const Case kCases[] = {
      {"provider.v1.cmd.calls.dail", {kNotFound}},
      {"provider.v1.cmd.calls", {kNotFound}},
      {"provider.v1.cmd.records.get.now", {kNotFound}},
      {"provider.v1.cmd.calls.active", {R"({"result":"Success"})"}},
      {"provider.v1.cmd.calls.hangup", {R"({"result":"Error: call not found"})"}},
      {"provider.v1.cmd.contract", {}},  // checked below: one answer, and no other
  };
  std::vector<std::string> subjects;
  for (const Case& c : kCases) subjects.push_back(c.subject);
  RawClient raw(nats.Url());
  auto answers = raw.AskAll(subjects, 500ms);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.subject);
    if (c.want.empty()) {
      ASSERT_EQ(answers[c.subject].size(), 1u);
      EXPECT_NE(answers[c.subject][0].find(R"("result":"Success")"), std::string::npos);
      continue;
    }
    EXPECT_EQ(answers[c.subject], c.want);
  }

  // Without a reply subject nothing can be answered: logged, and the daemon goes on.
  raw.Send("provider.v1.cmd.calls.dail");
  EXPECT_TRUE(testing_support::WaitFor([&] {
    return daemon.Output().find("command without a reply subject dropped") != std::string::npos;
  }));
  auto again = bus->Request("provider.v1.cmd.calls.dail", "{}", 5s);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, kNotFound);
  EXPECT_NE(daemon.Output().find("command not found"), std::string::npos);

  bus->Close();
  daemon.Kill(SIGTERM);
  daemon.Wait(5s);
}

}  // namespace
}  // namespace pbxlink
