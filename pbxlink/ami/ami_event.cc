#include "pbxlink/ami/ami_event.h"

namespace pbxlink {

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void AmiEvent::Set(std::string_view name, std::string value) {
  for (auto& h : headers_) {
    if (HeaderNameEquals(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::move(value));
}

std::string_view AmiEvent::Get(std::string_view name) const {
  for (const auto& h : headers_) {
    if (HeaderNameEquals(h.first, name)) return h.second;
  }
  return {};
}

bool AmiEvent::Has(std::string_view name) const {
  for (const auto& h : headers_) {
    if (HeaderNameEquals(h.first, name)) return true;
  }
  return false;
}

}  // namespace pbxlink
