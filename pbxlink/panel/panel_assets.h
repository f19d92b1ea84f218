#pragma once

#include <string_view>
#include <vector>

namespace pbxlink::panel {

// One file of the operator panel's page, compiled into the binary.
struct Asset {
  std::string_view name;
  std::string_view content_type;
  std::string_view body;
};

const std::vector<Asset>& Assets();

}  // namespace pbxlink::panel
