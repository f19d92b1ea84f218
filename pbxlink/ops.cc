#include "pbxlink/ops.h"

#include "base/metrics.h"
#include "base/mutex.h"
#include "pbxlink/ami/connector.h"
#include "pbxlink/commands/api.h"
#include "pbxlink/history/history.h"
#include "pbxlink/model/model.h"
#include "bus/bus.h"
#include "bus/stream.h"

namespace pbxlink {

std::string ServiceOps::Unhealthy() {
  std::string why;
  auto add = [&](const char* text) {
    if (!why.empty()) why += "; ";
    why += text;
  };
  if (parts_.ami == nullptr || !parts_.ami->Connected()) add("ami link down");
  if (parts_.bus == nullptr || !parts_.bus->GetStats().connected) add("bus link down");
  if (parts_.stream != nullptr) {
    if (std::string s = bus::StreamTrouble(parts_.stream->GetStats()); !s.empty()) add(s.c_str());
  }
  return why;
}

std::string ServiceOps::Metrics() {
  base::MetricsText m;
  const Connector::Stats ami = parts_.ami ? parts_.ami->GetStats() : Connector::Stats{};
  const bus::Queue::Stats bus = parts_.bus ? parts_.bus->GetStats() : bus::Queue::Stats{};

  m.Family("pbxlink_ami_up", "gauge", "1 while the AMI link is logged in.");
  m.Sample("pbxlink_ami_up", ami.connected ? 1 : 0);
  m.Family("pbxlink_bus_up", "gauge", "1 while the bus connection is up.");
  m.Sample("pbxlink_bus_up", bus.connected ? 1 : 0);
  m.Family("pbxlink_ami_reconnects_total", "counter", "AMI logins after the first.");
  m.Sample("pbxlink_ami_reconnects_total", ami.reconnects);
  m.Family("pbxlink_bus_reconnects_total", "counter",
           "Times the bus connection came back after it was lost.");
  m.Sample("pbxlink_bus_reconnects_total", bus.reconnects);
  m.Family("pbxlink_ami_events_total", "counter", "AMI events read, by group of event names.");
  for (std::size_t i = 0; i < kEventGroups.size(); ++i) {
    m.Sample("pbxlink_ami_events_total", ami.events_in[i], {{"group", kEventGroups[i]}});
  }
  m.Family("pbxlink_bus_messages_out_total", "counter",
           "Messages published on the bus: events, CDR details, CRM requests and replies.");
  const std::uint64_t events_out = parts_.events_bus ? parts_.events_bus->GetStats().published : 0;
  m.Sample("pbxlink_bus_messages_out_total", bus.published + events_out);

  if (parts_.stream != nullptr) {
    bus::WriteStreamMetrics(&m, "pbxlink", parts_.stream->GetStats());
  }

  m.Family("pbxlink_queue_depth", "gauge", "Items waiting in a queue between tasks.");
  m.Sample("pbxlink_queue_depth", ami.queued, {{"queue", "ami_events"}});
  for (const auto& [name, depth] : parts_.queues) {
    m.Sample("pbxlink_queue_depth", depth(), {{"queue", name}});
  }

  if (parts_.model != nullptr) {
    std::size_t channels = 0, groups = 0;
    {
      base::ReaderMutexLock lock(&parts_.model->mu);
      channels = parts_.model->channels.size();
      groups = parts_.model->groups.size();
    }
    const std::size_t calls = parts_.model->ActiveCalls();
    m.Family("pbxlink_channels", "gauge", "Live channels in the call model.");
    m.Sample("pbxlink_channels", channels);
    m.Family("pbxlink_calls", "gauge", "Live calls in the call model.");
    m.Sample("pbxlink_calls", calls);
    m.Family("pbxlink_groups", "gauge", "Live call groups (linked calls) in the call model.");
    m.Sample("pbxlink_groups", groups);
  }

  if (parts_.commands != nullptr) {
    const auto counts = parts_.commands->Counts();
    m.Family("pbxlink_commands_total", "counter", "Commands run (bus and HTTP), by command.");
    for (const auto& c : counts) {
      m.Sample("pbxlink_commands_total", c.calls, {{"command", c.name}});
    }
    m.Family("pbxlink_command_failures_total", "counter",
             "Commands that answered an error, by command.");
    for (const auto& c : counts) {
      m.Sample("pbxlink_command_failures_total", c.failures, {{"command", c.name}});
    }
  }

  if (parts_.whois_failures) {
    m.Family("pbxlink_whois_failures_total", "counter",
             "Whois requests to the CRM that got no answer (no CRM, time-out, bus down).");
    m.Sample("pbxlink_whois_failures_total", parts_.whois_failures());
  }

  if (parts_.history != nullptr) {
    m.Family("pbxlink_history_writes_total", "counter",
             "Call records and per-user details stored in the history database.");
    m.Sample("pbxlink_history_writes_total", parts_.history->Writes());
  }
  return m.Take();
}

}  // namespace pbxlink
