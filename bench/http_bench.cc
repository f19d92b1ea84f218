// HTTP API figures: 10,000 long-poll clients waiting on one server (resident memory, and the
// time one published event takes to reach all of them), and /history/latest requests per
// second with 20 records under 100 keep-alive connections. The clients run in child processes
// (forked before any thread exists) speaking plain HTTP/1.1 over loopback, so the server's
// memory is its own; client and server share this machine's cores.
//
//   http_bench [clients] [seconds]
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pbxlink/history/history.h"
#include "pbxlink/http/http_server.h"
#include "testing/temp_dir.h"

namespace {

using pbxlink::http::HttpServer;
using pbxlink::http::HttpServerOptions;

std::int64_t ThreadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

// CPU time of the whole process, every thread, user and system.
std::int64_t ProcessCpuNanos() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto nanos = [](const timeval& t) { return t.tv_sec * 1'000'000'000LL + t.tv_usec * 1000LL; };
  return nanos(u.ru_utime) + nanos(u.ru_stime);
}

std::string LoadAverage() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "load average ?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "load average %.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

std::int64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

void RaiseFileLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

template <class T>
void WriteValue(int fd, const T& v) {
  if (::write(fd, &v, sizeof(v)) != sizeof(v)) std::_Exit(3);
}
template <class T>
T ReadValue(int fd) {
  T v{};
  if (::read(fd, &v, sizeof(v)) != sizeof(v)) {
    std::fprintf(stderr, "pipe read failed\n");
    std::_Exit(3);
  }
  return v;
}

int ConnectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::perror("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::perror("connect");
    std::_Exit(2);
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// Bytes of one answer so far; complete once the header block and its declared body are in.
struct Answer {
  std::string data;
  bool Complete() const {
    auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    auto at = data.find("Content-Length: ");
    if (at == std::string::npos || at > end) return false;
    return data.size() >= end + 4 + std::stoul(data.substr(at + 16));
  }
  bool Ok() const { return data.compare(0, 12, "HTTP/1.1 200") == 0; }
};

// Child: opens `clients` long-poll requests, reports when all are sent, then reports the
// moment the last answer is complete and how many were not 200.
[[noreturn]] void PollClients(int from_parent, int to_parent, int clients) {
  RaiseFileLimit();
  auto port = ReadValue<std::uint16_t>(from_parent);
  const std::string req = "GET /events?timeout=120&category=events HTTP/1.1\r\nHost: b\r\n\r\n";
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  std::vector<Answer> answers(clients);
  for (int i = 0; i < clients; ++i) {
    int fd = ConnectLoopback(port);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      std::perror("send");
      std::_Exit(2);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  WriteValue(to_parent, 'S');
  int done = 0, bad = 0;
  std::vector<epoll_event> events(1024);
  char buf[4096];
  while (done < clients) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int k = 0; k < n; ++k) {
      std::uint32_t i = events[k].data.u32;
      ssize_t got = ::recv(fds[i], buf, sizeof(buf), 0);
      if (got <= 0) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
        ++done;
        ++bad;
        continue;
      }
      answers[i].data.append(buf, static_cast<std::size_t>(got));
      if (answers[i].Complete()) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
        ++done;
        if (!answers[i].Ok()) ++bad;
      }
    }
  }
  WriteValue(to_parent, MonotonicNanos());
  WriteValue(to_parent, bad);
  std::_Exit(0);
}

// Child: `connections` keep-alive connections asking for `target` back to back; after a
// second of warm-up counts the complete answers over `seconds`.
[[noreturn]] void LoadClients(int from_parent, int to_parent, int connections, int seconds) {
  RaiseFileLimit();
  auto port = ReadValue<std::uint16_t>(from_parent);
  const std::string req = "GET /history/latest HTTP/1.1\r\nHost: b\r\n\r\n";
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  std::vector<Answer> answers(connections);
  for (int i = 0; i < connections; ++i) {
    int fd = ConnectLoopback(port);
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  const std::int64_t start = MonotonicNanos() + 1'000'000'000LL;
  const std::int64_t stop = start + seconds * 1'000'000'000LL;
  long counted = 0, bad = 0, all = 0;
  std::size_t answer_bytes = 0;
  std::vector<epoll_event> events(256);
  std::vector<char> buf(1 << 16);
  while (MonotonicNanos() < stop) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    const std::int64_t now = MonotonicNanos();
    for (int k = 0; k < n; ++k) {
      std::uint32_t i = events[k].data.u32;
      ssize_t got = ::recv(fds[i], buf.data(), buf.size(), 0);
      if (got <= 0) std::_Exit(4);
      answers[i].data.append(buf.data(), static_cast<std::size_t>(got));
      if (!answers[i].Complete()) continue;
      ++all;
      if (now >= start) {
        ++counted;
        if (!answers[i].Ok()) ++bad;
      }
      answer_bytes = answers[i].data.size();
      answers[i].data.clear();
      (void)!::send(fds[i], req.data(), req.size(), MSG_NOSIGNAL);
    }
  }
  WriteValue(to_parent, counted);
  WriteValue(to_parent, bad);
  WriteValue(to_parent, answer_bytes);
  WriteValue(to_parent, all);
  WriteValue(to_parent, ProcessCpuNanos());
  std::_Exit(0);
}

struct Child {
  pid_t pid = -1;
  int to_child = -1, from_child = -1;
};

template <class Fn>
Child Fork(Fn body) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) std::_Exit(1);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    body(down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  c.to_child = down[1];
  c.from_child = up[0];
  return c;
}

constexpr const char* kCallEvent =
    R"({"event":"provider.v1.calls","entire_id":"1713867243.1","call_id":"1713867243.1-1",)"
    R"("state":"Calling","status":"","from":{"extension":"PJSIP/201","number":"201"},)"
    R"("to":{"extension":"PJSIP/202","number":"202"},"queue":"","key":"crm-key-1"})";

void LongPollFigures(Child child, int clients) {
  RaiseFileLimit();
  const long rss_before = StatusKiB("VmRSS:");
  auto lp = pbxlink::http::LongPoll::Start({});
  HttpServerOptions opts;
  HttpServer server(nullptr, nullptr, nullptr, nullptr, opts);
  server.MountLongPoll(lp->get());
  if (!server.Listen("127.0.0.1", "")) std::_Exit(1);
  server.Start();
  WriteValue(child.to_child, server.Port());
  ReadValue<char>(child.from_child);
  // Every request was sent; each must become a waiter. A count that stops short says how
  // many were lost.
  std::size_t last_count = 0;
  std::int64_t last_change = MonotonicNanos();
  while ((*lp)->Waiting() < static_cast<std::size_t>(clients)) {
    if (waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
      std::fprintf(stderr, "long-poll clients ended early with %zu waiting\n", (*lp)->Waiting());
      std::_Exit(1);
    }
    const std::size_t now_waiting = (*lp)->Waiting();
    if (now_waiting != last_count) {
      last_count = now_waiting;
      last_change = MonotonicNanos();
    } else if (MonotonicNanos() - last_change > 10'000'000'000LL) {
      std::fprintf(stderr, "long-poll: only %zu of %d clients waiting after 10 s\n", now_waiting,
                   clients);
      std::_Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const long rss_waiting = StatusKiB("VmRSS:");
  const long hwm = StatusKiB("VmHWM:");
  const std::int64_t published = MonotonicNanos();
  (void)(*lp)->Publish("events", kCallEvent);
  const std::int64_t handed = MonotonicNanos();
  const auto last = ReadValue<std::int64_t>(child.from_child);
  const int bad = ReadValue<int>(child.from_child);
  waitpid(child.pid, nullptr, 0);
  server.Close();

  std::printf("long-poll: %d clients waiting   (%s)\n", clients, LoadAverage().c_str());
  std::printf("  server RSS while waiting: %.1f MiB (peak %.1f MiB, %.1f MiB before the server)"
              "   goal < 100 MiB\n",
              rss_waiting / 1024.0, hwm / 1024.0, rss_before / 1024.0);
  std::printf("  per waiting client: %.2f KiB\n",
              static_cast<double>(rss_waiting - rss_before) / clients);
  std::printf("  one event to all clients: %.1f ms (publish call returned after %.1f ms); "
              "%d answers not 200\n",
              (last - published) / 1e6, (handed - published) / 1e6, bad);
}

void HistoryFigures(Child child, int seconds) {
  testing_support::TempDir tmp;
  auto h = pbxlink::history::NewHistory(tmp.File("history.db"));
  if (!h) std::_Exit(1);
  for (int i = 0; i < 20; ++i) {
    pbxlink::history::Record r;
    r.Event = "provider.v1.cdr";
    r.EntireID = "1713867243." + std::to_string(i);
    for (int leg = 0; leg < 2; ++leg) {
      pbxlink::uni::UniversalCdrDetail d;
      d.CallId = r.EntireID + "-" + std::to_string(leg + 1);
      d.Status = "ANSWER";
      d.CallFlow = "out";
      d.Started = base::Time::FromUnixNanos((1713867243LL + i) * 1000000000LL, 3 * 3600);
      d.From.Extension = "PJSIP/201";
      d.From.Number = "201";
      d.To.Number = "79001234567";
      d.Duration = "65";
      d.Conversation = "60";
      d.Record = "out-79001234567-201-20240423-131403.wav";
      d.FinishCause = "callee";
      r.Details.push_back(d);
    }
    if (!(*h)->Put(pbxlink::history::kHistorySection, r)) std::_Exit(1);
  }
  HttpServer server(h->get(), nullptr, nullptr, nullptr);
  // The handler alone, on this thread: reading 20 records and writing their JSON.
  pbxlink::http::HttpRequest req;
  req.method = "GET";
  req.target = "/history/latest";
  const int kRounds = 2000;
  const std::int64_t t0 = ThreadCpuNanos();
  std::size_t sink = 0;
  for (int i = 0; i < kRounds; ++i) sink += server.Handle(req).body.size();
  const double handler_us = (ThreadCpuNanos() - t0) / 1e3 / kRounds;
  if (!server.Listen("127.0.0.1", "")) std::_Exit(1);
  server.Start();
  const std::int64_t cpu_before = ProcessCpuNanos();
  WriteValue(child.to_child, server.Port());
  const auto counted = ReadValue<long>(child.from_child);
  const auto bad = ReadValue<long>(child.from_child);
  const auto bytes = ReadValue<std::size_t>(child.from_child);
  const auto all = ReadValue<long>(child.from_child);
  const auto client_cpu = ReadValue<std::int64_t>(child.from_child);
  const double server_us = (ProcessCpuNanos() - cpu_before) / 1e3 / static_cast<double>(all);
  const double client_us = client_cpu / 1e3 / static_cast<double>(all);
  waitpid(child.pid, nullptr, 0);
  server.Close();
  std::printf("/history/latest, 20 records (%zu bytes an answer), 100 connections, %d s:\n",
              bytes, seconds);
  std::printf("  %.0f requests/s; %ld answers not 200   goal >= 20000   (%s)\n",
              static_cast<double>(counted) / seconds, bad, LoadAverage().c_str());
  // CPU time a request costs does not depend on what else the machine runs: with both cores
  // to themselves, server and clients would answer about 2 s of CPU a second over their sum.
  std::printf("  CPU a request: server %.1f us, clients %.1f us: about %.0f requests/s on %u idle "
              "cores\n",
              server_us, client_us, std::thread::hardware_concurrency() * 1e6 /
                                        (server_us + client_us),
              std::thread::hardware_concurrency());
  std::printf("  the handler alone: %.1f us of CPU a request (%zu bytes)\n", handler_us,
              sink / kRounds);
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  // Both children exist before the first thread of this process does.
  Child pollers = Fork([&](int in, int out) { PollClients(in, out, clients); });
  Child loader = Fork([&](int in, int out) { LoadClients(in, out, 100, seconds); });
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("http_bench on %u cores (clients and server share them)\n",
              std::thread::hardware_concurrency());
  LongPollFigures(pollers, clients);
  HistoryFigures(loader, seconds);
  return 0;
}
