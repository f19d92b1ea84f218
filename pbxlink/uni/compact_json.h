#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace pbxlink::uni {

// The compact text of `j`: exactly what j.dump() gives (with `replace_invalid`, what
// j.dump(-1, ' ', false, error_handler_t::replace) gives), made faster for the usual payload
// of plain ASCII strings and integers, which are copied as they stand. Strings with other
// bytes, and floating-point numbers, are written by the library itself, so its checks and
// forms hold: invalid UTF-8 throws (or is replaced with `replace_invalid`).
std::string CompactJson(const nlohmann::ordered_json& j, bool replace_invalid = false);

}  // namespace pbxlink::uni
