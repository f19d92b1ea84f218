#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace base {

// Hashes any string-like key the same way, so that a map keyed by std::string can be looked up
// by a std::string_view (or a literal) without making a string. The keys are short names
// (events, channels, ids): eight bytes at a time, mixed by multiplication, in a few
// instructions where the library's hash is a call and a loop. Not keyed: like the library's,
// it does not stand against keys chosen to collide.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {
    constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15u;
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t h = n * kMul;
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * kMul;
      h ^= h >> 32;
    }
    if (n > 0) {
      std::uint64_t w = 0;
      for (std::size_t i = 0; i < n; i++) {
        w |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
      }
      h = (h ^ w) * kMul;
      h ^= h >> 32;
    }
    h *= kMul;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// A hash map keyed by std::string, looked up by std::string_view without a copy.
template <class Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

}  // namespace base
