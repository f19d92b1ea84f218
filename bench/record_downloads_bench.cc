// Recording downloads that hang and the rest of the HTTP API: /history/latest (io threads) and
// /pbx/invoke (worker threads) latencies with nothing else going on, then while 64 recording-
// link requests wait on a recordings endpoint that accepts and never answers. Both figures are
// printed side by side from one run.
//
//   record_downloads_bench [requests per phase]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pbxlink/history/file_storage.h"
#include "pbxlink/history/history.h"
#include "pbxlink/http/http_server.h"
#include "pbxlink/http/http_test_client.h"
#include "testing/http_peer.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepts connections and reads each request, answers nothing, until closed.
class SilentEndpoint : public testing_support::HttpPeer {
 public:
  SilentEndpoint() : HttpPeer([](const std::string&) { return std::nullopt; }) {}
};

class Pong : public pbxlink::CommandInterface {
 public:
  std::string Invoke(std::string_view, std::string_view) override { return "PONG"; }
};

struct Figures {
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
};

Figures Measure(std::uint16_t port, const std::string& method, const std::string& target, int n) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto r =
        pbxlink::http::testclient::Exchange(port, method, target, "", method == "POST" ? "{}" : "");
    if (r.status != 200) std::fprintf(stderr, "%s answered %d\n", target.c_str(), r.status);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  return {at(0.5), at(0.99), ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  constexpr int kHanging = 64;
  testing_support::TempDir tmp;
  auto h = pbxlink::history::NewHistory(tmp.File("history.db"));
  if (!h) return 1;
  for (int i = 0; i < 20; ++i) {
    pbxlink::history::Record r;
    r.EntireID = "call-" + std::to_string(i);
    if (!(*h)->Put(pbxlink::history::kHistorySection, r)) return 1;
  }
  SilentEndpoint endpoint;
  pbxlink::history::FileStorage store(tmp.File("files"), 1h);
  pbxlink::history::Records records(
      &store, store.Dir(), "http://127.0.0.1:" + std::to_string(endpoint.Port()) + "/rec%s");
  Pong pong;
  pbxlink::http::HttpServer server(h->get(), &records, &pong, nullptr);
  if (!server.Listen("127.0.0.1", "")) return 1;
  server.Start();
  const auto port = server.Port();

  Figures idle_latest = Measure(port, "GET", "/history/latest", n);
  Figures idle_invoke = Measure(port, "POST", "/pbx/invoke?command=x", n / 4);

  // 64 recording links, each waiting for its own download that never comes.
  std::atomic<int> answered{0};
  std::vector<std::thread> hanging;
  for (int i = 0; i < kHanging; ++i) {
    hanging.emplace_back([&, i] {
      pbxlink::http::testclient::Exchange(
          port, "GET", "/history/record/slow/" + std::to_string(i) + ".wav?timeout=3600");
      ++answered;
    });
  }
  const auto deadline = Clock::now() + 10s;
  const std::size_t pool = static_cast<std::size_t>(server.options().download_threads);
  while (endpoint.Held() < pool && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const std::size_t held_before = endpoint.Held();
  Figures busy_latest = Measure(port, "GET", "/history/latest", n);
  Figures busy_invoke = Measure(port, "POST", "/pbx/invoke?command=x", n / 4);
  const int answered_during = answered.load();

  std::printf(
      "recording downloads hanging on a silent endpoint: %d requests, %zu downloads held "
      "by the endpoint, %d answered while measuring\n",
      kHanging, held_before, answered_during);
  std::printf("%-28s %10s %10s %10s\n", "route", "p50 ms", "p99 ms", "max ms");
  auto row = [](const char* name, const Figures& f) {
    std::printf("%-28s %10.3f %10.3f %10.3f\n", name, f.p50_ms, f.p99_ms, f.max_ms);
  };
  row("/history/latest idle", idle_latest);
  row("/history/latest 64 hanging", busy_latest);
  row("/pbx/invoke idle", idle_invoke);
  row("/pbx/invoke 64 hanging", busy_invoke);
  std::printf("p99 ratio hanging/idle: /history/latest %.2f, /pbx/invoke %.2f\n",
              busy_latest.p99_ms / idle_latest.p99_ms, busy_invoke.p99_ms / idle_invoke.p99_ms);

  endpoint.Close();
  for (auto& t : hanging) t.join();
  server.Close();
  return 0;
}
