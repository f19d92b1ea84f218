// The health and metrics of chats, for "/healthz" and "/metrics".
#include "base/metrics.h"
#include "chats/queue.h"
#include "chats/service.h"
#include "chats/whatsapp.h"
#include "bus/bus.h"
#include "bus/stream.h"

namespace chats {

std::string Service::Unhealthy() const {
  std::string why;
  auto add = [&](const char* text) {
    if (!why.empty()) why += "; ";
    why += text;
  };
  if (!wa_ || !wa_->IsLoggedIn()) add("whatsapp link down");
  if (!mq_ || !mq_->GetStats().connected) add("bus link down");
  if (stream_) {
    if (std::string s = bus::StreamTrouble(stream_->GetStats()); !s.empty()) add(s.c_str());
  }
  return why;
}

std::string Service::Metrics() const {
  base::MetricsText m;
  const bus::Queue::Stats bus = mq_ ? mq_->GetStats() : bus::Queue::Stats{};
  m.Family("chats_whatsapp_up", "gauge", "1 while the WhatsApp link is logged in.");
  m.Sample("chats_whatsapp_up", wa_ && wa_->IsLoggedIn() ? 1 : 0);
  m.Family("chats_bus_up", "gauge", "1 while the bus connection is up.");
  m.Sample("chats_bus_up", bus.connected ? 1 : 0);
  m.Family("chats_bus_reconnects_total", "counter",
           "Times the bus connection came back after it was lost.");
  m.Sample("chats_bus_reconnects_total", bus.reconnects);
  m.Family("chats_bus_messages_out_total", "counter",
           "Messages published on the bus: events, delivery states and replies.");
  m.Sample("chats_bus_messages_out_total", bus.published);
  if (stream_) bus::WriteStreamMetrics(&m, "chats", stream_->GetStats());
  m.Family("chats_queue_depth", "gauge", "Outgoing messages queued, being sent or waiting for a retry.");
  m.Sample("chats_queue_depth", outgoing_ ? outgoing_->Unfinished() : 0, {{"queue", "outgoing"}});
  m.Family("chats_messages_in_total", "counter", "Incoming messages and missed calls handled.");
  m.Sample("chats_messages_in_total", incoming_total_.load(std::memory_order_relaxed));
  m.Family("chats_messages_out_total", "counter", "Outgoing messages done, by outcome.");
  m.Sample("chats_messages_out_total", sent_total_.load(std::memory_order_relaxed),
           {{"status", "sent"}});
  m.Sample("chats_messages_out_total", failed_total_.load(std::memory_order_relaxed),
           {{"status", "error"}});
  return m.Take();
}

}  // namespace chats
