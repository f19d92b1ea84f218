#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pbxlink::http {

// What the operator panel under "/panel/" needs from the rest of pbxlink: its page files and a
// snapshot of the live state. Thread-safe: called from HTTP threads.
class PanelSource {
 public:
  struct File {
    std::string_view content_type;
    std::string_view body;
  };
  virtual ~PanelSource() = default;
  // A page file by its name ("index.html", "panel.js"); nothing for an unknown name.
  virtual std::optional<File> Page(std::string_view name) const = 0;
  // {"timestamp": ms, "token_required": bool, "calls": [...], "extensions": [...]}.
  virtual std::string StateJson() = 0;
};

}  // namespace pbxlink::http
