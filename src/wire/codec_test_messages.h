/*
 * Declares messages for exercising the wire codec. Each struct pairs plain members with a kName
 * and an ascending fields() table, and encode, decode and encoded_size derive all their work from
 * that table. Everything covers every scalar type, option and member shape, including maps, a
 * oneof and the highest legal field number. Inner serves as a nested message, a map value and a
 * oneof alternative; Empty is a message with no fields; Node nests itself to test the depth limit.
 * Defaulted operator== lets round-trip results be compared whole.
 */
#ifndef ORVIK_WIRE_CODEC_TEST_MESSAGES_H_
#define ORVIK_WIRE_CODEC_TEST_MESSAGES_H_

// Test-only messages covering every shape and scalar type of the codec; the
// same messages are in testdata/codec_test.proto (package orvik.wire.test) so
// the conformance test can hold them against the reference runtime.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "wire/message.h"

namespace orvik::wire::testing {

// The codec requires an int32 underlying type. kUnspecified is 0, which is the default, so a
// singular field holding it is not written.
enum class Color : std::int32_t { kUnspecified = 0, kRed = 1, kGreen = 2 };

struct Inner {
  std::int32_t a = 0;
  std::string s;

  static constexpr std::string_view kName = "Inner";
  static constexpr auto fields() {
    using M = Inner;
    return std::tuple{field<1>("a", &M::a), field<2>("s", &M::s)};
  }
  bool operator==(const Inner&) const = default;
};

struct Empty {
  static constexpr std::string_view kName = "Empty";
  // An empty tuple, so the message encodes to zero bytes. When it is chosen as a oneof alternative
  // it is still written, as its key plus a zero length.
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Empty&) const = default;
};

struct Everything {
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  bool b = false;
  // Floating-point members always use the fixed 32- or 64-bit wire types. A -0.0 counts as set and
  // is written.
  float f = 0;
  double d = 0;
  std::int32_t s32 = 0;
  std::int64_t s64 = 0;
  std::uint32_t fx32 = 0;
  std::uint64_t fx64 = 0;
  std::int32_t sfx32 = 0;
  std::int64_t sfx64 = 0;
  std::string str;
  // Marked kBytes in the table, so decoding skips the UTF-8 check that str gets.
  std::string raw;
  Color color = Color::kUnspecified;
  std::optional<std::int32_t> opt_i32;
  std::optional<std::string> opt_str;
  std::optional<Color> opt_color;
  // Message-typed fields must be std::optional. A repeated occurrence on the wire merges into the
  // Inner already held.
  std::optional<Inner> inner;
  std::vector<std::int32_t> packed_i32;
  // kUnpacked writes one key per element, but decoding still accepts either form.
  std::vector<std::uint64_t> unpacked_u64;
  std::vector<std::int64_t> packed_s64;
  std::vector<std::uint32_t> packed_fx32;
  std::vector<double> packed_d;
  std::vector<std::string> strs;
  std::vector<std::string> raws;
  std::vector<Inner> inners;
  std::vector<Color> colors;
  std::map<std::string, std::uint64_t> counts;
  std::map<std::int32_t, Inner> by_id;
  std::map<std::uint64_t, std::string> blobs;
  // These are the variant indices of choice; index 0 (monostate) means no alternative is set.
  static constexpr std::size_t kChoiceStr = 1;
  static constexpr std::size_t kChoiceInner = 2;
  static constexpr std::size_t kChoiceU64 = 3;
  static constexpr std::size_t kChoiceEmpty = 4;
  static constexpr std::size_t kChoiceRaw = 5;
  // std::string appears at both index 1 and index 5, so alternatives must be reached by index.
  // Only index 5 is read without the UTF-8 check, because alternative 37 is kBytes.
  std::variant<std::monostate, std::string, Inner, std::uint64_t, Empty, std::string> choice;
  // The number 536870911 is kMaxFieldNumber (2^29 - 1). Its key, shifted left by 3, is 2^32 - 8,
  // which needs a five-byte varint.
  bool last = false;

  static constexpr std::string_view kName = "Everything";
  static constexpr auto fields() {
    using M = Everything;
    return std::tuple{field<1>("i32", &M::i32),
                      field<2>("i64", &M::i64),
                      field<3>("u32", &M::u32),
                      field<4>("u64", &M::u64),
                      field<5>("b", &M::b),
                      field<6>("f", &M::f),
                      field<7>("d", &M::d),
                      field<8, kZigZag>("s32", &M::s32),
                      field<9, kZigZag>("s64", &M::s64),
                      field<10, kFixed>("fx32", &M::fx32),
                      field<11, kFixed>("fx64", &M::fx64),
                      field<12, kFixed>("sfx32", &M::sfx32),
                      field<13, kFixed>("sfx64", &M::sfx64),
                      field<14>("str", &M::str),
                      field<15, kBytes>("raw", &M::raw),
                      field<16>("color", &M::color),
                      field<17>("opt_i32", &M::opt_i32),
                      field<18>("opt_str", &M::opt_str),
                      field<19>("opt_color", &M::opt_color),
                      field<20>("inner", &M::inner),
                      field<21>("packed_i32", &M::packed_i32),
                      field<22, kUnpacked>("unpacked_u64", &M::unpacked_u64),
                      field<23, kZigZag>("packed_s64", &M::packed_s64),
                      field<24, kFixed>("packed_fx32", &M::packed_fx32),
                      field<25>("packed_d", &M::packed_d),
                      field<26>("strs", &M::strs),
                      field<27, kBytes>("raws", &M::raws),
                      field<28>("inners", &M::inners),
                      field<29>("colors", &M::colors),
                      field<30>("counts", &M::counts),
                      field<31>("by_id", &M::by_id),
                      field<32, kBytes>("blobs", &M::blobs),
                      oneof("choice", &M::choice, alt<33>("choice_str"), alt<34>("choice_inner"),
                            alt<35>("choice_u64"), alt<36>("choice_empty"), alt<37, kBytes>("choice_raw")),
                      field<536870911>("last", &M::last)};
  }
  bool operator==(const Everything&) const = default;
};

/// A recursive message, for the nesting budget.
struct Node {
  std::uint32_t id = 0;
  // Each child is a nested message that costs one unit of the decode nesting budget, so a deep
  // chain of children reaches the recursion limit.
  std::vector<Node> children;

  static constexpr std::string_view kName = "Node";
  static constexpr auto fields() {
    using M = Node;
    return std::tuple{field<1>("id", &M::id), field<2>("children", &M::children)};
  }
  bool operator==(const Node&) const = default;
};

}  // namespace orvik::wire::testing

#endif  // ORVIK_WIRE_CODEC_TEST_MESSAGES_H_
