#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Writes metrics in the Prometheus text exposition format (version 0.0.4): each family once,
// its "# HELP" and "# TYPE" lines first, then its samples.
//
//   MetricsText m;
//   m.Family("pbxlink_ami_up", "gauge", "1 while the AMI link is logged in");
//   m.Sample("pbxlink_ami_up", 1);
//   m.Family("pbxlink_commands_total", "counter", "Commands run, by name");
//   m.Sample("pbxlink_commands_total", 3, {{"command", "daemon.asterisk.ping"}});
//   std::string body = m.Take();
//
// Not thread-safe: one writer per scrape.
class MetricsText {
 public:
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // `type` is "counter" or "gauge"; the help text may hold anything (it is escaped).
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::uint64_t value, Labels labels = {});

  std::string Take() { return std::move(out_); }

  // The content type of the format.
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  std::string out_;
};

}  // namespace base
