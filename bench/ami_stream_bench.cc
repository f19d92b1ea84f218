// Streams a large generated AMI session from ami-replay through the connector (socket to
// filtered events taken by a consumer in batches, as the processor takes them) and prints
// events/s and MB/s, beside the limit: a memchr splitter reading the same stream from another
// ami-replay over loopback; and, from memory, a memchr loop and our parser.
//
//   ami_stream_bench [copies [rounds]]   (default 200 copies of every sample session,
//                                          interleaved; 5 rounds of the connector and the limit)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "bench/loopback_limit.h"
#include "bench/session_copies.h"
#include "pbxlink/ami/ami_client.h"
#include "pbxlink/ami/connector.h"
#include "pbxlink/ami/tester.h"
#include "testing/temp_dir.h"
#include "tools/ami_replay_process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Session {
  std::vector<pbxlink::AmiEvent> events;
};


std::string generate(const std::string& samples, int copies, const std::string& out_path,
                     std::size_t* events, std::string* wire, std::size_t* passing) {
  std::vector<Session> sessions;
  for (const auto& e : std::filesystem::directory_iterator(samples)) {
    if (e.path().extension() != ".jsonl") continue;
    auto evs = pbxlink::ReadSessionFile(e.path().string());
    if (!evs) continue;
    Session s;
    for (auto& ev : *evs) s.events.push_back(ev.Data);
    sessions.push_back(std::move(s));
  }
  std::ofstream out(out_path);
  *events = 0;
  *passing = 0;
  // Round robin over every copy of every session: many calls at once.
  std::size_t longest = 0;
  for (const auto& s : sessions) longest = std::max(longest, s.events.size());
  for (std::size_t i = 0; i < longest; i++) {
    for (int k = 0; k < copies; k++) {
      for (const auto& s : sessions) {
        if (i >= s.events.size()) continue;
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        const auto& ev = s.events[i];
        for (const auto& [name, value] : ev.Headers()) {
          std::string v = bench::Renamed(name, value, k);
          j[name] = v;
          if (name != "Time") wire->append(name).append(": ").append(v).append("\r\n");
        }
        *wire += "\r\n";
        out << "AMI[2026-12-15T11:46:49+00:00] " << ev.Name() << " " << j.dump() << "\n";
        (*events)++;
        bool dropped = pbxlink::IsBlackListedEvent(ev.Name()) ||
                       (ev.Name() == "UserEvent" &&
                        !pbxlink::IsWhiteListedUserEvent(ev.Get("UserEvent")));
        if (!dropped) (*passing)++;
      }
    }
  }
  return out_path;
}

// The limit: split the bytes into messages with nothing but memchr.
std::size_t memchrSplit(const std::string& wire) {
  std::size_t messages = 0;
  const char* p = wire.data();
  const char* end = p + wire.size();
  bool empty_line = true;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (nl == nullptr) break;
    bool blank = nl == p || (nl == p + 1 && *p == '\r');
    if (blank && !empty_line) messages++;
    empty_line = blank;
    p = nl + 1;
  }
  return messages;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Streams the session at `path` from a fresh ami-replay through a connector into a consumer
// that takes the events in batches, as the event pump does, until `passing` events came (or
// a minute passed): the events taken and the seconds from the start of the connection.
base::Status connectorRun(const std::string& path, std::size_t passing, std::size_t* got,
                          double* took) {
  ami_replay::Process peer;
  if (auto st = peer.Start({path, "--secret", "bench"}); !st) return st;
  pbxlink::ConnectorOptions o;
  o.password = "bench";
  o.port = std::to_string(peer.Port());
  auto c = pbxlink::NewConnector(std::move(o));
  if (!c) return tl::unexpected(c.error());
  (*c)->SetDevMode(true);
  pbxlink::EventQueue q(0);
  (*c)->SetEventHandler(&q);
  const auto start = Clock::now();
  std::thread listener([&] { (*c)->Listen(); });
  *got = 0;
  std::vector<pbxlink::AmiEvent> batch;
  base::Signal done, give_up;  // a stream that stops short ends the wait after a minute
  std::thread watchdog([&] {
    if (!done.WaitFor(std::chrono::seconds(60))) give_up.Close();
  });
  while (*got < passing) {
    batch.clear();
    if (q.ReceiveBatch(&batch, 256, &give_up) == 0) break;
    *got += batch.size();
    pbxlink::EventBin::Shared().Give(&batch);  // as the event pump does once it has handled them
  }
  done.Close();
  watchdog.join();
  *took = seconds(Clock::now() - start);
  (*c)->Stop();
  listener.join();
  return base::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  int copies = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  base::log::Default().SetLevel(base::log::Level::kError);
  const char* src = std::getenv("PBXLINK_SOURCE_DIR");
  std::string samples = std::string(src != nullptr ? src : PBXLINK_SOURCE) + "/testdata/ami/samples";
  testing_support::TempDir dir;
  std::size_t events = 0, passing = 0;
  std::string wire;
  generate(samples, copies, dir.File("session.log"), &events, &wire, &passing);
  std::printf("session: %zu events (%zu pass the filters), %.1f MB on the wire, %d copies\n",
              events, passing, wire.size() / 1e6, copies);

  // Rounds of the connector and the limit, one after the other: on a shared machine the rate
  // of either moves from minute to minute, and the medians of runs made side by side say more
  // than one run of each.
  std::vector<double> live, limits;
  bool complete = true;
  for (int round = 1; round <= rounds; round++) {
    std::size_t got = 0;
    double took = 0;
    if (auto st = connectorRun(dir.File("session.log"), passing, &got, &took); !st) {
      std::fprintf(stderr, "%s\n", st.error().message.c_str());
      return 1;
    }
    complete = complete && got == passing;
    const double limit = bench::MemchrOverLoopback(dir.File("session.log"), 1, events);
    live.push_back(events / took);
    limits.push_back(limit);
    std::printf("round %d: ami-replay -> connector: %zu/%zu events in %.3f s: %.0f events/s, "
                "%.1f MB/s; limit %.0f events/s (%.1fx)\n",
                round, got, passing, took, events / took, wire.size() / 1e6 / took, limit,
                limit / (events / took));
  }
  const double live_eps = median(live), limit = median(limits);

  std::size_t messages = 0;
  auto start = Clock::now();
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; i++) messages += memchrSplit(wire);
  double mem = seconds(Clock::now() - start) / kRounds;
  std::printf("memchr split from memory: %zu messages in %.4f s: %.0f events/s, %.1f MB/s\n",
              messages / kRounds, mem, events / mem, wire.size() / 1e6 / mem);

  start = Clock::now();
  std::size_t parsed = 0;
  pbxlink::AmiParser parser;
  parser.Feed(wire, [&](pbxlink::AmiEvent&&) { parsed++; }, [](auto, auto) {});
  double par = seconds(Clock::now() - start);
  std::printf("AmiParser from memory: %zu messages in %.4f s: %.0f events/s, %.1f MB/s\n", parsed,
              par, events / par, wire.size() / 1e6 / par);
  std::printf("connector, median of %d rounds: %.0f events/s (%.0f to %.0f)\n", rounds, live_eps,
              *std::min_element(live.begin(), live.end()),
              *std::max_element(live.begin(), live.end()));
  std::printf("limit: memchr splitter over loopback from ami-replay, median of %d rounds: %.0f "
              "events/s; the connector is %.3f of it (limit/connector %.1fx)\n",
              rounds, limit, live_eps / limit, limit / live_eps);
  return complete ? 0 : 1;
}
