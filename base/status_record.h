#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/rfc3339.h"

namespace base {

// "59s", "1m1s", "1h0m0s", "1d2h3m4s", "1y0d0h0m0s" from whole seconds.
std::string UptimeText(std::int64_t seconds);

// The status both daemons answer with.
struct StatusRecord {
  std::string state = "ok";
  std::string last_error;  // left out when empty
  std::string name;
  std::string version;
  std::string uptime;
  Time start;

  // Filled for a service of this name and version started at `start`, as seen at `now`.
  static StatusRecord Of(std::string name, std::string version, const Time& start,
                         const Time& now);
  nlohmann::ordered_json ToJson() const;
};

}  // namespace base
