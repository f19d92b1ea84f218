#include "pbxlink/uni/compact_json.h"

#include <charconv>
#include <cstring>
#include <cstdint>

#include "pbxlink/uni/xml_writer.h"

namespace pbxlink::uni {
namespace {

using Json = nlohmann::ordered_json;

bool plainAscii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Whether any of the 8 bytes in `x` is not plainAscii: a byte below 0x20 or from 0x80 on, a
// quote or a backslash. Exact for the word as a whole (not for which byte it is), so plain
// text is passed over 8 bytes at a time and the bytes of a word that needs care one by one.
bool needsCare(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
  const std::uint64_t quote = hasZero(x ^ (kOnes * '"'));
  const std::uint64_t backslash = hasZero(x ^ (kOnes * '\\'));
  return ((x & kHigh) | below_space | quote | backslash) != 0;
}

std::string libraryText(const Json& j, bool replace_invalid) {
  return replace_invalid ? j.dump(-1, ' ', false, Json::error_handler_t::replace) : j.dump();
}

// The escape of `c`, a quote, a backslash or a control character.
void appendEscape(std::string* out, unsigned char c) {
  switch (c) {
    case '"': out->append("\\\""); break;
    case '\\': out->append("\\\\"); break;
    case '\b': out->append("\\b"); break;
    case '\f': out->append("\\f"); break;
    case '\n': out->append("\\n"); break;
    case '\r': out->append("\\r"); break;
    case '\t': out->append("\\t"); break;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out->append(esc, sizeof esc);
    }
  }
}

void appendString(std::string* out, const std::string& s, bool replace_invalid) {
  out->push_back('"');
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::size_t start = i;
    for (std::uint64_t word; i + 8 <= n; i += 8) {
      std::memcpy(&word, s.data() + i, 8);
      if (needsCare(word)) break;
    }
    while (i < n && plainAscii(static_cast<unsigned char>(s[i]))) i++;
    out->append(s, start, i - start);
    if (i == n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // From the first byte past ASCII on (a character boundary), the library escapes and
      // checks the UTF-8; its text comes quoted.
      const std::string rest = libraryText(Json(s.substr(i)), replace_invalid);
      out->append(rest, 1, rest.size() - 2);
      break;
    }
    appendEscape(out, c);
    i++;
  }
  out->push_back('"');
}

template <class Int>
void appendInteger(std::string* out, Int v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, end);
}

void append(std::string* out, const Json& j, bool replace_invalid) {
  switch (j.type()) {
    case Json::value_t::object: {
      out->push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        appendString(out, it.key(), replace_invalid);
        out->push_back(':');
        append(out, it.value(), replace_invalid);
      }
      out->push_back('}');
      return;
    }
    case Json::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const Json& v : j) {
        if (!first) out->push_back(',');
        first = false;
        append(out, v, replace_invalid);
      }
      out->push_back(']');
      return;
    }
    case Json::value_t::string:
      appendString(out, j.get_ref<const std::string&>(), replace_invalid);
      return;
    case Json::value_t::number_integer:
      appendInteger(out, j.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      appendInteger(out, j.get<std::uint64_t>());
      return;
    case Json::value_t::boolean:
      out->append(j.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::null:
      out->append("null");
      return;
    default:  // floating point, binary, discarded: the library's own forms
      out->append(libraryText(j, replace_invalid));
      return;
  }
}

}  // namespace

std::string CompactJson(const nlohmann::ordered_json& j, bool replace_invalid) {
  std::string out;
  out.reserve(256);
  append(&out, j, replace_invalid);
  return out;
}

std::string JsonText(std::string_view text) {
  std::string out;
  if (ValidUtf8(text)) {
    out.assign(text);
    return out;
  }
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = Utf8SequenceLength(text, i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      i++;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace {

// `s` quoted and escaped as the library writes valid UTF-8: a quote, a backslash and the
// control characters escaped, every other byte as it stands. From the first byte past ASCII
// on (a character boundary) the rest is checked once; if it is not UTF-8, its clean text
// (JsonText) is written instead.
void appendText(std::string* out, std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // Whether a word holds a byte to escape (exact for the word as a whole, like needsCare).
  auto needsEscape = [&](std::uint64_t x) {
    const std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
    return (below_space | hasZero(x ^ (kOnes * '"')) | hasZero(x ^ (kOnes * '\\'))) != 0;
  };
  std::string clean;
  bool utf8_checked = false;  // bytes past ASCII may stand as they are
  out->push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    for (std::uint64_t word; i + 8 <= s.size(); i += 8) {
      std::memcpy(&word, s.data() + i, 8);
      if (utf8_checked ? needsEscape(word) : needsCare(word)) break;
    }
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (!(utf8_checked ? c >= 0x20 && c != '"' && c != '\\' : plainAscii(c))) break;
      i++;
    }
    out->append(s.data() + start, i - start);
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 && !utf8_checked) {
      if (!ValidUtf8(s.substr(i))) {
        clean = JsonText(s.substr(i));
        s = clean;
        i = 0;
      }
      utf8_checked = true;
      continue;
    }
    appendEscape(out, c);
    i++;
  }
  out->push_back('"');
}

}  // namespace

void JsonTextWriter::Key(std::string_view name) {
  separate();
  appendText(out_, name);
  out_->push_back(':');
  need_comma_ = false;
}

void JsonTextWriter::Text(std::string_view value) {
  separate();
  appendText(out_, value);
  need_comma_ = true;
}

void JsonTextWriter::Int(std::int64_t value) {
  separate();
  appendInteger(out_, value);
  need_comma_ = true;
}

void JsonTextWriter::Bool(bool value) {
  separate();
  out_->append(value ? "true" : "false");
  need_comma_ = true;
}

void JsonTextWriter::Null() {
  separate();
  out_->append("null");
  need_comma_ = true;
}

}  // namespace pbxlink::uni
