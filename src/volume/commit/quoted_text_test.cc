#include "volume/commit/quoted_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvik::volume {
namespace {

TEST(QuotedText, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string text;
    const char* quoted;
  };
  const Case kCases[] = {
      {"a/b.txt", "\"a/b.txt\""},
      {"", "\"\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "\"nul\\u{0}x\""},
      {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xc2\x85", "\"\\u{85}\""},          // C1 control NEL
      {"bad\xff", "\"bad\\x{ff}\""},         // not UTF-8
      {"\xed\xa0\x80", "\"\\x{ed}\\x{a0}\\x{80}\""},  // an encoded surrogate
  };
  // The raw input is streamed with a failure so the failing case can be identified.
  for (const auto& c : kCases) EXPECT_EQ(quoted_text(c.text), c.quoted) << c.text;
}

}  // namespace
}  // namespace orvik::volume
