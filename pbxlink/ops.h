#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pbxlink/http/ops_source.h"

namespace bus {
class Queue;
class StreamPublisher;
}

namespace pbxlink {

class ApplicationInterface;
class Connector;
class Model;
namespace history {
class History;
}

// The parts of a running pbxlink that /healthz and /metrics look at. Any may be null (a
// part that did not start): it is then left out, and a missing link counts as down.
struct OpsParts {
  Connector* ami = nullptr;
  bus::Queue* bus = nullptr;
  bus::Queue* events_bus = nullptr;  // the events' own bulk connection; may be null
  bus::StreamPublisher* stream = nullptr;  // the events' JetStream stream; may be null
  Model* model = nullptr;
  ApplicationInterface* commands = nullptr;
  history::History* history = nullptr;
  // Queue depths by queue name ("cdr", "spy_cleaner", ...), read when scraped.
  std::vector<std::pair<std::string, std::function<std::size_t()>>> queues;
  // Whois requests to the CRM that failed; left out when null.
  std::function<std::uint64_t()> whois_failures;
};

// Health and metrics of pbxlink. Thread-safe: every read is of atomics, of a queue's size
// under its own lock, or of the model's sizes under its shared lock (only when scraped, never
// on the event path).
class ServiceOps : public http::OpsSource {
 public:
  explicit ServiceOps(OpsParts parts) : parts_(std::move(parts)) {}

  std::string Unhealthy() override;
  std::string Metrics() override;

 private:
  OpsParts parts_;
};

}  // namespace pbxlink
