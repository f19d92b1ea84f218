// Feeds the call model a large session made from recorded ones: each recording is copied
// many times under fresh channel names and ids, and the copies are interleaved so that
// thousands of calls are live at once. Prints events per second, the peak RSS, the memory
// per live call at the peak, and the RSS once every call has ended.
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pbxlink/model/model_test_support.h"
#include "base/chan.h"
#include "pbxlink/model/processor.h"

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
        ev.Add(name, Renamed(name) && !value.empty() ? std::string(value) + "." + std::to_string(copy) : std::string(value));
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

// Every recorded session, renamed copies interleaved, through the real handlers, with the
// outgoing events taken by a consumer thread from the hand-off queue. Argument 1 writes each
// event's JSON as the development mode's verbose printing does (to /dev/null).
std::vector<AmiEvent> MakeSampleSession() {
  std::vector<std::vector<AmiEvent>> sessions;
  for (const char* name :
       {"internal-answered.jsonl", "internal-noanswer.jsonl", "queue-answered.jsonl",
        "hold-unhold.jsonl", "trunk-in-answered.jsonl", "trunk-in-ivr-hangup.jsonl",
        "voicemail.jsonl", "startrecording.jsonl", "local-originate.jsonl",
        "pjsip-call-answered.jsonl", "originate-failed.jsonl"}) {
    sessions.push_back(
        testing::LoadSession(std::string(PBXLINK_SOURCE) + "/testdata/ami/samples/" + name));
  }
  constexpr int kCopies = 500;
  std::vector<AmiEvent> out;
  std::size_t longest = 0;
  for (const auto& s : sessions) longest = std::max(longest, s.size());
  for (std::size_t i = 0; i < longest; i++) {
    for (int copy = 0; copy < kCopies; copy++) {
      const auto& s = sessions[copy % sessions.size()];
      if (i >= s.size()) continue;
      AmiEvent ev;
      for (const auto& [name, value] : s[i].Headers()) {
        bool renamed = (Renamed(name) || HeaderNameEquals(name, "recchan")) && !value.empty();
        ev.Add(name, renamed ? std::string(value) + "." + std::to_string(copy) : std::string(value));
      }
      out.push_back(std::move(ev));
    }
  }
  return out;
}

void BM_HandlersAndEvents(benchmark::State& state) {
  static const std::vector<AmiEvent> session = MakeSampleSession();
  const bool print_json = state.range(0) != 0;
  // As the event pump hands them on: everything that is ready at once, 256 at most.
  static const std::vector<std::vector<AmiEvent>> batches = [] {
    std::vector<std::vector<AmiEvent>> out;
    for (std::size_t i = 0; i < session.size(); i += 256) {
      const std::size_t end = std::min(session.size(), i + 256);
      out.emplace_back(session.begin() + static_cast<std::ptrdiff_t>(i),
                       session.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
  }();
  std::size_t published = 0;
  for (auto _ : state) {
    Processor p("", nullptr, true);
    p.SetCallLifetime(Processor::kCallLifetime);
    base::Chan<uni::UniPhoneEvent> out(0);
    p.SetHandler(&out);
    std::size_t taken = 0;
    std::thread consumer([&] {
      FILE* sink = print_json ? std::fopen("/dev/null", "w") : nullptr;
      std::vector<uni::UniPhoneEvent> got;
      while (true) {
        got.clear();
        if (out.ReceiveBatch(&got, 1024) == 0) break;
        taken += got.size();
        if (sink == nullptr) continue;
        for (const auto& ev : got) std::fprintf(sink, "%s: %s\n", ev.event.c_str(), ev.Json().c_str());
      }
      if (sink != nullptr) std::fclose(sink);
    });
    for (const auto& batch : batches) p.ProcessBatch(batch);
    out.Close();
    consumer.join();
    published += taken;
  }
  state.counters["events/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * session.size()), benchmark::Counter::kIsRate);
  state.counters["published/s"] =
      benchmark::Counter(static_cast<double>(published), benchmark::Counter::kIsRate);
  state.counters["published"] = static_cast<double>(published) / state.iterations();
}
BENCHMARK(BM_HandlersAndEvents)
    ->ArgName("json")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

}  // namespace
}  // namespace pbxlink

BENCHMARK_MAIN();
