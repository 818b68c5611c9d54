/*
 * Checks how lossy conversion divides invalid input into replaced runs, and that decode_utf8 and
 * append_utf8 agree on one-, two-, three- and four-byte characters up to U+10FFFF.
 */
#include "wire/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace orvik::wire {
namespace {

TEST(Utf8LossyTest, ReplacesMaximalInvalidSubparts) {
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  // F0 9F 98 is a valid start cut off by the end of input, so it is one subpart and gets one mark.
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");          // one truncated sequence, one mark
  // A0 lies outside ED's second-byte range, so ED stands alone and each following continuation
  // byte is its own subpart: three marks.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // encoded surrogate
  // C0 never starts a sequence and AF is a lone continuation byte, so each gets its own mark.
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_EQ(utf8_lossy(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Utf8Test, DecodeAndAppendAgree) {
  struct Case {
    std::uint32_t cp;
    std::string_view bytes;
  };
  static constexpr Case kCases[] = {
      {0x41, "A"}, {0xE9, "\xC3\xA9"}, {0x20AC, "\xE2\x82\xAC"}, {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : kCases) {
    std::string out;
    append_utf8(out, c.cp);
    EXPECT_EQ(out, c.bytes) << c.cp;
    const Utf8Char decoded = decode_utf8(c.bytes, 0);
    EXPECT_EQ(decoded.length, c.bytes.size());
    EXPECT_EQ(decoded.code_point, static_cast<std::int32_t>(c.cp));
  }
  // No UTF-8 form: the replacement character instead.
  for (const std::uint32_t cp : {0xD800u, 0xDFFFu, 0x110000u}) {
    std::string out;
    append_utf8(out, cp);
    EXPECT_EQ(out, kReplacementCharacter) << cp;
  }
  EXPECT_EQ(decode_utf8("\xE2\x82", 0).code_point, -1);
  EXPECT_EQ(decode_utf8("\xE2\x82", 0).length, 2u);
}

}  // namespace
}  // namespace orvik::wire
