// Request/reply round trips of commands through a real nats-server while the call model
// handles recorded sessions at a steady event rate and their events are published on the bus.
// Prints the median and the 99th percentile of "daemon.asterisk.ping" and of
// "provider.v1.cmd.calls.active" answered in pieces for 1,000 live calls.
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/log.h"
#include "pbxlink/commands/api.h"
#include "pbxlink/commands/test_model.h"
#include "pbxlink/model/model_test_support.h"
#include "pbxlink/model/parser.h"
#include "pbxlink/model/processor.h"
#include "bus/bus.h"
#include "testing/nats_server.h"

namespace pbxlink {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kLiveCalls = 1000;
constexpr int kEventsPerSecond = 5000;
constexpr int kPings = 3000;
constexpr int kActiveCalls = 300;

bool Renamed(std::string_view header) {
  for (std::string_view h : {"Channel", "DestChannel", "Linkedid", "Uniqueid", "DestUniqueid",
                             "DestLinkedid", "BridgeUniqueid"}) {
    if (HeaderNameEquals(h, header)) return true;
  }
  return false;
}

// Recorded sessions sent over and over, each copy under fresh names, at a fixed rate.
class PacedReader : public EventReader {
 public:
  PacedReader() {
    for (const char* name : {"internal-answered.jsonl", "queue-answered.jsonl",
                             "hold-unhold.jsonl", "trunk-in-answered.jsonl"}) {
      auto s = testing::LoadSession(testing::ModelTestdata(name));
      events_.insert(events_.end(), s.begin(), s.end());
    }
  }
  void SetEventHandler(EventQueue* queue) override { queue_ = queue; }
  std::optional<std::string> GetChannelVar(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  void Listen() override {
    auto next = Clock::now();
    const auto tick = 1ms;
    const int per_tick = kEventsPerSecond / 1000;
    std::size_t i = 0;
    long copy = 0;
    while (!stop_) {
      for (int k = 0; k < per_tick; ++k) {
        const AmiEvent& src = events_[i];
        AmiEvent ev;
        for (const auto& [name, value] : src.Headers()) {
          ev.Add(name, Renamed(name) && !value.empty() ? std::string(value) + ".c" + std::to_string(copy)
                                                       : std::string(value));
        }
        queue_->Send(std::move(ev));
        sent_++;
        if (++i == events_.size()) {
          i = 0;
          copy++;
        }
      }
      next += tick;
      std::this_thread::sleep_until(next);
    }
    queue_->Close();
  }
  void Stop() { stop_ = true; }
  long Sent() const { return sent_; }

 private:
  std::vector<AmiEvent> events_;
  EventQueue* queue_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
};

struct Figures {
  double median_ms;
  double p99_ms;
};

Figures Summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

int Run() {
  base::log::Default().SetLevel(base::log::Level::kWarning);
  testing_support::NatsServer nats;
  if (auto st = nats.Start(); !st) {
    std::fprintf(stderr, "nats-server: %s\n", st.error().message.c_str());
    return 1;
  }
  auto bus = bus::New("nats");
  if (!bus->Connect(nats.Host(), std::to_string(nats.Port()))) return 1;

  PacedReader reader;
  auto parser = NewParser("", &reader, /*test_mode=*/true);
  base::Chan<uni::UniPhoneEvent> out{100};
  parser->processor().SetHandler(&out);
  Model& model = parser->processor().model();
  testing::ModelBuilder b(&model);
  for (int i = 0; i < kLiveCalls; ++i) {
    const std::string g = "1800000000." + std::to_string(i);
    b.AddCall(g + "-1", b.Chan("PJSIP/PROVIDER-t-" + std::to_string(i), "7999" + std::to_string(i), true),
              b.Chan("PJSIP/" + std::to_string(100 + i % 400) + "-" + std::to_string(i),
                     std::to_string(100 + i % 400)),
              kCallConnected, "4951234567");
  }
  UID uid;
  auto api = NewApplicationInterface(&model, nullptr, nullptr, nullptr, &uid, {});
  if (!api->attach(bus.get())) return 1;

  // The outgoing events go on the bus as the fan-out would publish them.
  std::atomic<long> published{0};
  std::thread fanout([&] {
    while (auto ev = out.Receive()) {
      (void)bus->Publish("provider.v1." + ev->event, ev->Json());
      published++;
    }
  });
  std::thread pump([&] { parser->Parse(); });

  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, nats.Url().c_str()) != NATS_OK) return 1;
  std::this_thread::sleep_for(300ms);  // the event flow settles

  const auto flow_start = Clock::now();
  const long sent_before = reader.Sent();
  std::vector<double> ping_ms;
  for (int i = 0; i < kPings; ++i) {
    natsMsg* reply = nullptr;
    auto t0 = Clock::now();
    natsStatus s = natsConnection_RequestString(&reply, nc, "daemon.asterisk.ping", "", 2000);
    auto t1 = Clock::now();
    if (s != NATS_OK) {
      std::fprintf(stderr, "ping: %s\n", natsStatus_GetText(s));
      return 1;
    }
    natsMsg_Destroy(reply);
    ping_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }

  std::vector<double> active_ms;
  long pieces = 0;
  for (int i = 0; i < kActiveCalls; ++i) {
    const std::string inbox = "bench.reply." + std::to_string(i);
    natsSubscription* sub = nullptr;
    natsConnection_SubscribeSync(&sub, nc, inbox.c_str());
    natsSubscription_SetPendingLimits(sub, -1, -1);
    auto t0 = Clock::now();
    natsConnection_PublishRequestString(nc, "provider.v1.cmd.calls.active", inbox.c_str(), "");
    while (true) {
      natsMsg* msg = nullptr;
      if (natsSubscription_NextMsg(&msg, sub, 5000) != NATS_OK) {
        std::fprintf(stderr, "activeCalls: no final envelope\n");
        return 1;
      }
      std::string_view data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
      const bool final = data == R"({"result":"Success"})";
      natsMsg_Destroy(msg);
      if (final) break;
      pieces++;
    }
    active_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    natsSubscription_Destroy(sub);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - flow_start).count();
  const long events = reader.Sent() - sent_before;

  reader.Stop();
  pump.join();
  out.Close();
  fanout.join();
  natsConnection_Destroy(nc);

  Figures ping = Summarize(ping_ms);
  Figures active = Summarize(active_ms);
  std::printf("events handled meanwhile: %.0f/s (goal %d/s), published %ld\n", events / seconds,
              kEventsPerSecond, published.load());
  std::printf("ping          %5d round trips: median %.3f ms, p99 %.3f ms (goal p99 <= 1 ms)\n",
              kPings, ping.median_ms, ping.p99_ms);
  std::printf("activeCalls   %5d round trips of %d calls (%ld pieces): median %.3f ms, p99 %.3f "
              "ms (goal p99 <= 20 ms)\n",
              kActiveCalls, kLiveCalls, pieces / kActiveCalls, active.median_ms, active.p99_ms);
  return 0;
}

}  // namespace
}  // namespace pbxlink

int main() { return pbxlink::Run(); }
