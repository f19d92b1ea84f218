#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Standard Base64 with padding.
std::string Base64Encode(std::string_view in);
// The same, appended to `out`.
void Base64Append(std::string* out, std::string_view in);
// Nothing when the text is not standard padded Base64.
std::optional<std::string> Base64Decode(std::string_view in);

}  // namespace base
