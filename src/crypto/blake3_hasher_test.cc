/*
 * Checks the BLAKE3 wrapper against known digests of the i % 251 byte pattern at lengths 0, 1,
 * 1024, 1025 and 31744, and checks that hashing 200000 bytes in 7777-byte pieces, and finalizing a
 * copy, both give the one-shot digest.
 */
#include "crypto/blake3_hasher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::crypto {
namespace {

// The official test vectors use the input byte pattern i % 251.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  // The pattern wraps at 251: byte 251 is 0 again, byte 252 is 1.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

TEST(Blake3, KnownAnswers) {
  struct Case {
    std::size_t length;
    const char* hex;
  };
  // From BLAKE3's published test_vectors.json (first 32 bytes of each hash).
  static const Case kCases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
  };
  for (const auto& c : kCases) {
    const std::string input = pattern(c.length);
    EXPECT_EQ(blake3_hex(std::string_view(input)), c.hex) << "length " << c.length;
  }
}

TEST(Blake3, IncrementalMatchesOneShot) {
  const std::string input = pattern(200000);
  Blake3Hasher hasher;
  // 7777 does not divide 200000: 25 pieces cover 194425 bytes and substr clamps the last piece to
  // the remaining 5575.
  for (std::size_t at = 0; at < input.size(); at += 7777) {
    hasher.update(std::string_view(input).substr(at, 7777));
  }
  Blake3Hasher copy = hasher;  // finalising must not disturb the state
  EXPECT_EQ(hasher.finalize_hex(), blake3_hex(std::string_view(input)));
  // A copy taken mid-stream must finalize to the same digest as the original.
  EXPECT_EQ(copy.finalize_hex(), hasher.finalize_hex());
}

}  // namespace
}  // namespace orvik::crypto
