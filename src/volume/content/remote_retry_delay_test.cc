/*
 * Checks siphash13 against fixed answers under the zero key, and checks remote_retry_delay_ms
 * against fixed delays and its ranges for attempts 1 and 2.
 */
#include "volume/content/remote_retry_delay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::volume {
namespace {

// Views the text's bytes without copying; the span is valid only as long as the text.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(SipHash13, KnownAnswersUnderTheZeroKey) {
  // CPython 3.11 hashes bytes with SipHash-1-3; with PYTHONHASHSEED=0 its key
  // is all zeros, so `hash(b) & (2**64 - 1)` gives these independent answers.
  std::string sequence;
  for (int i = 0; i < 64; ++i) sequence.push_back(static_cast<char>(i));
  struct Case {
    std::string input;
    std::uint64_t expected;
  };
  // Lengths 1, 7, 8, 9 and 64 cover a tail-only input, a full 7-byte tail, whole words with an
  // empty tail, and one byte after a whole word.
  const Case kCases[] = {
      {"a", 4644417185603328019ULL},
      {"abcdefg", 7904145750247929094ULL},
      {"abcdefgh", 4574395652268504554ULL},
      {"abcdefghi", 17913969820989044453ULL},
      {sequence, 8493894268803903686ULL},
  };
  for (const auto& c : kCases) EXPECT_EQ(siphash13(bytes_of(c.input)), c.expected) << c.input.size();
}

TEST(RemoteRetryDelay, DeterministicJitterWithinAQuarterOfTheBase) {
  struct Case {
    const char* url;
    std::uint64_t offset, attempt, expected;
  };
  // Expected values computed with the same construction over CPython's hash.
  static const Case kCases[] = {
      {"http://127.0.0.1:9000/o/ab/abcd?md5=x&expires=1", 0, 1, 122},
      {"http://127.0.0.1:9000/o/ab/abcd?md5=x&expires=1", 100, 2, 213},
      {"", 0, 1, 117},
      {"https://store.example/k", 16777216, 3, 323},
  };
  // The cases vary offset and attempt for one URL, and add an empty URL and a 16 MiB offset at
  // attempt 3.
  for (const auto& c : kCases) EXPECT_EQ(remote_retry_delay_ms(c.url, c.offset, c.attempt), c.expected) << c.url;
  // Sweeps 286 offsets (0 to 1995 in steps of 7), so the bounds hold across many hash values and
  // not just the fixed ones.
  for (std::uint64_t offset = 0; offset < 2000; offset += 7) {
    const std::uint64_t first = remote_retry_delay_ms("u", offset, 1);
    const std::uint64_t second = remote_retry_delay_ms("u", offset, 2);
    EXPECT_GE(first, 100u);
    EXPECT_LE(first, 125u);
    EXPECT_GE(second, 200u);
    EXPECT_LE(second, 250u);
  }
}

}  // namespace
}  // namespace orvik::volume
