#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "pbxlink/uni/compact_json.h"

namespace pbxlink::uni {

// A published payload record. Immutable once sent: one payload is shared by the fan-out, the
// CDR pipeline and the subprograms, so it travels as shared_ptr<const Payload>.
class Payload {
 public:
  virtual ~Payload() = default;
  // The payload's JSON object, keys in their published order.
  virtual nlohmann::ordered_json ToJson() const = 0;
  // Appends the compact text of ToJson(), with bytes that are not UTF-8 replaced by U+FFFD.
  // The records sent at every call change write it straight, without the tree; a record
  // derived from one of those that adds members to ToJson() must override this as well.
  virtual void AppendJsonText(std::string* out) const {
    out->append(CompactJson(ToJson(), /*replace_invalid=*/true));
  }
};

// The compact JSON text of `p` (see Payload::AppendJsonText).
inline std::string JsonTextOf(const Payload& p) {
  std::string out;
  out.reserve(512);
  p.AppendJsonText(&out);
  return out;
}

// One outgoing event of the call model: its name ("calls", "cdr", ...) and its payload.
// Copyable value; the payload is shared and never changed after sending.
struct UniPhoneEvent {
  std::string event;
  std::shared_ptr<const Payload> data;

  // The payload as compact JSON text ("null" without a payload).
  std::string Json() const { return data ? JsonTextOf(*data) : "null"; }
};

}  // namespace pbxlink::uni
