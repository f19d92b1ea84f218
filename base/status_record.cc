#include "base/status_record.h"

#include <fmt/format.h>

namespace base {

std::string UptimeText(std::int64_t s) {
  if (s < 0) s = 0;
  std::int64_t m = s / 60, h = s / 3600, d = s / 86400, y = d / 365;
  if (y > 0) return fmt::format("{}y{}d{}h{}m{}s", y, d - 365 * y, h - 24 * d, m - 60 * h, s % 60);
  if (d > 0) return fmt::format("{}d{}h{}m{}s", d, h - 24 * d, m - 60 * h, s % 60);
  if (h > 0) return fmt::format("{}h{}m{}s", h, m - 60 * h, s % 60);
  if (m > 0) return fmt::format("{}m{}s", m, s % 60);
  return fmt::format("{}s", s);
}

StatusRecord StatusRecord::Of(std::string name, std::string version, const Time& start,
                              const Time& now) {
  StatusRecord r;
  r.name = std::move(name);
  r.version = std::move(version);
  r.start = start;
  r.uptime = UptimeText(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
  return r;
}

nlohmann::ordered_json StatusRecord::ToJson() const {
  nlohmann::ordered_json j;
  j["state"] = state;
  if (!last_error.empty()) j["last_error"] = last_error;
  j["name"] = name;
  j["version"] = version;
  j["uptime"] = uptime;
  j["start"] = FormatRfc3339Nano(start);
  return j;
}

}  // namespace base
