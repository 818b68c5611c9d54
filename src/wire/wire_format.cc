/*
 * Reads the protobuf wire format: a Reader advances pos_ through a byte buffer, reading varints,
 * little-endian fixed-width values, field keys and length-delimited payloads, and skipping unknown
 * fields. Each read checks remaining() before advancing and returns a Status, where an empty one
 * means success and a failure carries a decode error with a text such as kBufferUnderflow. Nested
 * messages are framed by begin_nested, which yields the end pointer without moving past the
 * payload, and end_nested, which requires that decoding stopped exactly there. wire_type_error
 * builds texts such as "invalid wire type: LengthDelimited (expected Varint)".
 */
#include "wire/wire_format.h"

#include <algorithm>
#include <string>

namespace orvik::wire {
namespace {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::kVarint:
      return "Varint";
    case WireType::kSixtyFourBit:
      return "SixtyFourBit";
    case WireType::kLengthDelimited:
      return "LengthDelimited";
    case WireType::kStartGroup:
      return "StartGroup";
    case WireType::kEndGroup:
      return "EndGroup";
    case WireType::kThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "Unknown";
}

}  // namespace

Status Reader::read_varint_slow(std::uint64_t& value) {
  std::uint64_t result = 0;
  // At most ten bytes are read, and never past the buffer; running out of either without a
  // terminating byte is an invalid varint.
  const std::size_t available = std::min<std::size_t>(10, remaining());
  for (std::size_t count = 0; count < available; ++count) {
    const std::uint8_t byte = *pos_++;
    result |= std::uint64_t{byte & 0x7Fu} << (7 * count);
    if (byte < 0x80) {
      // The tenth byte holds only bit 63; anything more overflows 64 bits.
      if (count == 9 && byte >= 0x02) return decode_error(kInvalidVarint);
      value = result;
      return {};
    }
  }
  return decode_error(kInvalidVarint);
}

Status Reader::read_fixed32(std::uint32_t& value) {
  if (remaining() < 4) return decode_error(kBufferUnderflow);
  value = 0;
  // Least significant byte first: "01 00 00 00" reads as 1.
  for (int i = 0; i < 4; ++i) value |= std::uint32_t{pos_[i]} << (8 * i);
  pos_ += 4;
  return {};
}

Status Reader::read_fixed64(std::uint64_t& value) {
  if (remaining() < 8) return decode_error(kBufferUnderflow);
  value = 0;
  for (int i = 0; i < 8; ++i) value |= std::uint64_t{pos_[i]} << (8 * i);
  pos_ += 8;
  return {};
}

Status Reader::read_key(std::uint32_t& number, WireType& type) {
  std::uint64_t key = 0;
  if (auto st = read_varint(key); !st) return st;
  // A key must fit in 32 bits; "80 80 80 80 10" reports 4294967296.
  if (key > 0xFFFFFFFFu) return decode_error("invalid key value: " + std::to_string(key));
  const auto type_bits = static_cast<std::uint8_t>(key & 0x07);
  // Wire types 6 and 7 do not exist. The type is checked before the field number, so key 0x06
  // reports wire type 6 rather than tag 0.
  if (type_bits > 5) return decode_error("invalid wire type value: " + std::to_string(type_bits));
  number = static_cast<std::uint32_t>(key >> 3);
  if (number == 0) return decode_error(kInvalidTagZero);
  type = static_cast<WireType>(type_bits);
  return {};
}

Status Reader::read_length_delimited(std::string_view& bytes) {
  std::uint64_t length = 0;
  if (auto st = read_varint(length); !st) return st;
  // The 64-bit length is compared before it is narrowed to size_t, so an oversized length cannot
  // wrap into a small one.
  if (length > remaining()) return decode_error(kBufferUnderflow);
  bytes = std::string_view(reinterpret_cast<const char*>(pos_), static_cast<std::size_t>(length));
  pos_ += length;
  return {};
}

// The payload stays unread: the caller decodes inside it and then passes limit to end_nested.
Status Reader::begin_nested(const std::uint8_t*& limit) {
  std::uint64_t length = 0;
  if (auto st = read_varint(length); !st) return st;
  if (length > remaining()) return decode_error(kBufferUnderflow);
  limit = pos_ + length;
  return {};
}

Status Reader::end_nested(const std::uint8_t* limit) const {
  if (pos_ != limit) return decode_error(kDelimitedLengthExceeded);
  return {};
}

// budget is the number of nesting levels still allowed, and each group level spends one. A budget
// of zero fails before anything is read, even for a plain scalar, which is how a group at the
// deepest allowed message level is rejected.
Status Reader::skip_field(std::uint32_t number, WireType type, int budget) {
  if (budget <= 0) return decode_error(kRecursionLimitReached);
  std::uint64_t length = 0;
  switch (type) {
    case WireType::kVarint: {
      std::uint64_t ignored = 0;
      return read_varint(ignored);
    }
    case WireType::kThirtyTwoBit:
      length = 4;
      break;
    case WireType::kSixtyFourBit:
      length = 8;
      break;
    case WireType::kLengthDelimited:
      if (auto st = read_varint(length); !st) return st;
      break;
    case WireType::kStartGroup:
      // A group runs to the end-group key of the same number; its fields are
      // skipped one level deeper.
      for (;;) {
        std::uint32_t inner_number = 0;
        WireType inner_type = WireType::kVarint;
        if (auto st = read_key(inner_number, inner_type); !st) return st;
        if (inner_type == WireType::kEndGroup) {
          // An end group must close the group it is in: "c3 3e cc 3e" opens field 1000 but closes
          // field 1001.
          if (inner_number != number) return decode_error(kUnexpectedEndGroup);
          return {};
        }
        if (auto st = skip_field(inner_number, inner_type, budget - 1); !st) return st;
      }
    case WireType::kEndGroup:
      return decode_error(kUnexpectedEndGroup);
  }
  if (length > remaining()) return decode_error(kBufferUnderflow);
  pos_ += length;
  return {};
}

DecodeError wire_type_error(WireType expected, WireType actual) {
  std::string text = "invalid wire type: ";
  text.append(wire_type_name(actual)).append(" (expected ").append(wire_type_name(expected)).append(")");
  return DecodeError(std::move(text));
}

}  // namespace orvik::wire
