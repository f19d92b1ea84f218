#pragma once

#include <string>

namespace pbxlink::http {

// What "/healthz" and "/metrics" show: the state of the daemon's links and its counters.
// Thread-safe: called from HTTP threads.
class OpsSource {
 public:
  virtual ~OpsSource() = default;
  // Empty while every link the daemon needs is up; otherwise why not ("ami link down").
  virtual std::string Unhealthy() = 0;
  // The metrics in the Prometheus text format.
  virtual std::string Metrics() = 0;
};

}  // namespace pbxlink::http
