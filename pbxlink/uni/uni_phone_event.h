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
};

// One outgoing event of the call model: its name ("calls", "cdr", ...) and its payload.
// Copyable value; the payload is shared and never changed after sending.
struct UniPhoneEvent {
  std::string event;
  std::shared_ptr<const Payload> data;

  // The payload as compact JSON text ("null" without a payload).
  std::string Json() const { return data ? CompactJson(data->ToJson()) : "null"; }
};

}  // namespace pbxlink::uni
