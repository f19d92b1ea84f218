// Streams a large generated AMI session from ami-replay through the connector (socket to
// filtered events taken by a consumer in batches, as the processor takes them) and prints
// events/s and MB/s, beside the limit: a memchr splitter reading the same stream from another
// ami-replay over loopback; and, from memory, a memchr loop and our parser.
//
//   ami_stream_bench [copies]   (default 200 copies of every sample session, interleaved)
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

}  // namespace

int main(int argc, char** argv) {
  int copies = argc > 1 ? std::atoi(argv[1]) : 200;
  base::log::Default().SetLevel(base::log::Level::kError);
  const char* src = std::getenv("PBXLINK_SOURCE_DIR");
  std::string samples = std::string(src != nullptr ? src : PBXLINK_SOURCE) + "/testdata/ami/samples";
  testing_support::TempDir dir;
  std::size_t events = 0, passing = 0;
  std::string wire;
  generate(samples, copies, dir.File("session.log"), &events, &wire, &passing);
  std::printf("session: %zu events (%zu pass the filters), %.1f MB on the wire, %d copies\n",
              events, passing, wire.size() / 1e6, copies);

  ami_replay::Process peer;
  if (auto st = peer.Start({dir.File("session.log"), "--secret", "bench"}); !st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  pbxlink::ConnectorOptions o;
  o.password = "bench";
  o.port = std::to_string(peer.Port());
  auto c = pbxlink::NewConnector(std::move(o));
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().message.c_str());
    return 1;
  }
  (*c)->SetDevMode(true);
  pbxlink::EventQueue q(0);
  (*c)->SetEventHandler(&q);
  auto start = Clock::now();
  std::thread listener([&] { (*c)->Listen(); });
  std::size_t got = 0;
  std::vector<pbxlink::AmiEvent> batch;
  base::Signal done, give_up;  // a stream that stops short ends the wait after a minute
  std::thread watchdog([&] {
    if (!done.WaitFor(std::chrono::seconds(60))) give_up.Close();
  });
  while (got < passing) {
    batch.clear();
    if (q.ReceiveBatch(&batch, 256, &give_up) == 0) break;
    got += batch.size();
    pbxlink::EventBin::Shared().Give(&batch);  // as the event pump does once it has handled them
  }
  done.Close();
  watchdog.join();
  auto took = seconds(Clock::now() - start);
  (*c)->Stop();
  listener.join();
  double live_eps = events / took, live_mbs = wire.size() / 1e6 / took;
  std::printf("ami-replay -> connector: %zu/%zu events in %.3f s: %.0f events/s, %.1f MB/s\n", got,
              passing, took, live_eps, live_mbs);

  std::size_t messages = 0;
  start = Clock::now();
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
  const double limit = bench::MemchrOverLoopback(dir.File("session.log"), 1, events);
  std::printf("limit: memchr splitter over loopback from ami-replay: %.0f events/s; the "
              "connector is %.3f of it (limit/connector %.1fx)\n",
              limit, live_eps / limit, limit / live_eps);
  return got == passing ? 0 : 1;
}
