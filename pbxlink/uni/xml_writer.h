#pragma once

#include <string>
#include <string_view>

namespace pbxlink::uni {

// Builds an XML text element by element: Open, then its Attrs, then children, then Close.
// Every element is written with an explicit end tag (<a x="1"></a>). Attribute values and
// names are escaped; characters that XML 1.0 cannot carry become U+FFFD.
// Not thread-safe; one writer per document.
class XmlWriter {
 public:
  XmlWriter& Open(std::string_view name);
  // REQUIRES: called right after Open or another Attr of the same element.
  XmlWriter& Attr(std::string_view name, std::string_view value);
  XmlWriter& Close(std::string_view name);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void EndStartTag();

  std::string out_;
  bool start_tag_open_ = false;
};

// The length of the valid UTF-8 sequence that starts at text[i], or 0 when there is none.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i);
bool ValidUtf8(std::string_view text);

// Appends the escaped form of `text` for use inside an attribute value.
void AppendXmlEscaped(std::string* out, std::string_view text);

}  // namespace pbxlink::uni
