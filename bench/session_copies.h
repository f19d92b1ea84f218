#pragma once

// Copies of recorded sessions as distinct calls: the benchmarks interleave many copies of
// every sample, each under its own channel names and ids.
#include <string>
#include <string_view>

#include "pbxlink/ami/ami_event.h"

namespace bench {

inline bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         pbxlink::HeaderNameEquals(s.substr(s.size() - suffix.size()), suffix);
}

// The value of header `name` in copy `k`: channel names and ids get a suffix.
inline std::string Renamed(std::string_view name, std::string_view value, int k) {
  std::string v(value);
  if (v.empty()) return v;
  if (EndsWithNoCase(name, "Channel") || name == "recchan") return v + "k" + std::to_string(k);
  if (EndsWithNoCase(name, "Uniqueid") || EndsWithNoCase(name, "Linkedid")) {
    return v + std::to_string(k);
  }
  return v;
}

}  // namespace bench
