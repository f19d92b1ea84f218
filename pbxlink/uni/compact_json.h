#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pbxlink::uni {

// The compact text of `j`: exactly what j.dump() gives (with `replace_invalid`, what
// j.dump(-1, ' ', false, error_handler_t::replace) gives), made faster for the usual payload
// of plain ASCII strings and integers, which are copied as they stand. Strings with other
// bytes, and floating-point numbers, are written by the library itself, so its checks and
// forms hold: invalid UTF-8 throws (or is replaced with `replace_invalid`).
std::string CompactJson(const nlohmann::ordered_json& j, bool replace_invalid = false);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD, so that the JSON
// of a record can always be written (names from the PBX may come in any encoding).
std::string JsonText(std::string_view text);

// Writes compact JSON text straight into a string, without building a tree first: the same
// bytes as CompactJson of the tree holding the same members in the same order, where every
// text has had its bytes that are not UTF-8 replaced by U+FFFD (as JsonText does). Commas
// are placed by the writer; the caller keeps the objects and arrays balanced.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string* out) : out_(out) {}

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  // A member's name; its value follows.
  void Key(std::string_view name);

  void Text(std::string_view value);
  void Int(std::int64_t value);
  void Bool(bool value);
  void Null();

 private:
  void separate() {
    if (need_comma_) out_->push_back(',');
  }
  void open(char c) {
    separate();
    out_->push_back(c);
    need_comma_ = false;
  }
  void close(char c) {
    out_->push_back(c);
    need_comma_ = true;
  }

  std::string* out_;
  bool need_comma_ = false;  // a value was written at this level: the next one needs a comma
};

}  // namespace pbxlink::uni
