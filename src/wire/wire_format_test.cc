#include "wire/wire_format.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "wire/test_util.h"

namespace orvik::wire {
namespace {

using testing::hex;
using testing::unhex;

Reader reader_of(const std::string& bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return Reader(data, data + bytes.size());
}

TEST(VarintTest, DecodesAndRejects) {
  struct Case {
    std::string_view input;
    std::optional<std::uint64_t> value;  // nullopt: "invalid varint"
    std::size_t consumed;
  };
  static constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"00", 0, 1},
      {"01", 1, 1},
      {"7f", 127, 1},
      {"80 01", 128, 2},
      {"ac 02", 300, 2},
      {"ff ff ff ff 0f", 0xFFFFFFFFu, 5},
      {"80 80 80 80 80 80 80 80 80 01", std::uint64_t{1} << 63, 10},
      {"ff ff ff ff ff ff ff ff ff 01", kMax, 10},
      // Overlong but within ten bytes: accepted, like the reference runtimes.
      {"80 00", 0, 2},
      {"ff ff ff ff ff ff ff ff ff 00", kMax >> 1, 10},
      {"01 ff", 1, 1},  // stops at the first byte without continuation
      // Tenth byte above 1 overflows 64 bits.
      {"ff ff ff ff ff ff ff ff ff 02", std::nullopt, 0},
      {"80 80 80 80 80 80 80 80 80 7f", std::nullopt, 0},
      // Eleven bytes.
      {"80 80 80 80 80 80 80 80 80 80 01", std::nullopt, 0},
      // Truncated.
      {"", std::nullopt, 0},
      {"80", std::nullopt, 0},
      {"ff ff ff", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string bytes = unhex(c.input);
    Reader in = reader_of(bytes);
    std::uint64_t value = 0;
    const Status st = in.read_varint(value);
    if (c.value) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(value, *c.value);
      EXPECT_EQ(bytes.size() - in.remaining(), c.consumed);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), "failed to decode Protobuf message: invalid varint");
    }
  }
}

TEST(VarintTest, EncodesMinimallyWithExactSize) {
  struct Case {
    std::uint64_t value;
    std::string_view bytes;
  };
  const Case cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "80 01"},
      {300, "ac 02"},
      {16383, "ff 7f"},
      {16384, "80 80 01"},
      {0xFFFFFFFFu, "ff ff ff ff 0f"},
      {std::uint64_t{1} << 63, "80 80 80 80 80 80 80 80 80 01"},
      {std::numeric_limits<std::uint64_t>::max(), "ff ff ff ff ff ff ff ff ff 01"},
      // A negative int32 is sign-extended to 64 bits first.
      {static_cast<std::uint64_t>(std::int64_t{-1}), "ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string out(varint_size(c.value), '\0');
    Writer w(out.data());
    w.varint(c.value);
    EXPECT_EQ(w.position(), out.data() + out.size());
    EXPECT_EQ(hex(out), c.bytes);
  }
}

TEST(KeyTest, ReadsNumberAndWireTypeOrFails) {
  struct Case {
    std::string_view input;
    std::uint32_t number;
    WireType type;
    std::string_view error;  // empty: success
  };
  const Case cases[] = {
      {"08", 1, WireType::kVarint, ""},
      {"11", 2, WireType::kSixtyFourBit, ""},
      {"1a", 3, WireType::kLengthDelimited, ""},
      {"23", 4, WireType::kStartGroup, ""},
      {"2c", 5, WireType::kEndGroup, ""},
      {"35", 6, WireType::kThirtyTwoBit, ""},
      {"f8 ff ff ff 0f", 536870911, WireType::kVarint, ""},
      {"00", 0, WireType::kVarint, "invalid tag value: 0"},
      {"02", 0, WireType::kVarint, "invalid tag value: 0"},
      {"0e", 0, WireType::kVarint, "invalid wire type value: 6"},
      {"0f", 0, WireType::kVarint, "invalid wire type value: 7"},
      {"80 80 80 80 10", 0, WireType::kVarint, "invalid key value: 4294967296"},
      {"80", 0, WireType::kVarint, "invalid varint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string bytes = unhex(c.input);
    Reader in = reader_of(bytes);
    std::uint32_t number = 0;
    WireType type = WireType::kVarint;
    const Status st = in.read_key(number, type);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(number, c.number);
      EXPECT_EQ(type, c.type);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().reason(), c.error);
    }
  }
}

TEST(SkipFieldTest, SkipsEveryWireTypeOrFails) {
  struct Case {
    std::string_view name;
    std::uint32_t number;
    WireType type;
    std::string_view input;  // the bytes after the key, then "ee" that must remain
    std::string_view error;  // empty: success, exactly "ee" left
  };
  const Case cases[] = {
      {"varint", 9, WireType::kVarint, "ac 02 ee", ""},
      {"varint truncated", 9, WireType::kVarint, "80", "invalid varint"},
      {"fixed32", 9, WireType::kThirtyTwoBit, "01 02 03 04 ee", ""},
      {"fixed32 short", 9, WireType::kThirtyTwoBit, "01 02 03", "buffer underflow"},
      {"fixed64", 9, WireType::kSixtyFourBit, "01 02 03 04 05 06 07 08 ee", ""},
      {"fixed64 short", 9, WireType::kSixtyFourBit, "01 02 03 04 05 06 07", "buffer underflow"},
      {"delimited", 9, WireType::kLengthDelimited, "03 61 62 63 ee", ""},
      {"delimited empty", 9, WireType::kLengthDelimited, "00 ee", ""},
      {"delimited short", 9, WireType::kLengthDelimited, "05 61 62 63", "buffer underflow"},
      {"delimited bad length", 9, WireType::kLengthDelimited, "ff", "invalid varint"},
      // Group 5 holding a varint, a string and a nested group 6.
      {"group", 5, WireType::kStartGroup, "08 01 12 01 61 33 08 02 34 2c ee", ""},
      {"empty group", 5, WireType::kStartGroup, "2c ee", ""},
      {"group ended by another number", 5, WireType::kStartGroup, "08 01 34", "unexpected end group tag"},
      {"group without end", 5, WireType::kStartGroup, "08 01", "invalid varint"},
      {"group with bad inner key", 5, WireType::kStartGroup, "00", "invalid tag value: 0"},
      {"stray end group", 5, WireType::kEndGroup, "ee", "unexpected end group tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = unhex(c.input);
    Reader in = reader_of(bytes);
    const Status st = in.skip_field(c.number, c.type, kRecursionLimit);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(in.remaining(), 1u);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().reason(), c.error);
    }
  }
}

TEST(SkipFieldTest, NestedGroupsSpendTheBudget) {
  // `depth` groups of number 1 inside each other (the outermost key already read).
  auto nested = [](int depth) {
    std::string bytes;
    for (int i = 1; i < depth; ++i) bytes += '\x0b';
    for (int i = 0; i < depth; ++i) bytes += '\x0c';
    return bytes;
  };
  for (const auto& [depth, ok] : {std::pair{1, true}, {100, true}, {101, false}, {500, false}}) {
    SCOPED_TRACE(depth);
    const std::string bytes = nested(depth);
    Reader in = reader_of(bytes);
    const Status st = in.skip_field(1, WireType::kStartGroup, kRecursionLimit);
    if (ok) {
      EXPECT_TRUE(st.has_value());
      EXPECT_TRUE(in.at_end());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), "failed to decode Protobuf message: recursion limit reached");
    }
  }
}

TEST(Utf8Test, AcceptsWellFormedOnly) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"61 62 63", true},
      {"c3 a9", true},                                          // é
      {"e2 82 ac", true},                                       // €
      {"f0 90 8d 88", true},                                    // U+10348
      {"f4 8f bf bf", true},                                    // U+10FFFF
      {"ef bf bf", true},                                       // U+FFFF
      {"61 61 61 61 61 61 61 61 61 61 61 61 c3 a9 61", true},  // past the eight-byte fast path
      {"00", true},
      {"c0 80", false},                                         // overlong NUL
      {"c1 bf", false},                                         // overlong
      {"e0 80 80", false},                                      // overlong
      {"e0 9f bf", false},                                      // overlong
      {"f0 80 80 80", false},                                   // overlong
      {"ed a0 80", false},                                      // surrogate U+D800
      {"ed bf bf", false},                                      // surrogate U+DFFF
      {"f4 90 80 80", false},                                   // above U+10FFFF
      {"f5 80 80 80", false},
      {"ff", false},
      {"80", false},                                            // lone continuation
      {"e2 82", false},                                         // truncated
      {"e2 28 a1", false},                                      // bad continuation
      {"61 61 61 61 61 61 61 61 61 ff", false},                 // after the fast path
      {"61 61 61 61 61 61 61 c3", false},                       // truncated at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_utf8(unhex(c.bytes)), c.valid);
  }
}

TEST(DecodeErrorTest, TextListsLevelsInnermostFirst) {
  DecodeError error("invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(error.message(), "failed to decode Protobuf message: invalid string value: data is not UTF-8 encoded");
  error.push("FileInfo", "path");
  error.push("GetFileResponse", "file");
  EXPECT_EQ(error.message(),
            "failed to decode Protobuf message: FileInfo.path: GetFileResponse.file: invalid string value: data is "
            "not UTF-8 encoded");
  EXPECT_EQ(wire_type_error(WireType::kVarint, WireType::kLengthDelimited).message(),
            "failed to decode Protobuf message: invalid wire type: LengthDelimited (expected Varint)");
}

}  // namespace
}  // namespace orvik::wire
