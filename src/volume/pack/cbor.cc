/*
 * Encodes and decodes CBOR heads, the leading byte of an item whose top three bits hold the major
 * type. Its low five bits hold either the value itself (below 24) or a width code for 1, 2, 4 or 8
 * following big-endian bytes. The writers always choose the width head_size gives, and
 * Reader::read_head enforces the same shortest form, so each value has exactly one accepted
 * encoding. Reader keeps a position into a borrowed span; read_bytes and expect_text read a head
 * and then take that many bytes, checked against what remains.
 */
#include "volume/pack/cbor.h"

#include <algorithm>

namespace orvik::volume::cbor {

void write_head(std::string& out, Major major, std::uint64_t value) {
  const auto type = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
  const std::size_t size = head_size(value);
  if (size == 1) {
    // Here value is below 24, so it fits in the five low bits: unsigned 23 becomes 0x17.
    out.push_back(static_cast<char>(type | value));
    return;
  }
  // Additional information 24..27 announces 1, 2, 4 or 8 big-endian bytes.
  const std::size_t width = size - 1;
  const std::uint8_t info = width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27;
  out.push_back(static_cast<char>(type | info));
  // i counts down from width - 1 to 0, so the most significant byte goes first: 256 with width 2
  // gives 0x01 0x00.
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<char>(value >> (8 * i)));
}

void write_text(std::string& out, std::string_view text) {
  write_head(out, Major::kText, text.size());
  out.append(text);
}

// Every error path returns before pos_ moves, so the offset in a message points at the offending
// head.
std::expected<std::uint64_t, std::string> Reader::read_head(Major major) {
  if (at_end()) return std::unexpected(std::string("unexpected end of data"));
  const std::uint8_t initial = bytes_[pos_];
  const auto actual = static_cast<Major>(initial >> 5);
  const std::uint8_t info = initial & 0x1f;
  if (actual != major) {
    return std::unexpected("expected major type " + std::to_string(static_cast<int>(major)) + ", found " +
                           std::to_string(static_cast<int>(actual)) + " at offset " + std::to_string(pos_));
  }
  if (info < 24) {
    ++pos_;
    return info;
  }
  if (info > 27) {
    return std::unexpected("unsupported additional information " + std::to_string(info) + " at offset " +
                           std::to_string(pos_));
  }
  // Info codes 24..27 map to widths 1, 2, 4 and 8 through 1 << (info - 24).
  const std::size_t width = std::size_t{1} << (info - 24);
  if (remaining() < 1 + width) return std::unexpected(std::string("unexpected end of data"));
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes_[pos_ + 1 + i];
  // Re-measuring the decoded value rejects padded forms: 0x18 0x05 decodes to 5, whose shortest
  // head is one byte, not two.
  if (head_size(value) != 1 + width) {
    return std::unexpected("non-shortest head at offset " + std::to_string(pos_));
  }
  pos_ += 1 + width;
  return value;
}

std::expected<std::span<const std::uint8_t>, std::string> Reader::take(std::uint64_t length) {
  // The length is compared as a 64-bit value before the narrowing cast, so a huge claimed length
  // cannot wrap to a small size_t.
  if (length > remaining()) return std::unexpected(std::string("unexpected end of data"));
  auto out = bytes_.subspan(pos_, static_cast<std::size_t>(length));
  pos_ += static_cast<std::size_t>(length);
  return out;
}

std::expected<std::span<const std::uint8_t>, std::string> Reader::read_bytes() {
  auto length = read_head(Major::kBytes);
  if (!length) return std::unexpected(std::move(length.error()));
  return take(*length);
}

std::expected<void, std::string> Reader::expect_text(std::string_view expected) {
  // The offset in the mismatch message is that of the text's head, saved before read_head moves
  // past it.
  const std::size_t at = pos_;
  auto length = read_head(Major::kText);
  if (!length) return std::unexpected(std::move(length.error()));
  auto text = take(*length);
  if (!text) return std::unexpected(std::move(text.error()));
  // Compares unsigned input bytes with the key's chars one by one. ranges::equal also fails when
  // the lengths differ, so "has" would not match "hash".
  if (!std::ranges::equal(*text, expected, [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
    return std::unexpected("expected key \"" + std::string(expected) + "\" at offset " + std::to_string(at));
  }
  return {};
}

}  // namespace orvik::volume::cbor
