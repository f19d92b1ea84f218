#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "bus/bus.h"

// Durable publishing into a JetStream stream: every message carries an id of its own
// ("Nats-Msg-Id") so that the server drops a copy sent again within the duplicate window, and
// a message leaves the publisher's buffer only once the server acknowledged storing it.
namespace base {
class MetricsText;
}

namespace bus {

// The stream the events go into. Created at start when missing; an existing one must have
// exactly these settings (it is never changed).
struct StreamConfig {
  std::string name;
  std::vector<std::string> subjects;
  std::chrono::nanoseconds max_age = std::chrono::hours(168);
  std::int64_t max_bytes = 0;  // 0: no limit by size
  int replicas = 1;
  std::chrono::nanoseconds duplicate_window = std::chrono::minutes(2);
};

// Reads the settings of an "mq.jetstream" object: "stream" (default `default_name`), "max_age"
// and "duplicate_window" as durations, "max_bytes" (0: no limit) and "replicas" (1 to 5).
// `obj` null: no stream (nothing set). The subjects are the daemon's own.
base::Result<std::optional<StreamConfig>> StreamConfigFromJson(const nlohmann::json* obj,
                                                               const std::string& default_name);

// Reads a duration such as "168h", "2m", "90s", "1h30m" or "500ms".
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// The shortest such text for `d` ("168h", "2m0s" is written "2m").
std::string DurationText(std::chrono::nanoseconds d);

struct StreamOptions {
  std::size_t max_in_flight = 256;         // messages sent and not yet acknowledged
  std::size_t max_buffered_bytes = 64u << 20;  // payloads held for the server at most
  std::chrono::milliseconds ack_wait{2000};    // a message unacknowledged this long goes again
  std::string client_name;
  Security security;
};

// Thread-safe: Publish, WaitAcked and GetStats may be called from any thread at once.
class StreamPublisher {
 public:
  virtual ~StreamPublisher() = default;

  // Whether `subject` goes into the stream (the others stay core NATS).
  virtual bool Covers(std::string_view subject) const = 0;
  // Takes the message into the buffer; it is sent, and sent again until the server acknowledges
  // it. A full buffer refuses it (counted in Stats::refused and logged).
  virtual base::Status Publish(std::string_view subject, std::string_view data,
                               std::string_view msg_id) = 0;
  // Waits, at most `timeout`, until every message taken so far was acknowledged.
  virtual base::Status WaitAcked(std::chrono::milliseconds timeout) = 0;

  struct Stats {
    bool connected = false;
    std::uint64_t buffered = 0;     // messages not acknowledged yet (in flight included)
    std::uint64_t in_flight = 0;    // sent, waiting for the acknowledgement
    std::uint64_t acked = 0;        // acknowledged as stored
    std::uint64_t duplicates = 0;   // acknowledged as a copy the stream already held
    std::uint64_t resent = 0;       // sends repeated after a lost or refused acknowledgement
    std::uint64_t refused = 0;      // refused by a full buffer: lost for the stream
    std::string last_error;         // the latest failure; empty without one
  };
  virtual Stats GetStats() const = 0;
};

// Connects to `url` (one or more comma-separated "nats://host:port"), creates or checks the
// stream and starts the sending thread. An existing stream with other settings is an error that
// names the differences.
base::Result<std::unique_ptr<StreamPublisher>> OpenStream(const std::string& url,
                                                          const StreamConfig& config,
                                                          const StreamOptions& options);

// The stream's figures for /metrics, named "<prefix>_stream_...".
void WriteStreamMetrics(base::MetricsText* m, const std::string& prefix,
                        const StreamPublisher::Stats& s);
// What /healthz says of the stream: its link down, and the latest failure while messages wait;
// empty when all is well.
std::string StreamTrouble(const StreamPublisher::Stats& s);

// A message id made of `kind`, `key` and a hash of `payload`: the same message always gets the
// same id, and two different messages with the same key do not.
std::string MessageId(std::string_view kind, std::string_view key, std::string_view payload);

}  // namespace bus
