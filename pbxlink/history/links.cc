#include "pbxlink/history/links.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <charconv>

namespace pbxlink::history {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(const unsigned char* data, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LinkSigner::LinkSigner(std::string_view token, std::chrono::seconds lifetime, Clock clock)
    : lifetime_(lifetime), clock_(clock ? std::move(clock) : Clock(&NowSeconds)) {
  // A key of its own: a leaked link never reveals anything usable as the token.
  if (!token.empty()) key_ = Hmac(token, "pbxlink recording links");
}

std::string LinkSigner::sign(std::string_view name, std::int64_t expires) const {
  std::string data(name);
  data += '\n';
  data += std::to_string(expires);
  std::string mac = Hmac(key_, data);
  return Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

std::string LinkSigner::Query(std::string_view name) const {
  if (!Enabled()) return "";
  const std::int64_t expires = clock_() + lifetime_.count();
  return "expires=" + std::to_string(expires) + "&sig=" + sign(name, expires);
}

bool LinkSigner::Valid(std::string_view name, std::string_view expires,
                       std::string_view sig) const {
  if (!Enabled()) return false;
  std::int64_t when = 0;
  auto [end, ec] = std::from_chars(expires.data(), expires.data() + expires.size(), when);
  if (expires.empty() || ec != std::errc() || end != expires.data() + expires.size()) {
    return false;
  }
  if (!SameText(sign(name, when), sig)) return false;
  return clock_() < when;
}

std::string PathSegmentEscape(std::string_view s) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

std::string ShortHash(std::string_view s) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return Hex(digest, 6);
}

}  // namespace pbxlink::history
