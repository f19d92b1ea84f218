// Readers of the call model while the PBX is slow to answer: ami-replay sends a start-up burst
// of extension states for idle SIP phones (each one makes the model ask the PBX for the
// phone's details) and answers every action only after a delay. A reader thread meanwhile
// looks hints up in the model, as the commands and the HTTP API do, and the time each look-up
// waits is measured. Printed: the look-ups' wait p50/p99/p99.9/max, how long the burst took
// to go through and how long until every answer was applied, and the machine's load.
//
// Side by side, the baseline: the same run with the details asked the old way, waiting for the
// answer inside the event's handler (with the model locked), over fewer states since each one
// holds everything for the whole delay.
//
//   late_answers_bench [--states N] [--delay-ms MS] [--baseline-states N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/log.h"
#include "pbxlink/ami/connector.h"
#include "pbxlink/model/hint.h"
#include "pbxlink/model/parser.h"
#include "pbxlink/model/processor.h"
#include "testing/temp_dir.h"
#include "tools/ami_replay_process.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The details asked the old way: the handler waits for the PBX's answer.
class WaitingDetailer : public pbxlink::HintDetailer {
 public:
  explicit WaitingDetailer(pbxlink::Connector* c) : c_(c) {}
  std::optional<pbxlink::ActionParams> HintDetailRequest(const std::string& hint) override {
    return c_->HintDetailRequest(hint);
  }

 private:
  pbxlink::Connector* c_;
};

std::string hintName(int i) { return "SIP/" + std::to_string(1000 + i); }

std::string writeSession(testing_support::TempDir& dir, int states) {
  const std::string path = dir.File("burst-" + std::to_string(states) + ".log");
  std::ofstream out(path);
  for (int i = 0; i < states; i++) {
    const std::string exten = std::to_string(1000 + i);
    out << "AMI[2026-12-15T11:46:49+00:00] ExtensionStatus {\"Event\":\"ExtensionStatus\","
           "\"Exten\":\"" << exten << "\",\"Context\":\"ext-local\",\"Hint\":\"SIP/" << exten
        << "\",\"Status\":\"0\",\"StatusText\":\"Idle\"}\n";
  }
  return path;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + i, v.end());
  return v[i];
}

struct Result {
  std::size_t reads = 0;
  double p50_us = 0, p99_us = 0, p999_us = 0, max_us = 0;
  double burst_s = 0;    // until every state's presence message was out
  double answers_s = 0;  // until every hint had its user agent (-1: not within the limit)
  std::string load;
};

Result run(int states, int delay_ms, bool waiting, const std::string& reply) {
  Result res;
  testing_support::TempDir dir;
  ami_replay::Process peer;
  if (auto st = peer.Start({writeSession(dir, states), "--secret", "bench", "--answer-delay",
                            std::to_string(delay_ms), "--reply", "SIPshowPeer=" + reply});
      !st) {
    std::fprintf(stderr, "ami-replay: %s\n", st.error().message.c_str());
    return res;
  }
  pbxlink::ConnectorOptions o;
  o.password = "bench";
  o.port = std::to_string(peer.Port());
  o.action_timeout = std::chrono::milliseconds(delay_ms * 10 + 1000);
  auto conn = pbxlink::NewConnector(std::move(o));
  if (!conn) {
    std::fprintf(stderr, "connector: %s\n", conn.error().message.c_str());
    return res;
  }
  WaitingDetailer old_way(conn->get());
  auto parser = pbxlink::NewParser("", conn->get(), false);
  pbxlink::Processor& p = parser->processor();
  p.SetHintDetailer(waiting ? static_cast<pbxlink::HintDetailer*>(&old_way) : conn->get());
  base::Chan<pbxlink::uni::UniPhoneEvent> out(0);
  p.SetHandler(&out);
  std::atomic<int> presence{0};
  std::thread drain([&] {
    std::vector<pbxlink::uni::UniPhoneEvent> batch;
    while (true) {
      batch.clear();
      if (out.ReceiveBatch(&batch, 1024) == 0) break;
      for (const auto& ev : batch) presence += ev.event == "presence";
    }
  });

  const auto start = Clock::now();
  std::thread pump([&] { parser->Parse(); });
  std::vector<double> waits;
  waits.reserve(1 << 16);
  int next = 0;
  int with_agent = 0;
  const auto limit = start + std::chrono::milliseconds(delay_ms) * (states + 20) +
                     std::chrono::seconds(30);
  while (Clock::now() < limit) {
    // One look-up of a hint, as a command reading the model does; every 64th pass checks
    // whether the answers are all in.
    const int i = next++ % states;
    const auto t0 = Clock::now();
    std::shared_ptr<pbxlink::Hint> hint = p.model().GetHint(hintName(i));
    waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (res.burst_s == 0 && presence.load() == states) {
      res.burst_s = std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (next % 64 == 0) {
      with_agent = 0;
      for (int k = 0; k < states; k++) {
        auto h = p.model().GetHint(hintName(k));
        with_agent += h && !h->UserAgent().empty();
      }
      if (with_agent == states) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  res.answers_s = with_agent == states
                      ? std::chrono::duration<double>(Clock::now() - start).count()
                      : -1;
  res.load = loadAverage();
  (*conn)->Stop();
  pump.join();
  out.Close();
  drain.join();
  res.reads = waits.size();
  res.p50_us = percentile(waits, 0.5);
  res.p99_us = percentile(waits, 0.99);
  res.p999_us = percentile(waits, 0.999);
  res.max_us = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
  return res;
}

void print(const char* name, int states, int delay_ms, const Result& r) {
  std::printf("| %s | %d | %d ms | %zu | %.0f us | %.0f us | %.0f us | %.0f us | %.2f s | %s | %s |\n",
              name, states, delay_ms, r.reads, r.p50_us, r.p99_us, r.p999_us, r.max_us,
              r.burst_s, r.answers_s < 0 ? "not all" : (std::to_string(r.answers_s) + " s").c_str(),
              r.load.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int states = 500;
  int delay_ms = 200;
  int baseline_states = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--states") states = std::atoi(argv[i + 1]);
    if (a == "--delay-ms") delay_ms = std::atoi(argv[i + 1]);
    if (a == "--baseline-states") baseline_states = std::atoi(argv[i + 1]);
  }
  base::log::Default().SetLevel(base::log::Level::kFatal);
  const std::string reply = std::string(PBXLINK_SOURCE) + "/testdata/presence/sipshowpeer-202.txt";

  Result now = run(states, delay_ms, false, reply);
  Result old = run(baseline_states, delay_ms, true, reply);
  std::printf("\n| details asked | states | answer delay | look-ups | wait p50 | wait p99 | "
              "wait p99.9 | wait max | burst through | all answers applied | load average |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  print("without waiting", states, delay_ms, now);
  print("waiting under the lock (baseline)", baseline_states, delay_ms, old);
  std::printf("\nlook-up wait p99: %.0f us without waiting, %.0f us waiting (%.0fx)\n", now.p99_us,
              old.p99_us, now.p99_us > 0 ? old.p99_us / now.p99_us : 0);
  return now.answers_s > 0 ? 0 : 1;
}
