/*
 * Checks the CBOR head writer and Reader against fixed hex vectors. A round-trip table writes each
 * major and value, compares the hex and the size with head_size, and reads the bytes back to the
 * same value with nothing left over. A rejection table feeds the reader heads the writer never
 * emits and matches the exact error text. A last test shows that a string length far beyond the
 * input is refused and that expect_text matches a key byte for byte.
 */
#include "volume/pack/cbor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::volume::cbor {
namespace {

// Produces lower-case hex, two digits per byte with the high nibble first, matching the case of
// the vectors.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Parses pairs of digits in base 16 and ignores a trailing odd digit. Empty text gives an empty
// vector, which the empty-input rejection case relies on.
std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(CborHead, ShortestFormAtEveryWidthBoundary) {
  struct Case {
    Major major;
    std::uint64_t value;
    const char* hex;
  };
  // The rows sit on both sides of each width switch: 23/24, 255/256, 65535/65536 and 2^32-1/2^32.
  // The other majors show the type in the top bits; for example, text of length 7 is 0x60 | 7 =
  // 0x67.
  static const Case kCases[] = {
      {Major::kUnsigned, 0, "00"},
      {Major::kUnsigned, 23, "17"},
      {Major::kUnsigned, 24, "1818"},
      {Major::kUnsigned, 255, "18ff"},
      {Major::kUnsigned, 256, "190100"},
      {Major::kUnsigned, 65535, "19ffff"},
      {Major::kUnsigned, 65536, "1a00010000"},
      {Major::kUnsigned, 4294967295ULL, "1affffffff"},
      {Major::kUnsigned, 4294967296ULL, "1b0000000100000000"},
      {Major::kUnsigned, UINT64_MAX, "1bffffffffffffffff"},
      {Major::kBytes, 32, "5820"},
      {Major::kText, 7, "67"},
      {Major::kText, 14, "6e"},
      {Major::kArray, 0, "80"},
      {Major::kArray, 24, "9818"},
      {Major::kMap, 2, "a2"},
      {Major::kMap, 3, "a3"},
  };
  for (const auto& c : kCases) {
    std::string out;
    write_head(out, c.major, c.value);
    EXPECT_EQ(hex(out), c.hex) << c.value;
    EXPECT_EQ(out.size(), head_size(c.value)) << c.value;
    const auto bytes = unhex(c.hex);
    Reader reader(bytes);
    auto read = reader.read_head(c.major);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.value);
    EXPECT_TRUE(reader.at_end());
  }
}

TEST(CborReader, RejectsWhatTheWriterNeverProduces) {
  struct Case {
    const char* hex;
    Major major;
    const char* error;
  };
  // "9f" is major type 4 with info 31, an indefinite length, which the reader treats as
  // unsupported. "20" is major type 1 with value 0, so it fails the major check.
  static const Case kCases[] = {
      {"", Major::kUnsigned, "unexpected end of data"},
      {"1805", Major::kUnsigned, "non-shortest head at offset 0"},
      {"190017", Major::kUnsigned, "non-shortest head at offset 0"},
      {"1a0000ffff", Major::kUnsigned, "non-shortest head at offset 0"},
      {"1b00000000ffffffff", Major::kUnsigned, "non-shortest head at offset 0"},
      {"19ff", Major::kUnsigned, "unexpected end of data"},
      {"1c", Major::kUnsigned, "unsupported additional information 28 at offset 0"},
      {"9f", Major::kArray, "unsupported additional information 31 at offset 0"},
      {"20", Major::kUnsigned, "expected major type 0, found 1 at offset 0"},
      {"a2", Major::kArray, "expected major type 4, found 5 at offset 0"},
  };
  for (const auto& c : kCases) {
    const auto bytes = unhex(c.hex);
    Reader reader(bytes);
    auto read = reader.read_head(c.major);
    ASSERT_FALSE(read.has_value()) << c.hex;
    EXPECT_EQ(read.error(), c.error) << c.hex;
  }
}

TEST(CborReader, StringLengthsAreCheckedAgainstTheInput) {
  // A byte string claiming 2^64 - 1 bytes, followed by two bytes.
  const auto huge = unhex("5bffffffffffffffff0102");
  Reader reader(huge);
  auto bytes = reader.read_bytes();
  ASSERT_FALSE(bytes.has_value());
  // The head itself decodes, but take then sees only two bytes remaining against the claimed
  // length.
  EXPECT_EQ(bytes.error(), "unexpected end of data");

  const auto key = unhex("6468617368");  // "hash"
  Reader ok(key);
  EXPECT_TRUE(ok.expect_text("hash").has_value());
  Reader other(key);
  auto mismatch = other.expect_text("hasp");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), "expected key \"hasp\" at offset 0");
}

}  // namespace
}  // namespace orvik::volume::cbor
