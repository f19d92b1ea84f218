// Feeds the call model a large session made from recorded ones: each recording is copied
// many times under fresh channel names and ids, and the copies are interleaved so that
// thousands of calls are live at once. Prints events per second, the peak RSS, the memory
// per live call at the peak, and the RSS once every call has ended.
#include <malloc.h>

#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pbxlink/model_test_support.h"
#include "pbxlink/processor.h"

namespace pbxlink {
namespace {

constexpr int kConcurrent = 2000;  // copies interleaved, so about that many calls at once

long RssKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

bool Renamed(std::string_view header) {
  for (std::string_view h : {"Channel", "DestChannel", "Linkedid", "Uniqueid", "DestUniqueid",
                             "DestLinkedid", "BridgeUniqueid"}) {
    if (HeaderNameEquals(h, header)) return true;
  }
  return false;
}

// The sessions interleaved event by event across kConcurrent renamed copies.
std::vector<AmiEvent> MakeSession() {
  std::vector<std::vector<AmiEvent>> sessions;
  for (const char* name : {"internal-answered.jsonl", "queue-answered.jsonl",
                           "hold-unhold.jsonl", "trunk-in-answered.jsonl"}) {
    sessions.push_back(testing::LoadSession(testing::ModelTestdata(name)));
  }
  std::vector<AmiEvent> out;
  std::size_t longest = 0;
  for (const auto& s : sessions) longest = std::max(longest, s.size());
  for (std::size_t i = 0; i < longest; i++) {
    for (int copy = 0; copy < kConcurrent; copy++) {
      const auto& s = sessions[copy % sessions.size()];
      if (i >= s.size()) continue;
      AmiEvent ev;
      for (const auto& [name, value] : s[i].Headers()) {
        ev.Add(name, Renamed(name) && !value.empty() ? value + "." + std::to_string(copy) : value);
      }
      out.push_back(std::move(ev));
    }
  }
  return out;
}

void BM_ModelSession(benchmark::State& state) {
  static const std::vector<AmiEvent> session = MakeSession();
  malloc_trim(0);
  long baseline = RssKb("VmRSS:");
  long peak_live = 0, peak_rss = 0, after = 0, groups_left = 0, objects_left = 0;
  for (auto _ : state) {
    Processor p("", nullptr, true);
    p.SetCallLifetime(Processor::kCallLifetime);
    testing::InstallSessionHandlers(&p);
    std::size_t half = session.size() / 2;
    for (std::size_t i = 0; i < session.size(); i++) {
      p.Process(session[i]);
      if (i == half) {
        state.PauseTiming();
        long live = static_cast<long>(p.model().ActiveCalls());
        long rss = RssKb("VmRSS:");
        if (live > peak_live) {
          peak_live = live;
          peak_rss = rss;
        }
        state.ResumeTiming();
      }
    }
    state.PauseTiming();
    {
      base::MutexLock lock(&p.model().mu);
      groups_left = static_cast<long>(p.model().groups.size());
      objects_left = static_cast<long>(p.model().tracker.Tracked());
    }
    malloc_trim(0);
    after = RssKb("VmRSS:");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * session.size()));
  state.counters["live_calls"] = static_cast<double>(peak_live);
  state.counters["rss_base_MB"] = baseline / 1024.0;
  state.counters["rss_peak_MB"] = RssKb("VmHWM:") / 1024.0;
  state.counters["KB_per_call"] =
      peak_live > 0 ? static_cast<double>(peak_rss - baseline) / static_cast<double>(peak_live) : 0;
  state.counters["rss_after_MB"] = after / 1024.0;
  state.counters["groups_left"] = static_cast<double>(groups_left);
  state.counters["objects_left"] = static_cast<double>(objects_left);
}
BENCHMARK(BM_ModelSession)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace pbxlink

BENCHMARK_MAIN();
