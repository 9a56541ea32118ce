// Strings in the programs' JSON: valid UTF-8 whatever the bytes, and the
// bytes recoverable.
#include <gtest/gtest.h>

#include <string>

#include "app/json_text.h"

namespace torvane {
namespace {

TEST(JsonText, ValidUtf8GoesOutAsItIsAndEveryOtherByteAsItsOwnEscape) {
  const struct {
    const char* name;
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", "camera.bin", "\"camera.bin\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"controls and DEL", std::string("a\nb\x01\x7f", 5), "\"a\\u000ab\\u0001\\u007f\""},
      {"two-, three- and four-byte UTF-8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xb7",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xb7\""},
      {"a lone byte", "\xff.bin", "\"\\udcff.bin\""},
      {"Latin-1", "caf\xe9", "\"caf\\udce9\""},
      {"a cut sequence", "\xe2\x82", "\"\\udce2\\udc82\""},
      {"overlong", "\xc0\xaf", "\"\\udcc0\\udcaf\""},
      {"overlong three-byte", "\xe0\x80\xaf", "\"\\udce0\\udc80\\udcaf\""},
      {"a surrogate", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonString(c.text), c.json);
  }
  // An empty string is written as JSON null, not as an empty string.
  EXPECT_EQ(JsonStringOrNull(""), "null");
}

// The reverse of the escape above: code points 0xDC80 to 0xDCFF append only their low byte (0xdcff
// gives 0xff). Every other code point is encoded as UTF-8.
TEST(JsonText, AnEscapedByteComesBackAsThatByte) {
  const struct {
    unsigned code;
    std::string bytes;
  } cases[] = {
      {0x41, "A"}, {0xe9, "\xc3\xa9"}, {0x20ac, "\xe2\x82\xac"}, {0x1f4f7, "\xf0\x9f\x93\xb7"},
      {0xdcff, "\xff"}, {0xdc80, "\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::string out;
    AppendCodePoint(c.code, &out);
    EXPECT_EQ(out, c.bytes);
  }
}

}  // namespace
}  // namespace torvane
