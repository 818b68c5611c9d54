/*
 * Runs decode_content over a table of encodings, bodies and caps, comparing each whole result,
 * value or error text.
 */
#include "http/content_encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/testing/gzip.h"

namespace orvik::http {
namespace {

using testing::gzip;


TEST(DecodeContentTest, Cases) {
  // Leading bytes that are not text, then 100000 'z's: gzip shrinks it far below 1000 bytes, while
  // inflating it passes that cap.
  const std::string text = "\x08\x01 a protobuf body \xff" + std::string(100000, 'z');
  const std::string packed = gzip(text);
  struct Case {
    std::optional<std::string_view> encoding;
    std::string body;
    std::size_t max;
    std::expected<std::string, std::string> want;
  };
  const Case kCases[] = {
      {std::nullopt, "raw", 1, "raw"},  // the cap applies to inflating only
      {"", "raw", 100, "raw"},
      {"identity", "raw", 100, "raw"},
      {"IDENTITY", "raw", 100, "raw"},
      {"gzip", packed, 1 << 20, text},
      {"GZip", packed, 1 << 20, text},
      {"gzip", packed, 1000, std::unexpected("gzip body inflates beyond 1000 bytes")},
      {"gzip", packed.substr(0, packed.size() / 2), 1 << 20, std::unexpected("gzip body is truncated")},
      {"gzip", "not gzip at all", 1 << 20, std::unexpected("gzip body is corrupt")},
      {"gzip", "", 1 << 20, std::unexpected("gzip body is truncated")},
      {"br", "x", 100, std::unexpected("unsupported content-encoding \"br\"")},
      {"gzip, br", "x", 100, std::unexpected("unsupported content-encoding \"gzip, br\"")},
  };
  for (const Case& c : kCases) {
    // Names the encoding, or "(none)", so a failing row can be identified.
    EXPECT_EQ(decode_content(c.encoding, c.body, c.max), c.want) << c.encoding.value_or("(none)");
  }
}

}  // namespace
}  // namespace orvik::http
