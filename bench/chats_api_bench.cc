// chats API figures against the real daemon: 10,000 stored incoming messages handed out by
// /chats/messages and acknowledged by /chats/markRead (latency, median and p99), and sending
// through the outgoing queue to wa-emulator with the pacing turned off (messages/s).

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/kv_store.h"
#include "chats/message.h"
#include "chats/store.h"
#include "queue/queue.h"
#include "testing/nats_server.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tools/wa_emulator_process.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One keep-alive connection to the API.
class Client {
 public:
  explicit Client(int port) : base_("http://127.0.0.1:" + std::to_string(port)), c_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(c_); }
  std::string Call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string out;
    std::string url = base_ + path;
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c_, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(c_, CURLOPT_POSTFIELDS, method == "POST" ? body.c_str() : nullptr);
    curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE, method == "POST" ? static_cast<long>(body.size()) : -1L);
    if (method != "POST") curl_easy_setopt(c_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c_, CURLOPT_WRITEDATA, &out);
    curl_easy_perform(c_);
    return out;
  }

 private:
  std::string base_;
  CURL* c_;
};

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("%-40s n=%zu median=%.2f ms p99=%.2f ms\n", what, ms.size(), at(0.5), at(0.99));
}

}  // namespace

int main() {
  testing_support::TempDir dir;
  testing_support::NatsServer nats;
  wa_emulator::Process emu;
  if (!nats.Start() || !emu.Start()) {
    std::fprintf(stderr, "cannot start nats-server or wa-emulator\n");
    return 1;
  }
  constexpr int kStored = 10000;
  {
    // The store file as an earlier run would have left it: 10,000 incoming messages.
    auto db = base::KvStore::Open(dir.File("bench-cache.db"));
    if (!db) return 1;
    chats::MessageStore store(db->get());
    (void)(*db)->Update([&](base::KvTxn& t) -> base::Status {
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
        m.chat_jid = m.sender_jid = "79001112233@s.whatsapp.net";
        m.push_name = "Ivan";
        m.base = {"bench", "chats"};
        if (auto st = b->Put(m.id, chats::EncodeMessage(m)); !st) return st;
      }
      return base::Ok();
    });
  }
  const int port = 20000 + (getpid() % 20000);
  json cfg = {{"log_level", 2},
              {"mq", {{"host", nats.Host()}, {"port", std::to_string(nats.Port())}}},
              {"database", {{"path", dir.Path().string()}}},
              {"whatsapp", {{"host", "127.0.0.1"}, {"port", std::to_string(emu.LinkPort())}}},
              {"test", {{"send_pause_ms", 0}}}};
  std::ofstream(dir.File("config.json")) << cfg.dump();
  testing_support::Subprocess chats;
  if (!chats.Start({testing_support::BinPath("chats/chats"), "-c", dir.File("config.json"), "-a",
                    "bench", "-p", std::to_string(port)})) {
    return 1;
  }
  Client api(port);
  if (!testing_support::WaitFor([&] { return !api.Call("GET", "/chats/status").empty(); })) return 1;
  api.Call("GET", "/chats/qrcode");
  (void)emu.Admin("POST", "/admin/scan", json::object());
  if (!testing_support::WaitFor([&] {
        return api.Call("GET", "/chats/status").find("authenticated") != std::string::npos;
      })) {
    return 1;
  }

  // Hand out 100, acknowledge them, until the store is empty: 100 rounds.
  std::vector<double> fetch_ms, mark_ms;
  for (int round = 0; round < kStored / 100; round++) {
    auto t0 = Clock::now();
    json got = json::parse(api.Call("GET", "/chats/messages"));
    auto t1 = Clock::now();
    json ids = json::array();
    for (const json& m : got["result"]["messages"]) ids.push_back(m["id"]);
    std::string body = json{{"ids", ids}, {"mark_read", false}}.dump();
    auto t2 = Clock::now();
    api.Call("POST", "/chats/markRead", body);
    auto t3 = Clock::now();
    fetch_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    mark_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  report("/chats/messages (100 of 10,000 stored)", fetch_ms);
  report("/chats/markRead (100 ids)", mark_ms);

  // Sending with the pacing off: submit, then wait for every delivery event.
  auto bus = queue::New("nats");
  base::Chan<std::string> events(5000);
  if (!bus->Connect(nats.Host(), std::to_string(nats.Port())) ||
      !bus->Subscribe("messenger.v1.event", &events)) {
    return 1;
  }
  constexpr int kSend = 500;
  auto s0 = Clock::now();
  for (int i = 0; i < kSend; i++) {
    api.Call("POST", "/chats/sendMessage",
             json{{"id", "b" + std::to_string(i)},
                  {"remote_jid", "79001112233@s.whatsapp.net"},
                  {"text", "bench " + std::to_string(i)}}
                 .dump());
  }
  auto s1 = Clock::now();
  int delivered = 0;
  while (delivered < kSend) {
    auto e = events.ReceiveFor(std::chrono::seconds(30));
    if (!e) break;
    if (e->rfind("delivery,", 0) == 0) delivered++;
  }
  auto s2 = Clock::now();
  double secs = std::chrono::duration<double>(s2 - s0).count();
  std::printf("%-40s %d messages, accepted in %.2f s, all sent in %.2f s: %.0f messages/s\n",
              "send to wa-emulator (pacing off)", delivered,
              std::chrono::duration<double>(s1 - s0).count(), secs, delivered / secs);
  bus->Close();
  return delivered == kSend ? 0 : 1;
}
