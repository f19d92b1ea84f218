#include "pbxlink/uni/xml_writer.h"

#include <gtest/gtest.h>

namespace pbxlink::uni {
namespace {

TEST(XmlWriterTest, EscapesAttributeValues) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "PJSIP/201", "PJSIP/201"},
      {"markup", "<a href='x'>&\"", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;"},
      {"line breaks and tab", "a\r\nb\tc", "a&#xD;&#xA;b&#x9;c"},
      {"utf-8 kept", "Иван", "Иван"},
      {"control byte replaced", std::string("a\x01" "b"), "a\xEF\xBF\xBD" "b"},
      {"nul replaced", std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"broken utf-8 replaced", "a\xC3(", "a\xEF\xBF\xBD("},
      {"truncated utf-8 replaced", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendXmlEscaped(&out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(XmlWriterTest, NestsElementsWithEndTags) {
  XmlWriter w;
  w.Open("history").Open("a").Attr("x", "1").Open("b").Close("b").Close("a").Open("c");
  w.Close("c").Close("history");
  EXPECT_EQ(w.Text(), R"(<history><a x="1"><b></b></a><c></c></history>)");
}

}  // namespace
}  // namespace pbxlink::uni
