// The whole pipeline, end to end: the real pbxlink binary in production mode reads a generated
// AMI stream (every recorded sample, many calls at once, repeated) from ami-replay, and
// publishes on a local nats-server. Prints, for a run at full speed and for a run at a fixed
// rate: events/s in, bus messages/s out (counted, and compared with what the same stream gives
// through the call model in this process), pbxlink's peak RSS, its CPU time per event (all
// its threads; less sensitive to a busy machine than the rate), and the latency from an
// event's sending on the socket to its message on the bus (p50/p99/p99.9). Beside them, the
// limit: a plain memchr splitter reading the same stream from another ami-replay over loopback.
// Both runs are made again with the events going into a JetStream stream ("mq.jetstream"),
// for their rate, CPU and latency beside core NATS in the same run.
//
//   pipeline_bench [--pbxlink PATH] [--events N] [--rate EVENTS_PER_S] [--seconds S]
//                  [--full-only 1]   (only the full-speed run, to profile it)
//                  [--cpu N]         (pbxlink kept on CPU N, through taskset, in every run)
//
// PATH defaults to the pbxlink built beside this benchmark; another build (an older commit's)
// can be measured the same way for a before/after comparison. Without --cpu, on a machine of
// two CPUs or more, the full-speed run is made a second time with pbxlink kept on the last
// CPU (all its threads on one, the nats-server and ami-replay free to use the others): on a
// small virtual machine, threads that wake each other across CPUs cost more than they gain.
#include <nats/nats.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/log.h"
#include "bench/loopback_limit.h"
#include "bench/session_copies.h"
#include "pbxlink/ami/connector.h"
#include "pbxlink/ami/tester.h"
#include "pbxlink/model/processor.h"
#include "testing/free_port.h"
#include "testing/nats_server.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "tools/ami_replay_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}


struct Stream {
  std::string path;                    // record file for ami-replay
  std::vector<pbxlink::AmiEvent> events;  // as pbxlink will read them (no "Time")
  std::size_t wire_bytes = 0;
};

// Every sample session, `copies` times, interleaved round robin: many calls at once.
Stream generateCalls(const std::string& samples, int copies, const std::string& path) {
  std::vector<std::vector<pbxlink::TestEvent>> sessions;
  for (const auto& e : std::filesystem::directory_iterator(samples)) {
    if (e.path().extension() != ".jsonl") continue;
    auto evs = pbxlink::ReadSessionFile(e.path().string());
    if (evs) sessions.push_back(std::move(*evs));
  }
  std::sort(sessions.begin(), sessions.end(),
            [](const auto& a, const auto& b) { return a.size() < b.size(); });
  Stream s;
  s.path = path;
  std::ofstream out(path);
  std::size_t longest = 0;
  for (const auto& v : sessions) longest = std::max(longest, v.size());
  for (int k = 0; k < copies; k++) {
    // The channel variables the recorded sessions answer, for every copy.
    for (const auto& v : sessions) {
      for (const auto& line : v) {
        if (line.Event != "Variable" || line.Data.Has("Event")) continue;
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        for (const auto& [name, value] : line.Data.Headers()) {
          j[name] = bench::Renamed(name, value, k);
        }
        out << "AMI[2026-12-15T11:46:49+00:00] Variable " << j.dump() << "\n";
      }
    }
  }
  for (std::size_t i = 0; i < longest; i++) {
    for (int k = 0; k < copies; k++) {
      for (const auto& v : sessions) {
        if (i >= v.size() || !v[i].Data.Has("Event")) continue;
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        pbxlink::AmiEvent ev;
        for (const auto& [name, value] : v[i].Data.Headers()) {
          std::string r = bench::Renamed(name, value, k);
          j[name] = r;
          if (name == "Time") continue;
          s.wire_bytes += name.size() + 2 + r.size() + 2;
          ev.Add(name, r);
        }
        s.wire_bytes += 2;
        out << "AMI[2026-12-15T11:46:49+00:00] " << ev.Name() << " " << j.dump() << "\n";
        s.events.push_back(std::move(ev));
      }
    }
  }
  return s;
}

// Extension states of `n` phones, one each, `gap_us` apart: every one gives one "presence"
// message naming its phone, so message and event meet by number.
Stream generatePresence(int n, int gap_us, const std::string& path) {
  Stream s;
  s.path = path;
  std::ofstream out(path);
  const auto t0 = base::Time::Now();
  for (int i = 0; i < n; i++) {
    const std::string exten = std::to_string(1000000 + i);
    nlohmann::ordered_json j = {{"Event", "ExtensionStatus"},
                                {"Exten", exten},
                                {"Context", "ext-local"},
                                {"Hint", "SIP/" + exten},
                                {"Status", "1"},
                                {"StatusText", "InUse"},
                                {"Time", base::FormatRfc3339Nano(
                                             t0.Add(std::chrono::microseconds(i * gap_us)))}};
    out << "AMI[2026-12-15T11:46:49+00:00] ExtensionStatus " << j.dump() << "\n";
  }
  return s;
}

// How many bus messages the call model gives for the stream, `repeat` times over: the stream
// through the real processor in this process, with the same channel variables.
std::size_t expectedMessages(const Stream& s, int repeat) {
  auto tester = pbxlink::NewTester(s.path, "");
  base::Chan<pbxlink::uni::UniPhoneEvent> out(0);
  pbxlink::Processor p("", tester.get(), false);
  p.SetHandler(&out);
  p.SetCallLifetime(pbxlink::Processor::kCallLifetime);
  std::atomic<std::size_t> count{0};
  std::thread drain([&] {
    std::vector<pbxlink::uni::UniPhoneEvent> batch;
    while (true) {
      batch.clear();
      if (out.ReceiveBatch(&batch, 1024) == 0) break;
      count += batch.size();
    }
  });
  std::vector<pbxlink::AmiEvent> batch;
  const std::string time = base::FormatRfc3339Nano(base::Time::Now());
  for (int r = 0; r < repeat; r++) {
    for (const auto& ev : s.events) {
      batch.push_back(ev);
      batch.back().Add("Time", time);
      if (batch.size() == 256) {
        p.ProcessBatch(batch);
        batch.clear();
      }
    }
  }
  p.ProcessBatch(batch);
  out.Close();
  drain.join();
  return count.load();
}

// Counts the messages that stand for one event of the call model each, stamping their arrival.
struct BusCounter {
  std::atomic<std::size_t> messages{0};
  std::mutex mu;
  std::unordered_map<std::string, std::int64_t> arrived;  // presence number -> ns
  bool stamp = false;

  static void onMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<BusCounter*>(closure);
    const std::int64_t at = nowNs();
    std::string_view subject = natsMsg_GetSubject(msg);
    const bool extra = subject == "provider.v1.app.calls" || subject == "provider.v1.1c.calls" ||
                       subject == "provider.v1.service.calls" ||
                       subject == "provider.v1.cdr.detail";
    if (!extra) {
      if (self->stamp && subject == "provider.v1.presence") {
        std::string_view data(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
        auto at_num = data.find("\"number\":\"");
        if (at_num != std::string_view::npos) {
          at_num += 10;
          std::string number(data.substr(at_num, data.find('"', at_num) - at_num));
          std::lock_guard<std::mutex> lock(self->mu);
          self->arrived.emplace(std::move(number), at);
        }
      }
      self->messages++;
    }
    natsMsg_Destroy(msg);
  }
};

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The CPU time (user and system, all threads) the process has used so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's name (which is in parentheses and may hold spaces).
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 > stat.size()) return 0;
  std::istringstream rest(stat.substr(name_end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// How often the process's threads have stopped running, waiting (for work, a lock, the
// network) or put off by others, summed over the threads alive now. Each switch costs the
// machine far more than the instructions around it, so fewer per event is the aim.
unsigned long long threadSwitches(pid_t pid) {
  unsigned long long total = 0;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

long peakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The limit: log in to a fresh ami-replay serving the same stream and split everything it
// sends into messages with memchr alone. Returns events/s.
double memchrOverLoopback(const Stream& s, int repeat, std::size_t events) {
  return bench::MemchrOverLoopback(s.path, repeat, events);
}

// The latency floor: the same paced stream from ami-replay, split at once by a plain reader
// that publishes each event's number on the bus the moment it is read (its own connection,
// sending at once as pbxlink's does). What is left of pbxlink's latency above it is pbxlink's.
// The microseconds from sending to arrival of a paced run's events: of those after the first
// `warm`, each; of the first `warm` (which wait for the reader's start-up), the worst.
struct Latencies {
  std::vector<double> after;
  double startup_max = 0;
};

// Matches the times ami-replay wrote the events (`sent_file`) with their arrivals.
Latencies latencies(const std::string& sent_file, BusCounter& counter, int warm) {
  Latencies out;
  std::ifstream in(sent_file);
  long long ns;
  std::lock_guard<std::mutex> lock(counter.mu);
  for (int i = 0; in >> ns; i++) {
    auto it = counter.arrived.find(std::to_string(1000000 + i));
    if (it == counter.arrived.end()) continue;
    const double us = (it->second - ns) / 1e3;
    if (i < warm) {
      out.startup_max = std::max(out.startup_max, us);
    } else {
      out.after.push_back(us);
    }
  }
  return out;
}

Latencies relayLatency(const Stream& s, int n, int warm, const std::string& sent_file,
                       testing_support::NatsServer& nats, BusCounter& counter) {
  Latencies lat;
  ami_replay::Process peer;
  if (auto st = peer.Start({s.path, "--secret", "bench", "--speed", "1", "--sent-times", sent_file});
      !st) {
    std::fprintf(stderr, "ami-replay: %s\n", st.error().message.c_str());
    return lat;
  }
  natsOptions* opts = nullptr;
  natsConnection* pub = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, nats.Url().c_str());
  natsOptions_SetSendAsap(opts, true);
  const bool connected = natsConnection_Connect(&pub, opts) == NATS_OK;
  natsOptions_Destroy(opts);
  if (!connected) return lat;
  {
    std::lock_guard<std::mutex> lock(counter.mu);
    counter.arrived.clear();
  }
  counter.messages = 0;
  const int fd = bench::LoginToReplay(peer.Port());
  if (fd >= 0) {
    std::string acc;
    std::vector<char> buf(64 * 1024);
    int relayed = 0;
    while (relayed < n) {
      ssize_t got = read(fd, buf.data(), buf.size());
      if (got <= 0) break;
      acc.append(buf.data(), static_cast<std::size_t>(got));
      std::size_t from = 0;
      for (std::size_t end; (end = acc.find("\r\n\r\n", from)) != std::string::npos;
           from = end + 4) {
        std::string_view msg(acc.data() + from, end - from);
        auto at = msg.find("Exten: ");
        if (at == std::string_view::npos) continue;
        at += 7;
        std::string_view number = msg.substr(at, msg.find_first_of("\r\n", at) - at);
        const std::string payload = "{\"number\":\"" + std::string(number) + "\"}";
        natsConnection_Publish(pub, "provider.v1.presence", payload.data(),
                               static_cast<int>(payload.size()));
        relayed++;
      }
      acc.erase(0, from);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (counter.messages.load() < static_cast<std::size_t>(relayed) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (fd >= 0) close(fd);
  natsConnection_Destroy(pub);
  peer.Stop();
  return latencies(sent_file, counter, warm);
}

struct RunResult {
  std::string load;  // the machine's load average at the end of the run
  double took = 0;
  std::size_t messages = 0;
  long rss_kb = 0;
  double cpu_s = 0;  // pbxlink's CPU time, all threads
  unsigned long long switches = 0;  // pbxlink's thread switches, all threads
  bool complete = false;
};

// Runs pbxlink against ami-replay serving `s` and waits for `expected` messages.
// With `cpu` of 0 or more, pbxlink runs on that CPU only (all its threads). With `jetstream`,
// its events go into a JetStream stream, each sent again until the server stored it.
RunResult runPbxlink(const std::string& bin, int cpu, const Stream& s,
                     std::vector<std::string> replay_args, std::size_t expected,
                     testing_support::NatsServer& nats, BusCounter& counter,
                     testing_support::TempDir& dir, const std::string& tag,
                     bool jetstream = false) {
  RunResult out;
  ami_replay::Process peer;
  replay_args.insert(replay_args.begin(), {s.path, "--secret", "bench"});
  if (auto st = peer.Start(replay_args); !st) {
    std::fprintf(stderr, "ami-replay: %s\n", st.error().message.c_str());
    return out;
  }
  nlohmann::ordered_json cfg = {
      {"ami", {{"user", "admin"}, {"password", "bench"}, {"host", "127.0.0.1"},
               {"port", std::to_string(peer.Port())}}},
      {"mq", {{"host", "127.0.0.1"}, {"port", std::to_string(nats.Port())}}},
      {"database", {{"path", dir.File(tag + ".db")}}},
      {"log_level", 2},
      {"log_path", ""},
      {"http", {{"port", std::to_string(testing_support::FreePort())}}}};
  // The events go into a stream (file storage) as well; the bus subscriber still sees each once.
  if (jetstream) cfg["mq"]["jetstream"] = {{"stream", "PBXLINK"}};
  const std::string cfg_path = dir.File(tag + ".json");
  std::ofstream(cfg_path) << cfg.dump(2);
  std::ofstream(dir.File("headers.json")) << "[]";
  counter.messages = 0;
  testing_support::Subprocess daemon;
  const auto start = Clock::now();
  std::vector<std::string> command = {bin, "-c", cfg_path};
  // taskset (util-linux, on every Debian machine) sets the CPU and replaces itself with
  // pbxlink: the process measured is pbxlink.
  if (cpu >= 0) command.insert(command.begin(), {"/usr/bin/taskset", "-c", std::to_string(cpu)});
  if (auto st = daemon.Start(command, dir.Path()); !st) {
    std::fprintf(stderr, "pbxlink: %s\n", st.error().message.c_str());
    return out;
  }
  // Done when every message is in, or when nothing more came for 5 seconds.
  std::size_t last = 0;
  auto last_change = Clock::now();
  while (counter.messages.load() < expected) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::size_t now = counter.messages.load();
    if (now != last) {
      last = now;
      last_change = Clock::now();
    } else if (Clock::now() - last_change > std::chrono::seconds(5)) {
      break;
    }
    if (daemon.Wait(std::chrono::milliseconds(0))) break;
  }
  out.took = seconds(Clock::now() - start);
  out.messages = counter.messages.load();
  out.complete = out.messages == expected;
  out.rss_kb = peakRssKb(daemon.Pid());
  out.cpu_s = cpuSeconds(daemon.Pid());
  out.switches = threadSwitches(daemon.Pid());
  out.load = loadAverage();
  daemon.Kill(SIGTERM);
  if (!daemon.Wait(std::chrono::seconds(10))) daemon.Kill(SIGKILL);
  if (!out.complete) {
    std::string o = daemon.Output();
    std::fprintf(stderr, "pbxlink output (tail):\n%s\n",
                 o.substr(o.size() > 2000 ? o.size() - 2000 : 0).c_str());
  }
  peer.Stop();
  return out;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + i, v.end());
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin;
  long want_events = 1000000;
  int rate = 5000;
  int rate_seconds = 10;
  bool full_only = false;
  int cpu = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--pbxlink") bin = argv[i + 1];
    if (a == "--events") want_events = std::atol(argv[i + 1]);
    if (a == "--rate") rate = std::atoi(argv[i + 1]);
    if (a == "--seconds") rate_seconds = std::atoi(argv[i + 1]);
    if (a == "--full-only") full_only = std::atoi(argv[i + 1]) != 0;
    if (a == "--cpu") cpu = std::atoi(argv[i + 1]);
  }
  if (bin.empty()) bin = PBXLINK_BINARY;
  // pbxlink runs in the temporary directory: a path given relative to here must still find it.
  bin = std::filesystem::absolute(bin).string();
  base::log::Default().SetLevel(base::log::Level::kFatal);
  const char* src = std::getenv("PBXLINK_SOURCE_DIR");
  const std::string samples =
      std::string(src != nullptr ? src : PBXLINK_SOURCE) + "/testdata/ami/samples";
  testing_support::TempDir dir;

  testing_support::NatsServer nats;
  nats.EnableJetStream();  // core runs first: no stream exists until the JetStream runs
  if (auto st = nats.Start(); !st) {
    std::fprintf(stderr, "nats-server: %s\n", st.error().message.c_str());
    return 1;
  }
  BusCounter counter;
  natsConnection* nc = nullptr;
  natsSubscription* sub = nullptr;
  if (natsConnection_ConnectTo(&nc, nats.Url().c_str()) != NATS_OK ||
      natsConnection_Subscribe(&sub, nc, "provider.v1.>", BusCounter::onMsg, &counter) !=
          NATS_OK) {
    std::fprintf(stderr, "cannot subscribe\n");
    return 1;
  }
  natsSubscription_SetPendingLimits(sub, -1, -1);

  // Full speed.
  Stream calls = generateCalls(samples, 40, dir.File("calls.log"));
  const int repeat = std::max<long>(1, want_events / static_cast<long>(calls.events.size()));
  const std::size_t events = calls.events.size() * repeat;
  const std::size_t expected = expectedMessages(calls, repeat);
  std::printf("stream: %zu events (%zu x %d), %.1f MB on the wire; the call model gives %zu "
              "messages\n",
              events, calls.events.size(), repeat, calls.wire_bytes * repeat / 1e6, expected);
  RunResult full = runPbxlink(bin, cpu, calls, {"--repeat", std::to_string(repeat)}, expected,
                              nats, counter, dir, "full");
  if (full_only) {
    std::printf("| full speed%s | %.0f events/s | %zu / %zu messages%s | %.1f MB | %.2f us CPU "
                "per event | %.1f thread switches per 1000 events |\n",
                cpu >= 0 ? (", pbxlink on CPU " + std::to_string(cpu)).c_str() : "",
                events / full.took, full.messages, expected,
                full.complete ? "" : " (INCOMPLETE)", full.rss_kb / 1024.0,
                full.cpu_s * 1e6 / static_cast<double>(events),
                full.switches * 1000.0 / static_cast<double>(events));
    return full.complete ? 0 : 1;
  }
  // The same run with pbxlink on the last CPU alone.
  const int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  const int pin_cpu = cpu < 0 && cpus >= 2 ? cpus - 1 : -1;
  RunResult pinned;
  if (pin_cpu >= 0) {
    pinned = runPbxlink(bin, pin_cpu, calls, {"--repeat", std::to_string(repeat)}, expected,
                        nats, counter, dir, "pinned");
  }
  const double limit = memchrOverLoopback(calls, repeat, events);

  // Fixed rate: presence changes, latency per event.
  const int n = rate * rate_seconds;
  Stream presence = generatePresence(n, 1000000 / rate, dir.File("presence.log"));
  counter.stamp = true;
  const std::string sent_file = dir.File("sent.txt");
  RunResult paced = runPbxlink(bin, cpu, presence, {"--speed", "1", "--sent-times", sent_file},
                               static_cast<std::size_t>(n), nats, counter, dir, "paced");
  // ami-replay starts its clock at the login, which pbxlink makes early in its start-up: the
  // events of the first half second wait for the rest of the start and are left out of the
  // percentiles (their worst is printed apart).
  const int warm = rate / 2;
  Latencies paced_lat = latencies(sent_file, counter, warm);
  std::vector<double>& lat_us = paced_lat.after;
  const double startup_max_us = paced_lat.startup_max;
  std::vector<double> floor_us =
      relayLatency(presence, n, warm, dir.File("sent-relay.txt"), nats, counter).after;

  // The same full-speed and fixed-rate runs with the events going into a stream. Last: once
  // made, the stream would take in the events of any later run too.
  counter.stamp = false;
  RunResult js_full = runPbxlink(bin, cpu, calls, {"--repeat", std::to_string(repeat)}, expected,
                                 nats, counter, dir, "js-full", true);
  {
    std::lock_guard<std::mutex> lock(counter.mu);
    counter.arrived.clear();
  }
  counter.stamp = true;
  const std::string js_sent_file = dir.File("sent-js.txt");
  RunResult js_paced = runPbxlink(bin, cpu, presence,
                                  {"--speed", "1", "--sent-times", js_sent_file},
                                  static_cast<std::size_t>(n), nats, counter, dir, "js-paced",
                                  true);
  std::vector<double> js_lat_us = latencies(js_sent_file, counter, warm).after;

  std::printf("\n| run | events/s in | messages/s out | messages out / expected | peak RSS | "
              "pbxlink CPU per event | pbxlink thread switches per 1000 events | load "
              "average |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  auto row = [](const std::string& name, const RunResult& r, double events,
                std::size_t expected) {
    std::printf("| %s | %.0f | %.0f | %zu / %zu%s | %.1f MB | %.2f us | %.1f | %s |\n",
                name.c_str(), events / r.took, r.messages / r.took, r.messages, expected,
                r.complete ? "" : " (INCOMPLETE)", r.rss_kb / 1024.0, r.cpu_s * 1e6 / events,
                r.switches * 1000.0 / events, r.load.c_str());
  };
  row("full speed", full, static_cast<double>(events), expected);
  if (pin_cpu >= 0) {
    row("full speed, pbxlink on CPU " + std::to_string(pin_cpu), pinned,
        static_cast<double>(events), expected);
  }
  row("full speed, JetStream", js_full, static_cast<double>(events), expected);
  row("fixed rate", paced, static_cast<double>(n), static_cast<std::size_t>(n));
  row("fixed rate, JetStream", js_paced, static_cast<double>(n), static_cast<std::size_t>(n));
  std::printf("\nlatency, socket to bus, at %d events/s (%zu samples after the first %d): p50 "
              "%.0f us, p99 %.0f us, p99.9 %.0f us (start-up, first %d: worst %.0f us)\n",
              rate, lat_us.size(), warm, percentile(lat_us, 0.5), percentile(lat_us, 0.99),
              percentile(lat_us, 0.999), warm, startup_max_us);
  std::printf("latency with JetStream, same rate (%zu samples): p50 %.0f us, p99 %.0f us, "
              "p99.9 %.0f us\n",
              js_lat_us.size(), percentile(js_lat_us, 0.5), percentile(js_lat_us, 0.99),
              percentile(js_lat_us, 0.999));
  std::printf("limit: a plain splitter publishing each event the moment it reads it, same stream "
              "(%zu samples): p50 %.0f us, p99 %.0f us, p99.9 %.0f us\n",
              floor_us.size(), percentile(floor_us, 0.5), percentile(floor_us, 0.99),
              percentile(floor_us, 0.999));
  std::printf("limit: memchr splitter over loopback from ami-replay: %.0f events/s; pbxlink end "
              "to end is %.3f of it (limit/pbxlink %.1fx)\n",
              limit, (events / full.took) / limit, limit / (events / full.took));
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);
  return full.complete && paced.complete && js_full.complete && js_paced.complete &&
                 (pin_cpu < 0 || pinned.complete)
             ? 0
             : 1;
}
