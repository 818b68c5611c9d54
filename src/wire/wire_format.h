#ifndef ORVIK_WIRE_WIRE_FORMAT_H_
#define ORVIK_WIRE_WIRE_FORMAT_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "wire/decode_error.h"
#include "wire/utf8.h"  // IWYU pragma: export (is_utf8)

/// Low-level pieces of the Protocol Buffers binary format: varints, keys,
/// fixed-width values, unknown-field skipping and UTF-8 checks. Message
/// declarations and the generic codec live in "wire/message.h".
namespace orvik::wire {

enum class WireType : std::uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

/// Levels of nested messages (and groups) allowed below the outermost message;
/// the same budget as the reference runtimes.
inline constexpr int kRecursionLimit = 100;

/// Number of bytes of the varint encoding of `value` (1 to 10).
[[nodiscard]] constexpr std::size_t varint_size(std::uint64_t value) {
  return (static_cast<std::size_t>(std::bit_width(value | 1)) + 6) / 7;
}

/// Number of bytes of the key of field `number`.
[[nodiscard]] constexpr std::size_t key_size(std::uint32_t number) {
  return varint_size(std::uint64_t{number} << 3);
}

/// Writes into a buffer whose size was computed in advance; never allocates
/// and never checks bounds, the caller guarantees room.
class Writer {
 public:
  explicit Writer(char* out) : out_(out) {}

  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      *out_++ = static_cast<char>(static_cast<std::uint8_t>(value) | 0x80);
      value >>= 7;
    }
    *out_++ = static_cast<char>(value);
  }
  void key(std::uint32_t number, WireType type) {
    varint(std::uint64_t{number} << 3 | static_cast<std::uint8_t>(type));
  }
  void fixed32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) *out_++ = static_cast<char>(value >> (8 * i));
  }
  void fixed64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) *out_++ = static_cast<char>(value >> (8 * i));
  }
  void raw(std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(out_, bytes.data(), bytes.size());
    out_ += bytes.size();
  }
  [[nodiscard]] char* position() const { return out_; }

 private:
  char* out_;
};

/// Reads one contiguous buffer from front to back.
///
/// Nested values are read from the whole remaining buffer and their declared
/// end is checked afterwards (`begin_nested`/`end_nested`), the way the
/// reference runtime does it: a value that runs past its enclosing length is
/// reported as "delimited length exceeded".
class Reader {
 public:
  Reader(const std::uint8_t* begin, const std::uint8_t* end) : pos_(begin), end_(end) {}

  [[nodiscard]] std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
  [[nodiscard]] bool at_end() const { return pos_ == end_; }
  [[nodiscard]] const std::uint8_t* position() const { return pos_; }

  /// At most ten bytes; the tenth may only carry the top bit of a 64-bit value.
  [[nodiscard]] Status read_varint(std::uint64_t& value) {
    if (pos_ != end_ && *pos_ < 0x80) {
      value = *pos_++;
      return {};
    }
    return read_varint_slow(value);
  }
  [[nodiscard]] Status read_fixed32(std::uint32_t& value);
  [[nodiscard]] Status read_fixed64(std::uint64_t& value);
  /// A field key: rejects keys above 2^32 - 1, wire types 6 and 7 and field number 0.
  [[nodiscard]] Status read_key(std::uint32_t& number, WireType& type);
  /// A length prefix followed by that many bytes; the view points into the buffer.
  [[nodiscard]] Status read_length_delimited(std::string_view& bytes);

  /// Reads the length prefix of a nested value and returns where it must end.
  [[nodiscard]] Status begin_nested(const std::uint8_t*& limit);
  /// Whether the nested value that ends at `limit` has more bytes.
  [[nodiscard]] bool before(const std::uint8_t* limit) const { return pos_ < limit; }
  /// Checks that the nested value ended exactly at `limit`.
  [[nodiscard]] Status end_nested(const std::uint8_t* limit) const;

  /// Skips the value of an unknown field of the given key; `budget` is the
  /// nesting budget left (groups nest).
  [[nodiscard]] Status skip_field(std::uint32_t number, WireType type, int budget);

 private:
  [[nodiscard]] Status read_varint_slow(std::uint64_t& value);

  const std::uint8_t* pos_;
  const std::uint8_t* end_;
};

/// The error for a known field that arrived with another wire type.
[[nodiscard]] DecodeError wire_type_error(WireType expected, WireType actual);

/// Checks that a known field arrived with the wire type of its declaration.
[[nodiscard]] inline Status check_wire_type(WireType expected, WireType actual) {
  if (expected == actual) return {};
  return std::unexpected(wire_type_error(expected, actual));
}

/// Leaf texts of decode errors.
inline constexpr std::string_view kInvalidVarint = "invalid varint";
inline constexpr std::string_view kBufferUnderflow = "buffer underflow";
inline constexpr std::string_view kInvalidTagZero = "invalid tag value: 0";
inline constexpr std::string_view kDelimitedLengthExceeded = "delimited length exceeded";
inline constexpr std::string_view kRecursionLimitReached = "recursion limit reached";
inline constexpr std::string_view kInvalidUtf8 = "invalid string value: data is not UTF-8 encoded";
inline constexpr std::string_view kUnexpectedEndGroup = "unexpected end group tag";

/// An error value with one of the texts above (or any other).
[[nodiscard]] inline std::unexpected<DecodeError> decode_error(std::string_view reason) {
  return std::unexpected(DecodeError(std::string(reason)));
}

}  // namespace orvik::wire

#endif  // ORVIK_WIRE_WIRE_FORMAT_H_
