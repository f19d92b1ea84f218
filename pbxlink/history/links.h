#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pbxlink::history {

// Signs the links to recording copies that pbxlink hands out, so that whoever holds one (a
// client, or the PBX fetching it for playback) can follow it without the API token until it
// expires, while a bare or altered name is refused. The key is derived from the token; without
// a token nothing is signed and every link is plain.
// Thread-safe: read-only after construction.
class LinkSigner {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds since the epoch
  LinkSigner(std::string_view token, std::chrono::seconds lifetime, Clock clock = {});

  bool Enabled() const { return !key_.empty(); }
  // The query that signs `name` from now until the lifetime has passed ("expires=..&sig=..");
  // empty when nothing is signed.
  std::string Query(std::string_view name) const;
  // True when `sig` signs `name` until `expires` and that time has not come yet.
  bool Valid(std::string_view name, std::string_view expires, std::string_view sig) const;

 private:
  std::string sign(std::string_view name, std::int64_t expires) const;

  std::string key_;  // raw bytes
  std::chrono::seconds lifetime_;
  Clock clock_;
};

// `s` escaped as one URL path segment: everything but letters, digits and "-._~" as %XX.
std::string PathSegmentEscape(std::string_view s);

// The first 12 hex digits of the SHA-256 of `s`.
std::string ShortHash(std::string_view s);

}  // namespace pbxlink::history
