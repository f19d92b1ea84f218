// The real pbxlink binary with its events going into a JetStream stream of a real nats-server:
// a CRM that was away for a whole session reads every event of it afterwards, and a server
// killed and restarted during a session leaves every event in the stream exactly once, as does
// the member of a three-server cluster that pbxlink uses and that leads the stream, killed for
// good.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "bus/bus.h"
#include "bus/stream.h"
#include "pbxlink/http/http_test_client.h"
#include "testing/answered_calls.h"
#include "testing/free_port.h"
#include "testing/jetstream_reader.h"
#include "testing/nats_cluster.h"
#include "testing/nats_server.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tools/ami_replay_process.h"

namespace pbxlink {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing_support::BinPath;
using testing_support::StreamMessage;
using testing_support::WaitFor;
using testing_support::WriteAnsweredCalls;

const std::vector<std::string> kStreamSubjects = {
    "provider.v1.calls",      "provider.v1.cdr",          "provider.v1.cdr.detail",
    "provider.v1.presence",   "provider.v1.meetings",     "provider.v1.queue.status",
    "provider.v1.spying",     "provider.v1.calls.intercept",
    "provider.v1.calls.intercept.incomplete"};


std::string LastCall(int calls) { return "1797600000." + std::to_string(calls - 1); }

// The payloads of each stream subject as a core NATS subscriber sees them live.
struct Taps {
  std::map<std::string, std::unique_ptr<base::Chan<std::string>>> chans;
  std::map<std::string, std::vector<std::string>> seen;

  void Subscribe(bus::Queue& q) {
    for (const std::string& s : kStreamSubjects) {
      chans[s] = std::make_unique<base::Chan<std::string>>(100000);
      ASSERT_TRUE(q.Subscribe(s, chans[s].get()).has_value());
    }
  }
  void Drain() {
    for (auto& [s, c] : chans) {
      while (auto m = c->TryReceive()) seen[s].push_back(std::move(*m));
    }
  }
  std::size_t Total() {
    Drain();
    std::size_t n = 0;
    for (auto& [s, v] : seen) n += v.size();
    return n;
  }
  bool SawFinished(const std::string& entire_id) {
    Drain();
    for (const std::string& m : seen["provider.v1.cdr"]) {
      if (json::parse(m).value("entire_id", "") == entire_id) return true;
    }
    return false;
  }
};

const char kOwnStream[] = R"({"stream": "PBXLINK"})";

// pbxlink between the AMI replay peer and nats-server, and the live subscribers of its events.
class StreamRig {
 public:
  ~StreamRig() { Stop(); }

  // Everything on a JetStream server of the rig's own (`nats`).
  void Start(const std::string& session, const std::string& speed,
             const std::string& jetstream = kOwnStream) {
    nats.EnableJetStream();
    ASSERT_TRUE(nats.Start().has_value());
    StartOn(nats, nats, session, speed, jetstream);
  }

  // On servers already running: pbxlink is given `pbxlink_node` only, the live subscribers and
  // ReadStream use `reader_node`. Both must outlive the rig.
  void StartOn(testing_support::NatsServer& pbxlink_node, testing_support::NatsServer& reader_node,
               const std::string& session, const std::string& speed,
               const std::string& jetstream) {
    reader_ = &reader_node;
    tap_ = bus::New("nats");
    ASSERT_TRUE(tap_->Connect(reader_node.Host(), std::to_string(reader_node.Port())).has_value());
    taps.Subscribe(*tap_);
    (void)tap_->Request("_sync", "", 1s);
    ASSERT_TRUE(pbx_.Start({session, "--speed", speed, "--live-channels", "--user", "pbxlink",
                            "--secret", "pw"})
                    .has_value());
    http_port = testing_support::FreePort();
    std::ofstream(dir.File("headers.json")) << "[]";
    std::ofstream(dir.File("config.json"))
        << R"({"ami": {"user": "pbxlink", "password": "pw", "host": "127.0.0.1", "port": ")" +
               std::to_string(pbx_.Port()) + R"("}, "mq": {"host": "127.0.0.1", "port": ")" +
               std::to_string(pbxlink_node.Port()) + R"(", "jetstream": )" + jetstream +
               R"(}, "database": {"path": ")" + dir.File("history.db") + R"("}, "files": ")" +
               dir.File("files") + R"(", "http": {"port": ")" + std::to_string(http_port) +
               R"("}, "log_level": 4})";
    ASSERT_TRUE(daemon.Start({BinPath("pbxlink/pbxlink"), "-c", dir.File("config.json")},
                             dir.Path())
                    .has_value());
  }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    daemon.Kill(SIGTERM);
    daemon.Wait(20s);
    pbx_.Stop();
    if (tap_) tap_->Close();
  }

  std::string Get(const std::string& path) {
    return http::testclient::Exchange(static_cast<std::uint16_t>(http_port), "GET", path).body;
  }

  std::vector<StreamMessage> ReadStream(std::size_t at_least) {
    auto c = testing_support::DurableConsumer::Open(reader_->Url(), "PBXLINK", "provider.v1.>",
                                                    "crm");
    EXPECT_TRUE(c.has_value()) << c.error().message;
    if (!c) return {};
    auto got = (*c)->FetchAtLeast(at_least, 30s);
    EXPECT_TRUE(got.has_value()) << got.error().message;
    if (!got) return {};
    auto more = (*c)->Fetch(500ms);  // nothing beyond
    if (more) got->insert(got->end(), more->begin(), more->end());
    return *got;
  }

  testing_support::NatsServer nats;
  Taps taps;
  testing_support::Subprocess daemon;
  testing_support::TempDir dir;
  int http_port = 0;

 private:
  testing_support::NatsServer* reader_ = nullptr;
  std::unique_ptr<bus::Queue> tap_;
  ami_replay::Process pbx_;
  bool stopped_ = false;
};

// Every stream message once: no two with the same id or the same subject and payload.
void ExpectNoDuplicate(const std::vector<StreamMessage>& got) {
  std::set<std::string> ids, bodies;
  for (const StreamMessage& m : got) {
    EXPECT_FALSE(m.msg_id.empty()) << m.subject;
    EXPECT_TRUE(ids.insert(m.msg_id).second) << "id twice: " << m.msg_id;
    EXPECT_TRUE(bodies.insert(m.subject + " " + m.data).second) << "twice: " << m.data;
  }
  for (std::size_t i = 1; i < got.size(); ++i) ASSERT_GT(got[i].seq, got[i - 1].seq);
}

TEST(Stream, ACrmAwayForTheWholeSessionReadsEveryEventInOrderAfterwards) {
  constexpr int kCalls = 60;
  StreamRig rig;
  WriteAnsweredCalls(rig.dir.File("session.jsonl"), kCalls, 0.01, "1797600000");
  rig.Start(rig.dir.File("session.jsonl"), "0");
  ASSERT_TRUE(WaitFor([&] { return rig.taps.SawFinished(LastCall(kCalls)); }, 30s))
      << rig.daemon.Output();
  // Every event the live subscribers saw is stored, acknowledged.
  ASSERT_TRUE(WaitFor([&] {
    return rig.Get("/metrics").find("pbxlink_stream_buffered 0\n") != std::string::npos;
  })) << rig.Get("/metrics");
  rig.Stop();
  const std::size_t live = rig.taps.Total();
  ASSERT_GE(live, static_cast<std::size_t>(kCalls * 3));

  // The CRM starts only now.
  std::vector<StreamMessage> got = rig.ReadStream(live);
  ASSERT_EQ(got.size(), live);
  ExpectNoDuplicate(got);
  std::map<std::string, std::vector<std::string>> by_subject;
  for (const StreamMessage& m : got) by_subject[m.subject].push_back(m.data);
  for (const auto& [subject, payloads] : rig.taps.seen) {
    SCOPED_TRACE(subject);
    EXPECT_EQ(by_subject[subject], payloads) << "the stream has them as published, in order";
  }
  EXPECT_EQ(by_subject["provider.v1.cdr"].size(), static_cast<std::size_t>(kCalls));
}

// The counts per subject and the (call, state) pairs of the call events of a stream.
struct Summary {
  std::map<std::string, std::size_t> per_subject;
  std::multiset<std::string> call_states;
};
Summary Summarize(const std::vector<StreamMessage>& got) {
  Summary s;
  for (const StreamMessage& m : got) {
    s.per_subject[m.subject]++;
    if (m.subject == "provider.v1.calls") {
      json j = json::parse(m.data);
      s.call_states.insert(j.value("entire_id", "") + "/" + j.value("call_id", "") + "/" +
                           j.value("state", ""));
    }
  }
  return s;
}

// What the stream holds after `calls` answered calls replayed without a fault.
void RunFaultFree(int calls, Summary* want) {
  StreamRig rig;
  WriteAnsweredCalls(rig.dir.File("session.jsonl"), calls, 0.04, "1797600000");
  rig.Start(rig.dir.File("session.jsonl"), "0");
  ASSERT_TRUE(WaitFor([&] { return rig.taps.SawFinished(LastCall(calls)); }, 30s))
      << rig.daemon.Output();
  rig.Stop();
  std::vector<StreamMessage> got = rig.ReadStream(rig.taps.Total());
  ExpectNoDuplicate(got);
  *want = Summarize(got);
  ASSERT_EQ(want->per_subject["provider.v1.cdr"], static_cast<std::size_t>(calls));
}

// After a fault during the session: pbxlink's stream link comes back, every event is
// acknowledged and none refused, and the stream holds what a fault-free run leaves, once.
void ExpectEveryEventOnceAfterTheFault(StreamRig& rig, int calls, const Summary& want) {
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string m = rig.Get("/metrics");
        return m.find("pbxlink_stream_up 1\n") != std::string::npos &&
               m.find("pbxlink_stream_buffered 0\n") != std::string::npos &&
               rig.taps.SawFinished(LastCall(calls));
      },
      30s))
      << rig.Get("/metrics") << rig.daemon.Output();
  const std::string metrics = rig.Get("/metrics");
  EXPECT_NE(metrics.find("pbxlink_stream_refused_total 0\n"), std::string::npos) << metrics;
  rig.Stop();

  std::size_t total = 0;
  for (const auto& [subject, n] : want.per_subject) total += n;
  std::vector<StreamMessage> got = rig.ReadStream(total);
  ExpectNoDuplicate(got);
  Summary have = Summarize(got);
  EXPECT_EQ(have.per_subject, want.per_subject);
  EXPECT_EQ(have.call_states, want.call_states);
}

TEST(Stream, ServerKilledAndRestartedDuringASessionKeepsEveryEventExactlyOnce) {
  constexpr int kCalls = 120;
  Summary want;
  ASSERT_NO_FATAL_FAILURE(RunFaultFree(kCalls, &want));

  StreamRig rig;
  WriteAnsweredCalls(rig.dir.File("session.jsonl"), kCalls, 0.04, "1797600000");
  // At the recorded pace: the session lasts about eight seconds.
  rig.Start(rig.dir.File("session.jsonl"), "1");
  ASSERT_TRUE(WaitFor([&] { return rig.taps.SawFinished("1797600000.5"); }, 30s))
      << rig.daemon.Output();
  rig.nats.Kill();
  ASSERT_TRUE(WaitFor([&] {
    return rig.Get("/healthz").find("stream link down") != std::string::npos;
  })) << rig.Get("/healthz");
  ASSERT_TRUE(rig.nats.Restart().has_value());
  ExpectEveryEventOnceAfterTheFault(rig, kCalls, want);
}

// Makes the stream that pbxlink configured with `jetstream` uses, as soon as the cluster
// behind `url` can hold it (its members found each other and chose a JetStream leader).
void MakeStreamOnceTheClusterCan(const std::string& url, const std::string& jetstream) {
  const json settings = json::parse(jetstream);
  auto config = bus::StreamConfigFromJson(&settings, "PBXLINK");
  ASSERT_TRUE(config.has_value() && config->has_value());
  bus::StreamConfig sc = **config;
  sc.subjects = kStreamSubjects;
  std::string last_error;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto stream = bus::OpenStream(url, sc, bus::StreamOptions{});
    if (stream) return;
    last_error = stream.error().message;
    std::this_thread::sleep_for(100ms);  // the pace of asking, not a wait for something
  }
  FAIL() << "the cluster cannot hold the stream: " << last_error;
}

// pbxlink is given one member of a three-server cluster: the one that leads its stream (of
// three replicas). That member is killed during the session and stays down; pbxlink goes on
// through another member it learnt from the cluster, and the stream, led by another member,
// holds every event once.
TEST(Stream, OneNodeOfAThreeNodeClusterKilledDuringASessionLosesNothing) {
  constexpr int kCalls = 120;
  Summary want;
  ASSERT_NO_FATAL_FAILURE(RunFaultFree(kCalls, &want));

  testing_support::NatsCluster cluster;
  base::Status started = cluster.Start(3);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  // The stream is made ahead, with the settings pbxlink is given, so that the test knows which
  // member leads it.
  const std::string jetstream = R"({"stream": "PBXLINK", "replicas": 3})";
  ASSERT_NO_FATAL_FAILURE(MakeStreamOnceTheClusterCan(cluster.Node(0).Url(), jetstream));
  std::string leader_name;
  ASSERT_TRUE(WaitFor([&] {
    auto l = testing_support::StreamLeader(cluster.Node(0).Url(), "PBXLINK");
    if (l) leader_name = *l;
    return !leader_name.empty();
  }));
  const int leader = cluster.IndexOf(leader_name);
  ASSERT_GE(leader, 0) << leader_name;
  const int survivor = (leader + 1) % cluster.Size();

  StreamRig rig;
  WriteAnsweredCalls(rig.dir.File("session.jsonl"), kCalls, 0.04, "1797600000");
  rig.StartOn(cluster.Node(leader), cluster.Node(survivor), rig.dir.File("session.jsonl"), "1",
              jetstream);
  ASSERT_TRUE(WaitFor([&] { return rig.taps.SawFinished("1797600000.5"); }, 30s))
      << rig.daemon.Output();
  cluster.Node(leader).Kill();
  ExpectEveryEventOnceAfterTheFault(rig, kCalls, want);
}

// A stream that exists with other settings stops a second pbxlink at start; the stream and the
// first pbxlink go on as they were.
TEST(Stream, AStreamWithOtherSettingsStopsTheStart) {
  StreamRig rig;
  WriteAnsweredCalls(rig.dir.File("session.jsonl"), 3, 0.01, "1797600000");
  rig.Start(rig.dir.File("session.jsonl"), "0");
  ASSERT_TRUE(WaitFor([&] { return rig.taps.SawFinished(LastCall(3)); }, 30s))
      << rig.daemon.Output();
  std::string config;
  {
    std::ifstream in(rig.dir.File("config.json"));
    config.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string same = kOwnStream;
  ASSERT_NE(config.find(same), std::string::npos);
  config.replace(config.find(same), same.size(), R"({"stream": "PBXLINK", "max_age": "1h"})");
  std::ofstream(rig.dir.File("other.json")) << config;
  testing_support::Subprocess other;
  ASSERT_TRUE(other.Start({BinPath("pbxlink/pbxlink"), "-c", rig.dir.File("other.json")},
                          rig.dir.Path())
                  .has_value());
  std::optional<int> code = other.Wait(20s);
  ASSERT_TRUE(code.has_value()) << other.Output();
  EXPECT_NE(*code, 0);
  EXPECT_NE(other.Output().find("stream PBXLINK exists with other settings: max_age 168h"),
            std::string::npos)
      << other.Output();
  EXPECT_NE(rig.Get("/metrics").find("pbxlink_stream_up 1\n"), std::string::npos);
  rig.Stop();
  auto got = rig.ReadStream(rig.taps.Total());
  EXPECT_EQ(got.size(), rig.taps.Total());
}

}  // namespace
}  // namespace pbxlink
