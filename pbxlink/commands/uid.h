#pragma once

#include <string>

namespace pbxlink {

// A source of unique identifiers. Thread-safe.
class UIDGenerator {
 public:
  virtual ~UIDGenerator() = default;
  virtual std::string String() = 0;
};

// Random (version 4) UUIDs in the canonical lower-case form with hyphens, 36 characters, from
// the kernel's random source. A failing random source ends the process.
class UID : public UIDGenerator {
 public:
  std::string String() override;
};

}  // namespace pbxlink
