#include "pbxlink/uni/compact_json.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace pbxlink::uni {
namespace {

using Json = nlohmann::ordered_json;

// Every control character, the characters JSON escapes, 0x7f and plain text.
std::string everyAsciiByte() {
  std::string s;
  for (int c = 0; c < 0x80; c++) s.push_back(static_cast<char>(c));
  return s;
}

TEST(CompactJsonTest, WritesExactlyWhatTheLibraryWrites) {
  const Json cases[] = {
      Json::object(),
      Json::array(),
      Json(nullptr),
      Json(true),
      Json(false),
      Json(0),
      Json(-42),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(0.1),
      Json(-1.5e300),
      Json(""),
      Json(everyAsciiByte()),
      Json("Привет, 世界 😀 and back to ASCII \"quoted\"\n"),
      Json("ascii first, then é, then a tab\t"),
      {{"Event", "calls"}, {"empty", ""}, {"n", 5}, {"list", {1, "two", nullptr, {{"k", false}}}}},
      {{"key \"with\" quotes\\", {{"\x01", Json::array()}}}, {"ключ", "значение"}},
  };
  for (const Json& j : cases) {
    SCOPED_TRACE(j.dump());
    EXPECT_EQ(CompactJson(j), j.dump());
    EXPECT_EQ(CompactJson(j, /*replace_invalid=*/true),
              j.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

// Plain text is passed over 8 bytes at a time: every byte value, at every place of a word and
// across words, must still be escaped (or handed to the library) exactly where it stands.
TEST(CompactJsonTest, EveryByteAtEveryPlaceOfALongString) {
  for (int c = 0; c < 0x100; c++) {
    for (std::size_t at = 0; at < 19; at++) {
      std::string text(19, 'a');
      text[at] = static_cast<char>(c);
      if (c >= 0x80) text.insert(at + 1, "\x80");  // a whole character where one was begun
      const Json j(text);
      SCOPED_TRACE(testing::Message() << "byte " << c << " at " << at);
      if (c >= 0xc2 && c <= 0xdf) {  // a two-byte character: valid UTF-8, written as it is
        EXPECT_EQ(CompactJson(j), j.dump());
      }
      EXPECT_EQ(CompactJson(j, /*replace_invalid=*/true),
                j.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  }
}

TEST(CompactJsonTest, InvalidUtf8ThrowsOrIsReplacedAsTheLibraryDoes) {
  const std::string bad[] = {"abc\xff", "\xc3", "ok \xe2\x82 cut", "\x80\x80 start"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    const Json j = {{"Name", text}, {"next", "plain"}};
    EXPECT_THROW((void)j.dump(), Json::type_error);
    EXPECT_THROW((void)CompactJson(j), Json::type_error);
    EXPECT_EQ(CompactJson(j, /*replace_invalid=*/true),
              j.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

// The writer's text of one string value.
std::string writtenText(std::string_view text) {
  std::string out;
  JsonTextWriter w(&out);
  w.Text(text);
  return out;
}

// Each byte value at each place of a word and across words, as a whole character where it
// begins one and alone where it cannot, in plain text and after a character past ASCII:
// the writer escapes what the library escapes and replaces what is not UTF-8 as JsonText
// does.
TEST(JsonTextWriterTest, EveryByteAtEveryPlaceAsTheLibraryWritesItsCleanText) {
  for (const std::string prefix : {"", "\xc3\xa9"}) {
    for (int c = 0; c < 0x100; c++) {
      for (std::size_t at = 0; at < 19; at++) {
        for (bool whole : {false, true}) {
          std::string text(19, 'a');
          text[at] = static_cast<char>(c);
          if (whole && c >= 0xc2 && c <= 0xdf) text.insert(at + 1, "\x80");
          text.insert(0, prefix);
          SCOPED_TRACE(testing::Message() << "byte " << c << " at " << at << " whole " << whole
                                          << " prefix " << prefix.size());
          EXPECT_EQ(writtenText(text), Json(JsonText(text)).dump());
        }
      }
    }
  }
  for (const std::string text : {"", "Привет, 世界 😀 \"q\"\n", "abc\xff", "ok \xe2\x82 cut"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(writtenText(text), Json(JsonText(text)).dump());
  }
}

TEST(JsonTextWriterTest, CommasAndNestingAsInTheTreesText) {
  std::string out;
  JsonTextWriter w(&out);
  w.BeginObject();
  w.Key("a");
  w.Text("x");
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.Key("k");
  w.Int(-5);
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Int(std::numeric_limits<std::int64_t>::min());
  w.EndArray();
  w.Key("o");
  w.BeginObject();
  w.EndObject();
  w.Key("n\xff\"");
  w.Bool(false);
  w.EndObject();
  const Json want = {{"a", "x"},
                     {"list", {1, true, nullptr, {{"k", -5}}, Json::array(),
                               std::numeric_limits<std::int64_t>::min()}},
                     {"o", Json::object()},
                     {JsonText("n\xff\""), false}};
  EXPECT_EQ(out, want.dump());
}

}  // namespace
}  // namespace pbxlink::uni
