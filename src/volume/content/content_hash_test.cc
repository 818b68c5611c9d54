/*
 * Checks hex hashing against fixed digests for empty input and for one zero byte, checks that each
 * digest's key and parse round trip agree, and checks that parsing rejects wrong lengths and
 * non-hex characters.
 */
#include "volume/content/content_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace orvik::volume {
namespace {

TEST(ContentHash, HexDigestAndObjectKey) {
  struct Case {
    std::string bytes;
    const char* hex;
  };
  const Case kCases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {std::string(1, '\0'), "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
  };
  for (const auto& c : kCases) {
    const std::string hex = blake3_hex(std::string_view(c.bytes));
    EXPECT_EQ(hex, c.hex);
    EXPECT_EQ(object_key_for(hex), std::string(c.hex).substr(0, 2) + "/" + c.hex);
    const auto parsed = parse_hex_digest(hex);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(hash_hex(*parsed), hex);
  }
}

TEST(ContentHash, ParseHexDigestIsStrict) {
  // Mixed case parses, and re-encoding yields lower case.
  const std::string good = "AF1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  ASSERT_TRUE(parse_hex_digest(good).has_value());
  EXPECT_EQ(hash_hex(*parse_hex_digest(good)), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // The rejected inputs are: empty, 63 and 65 characters, a non-hex first digit, a trailing space,
  // and 64 non-hex letters.
  for (const std::string& bad : {std::string(), good.substr(1), good + "0", "g" + good.substr(1),
                                 good.substr(0, 63) + " ", std::string(64, 'x')}) {
    EXPECT_FALSE(parse_hex_digest(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orvik::volume
