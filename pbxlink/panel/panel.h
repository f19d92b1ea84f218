#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pbxlink/http/panel_source.h"

namespace pbxlink {
class Model;
}

namespace pbxlink::panel {

// The operator panel's side of pbxlink: serves the page compiled into the binary and takes
// snapshots of the live calls and extensions from the model.
// Thread-safe: StateJson reads the model under its shared lock, copying out what it shows.
class Panel : public http::PanelSource {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since 1970-01-01 UTC

  // `token_required`: commands over HTTP need an API token, so the page shows its actions
  // only when it was opened with one.
  Panel(Model* model, bool token_required, Clock clock = {});

  std::optional<File> Page(std::string_view name) const override;
  std::string StateJson() override;

 private:
  Model* model_;
  const bool token_required_;
  Clock clock_;
};

}  // namespace pbxlink::panel
