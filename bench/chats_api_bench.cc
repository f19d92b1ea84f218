// chats API figures against the real daemon: 10,000 stored incoming messages handed out by
// /chats/messages and acknowledged by /chats/markRead (latency, median and p99), sending
// through the outgoing queue to wa-emulator with the pacing turned off, from one client and
// from 8 at once (messages/s), and
// incoming messages from wa-emulator (4 pushers) stored and published (messages/s).
//
// Every answer is checked (status, counts, ids, delivery states, what the emulator received):
// a figure from a run that went wrong is not printed as if it were one. Each figure line ends
// with the machine's load average, since the machine may be shared.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/kv_store.h"
#include "chats/message.h"
#include "chats/store.h"
#include "bus/bus.h"
#include "testing/nats_server.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tools/wa_emulator_process.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStored = 10000;
constexpr int kPage = 100;
constexpr int kSend = 500;
constexpr const char* kJid = "79001112233@s.whatsapp.net";

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

std::string loadAverage() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "load ?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "load %.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "chats_api_bench: %s\n", why.c_str());
  std::exit(1);
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    fail("no free port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

struct Reply {
  long status = 0;
  std::string body;
  json Json() const { return json::parse(body, nullptr, false); }
};

// One keep-alive connection to the API.
class Client {
 public:
  explicit Client(int port)
      : base_("http://127.0.0.1:" + std::to_string(port)), c_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(c_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    Reply out;
    std::string url = base_ + path;
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c_, CURLOPT_TIMEOUT_MS, 30000L);
    if (method == "POST") {
      curl_easy_setopt(c_, CURLOPT_POST, 1L);
      curl_easy_setopt(c_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    } else {
      curl_easy_setopt(c_, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c_, CURLOPT_WRITEDATA, &out.body);
    if (curl_easy_perform(c_) == CURLE_OK) {
      curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &out.status);
    }
    return out;
  }

 private:
  std::string base_;
  CURL* c_;
};

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  };
  std::printf("%-40s n=%zu median=%.2f ms p99=%.2f ms max=%.2f ms  (%s)\n", what, ms.size(),
              at(0.5), at(0.99), ms.back(), loadAverage().c_str());
}

// The store file as an earlier run of the daemon would have left it: kStored incoming
// messages, keyed by their ids.
void fillStore(const std::string& file) {
  auto db = base::KvStore::Open(file);
  if (!db) fail("cannot open the store: " + db.error().message);
  auto st = (*db)->Update([&](base::KvTxn& t) -> base::Status {
    auto b = t.CreateBucketIfNotExists(chats::kBucketIncoming);
    if (!b) return tl::unexpected(b.error());
    for (int i = 0; i < kStored; i++) {
      chats::Message m;
      m.type = "text/plain";
      m.timestamp = 1713867243 + i;
      char id[32];
      std::snprintf(id, sizeof id, "3EB0%08d", i);
      m.id = id;
      m.text = "message number " + std::to_string(i) + " with a little text in it";
      m.chat_jid = m.sender_jid = kJid;
      m.push_name = "Ivan";
      m.base = {"bench", "chats"};
      if (auto p = b->Put(m.id, chats::EncodeMessage(m)); !p) return p;
    }
    return base::Ok();
  });
  if (!st) fail("cannot fill the store: " + st.error().message);
}

// Hands out a page, acknowledges it, until the store is empty; checks that every stored
// message is handed out exactly once.
void measureFetchAndAcknowledge(Client& api) {
  std::vector<double> fetch_ms, mark_ms;
  std::set<std::string> seen;
  for (int round = 0; round < kStored / kPage; round++) {
    auto t0 = Clock::now();
    Reply got = api.Call("GET", "/chats/messages");
    auto t1 = Clock::now();
    json j = got.Json();
    if (got.status != 200 || !j.contains("result")) fail("/chats/messages answered " + got.body);
    json ids = json::array();
    for (const json& m : j["result"]["messages"]) {
      const std::string id = m.value("id", "");
      if (!seen.insert(id).second) fail("message handed out twice: " + id);
      ids.push_back(id);
    }
    if (ids.size() != kPage) fail("a page of " + std::to_string(ids.size()) + " messages");
    std::string body = json{{"ids", ids}, {"mark_read", false}}.dump();
    auto t2 = Clock::now();
    Reply marked = api.Call("POST", "/chats/markRead", body);
    auto t3 = Clock::now();
    if (marked.status != 200) fail("/chats/markRead answered " + marked.body);
    fetch_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    mark_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  Reply rest = api.Call("GET", "/chats/messages");
  if (rest.status != 200 || !rest.Json()["result"]["messages"].empty()) {
    fail("messages left after acknowledging all: " + rest.body);
  }
  report("/chats/messages (100 of 10,000 stored)", fetch_ms);
  report("/chats/markRead (100 ids)", mark_ms);
}

// Submits kSend texts from `clients` connections at once (each its share, one after another)
// and waits for each one's "sent" delivery event; the emulator must have received each once.
// Several clients show whether requests that wait for the store share its disk syncs.
void measureSending(int port, const testing_support::NatsServer& nats,
                    const wa_emulator::Process& emu, int clients, int* sent_before) {
  auto bus = bus::New("nats");
  base::Chan<std::string> events(2 * kSend);
  if (!bus->Connect(nats.Host(), std::to_string(nats.Port())) ||
      !bus->Subscribe("messenger.v1.event", &events)) {
    fail("cannot subscribe to the bus");
  }
  const std::string prefix = "c" + std::to_string(clients) + "-";
  std::deque<Client> apis;  // not movable: a deque keeps them in place
  for (int c = 0; c < clients; c++) apis.emplace_back(port);
  std::atomic<int> refused{0};
  std::string refusal;
  auto s0 = Clock::now();
  std::vector<std::thread> senders;
  for (int c = 0; c < clients; c++) {
    senders.emplace_back([&, c] {
      for (int i = c; i < kSend; i += clients) {
        Reply r = apis[c].Call("POST", "/chats/sendMessage",
                               json{{"id", prefix + std::to_string(i)},
                                    {"remote_jid", kJid},
                                    {"text", "bench " + std::to_string(i)}}
                                   .dump());
        if (r.status != 200 && refused++ == 0) refusal = r.body;
      }
    });
  }
  for (auto& t : senders) t.join();
  auto s1 = Clock::now();
  if (refused > 0) fail("/chats/sendMessage answered " + refusal);
  std::set<std::string> sent;
  while (static_cast<int>(sent.size()) < kSend) {
    auto e = events.ReceiveFor(std::chrono::seconds(30));
    if (!e) fail("deliveries stopped at " + std::to_string(sent.size()));
    if (e->rfind("delivery,", 0) != 0) continue;
    json d = json::parse(e->substr(9), nullptr, false);
    if (d.value("status", "") != "sent") fail("delivery " + *e);
    if (d.value("id", "").rfind(prefix, 0) != 0) fail("a delivery of another round: " + *e);
    if (!sent.insert(d.value("id", "")).second) fail("two deliveries: " + *e);
  }
  auto s2 = Clock::now();
  bus->Close();
  *sent_before += kSend;
  auto state = emu.Admin("GET", "/admin/state");
  if (!state || state->body.value("sent", -1) != *sent_before) {
    fail("the emulator counts " + (state ? state->body.dump() : std::string("nothing")));
  }
  const double accept = std::chrono::duration<double>(s1 - s0).count();
  const double all = std::chrono::duration<double>(s2 - s0).count();
  const std::string what = "send to wa-emulator, " + std::to_string(clients) +
                           (clients == 1 ? " client" : " clients at once");
  std::printf("%-40s %d accepted in %.2f s (%.0f/s), all sent in %.2f s: %.0f messages/s  (%s)\n",
              what.c_str(), kSend, accept, kSend / accept, all, kSend / all,
              loadAverage().c_str());
}

// 4 pushers hand kIncoming messages to the emulator at once; the rate counts from the first
// push to the last of their bus events. Every message must be published once and stored.
void measureIncoming(Client& api, const testing_support::NatsServer& nats,
                     const wa_emulator::Process& emu) {
  constexpr int kIncoming = 4000, kPushers = 4;
  auto bus = bus::New("nats");
  base::Chan<std::string> events(2 * kIncoming);
  if (!bus->Connect(nats.Host(), std::to_string(nats.Port())) ||
      !bus->Subscribe("messenger.v1.event", &events)) {
    fail("cannot subscribe to the bus");
  }
  auto s0 = Clock::now();
  std::vector<std::thread> pushers;
  std::atomic<int> refused{0};
  for (int w = 0; w < kPushers; w++) {
    pushers.emplace_back([&, w] {
      for (int i = w; i < kIncoming; i += kPushers) {
        json info = {{"chat", kJid}, {"sender", kJid}, {"id", "in" + std::to_string(i)},
                     {"timestamp", 1713867243}};
        auto r = emu.Admin("POST", "/admin/message",
                           json{{"info", info}, {"message", {{"conversation", "hello"}}}});
        if (!r || r->status != 200) refused++;
      }
    });
  }
  std::set<std::string> got;
  while (static_cast<int>(got.size()) < kIncoming) {
    auto e = events.ReceiveFor(std::chrono::seconds(30));
    if (!e) fail("incoming messages stopped at " + std::to_string(got.size()));
    if (e->rfind("message,", 0) != 0) continue;
    json m = json::parse(e->substr(8), nullptr, false);
    if (!got.insert(m.value("id", "")).second) fail("published twice: " + *e);
  }
  auto s1 = Clock::now();
  for (auto& t : pushers) t.join();
  bus->Close();
  if (refused > 0) fail("the emulator refused " + std::to_string(refused.load()) + " pushes");
  // Stored: every page handed out is acknowledged until none is left.
  int stored = 0;
  while (true) {
    Reply r = api.Call("GET", "/chats/messages");
    json j = r.Json();
    if (r.status != 200 || !j.contains("result")) fail("/chats/messages answered " + r.body);
    json ids = json::array();
    for (const json& m : j["result"]["messages"]) ids.push_back(m.value("id", ""));
    if (ids.empty()) break;
    stored += static_cast<int>(ids.size());
    api.Call("POST", "/chats/markRead", json{{"ids", ids}, {"mark_read", false}}.dump());
  }
  if (stored != kIncoming) fail("stored " + std::to_string(stored) + " incoming messages");
  const double all = std::chrono::duration<double>(s1 - s0).count();
  std::printf("%-40s %d published in %.2f s: %.0f messages/s  (%s)\n",
              "incoming from wa-emulator (4 pushers)", kIncoming, all, kIncoming / all,
              loadAverage().c_str());
}

}  // namespace

int main() {
  testing_support::TempDir dir;
  testing_support::NatsServer nats;
  wa_emulator::Process emu;
  if (!nats.Start() || !emu.Start()) fail("cannot start nats-server or wa-emulator");
  fillStore(dir.File("bench-cache.db"));
  const int port = freePort();
  json cfg = {{"log_level", 2},
              {"mq", {{"host", nats.Host()}, {"port", std::to_string(nats.Port())}}},
              {"database", {{"path", dir.Path().string()}}},
              {"whatsapp", {{"host", "127.0.0.1"}, {"port", std::to_string(emu.LinkPort())}}},
              {"test", {{"send_pause_ms", 0}}}};
  std::ofstream(dir.File("config.json")) << cfg.dump();
  // Run from the build directory (or with PBXLINK_BIN_DIR set); the daemon runs in the
  // temporary directory, so its path is made absolute first.
  const std::string binary = std::filesystem::absolute(testing_support::BinPath("chats/chats"));
  testing_support::Subprocess chats;
  if (!chats.Start({binary, "-c", dir.File("config.json"), "-a",
                    "bench", "-p", std::to_string(port)},
                   dir.Path().string())) {
    fail("cannot start chats");
  }
  Client api(port);
  if (!testing_support::WaitFor([&] { return api.Call("GET", "/chats/status").status == 200; })) {
    fail("chats does not answer: " + chats.Output());
  }
  if (api.Call("GET", "/chats/qrcode").status != 200) fail("no pairing code: " + chats.Output());
  auto scan = emu.Admin("POST", "/admin/scan", json::object());
  if (!scan || scan->status != 200) fail("the phone cannot scan the code");
  if (!testing_support::WaitFor([&] {
        return api.Call("GET", "/chats/status").body.find("authenticated") != std::string::npos;
      })) {
    fail("not paired: " + chats.Output());
  }
  measureFetchAndAcknowledge(api);
  int sent = 0;
  for (int clients : {1, 8}) measureSending(port, nats, emu, clients, &sent);
  measureIncoming(api, nats, emu);
  return 0;
}
