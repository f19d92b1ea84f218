#include "pbxlink/commands/uid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/log.h"

namespace pbxlink {

namespace {

void fillRandom(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      base::log::Fatal("cannot read random source", {{"error", std::strerror(errno)}});
    }
    got += static_cast<std::size_t>(r);
  }
}

}  // namespace

std::string UID::String() {
  std::uint8_t b[16];
  fillRandom(b, sizeof b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace pbxlink
