// A stored history value, as the database hands it back, decoded and written out again in
// both of its forms.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "pbxlink/history/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json j = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return 0;
  if (auto r = pbxlink::history::RecordFromJson(j)) {
    (void)r->ToJson().dump();
    (void)r->ToXml();
  }
  if (auto d = pbxlink::history::DetailFromJson(j)) {
    (void)d->ToJson().dump();
    (void)d->ToXml();
  }
  return 0;
}
