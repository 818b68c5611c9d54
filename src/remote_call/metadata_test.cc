/*
 * Tests metadata validation and insertion. A table checks which keys and values are accepted and
 * what error text a refusal gives. Further tests check that a repeated key replaces the earlier
 * value in its first position, that a map build stops at the first bad pair, and that order and
 * lookup hold across many keys.
 */
#include "remote_call/metadata.h"

#include <gtest/gtest.h>

namespace orvik::remote_call {
namespace {

TEST(MetadataTest, ValidationTable) {
  struct Case {
    std::string key;
    std::string value;
    // Empty when accepted; otherwise the full error text.
    std::string error;
  };
  // Keys are folded to ASCII lower case before they are checked, so "TRACE-BIN" fails on the
  // "-bin" suffix just as "trace-bin" does. A ':' or a non-ASCII byte is not a token character.
  // Values refuse control bytes and DEL, but accept tab and bytes from 0x80 up. Error text quotes
  // the key as given, not folded ("X-K").
  const Case kCases[] = {
      {"x-request-id", "abc 123", ""},
      {"X-Mixed-Case", "v", ""},
      {"a.b_c-d", "", ""},
      {"authorization", "Bearer t0k~!@#", ""},
      {"bad key", "v", "invalid metadata key `bad key`: invalid gRPC metadata key name"},
      {"", "v", "invalid metadata key ``: invalid gRPC metadata key name"},
      {"trace-bin", "v", "invalid metadata key `trace-bin`: invalid gRPC metadata key name"},
      {"TRACE-BIN", "v", "invalid metadata key `TRACE-BIN`: invalid gRPC metadata key name"},
      {":path", "v", "invalid metadata key `:path`: invalid gRPC metadata key name"},
      // Every HTTP token character is a valid field name.
      {"x!y#$%&'*+^`|~", "v", ""},
      {"k\xc3\xa9", "v", "invalid metadata key `k\xc3\xa9`: invalid gRPC metadata key name"},
      {"a(b)", "v", "invalid metadata key `a(b)`: invalid gRPC metadata key name"},
      {"x-k", "a\nb", "invalid metadata value for `x-k`: failed to parse metadata value"},
      {"x-k", std::string("a\0b", 3), "invalid metadata value for `x-k`: failed to parse metadata value"},
      {"x-k", "a\rb", "invalid metadata value for `x-k`: failed to parse metadata value"},
      {"x-k", "a\x7f", "invalid metadata value for `x-k`: failed to parse metadata value"},
      {"X-K", "a\x1f", "invalid metadata value for `X-K`: failed to parse metadata value"},
      {"x-k", "a\x08", "invalid metadata value for `x-k`: failed to parse metadata value"},
      // A tab and bytes from 0x80 up travel as they are.
      {"x-k", "a\tb", ""},
      {"x-k", "caf\xc3\xa9 \xff", ""},
  };
  for (const auto& c : kCases) {
    // A fresh map per case lets a refused pair be checked to leave the map empty.
    MetadataMap map;
    auto inserted = insert_metadata(map, c.key, c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(inserted.has_value()) << c.key;
      ASSERT_EQ(map.entries().size(), 1u);
      // The expected key is lowered with std::tolower, independently of the ASCII-only folding in
      // insert_metadata.
      std::string lower = c.key;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(map.entries()[0].first, lower);
      EXPECT_EQ(map.entries()[0].second, c.value);
    } else {
      ASSERT_FALSE(inserted.has_value()) << c.key;
      EXPECT_EQ(inserted.error().to_string(), c.error);
      EXPECT_TRUE(map.empty());
    }
  }
}

TEST(MetadataTest, LaterValueReplacesEarlierInPlace) {
  // "X-A" folds to "x-a", so it overwrites the first entry's value rather than adding a third
  // entry.
  auto map = metadata_map({{"x-a", "1"}, {"x-b", "2"}, {"X-A", "3"}});
  ASSERT_TRUE(map.has_value());
  const MetadataPairs expected = {{"x-a", "3"}, {"x-b", "2"}};
  EXPECT_EQ(map->entries(), expected);
  ASSERT_NE(map->find("x-a"), nullptr);
  EXPECT_EQ(*map->find("x-a"), "3");
  // find() returns nullptr for a key that was never inserted.
  EXPECT_EQ(map->find("x-c"), nullptr);
}

TEST(MetadataTest, FirstBadPairFailsTheWholeMap) {
  // Building stops at "bad key". The newline value after it is never checked, so the error kind is
  // a key error, not a value error.
  auto map = metadata_map({{"ok", "1"}, {"bad key", "2"}, {"x-v", "\n"}});
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error().kind(), RemoteCallError::Kind::kInvalidMetadataKey);
  EXPECT_EQ(map.error().to_string(), "invalid metadata key `bad key`: invalid gRPC metadata key name");
}

TEST(MetadataTest, ManyKeysEachReplacedKeepTheirFirstPosition) {
  // Two rounds of 20000 keys give 40000 pairs. The second round replaces each value while every
  // key keeps its first-round position.
  MetadataPairs pairs;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20000; ++i) pairs.emplace_back("k" + std::to_string(i), std::to_string(round));
  }
  auto map = metadata_map(pairs);
  ASSERT_TRUE(map.has_value());
  ASSERT_EQ(map->entries().size(), 20000u);
  EXPECT_EQ(map->entries().front(), (std::pair<std::string, std::string>("k0", "1")));
  EXPECT_EQ(map->entries()[19999], (std::pair<std::string, std::string>("k19999", "1")));
  // A lookup in the middle of the map goes through the index, and the index still points at the
  // right entry after the replacements.
  EXPECT_EQ(*map->find("k12345"), "1");
}

}  // namespace
}  // namespace orvik::remote_call
