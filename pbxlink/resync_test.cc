// The real pbxlink binary against ami-replay and a real nats-server: calls that were under way
// when pbxlink started or when the PBX went away, parked calls that end in the parking lot,
// and the replay of a day's AMI record.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "bus/bus.h"
#include "pbxlink/history/history.h"
#include "pbxlink/http/http_test_client.h"
#include "testing/answered_calls.h"
#include "testing/free_port.h"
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
using testing_support::Subprocess;
using testing_support::WriteAnsweredCalls;

std::string Resync(const std::string& name) {
  return testing_support::SourcePath("testdata/resync/" + name);
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Messages of one subject as they arrive; Await looks through those seen so far first.
class Tap {
 public:
  base::Chan<std::string> chan{100000};

  std::optional<json> Await(const std::function<bool(const json&)>& pred,
                            std::chrono::milliseconds within = 15s) {
    for (const auto& j : seen_) {
      if (pred(j)) return j;
    }
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = chan.ReceiveFor(20ms);
      if (!m) continue;
      seen_.push_back(json::parse(*m));
      if (pred(seen_.back())) return seen_.back();
    }
    return std::nullopt;
  }
  const std::vector<json>& Seen() {
    while (auto m = chan.TryReceive()) seen_.push_back(json::parse(*m));
    return seen_;
  }

 private:
  std::vector<json> seen_;
};

auto CallIs(const std::string& entire_id, const std::string& state) {
  return [=](const json& j) { return j["entire_id"] == entire_id && j["state"] == state; };
}
auto LegIs(const std::string& call_id) {
  return [=](const json& j) { return j["call_id"] == call_id; };
}
int Seconds(const json& leg, const char* key) { return std::stoi(leg[key].get<std::string>()); }

// nats-server, ami-replay serving a session, and pbxlink in production mode between them, with
// the call events and detail records of the bus tapped.
class Rig {
 public:
  ~Rig() { Stop(); }

  void Start(const std::vector<std::string>& replay_args, const std::string& extra_config = "") {
    ASSERT_TRUE(nats_.Start().has_value());
    tap_ = bus::New("nats");
    ASSERT_TRUE(tap_->Connect(nats_.Host(), std::to_string(nats_.Port())).has_value());
    ASSERT_TRUE(tap_->Subscribe("provider.v1.calls", &calls.chan).has_value());
    ASSERT_TRUE(tap_->Subscribe("provider.v1.cdr.detail", &details.chan).has_value());
    ASSERT_TRUE(tap_->Subscribe("provider.v1.cdr", &cdrs.chan).has_value());
    (void)tap_->Request("_sync", "", 1s);
    std::vector<std::string> args = replay_args;
    args.insert(args.end(), {"--user", "pbxlink", "--secret", "pw", "--action-log",
                             dir.File("actions.log")});
    ASSERT_TRUE(pbx_.Start(args).has_value());
    http_port = testing_support::FreePort();
    WriteFile(dir.File("headers.json"), "[]");
    WriteFile(dir.File("config.json"),
              R"({"ami": {"user": "pbxlink", "password": "pw", "host": "127.0.0.1", "port": ")" +
                  std::to_string(pbx_.Port()) + R"("}, "mq": {"host": "127.0.0.1", "port": ")" +
                  std::to_string(nats_.Port()) + R"("}, "database": {"path": ")" +
                  dir.File("history.db") + R"("}, "files": ")" + dir.File("files") +
                  R"(", "http": {"port": ")" + std::to_string(http_port) +
                  R"("}, "log_level": 4)" + extra_config + "}");
    ASSERT_TRUE(daemon.Start({BinPath("pbxlink/pbxlink"), "-c", dir.File("config.json")},
                             dir.Path())
                    .has_value());
  }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    daemon.Kill(SIGTERM);
    daemon.Wait(10s);
    pbx_.Stop();
    if (tap_) tap_->Close();
  }

  // The actions ami-replay received with this name, in order.
  std::size_t Actions(const std::string& name) {
    std::size_t n = 0;
    std::ifstream in(dir.File("actions.log"));
    std::string line;
    while (std::getline(in, line)) {
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("Action", "") == name) n++;
    }
    return n;
  }

  // The history records stored so far, newest first.
  json Stored() {
    auto r = http::testclient::Exchange(static_cast<std::uint16_t>(http_port), "GET",
                                        "/history/latest");
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j["history"] : json::array();
  }

  std::string BusRequest(const std::string& subject, const std::string& body) {
    auto r = tap_->Request(subject, body, 5s);
    return r ? *r : "error: " + r.error().message;
  }

  Tap calls, details, cdrs;
  Subprocess daemon;
  testing_support::TempDir dir;
  int http_port = 0;

 private:
  testing_support::NatsServer nats_;
  std::unique_ptr<bus::Queue> tap_;
  ami_replay::Process pbx_;
  bool stopped_ = false;
};

// The PBX dies three seconds into a conversation and comes back: the call ends as soon as
// pbxlink is logged in again and the PBX's channel list lacks it, and its record ends when the
// link was lost.
TEST(Resync, CallOfACrashedPbxEndsAtOnceWithItsTrueTimes) {
  Rig rig;
  // Event 8 is due four seconds after the first: the link breaks then.
  rig.Start({Resync("crash.jsonl"), "--speed", "1", "--cut-before", "8", "--list",
             "CoreShowChannels=" + Resync("empty.list")});
  const std::string id = "1797400000.1";
  ASSERT_TRUE(rig.calls.Await(CallIs(id, "Connected"))) << rig.daemon.Output();
  ASSERT_TRUE(testing_support::WaitFor([&] { return rig.Actions("Login") >= 2; }, 15s))
      << rig.daemon.Output();
  const auto relogin = std::chrono::steady_clock::now();
  auto finished = rig.calls.Await(CallIs(id, "Finished"), 10s);
  const auto took = std::chrono::steady_clock::now() - relogin;
  ASSERT_TRUE(finished) << rig.daemon.Output();
  std::printf("Finished %lld ms after the re-login was seen\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 1s);
  auto leg = rig.details.Await(LegIs(id + "-1"));
  ASSERT_TRUE(leg);
  EXPECT_EQ((*leg)["status"], "ANSWER");
  EXPECT_EQ((*leg)["finish_cause"], "Unknown");
  // Rang from 0.1 s, talked from 1 s, cut at 4 s: whole seconds, with the pace's jitter.
  EXPECT_GE(Seconds(*leg, "duration"), 3) << leg->dump();
  EXPECT_LE(Seconds(*leg, "duration"), 4) << leg->dump();
  EXPECT_GE(Seconds(*leg, "conversation"), 2) << leg->dump();
  EXPECT_LE(Seconds(*leg, "conversation"), 3) << leg->dump();
  ASSERT_TRUE(testing_support::WaitFor([&] { return rig.Stored().size() == 1; }));
  EXPECT_EQ(rig.Stored()[0]["entire_id"], id);
}

// pbxlink starts while a call is connected: the PBX's channel list announces it, with the start
// and answer the list's ages give; the PBX's bridge leave, hang-ups and Cdr then end it with its
// record, stored and published. When the call ends before the list is answered, the hang-ups
// themselves (and the PBX's Cdr) tell the same call.
TEST(Resync, CallUnderWayAtStartIsAnnouncedAndEndsWithItsRecord) {
  struct Case {
    const char* name;
    std::vector<std::string> replay;
    int duration;      // whole seconds, at least (one more may come of the read times)
    int conversation;
  };
  const Case kCases[] = {
      {"list answered first",
       {Resync("running-call-end.jsonl"), "--wait", "CoreShowChannels@0", "--list",
        "CoreShowChannels=" + Resync("running-call.list")},
       42, 40},
      {"call ends before the list is answered",
       {Resync("running-call-end.jsonl"), "--answer-delay", "400", "--list",
        "CoreShowChannels=" + Resync("empty.list")},
       46, 44},
  };
  const std::string id = "1797400100.7";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Start(c.replay);
    auto connected = rig.calls.Await(CallIs(id, "Connected"));
    ASSERT_TRUE(connected) << rig.daemon.Output();
    EXPECT_EQ((*connected)["from"]["number"], "201");
    EXPECT_EQ((*connected)["to"]["number"], "202");
    ASSERT_TRUE(rig.calls.Await(CallIs(id, "Finished"))) << rig.daemon.Output();
    auto leg = rig.details.Await(LegIs(id + "-1"));
    ASSERT_TRUE(leg) << rig.daemon.Output();
    EXPECT_EQ((*leg)["status"], "ANSWER");
    EXPECT_EQ((*leg)["finish_cause"], "Normal Clearing");
    EXPECT_EQ((*leg)["from"]["number"], "201");
    EXPECT_EQ((*leg)["to"]["number"], "202");
    EXPECT_GE(Seconds(*leg, "duration"), c.duration) << leg->dump();
    EXPECT_LE(Seconds(*leg, "duration"), c.duration + 1) << leg->dump();
    EXPECT_GE(Seconds(*leg, "conversation"), c.conversation) << leg->dump();
    EXPECT_LE(Seconds(*leg, "conversation"), c.conversation + 1) << leg->dump();
    ASSERT_TRUE(testing_support::WaitFor([&] { return rig.Stored().size() == 1; }))
        << rig.daemon.Output();
    EXPECT_EQ(rig.Stored()[0]["entire_id"], id);
    // Announced once, ended once.
    int finished = 0;
    for (const auto& j : rig.calls.Seen()) finished += CallIs(id, "Finished")(j);
    EXPECT_EQ(finished, 1);
  }
}

// 201 calls 202, 202 answers and is parked at 701, 201 hangs up. Then the parked party hangs
// up, or nobody fetches it in time: either way the call ends Finished with its record, and the
// space is free (the call is no longer active).
TEST(Parking, ParkedCallEndsWhenItsPartyHangsUpOrItsTimeRunsOut) {
  struct Case {
    const char* name;
    const char* session;
    const char* cause;
    std::vector<std::string> legs;  // call ids of the detail records
  };
  const Case kCases[] = {
      {"parked party hangs up", "park-giveup.jsonl", "Normal Clearing", {"1797400200.3-1"}},
      // The PBX then calls the parker back, unanswered: a call of its own.
      {"time runs out", "park-timeout.jsonl", "Parking timeout",
       {"1797400200.3-1", "1797400200.3-2"}},
  };
  const std::string id = "1797400200.3";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Start({Resync(c.session), "--list", "CoreShowChannels=" + Resync("empty.list")});
    ASSERT_TRUE(rig.calls.Await(CallIs(id, "OnHold"))) << rig.daemon.Output();
    auto finished = rig.calls.Await([&](const json& j) {
      return j["call_id"] == id + "-1" && j["state"] == "Finished";
    });
    ASSERT_TRUE(finished) << rig.daemon.Output();
    for (const std::string& call_id : c.legs) {
      auto leg = rig.details.Await(LegIs(call_id));
      ASSERT_TRUE(leg) << call_id << "\n" << rig.daemon.Output();
      if (call_id == id + "-1") {
        EXPECT_EQ((*leg)["status"], "ANSWER");
        EXPECT_EQ((*leg)["finish_cause"], c.cause);
      }
    }
    ASSERT_TRUE(testing_support::WaitFor([&] { return rig.Stored().size() == 1; }))
        << rig.daemon.Output();
    std::string active = rig.BusRequest("provider.v1.cmd.calls.active", "{}");
    EXPECT_NE(active.find("\"Success\""), std::string::npos) << active;
    EXPECT_EQ(active.find(id), std::string::npos) << active;
  }
}

// The call and detail record events of a run, each as its name and its JSON, the caller names
// left out (a replay does not read them).
std::vector<std::string> CallEvents(const std::vector<std::pair<std::string, std::string>>& all) {
  std::vector<std::string> out;
  for (const auto& [name, text] : all) {
    if (name != "calls" && name != "cdr") continue;
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) {
      out.push_back(name + " (not JSON) " + text);
      continue;
    }
    std::function<void(json&)> strip = [&](json& v) {
      if (v.is_object()) {
        v.erase("caller_id");
        for (auto& [k, member] : v.items()) strip(member);
      } else if (v.is_array()) {
        for (auto& member : v) strip(member);
      }
    };
    strip(j);
    out.push_back(name + " " + j.dump());
  }
  return out;
}

// A live session with a lost link in the middle of a call, recorded in the day's AMI record
// by pbxlink itself; that record replayed with --test gives the same call events and detail
// records as the live run published.
TEST(Replay, DailyRecordReplaysToTheLiveEvents) {
  testing_support::TempDir work;
  const std::string samples = testing_support::SourcePath("testdata/ami/samples/");
  std::size_t cut = 0;
  {
    std::ofstream session(work.File("session.jsonl"));
    auto add = [&](const std::string& path, std::size_t keep) {
      std::ifstream in(path);
      std::string line;
      for (std::size_t n = 0; n < keep && std::getline(in, line); n++) {
        if (line.empty()) continue;
        session << line << "\n";
        cut++;
      }
    };
    for (const char* part : {"phones-register.jsonl", "internal-answered.jsonl",
                             "queue-answered.jsonl"}) {
      add(samples + part, SIZE_MAX);
    }
    add(Resync("crash.jsonl"), 8);  // connected when the link breaks
    const std::size_t before_cut = cut;
    add(samples + std::string("trunk-in-answered.jsonl"), SIZE_MAX);
    cut = before_cut;
  }
  Rig rig;
  rig.Start({work.File("session.jsonl"), "--speed", "0", "--cut-before", std::to_string(cut),
             "--list", "CoreShowChannels=" + Resync("empty.list")},
            R"(, "log_path": ")" + rig.dir.File("logs") + R"(")");
  ASSERT_TRUE(rig.calls.Await(CallIs("1797400000.1", "Finished"), 20s)) << rig.daemon.Output();
  // The trunk call comes last; its detail record ends the live run.
  ASSERT_TRUE(rig.details.Await(
      [](const json& j) { return j["from"]["number"] == "84951234567"; }, 20s))
      << rig.daemon.Output();
  ASSERT_TRUE(testing_support::WaitFor([&] { return rig.Stored().size() == 4; }, 10s))
      << rig.Stored().dump();
  rig.Stop();

  std::string record;
  for (const auto& e : std::filesystem::directory_iterator(rig.dir.File("logs"))) {
    if (e.path().string().ends_with(".ami.log")) record = e.path().string();
  }
  ASSERT_FALSE(record.empty());
  std::vector<std::pair<std::string, std::string>> live;
  {
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("UNI[")) continue;
      std::size_t name_at = line.find(' ') + 1;
      std::size_t json_at = line.find(' ', name_at);
      live.emplace_back(line.substr(name_at, json_at - name_at), line.substr(json_at + 1));
    }
  }

  WriteFile(work.File("config.json"), R"({"log_level": 4})");
  WriteFile(work.File("headers.json"), "[]");
  // The replay echoes the record on standard output and shows its events on standard error:
  // the events are taken from a file of their own, so that no echoed line can cut into one.
  Subprocess replay;
  ASSERT_TRUE(replay.Start({"/bin/sh", "-c",
                            "exec \"$0\" -v -c \"$1\" --test \"$2\" 2>\"$3\" >/dev/null",
                            BinPath("pbxlink/pbxlink"), work.File("config.json"), record,
                            work.File("events.txt")},
                           work.Path())
                  .has_value());
  std::optional<int> code = replay.Wait(60s);
  ASSERT_TRUE(code.has_value()) << replay.Output();
  ASSERT_EQ(*code, 0) << ReadFile(work.File("events.txt"));
  std::vector<std::pair<std::string, std::string>> replayed;
  std::istringstream out(ReadFile(work.File("events.txt")));
  std::string line;
  while (std::getline(out, line)) {
    for (const char* name : {"calls", "cdr"}) {
      const std::string prefix = std::string(name) + ": ";
      if (line.starts_with(prefix)) replayed.emplace_back(name, line.substr(prefix.size()));
    }
  }
  std::vector<std::string> want = CallEvents(live);
  std::vector<std::string> got = CallEvents(replayed);
  EXPECT_GE(want.size(), 12u);
  EXPECT_EQ(got, want);
}


// pbxlink is stopped while the PBX streams calls as fast as it takes them (hundreds of them
// under way): every call whose caller's Hangup is in the day's record, and so was read, is
// published Finished and with its record, and stored. Nothing is read after the stop (the
// record ends with the stream cut short) and the link is not made again.
TEST(Stop, EveryHangUpReadBeforeTheStopIsFinishedPublishedAndStored) {
  constexpr int kCalls = 3000;
  Rig rig;
  WriteAnsweredCalls(rig.dir.File("busy.jsonl"), kCalls, 0.02, "1797500000");
  rig.Start({rig.dir.File("busy.jsonl"), "--speed", "0", "--live-channels"},
            R"(, "log_path": ")" + rig.dir.File("logs") + R"(")");
  // The first calls have ended: hang-ups are flowing in.
  for (const char* id : {"1797500000.0", "1797500000.20"}) {
    ASSERT_TRUE(rig.calls.Await(CallIs(id, "Finished"), 30s)) << rig.daemon.Output();
  }
  rig.daemon.Kill(SIGTERM);
  std::optional<int> code = rig.daemon.Wait(30s);
  ASSERT_TRUE(code.has_value()) << rig.daemon.Output();
  EXPECT_EQ(*code, 0) << rig.daemon.Output();
  EXPECT_EQ(rig.daemon.Output().find("dropped at stop"), std::string::npos)
      << rig.daemon.Output();

  std::vector<std::string> hangups;  // linked ids whose caller's Hangup was read
  int logins = 0;
  for (const auto& e : std::filesystem::directory_iterator(rig.dir.File("logs"))) {
    if (!e.path().string().ends_with(".ami.log")) continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("AMI[")) continue;
      const std::size_t name_at = line.find(' ') + 1;
      const std::size_t json_at = line.find(' ', name_at);
      const std::string name = line.substr(name_at, json_at - name_at);
      logins += name == "LinkUp";
      if (name != "Hangup") continue;
      json j = json::parse(line.substr(json_at + 1), nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << line;
      if (j["Uniqueid"] == j["Linkedid"]) hangups.push_back(j["Linkedid"]);
    }
  }
  std::printf("%zu of %d calls hung up before the stop\n", hangups.size(), kCalls);
  ASSERT_GE(hangups.size(), 21u);
  // The stream was cut short by the stop.
  ASSERT_LT(hangups.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(rig.Actions("Login"), 1u);

  auto history = history::NewHistory(rig.dir.File("history.db"));
  ASSERT_TRUE(history.has_value()) << history.error().message;
  std::set<std::string> stored;
  for (const auto& r : (*history)->GetLatest(history::kHistorySection, 2 * kCalls)) {
    stored.insert(r.EntireID);
  }
  (*history)->Close();
  // The bus may still be delivering what was published last: one deadline for them all.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  std::vector<std::string> unfinished, unpublished, unstored;
  for (const std::string& id : hangups) {
    if (!rig.calls.Await(CallIs(id, "Finished"), left())) unfinished.push_back(id);
    if (!rig.cdrs.Await([&](const json& j) { return j["entire_id"] == id; }, left())) {
      unpublished.push_back(id);
    }
    if (!stored.count(id)) unstored.push_back(id);
  }
  auto show = [](const std::vector<std::string>& ids) {
    std::string out = std::to_string(ids.size()) + ":";
    for (std::size_t i = 0; i < ids.size() && i < 10; i++) out += " " + ids[i];
    return out;
  };
  EXPECT_TRUE(unfinished.empty()) << "not Finished " << show(unfinished);
  EXPECT_TRUE(unpublished.empty()) << "no CDR published " << show(unpublished);
  EXPECT_TRUE(unstored.empty()) << "not stored " << show(unstored);
}

}  // namespace
}  // namespace pbxlink
