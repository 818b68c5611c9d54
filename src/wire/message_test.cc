/*
 * Tests the message codec on the Everything, Inner, Node and Empty test messages: exact encoded
 * bytes, round trips, how decoding merges repeated input, skipping of unknown fields, error texts
 * with their field path, the nesting limit, and damaged input. Expected bytes are written as hex
 * text and converted with unhex and hex, so failures print readable byte lists. Every encoding
 * test also requires encoded_size to equal the real length and decode to give back an equal
 * message. Table-driven tests run each case under SCOPED_TRACE so that a failure names its case.
 */
#include "wire/message.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "wire/codec_test_messages.h"
#include "wire/test_util.h"

namespace orvik::wire {
namespace {

using testing::Color;
using testing::Empty;
using testing::Everything;
using testing::hex;
using testing::Inner;
using testing::Node;
using testing::unhex;

// The string defaults to empty, so make_inner(2) sets only the number and leaves s at its default.
Inner make_inner(std::int32_t a, std::string s = "") {
  Inner m;
  m.a = a;
  m.s = std::move(s);
  return m;
}

// Every decode error message starts with this text; the error tests compare only what follows it,
// and the damage test checks for it on every failure.
constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

// On a decode failure this records a non-fatal failure with the error text and returns a default
// Everything, so the caller's comparison still runs and reports the difference.
Everything decoded(std::string_view input_hex) {
  auto result = decode<Everything>(unhex(input_hex));
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return result.value_or(Everything{});
}

// Sets every field, most of them to edge values: integer minimums and maximums, an enum built from
// a raw integer, -0.0 inside packed doubles, empty strings inside repeated and map fields, and a
// oneof holding a message. It seeds both the round trip and the damage tests.
Everything full() {
  Everything m;
  m.i32 = -7;
  m.i64 = std::numeric_limits<std::int64_t>::min();
  m.u32 = std::numeric_limits<std::uint32_t>::max();
  m.u64 = std::numeric_limits<std::uint64_t>::max();
  m.b = true;
  m.f = 1.5f;
  m.d = -2.25;
  m.s32 = -3;
  m.s64 = std::numeric_limits<std::int64_t>::min();
  m.fx32 = 0xDEADBEEF;
  m.fx64 = 0x0123456789ABCDEF;
  m.sfx32 = -2;
  m.sfx64 = -3;
  // A two-byte UTF-8 character, so the string field passes the decoder's UTF-8 check.
  m.str = "h\xC3\xA9llo";
  // The explicit length 3 keeps the leading NUL and everything after it; without it the literal
  // would stop at the NUL.
  m.raw = std::string("\x00\xFF\x80", 3);
  m.color = Color{9};
  // Optional fields hold zero and empty values on purpose: unlike plain fields they must still be
  // written and come back as present.
  m.opt_i32 = 0;
  m.opt_str = "";
  m.opt_color = Color::kGreen;
  m.inner = make_inner(-1, "in");
  m.packed_i32 = {1, -1, 300};
  m.unpacked_u64 = {0, 1ull << 40};
  m.packed_s64 = {-1, 1};
  m.packed_fx32 = {1, 2};
  m.packed_d = {0.5, -0.0};
  m.strs = {"", "a"};
  m.raws = {std::string("\x00", 1), ""};
  m.inners = {Inner{}, make_inner(2)};
  m.colors = {Color::kRed, Color{-4}};
  m.counts = {{"a", 1}, {"", 0}, {"b", 0}};
  m.by_id = {{-1, Inner{}}, {5, make_inner(0, "five")}};
  m.blobs = {{0, ""}, {7, std::string("\x01\x02", 2)}};
  m.choice.emplace<Everything::kChoiceInner>(make_inner(3));
  m.last = true;
  return m;
}

// Each case gives a message and its exact encoding. A key is the field number shifted left by
// three, ORed with the wire type: "08" is field 1 as a varint, "72" (14 << 3 | 2) is field 14
// length-delimited. "f8 ff ff ff 0f" decodes to 0xFFFFFFF8, that is field 536870911 with wire type
// 0. An int32 of -1 is sign-extended to 64 bits, which takes ten varint bytes, while sint32 -1
// zigzags to 1 and needs one byte.
TEST(MessageEncodeTest, WritesExactBytes) {
  struct Case {
    std::string_view name;
    Everything message;
    std::string_view bytes;
  };
  // Starts from a default Everything and applies one setter, so each case lists only the fields it
  // changes.
  auto with = [](auto set) {
    Everything m;
    set(m);
    return m;
  };
  const Case cases[] = {
      {"nothing set", Everything{}, ""},
      {"negative int32 takes ten bytes", with([](Everything& m) { m.i32 = -1; }), "08 ff ff ff ff ff ff ff ff ff 01"},
      {"bool", with([](Everything& m) { m.b = true; }), "28 01"},
      {"float", with([](Everything& m) { m.f = 1.5f; }), "35 00 00 c0 3f"},
      {"negative zero is not the default", with([](Everything& m) { m.d = -0.0; }), "39 00 00 00 00 00 00 00 80"},
      {"sint32", with([](Everything& m) { m.s32 = -1; }), "40 01"},
      {"sint64 minimum", with([](Everything& m) { m.s64 = std::numeric_limits<std::int64_t>::min(); }),
       "48 ff ff ff ff ff ff ff ff ff 01"},
      {"fixed32", with([](Everything& m) { m.fx32 = 1; }), "55 01 00 00 00"},
      {"sfixed32", with([](Everything& m) { m.sfx32 = -2; }), "65 fe ff ff ff"},
      {"enum", with([](Everything& m) { m.color = Color::kRed; }), "80 01 01"},
      {"unknown negative enum", with([](Everything& m) { m.color = Color{-5}; }),
       "80 01 fb ff ff ff ff ff ff ff ff 01"},
      {"optional zero is written", with([](Everything& m) { m.opt_i32 = 0; }), "88 01 00"},
      {"optional empty string is written", with([](Everything& m) { m.opt_str.emplace(); }), "92 01 00"},
      {"optional enum zero is written", with([](Everything& m) { m.opt_color = Color::kUnspecified; }), "98 01 00"},
      {"present empty message", with([](Everything& m) { m.inner = Inner{}; }), "a2 01 00"},
      {"packed int32", with([](Everything& m) { m.packed_i32 = {1, 300, -1}; }),
       "aa 01 0d 01 ac 02 ff ff ff ff ff ff ff ff ff 01"},
      {"unpacked uint64", with([](Everything& m) { m.unpacked_u64 = {1, 2}; }), "b0 01 01 b0 01 02"},
      {"packed sint64", with([](Everything& m) { m.packed_s64 = {-1, 1}; }), "ba 01 02 01 02"},
      {"packed fixed32", with([](Everything& m) { m.packed_fx32 = {1, 2}; }), "c2 01 08 01 00 00 00 02 00 00 00"},
      {"repeated strings keep empty ones", with([](Everything& m) { m.strs = {"", "a"}; }), "d2 01 00 d2 01 01 61"},
      {"packed enums", with([](Everything& m) { m.colors = {Color::kRed, Color{7}}; }), "ea 01 02 01 07"},
      {"map entry", with([](Everything& m) { m.counts = {{"a", 1}}; }), "f2 01 05 0a 01 61 10 01"},
      {"map entry of defaults", with([](Everything& m) { m.counts = {{"", 0}}; }), "f2 01 00"},
      {"map with message value", with([](Everything& m) { m.by_id = {{-1, Inner{}}}; }),
       "fa 01 0d 08 ff ff ff ff ff ff ff ff ff 01 12 00"},
      {"oneof string alternative empty", with([](Everything& m) { m.choice.emplace<Everything::kChoiceStr>(); }),
       "8a 02 00"},
      {"oneof zero number", with([](Everything& m) { m.choice.emplace<Everything::kChoiceU64>(0u); }), "98 02 00"},
      {"oneof empty message", with([](Everything& m) { m.choice.emplace<Everything::kChoiceEmpty>(); }), "a2 02 00"},
      {"oneof bytes alternative", with([](Everything& m) { m.choice.emplace<Everything::kChoiceRaw>("\xff"); }),
       "aa 02 01 ff"},
      {"largest field number", with([](Everything& m) { m.last = true; }), "f8 ff ff ff 0f 01"},
      {"fields in number order", with([](Everything& m) {
         // Assigned in reverse order, yet the expected bytes give field 1, then field 14, then the
         // largest number: the encoder orders output by field number, not by assignment.
         m.last = true;
         m.str = "x";
         m.i32 = 1;
       }),
       "08 01 72 01 78 f8 ff ff ff 0f 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = encode(c.message);
    EXPECT_EQ(hex(bytes), c.bytes);
    // encoded_size must predict the encoder's output length exactly, not just bound it.
    EXPECT_EQ(encoded_size(c.message), bytes.size());
    auto back = decode<Everything>(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.message);
  }
}

TEST(MessageEncodeTest, RoundTripsEveryShape) {
  const Everything m = full();
  const std::string bytes = encode(m);
  EXPECT_EQ(encoded_size(m), bytes.size());
  auto back = decode<Everything>(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
}

// 3 << 20 is 3,145,728 bytes; a length from 2^21 up to 2^28 needs four varint bytes, and the raw
// field's key fits in one byte.
TEST(MessageEncodeTest, RoundTripsLargeBytes) {
  Everything m;
  m.raw.resize(3 << 20);
  // Truncating i * 131 + 7 to a byte gives a repeating but non-uniform pattern, so a shifted or
  // misplaced chunk fails the comparison.
  for (std::size_t i = 0; i < m.raw.size(); ++i) m.raw[i] = static_cast<char>(i * 131 + 7);
  const std::string bytes = encode(m);
  EXPECT_EQ(bytes.size(), 1 + 4 + m.raw.size());  // key, four-byte length, payload
  auto back = decode<Everything>(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->raw, m.raw);
}

// Decoding merges repeated input: a scalar keeps its last value, messages merge field by field,
// packed and unpacked runs are both accepted, a map entry missing its key or value takes the
// default, a later entry for a key replaces the earlier one, and the last oneof alternative wins
// unless it is the same message alternative, which merges. "08 81 80 80 80 10" is the varint 2^32
// + 1, and int32 keeps its low 32 bits, giving 1; "08 81 00" is 1 with a redundant zero byte.
TEST(MessageDecodeTest, MergesLikeTheReferenceRuntime) {
  struct Case {
    std::string_view name;
    std::string_view input;
    Everything expected;
  };
  auto with = [](auto set) {
    Everything m;
    set(m);
    return m;
  };
  const Case cases[] = {
      {"a repeated scalar keeps the last value", "08 01 08 02", with([](Everything& m) { m.i32 = 2; })},
      {"a repeated string keeps the last value", "72 01 61 72 01 62", with([](Everything& m) { m.str = "b"; })},
      {"message fields merge", "a2 01 02 08 05 a2 01 03 12 01 78",
       with([](Everything& m) { m.inner = make_inner(5, "x"); })},
      {"a packed field accepts unpacked elements", "a8 01 07 aa 01 02 08 09",
       with([](Everything& m) { m.packed_i32 = {7, 8, 9}; })},
      {"an unpacked field accepts a packed run", "b2 01 02 03 04 b0 01 05",
       with([](Everything& m) { m.unpacked_u64 = {3, 4, 5}; })},
      {"an empty packed run", "aa 01 00", Everything{}},
      {"a later map entry replaces an earlier one", "f2 01 05 0a 01 61 10 01 f2 01 05 0a 01 61 10 02",
       with([](Everything& m) { m.counts = {{"a", 2}}; })},
      {"a map entry without key", "f2 01 02 10 07", with([](Everything& m) { m.counts = {{"", 7}}; })},
      {"a map entry without value", "f2 01 03 0a 01 62", with([](Everything& m) { m.counts = {{"b", 0}}; })},
      {"a map entry with an unknown field", "f2 01 07 0a 01 61 18 05 10 03",
       with([](Everything& m) { m.counts = {{"a", 3}}; })},
      {"a map entry with value before key", "f2 01 05 10 03 0a 01 61", with([](Everything& m) { m.counts = {{"a", 3}}; })},
      {"the last oneof alternative wins", "8a 02 01 61 98 02 05",
       with([](Everything& m) { m.choice.emplace<Everything::kChoiceU64>(5u); })},
      {"the last oneof alternative wins (reverse)", "98 02 05 8a 02 01 61",
       with([](Everything& m) { m.choice.emplace<Everything::kChoiceStr>("a"); })},
      {"the same message alternative merges", "92 02 02 08 05 92 02 03 12 01 78",
       with([](Everything& m) { m.choice.emplace<Everything::kChoiceInner>(make_inner(5, "x")); })},
      {"alternatives of one C++ type stay apart", "aa 02 01 ff",
       with([](Everything& m) { m.choice.emplace<Everything::kChoiceRaw>("\xff"); })},
      {"an unknown enum number survives", "80 01 07", with([](Everything& m) { m.color = Color{7}; })},
      {"a negative enum number survives", "80 01 fb ff ff ff ff ff ff ff ff 01",
       with([](Everything& m) { m.color = Color{-5}; })},
      {"int32 keeps the low 32 bits of a wide varint", "08 81 80 80 80 10", with([](Everything& m) { m.i32 = 1; })},
      {"any non-zero varint is true", "28 02", with([](Everything& m) { m.b = true; })},
      {"an optional zero is present", "88 01 00", with([](Everything& m) { m.opt_i32 = 0; })},
      {"an overlong varint is accepted", "08 81 00", with([](Everything& m) { m.i32 = 1; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded(c.input), c.expected);
  }
}

// Field 1000 as a varint is 8000 << 0, written "c0 3e" (0x40 | 0x80, then 8000 >> 7 = 0x3e); the
// low three bits of the first byte select the wire type, from c0 (varint) to c5 (32-bit). "0b 0c"
// are the start-group and end-group keys of field 1.
TEST(MessageDecodeTest, SkipsUnknownFieldsOfEveryWireType) {
  // Field 1 = 1 before and field 14 = "x" after each unknown field of number 1000.
  const std::string_view unknown[] = {
      "c0 3e ac 02",                    // varint
      "c1 3e 01 02 03 04 05 06 07 08",  // 64-bit
      "c2 3e 02 ff ff",                 // delimited; not UTF-8, but unknown
      "c2 3e 00",                       // empty delimited
      "c3 3e 08 01 12 01 61 c4 3e",     // group with fields
      "c3 3e 0b 0c c4 3e",              // group holding a group of number 1
      "c5 3e 01 02 03 04",              // 32-bit
  };
  Everything expected;
  expected.i32 = 1;
  expected.str = "x";
  for (std::string_view field : unknown) {
    SCOPED_TRACE(field);
    EXPECT_EQ(decoded(std::string("08 01 ") + std::string(field) + " 72 01 78"), expected);
    // Inside a nested message too.
    Everything nested;
    nested.inner = make_inner(4);
    // Every test payload here is under 128 bytes, so its length fits in the single varint byte
    // written below.
    const std::string inner_bytes = unhex(std::string(field) + " 08 04");
    EXPECT_EQ(decoded("a2 01 " + hex(std::string(1, static_cast<char>(inner_bytes.size()))) + " " + hex(inner_bytes)),
              nested);
  }
  // Empty has no fields of its own, so it must skip a varint, an empty group and a fixed32 field
  // (0x15 is field 2, wire type 5) and still succeed.
  auto empty = decode<Empty>(unhex("08 01 c3 3e c4 3e 15 00 00 00 00"));
  EXPECT_TRUE(empty.has_value());
}

// Errors inside a known field carry a path of "Message.field: " entries, innermost first, as in
// "Inner.s: Everything.inner: ...". Errors in keys and unknown fields have no entry for the field
// being read. "80 80 80 80 10" decodes to 2^32 = 4294967296, one above the largest key; "0e" is
// field 1 with the nonexistent wire type 6.
TEST(MessageDecodeTest, ReportsErrorsWithTheirPath) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view text;  // after the common prefix
  };
  const Case cases[] = {
      {"truncated varint", "08", "Everything.i32: invalid varint"},
      {"truncated key", "80", "invalid varint"},
      {"field number 0", "00", "invalid tag value: 0"},
      {"field number 0 after a field", "08 01 00 01", "invalid tag value: 0"},
      {"wire type 6", "0e", "invalid wire type value: 6"},
      {"key above 32 bits", "80 80 80 80 10", "invalid key value: 4294967296"},
      {"wrong wire type", "0a 01 01", "Everything.i32: invalid wire type: LengthDelimited (expected Varint)"},
      {"string for fixed32", "52 00", "Everything.fx32: invalid wire type: LengthDelimited (expected ThirtyTwoBit)"},
      {"varint for a message", "a0 01 00", "Everything.inner: invalid wire type: Varint (expected LengthDelimited)"},
      {"varint for a map", "f0 01 00", "Everything.counts: invalid wire type: Varint (expected LengthDelimited)"},
      {"varint for a string oneof alternative", "88 02 00",
       "Everything.choice: invalid wire type: Varint (expected LengthDelimited)"},
      {"64-bit for a packed int32", "a9 01 00 00 00 00 00 00 00 00",
       "Everything.packed_i32: invalid wire type: SixtyFourBit (expected Varint)"},
      {"string longer than the buffer", "72 05 61", "Everything.str: buffer underflow"},
      {"string not UTF-8", "72 01 ff", "Everything.str: invalid string value: data is not UTF-8 encoded"},
      {"optional string not UTF-8", "92 01 02 c0 80",
       "Everything.opt_str: invalid string value: data is not UTF-8 encoded"},
      {"repeated string not UTF-8", "d2 01 01 61 d2 01 01 ed",
       "Everything.strs: invalid string value: data is not UTF-8 encoded"},
      {"fixed32 cut short", "55 01 02", "Everything.fx32: buffer underflow"},
      {"fixed64 cut short", "59 01", "Everything.fx64: buffer underflow"},
      {"nested string not UTF-8", "a2 01 03 12 01 ff",
       "Inner.s: Everything.inner: invalid string value: data is not UTF-8 encoded"},
      {"nested field number 0", "a2 01 01 00", "Everything.inner: invalid tag value: 0"},
      {"nested value runs past its message", "a2 01 01 08 96 01", "Everything.inner: delimited length exceeded"},
      {"nested length beyond the buffer", "a2 01 05 08 01", "Everything.inner: buffer underflow"},
      {"nested length not a varint", "a2 01 ff", "Everything.inner: invalid varint"},
      {"repeated message element", "e2 01 00 e2 01 02 08 80",
       "Inner.a: Everything.inners: invalid varint"},
      {"packed run overruns its length", "aa 01 01 ac 02", "Everything.packed_i32: delimited length exceeded"},
      {"packed fixed run not a multiple of four", "c2 01 03 01 02 03", "Everything.packed_fx32: buffer underflow"},
      {"map key not UTF-8", "f2 01 03 0a 01 ff", "Everything.counts: invalid string value: data is not UTF-8 encoded"},
      {"map value of wrong wire type", "f2 01 02 12 00", "Everything.counts: invalid wire type: LengthDelimited (expected Varint)"},
      {"map message value", "fa 01 05 12 03 12 01 ff",
       "Inner.s: Everything.by_id: invalid string value: data is not UTF-8 encoded"},
      {"oneof message alternative", "92 02 03 12 01 ff",
       "Inner.s: Everything.choice: invalid string value: data is not UTF-8 encoded"},
      {"unknown delimited field cut short", "c2 3e 05 61", "buffer underflow"},
      {"unknown varint cut short", "08 01 c0 3e 80", "invalid varint"},
      {"stray end group", "c4 3e", "unexpected end group tag"},
      {"group closed by another number", "c3 3e cc 3e", "unexpected end group tag"},
      {"unterminated group", "c3 3e 08 01", "invalid varint"},
      {"unknown field inside a nested message", "a2 01 02 c2 3e", "Everything.inner: invalid varint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decode<Everything>(unhex(c.input));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), std::string(kPrefix) + std::string(c.text));
  }
}

// Builds a single path of depth children below the root, with ids 1 through depth; depth 0 gives a
// bare root.
Node chain(int depth) {
  Node root;
  Node* tip = &root;
  for (int i = 1; i <= depth; ++i) {
    // Each children vector gets one element, and tip moves to it right away, so no pointer into a
    // vector outlives a growth of that vector.
    tip->children.emplace_back().id = static_cast<std::uint32_t>(i);
    tip = &tip->children.back();
  }
  return root;
}

// Decoding a chain of 100 succeeds, while 101 fails with one "Node.children" path entry per level
// it entered.
TEST(MessageDecodeTest, LimitsNestingToOneHundredLevels) {
  const std::string ok = encode(chain(100));
  auto decoded_ok = decode<Node>(ok);
  ASSERT_TRUE(decoded_ok.has_value()) << decoded_ok.error().message();
  EXPECT_EQ(*decoded_ok, chain(100));

  auto too_deep = decode<Node>(encode(chain(101)));
  ASSERT_FALSE(too_deep.has_value());
  std::string expected(kPrefix);
  for (int i = 0; i < 101; ++i) expected += "Node.children: ";
  expected += "recursion limit reached";
  EXPECT_EQ(too_deep.error().message(), expected);

  // Unknown fields spend the budget as well: a group at the innermost level
  // that the budget still allows for messages is one level too deep.
  std::string payload = unhex("c3 3e c4 3e");
  // Wraps the empty group in 100 messages by hand: each level prefixes key 0x12 (field 2,
  // length-delimited) and the varint length of what it wraps.
  for (int i = 0; i < 100; ++i) {
    std::string len;
    std::size_t n = payload.size();
    do {
      // Base-128 varint, low seven bits first, with the high bit set while bits remain: 300
      // becomes "ac 02".
      len.push_back(static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0)));
      n >>= 7;
    } while (n);
    payload = unhex("12") + len + payload;
  }
  auto deep_group = decode<Node>(payload);
  ASSERT_FALSE(deep_group.has_value());
  // The reason and the path are checked separately; the path has one entry for each of the 100
  // message levels.
  EXPECT_EQ(deep_group.error().reason(), "recursion limit reached");
  EXPECT_EQ(deep_group.error().path().size(), 100u);
}

TEST(MessageDecodeTest, DamagedInputNeverBreaksTheDecoder) {
  // Every prefix and many single-byte corruptions of a full message: each
  // either fails cleanly or yields a message that survives its own round trip.
  const std::string good = encode(full());
  auto check = [](const std::string& bytes) {
    auto result = decode<Everything>(bytes);
    if (!result) {
      // A failure must still come through the normal error path, with the common prefix.
      EXPECT_TRUE(result.error().message().starts_with(kPrefix));
      return;
    }
    // Compared through the encoding: a corrupted float may be a NaN, which
    // never equals itself.
    const std::string bytes_again = encode(*result);
    auto again = decode<Everything>(bytes_again);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(hex(encode(*again)), hex(bytes_again));
  };
  // Every proper prefix, including the empty one, is decoded.
  for (std::size_t n = 0; n < good.size(); ++n) check(good.substr(0, n));
  for (std::size_t i = 0; i < good.size(); ++i) {
    // Zero, one, the largest one-byte varint, a bare continuation byte, and 0xff give each
    // position a terminating, a continuing and a high-bit value.
    for (unsigned char replacement : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
      std::string bytes = good;
      bytes[i] = static_cast<char>(replacement);
      check(bytes);
    }
  }
}

// Both the string_view and the byte-span overloads accept empty input; empty input decodes as all
// defaults.
TEST(MessageDecodeTest, EmptyInputGivesDefaults) {
  auto result = decode<Everything>(std::string_view());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, Everything{});
  auto empty_span = decode<Everything>(std::span<const std::uint8_t>());
  ASSERT_TRUE(empty_span.has_value());
}

}  // namespace
}  // namespace orvik::wire
