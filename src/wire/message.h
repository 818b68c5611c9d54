#ifndef ORVIK_WIRE_MESSAGE_H_
#define ORVIK_WIRE_MESSAGE_H_

// Interface changes after first use (newest first):
//   - Added (no change needed): Field::kNumber/kOptions/MemberType and
//     Oneof::alternatives/Alternatives/VariantType, for reflection in tests.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "wire/decode_error.h"
#include "wire/wire_format.h"

/// Protocol Buffers (proto3) encoding and decoding of plain C++ structs.
///
/// A message is declared once, as a struct with a name and a field table; the
/// codec derives size, encoding and decoding (with error paths) from it:
///
///   struct PollRemoteCallRequest {
///     std::string call_id;
///     std::string cursor;
///
///     static constexpr std::string_view kName = "PollRemoteCallRequest";
///     static constexpr auto fields() {
///       using M = PollRemoteCallRequest;
///       return std::tuple{wire::field<1>("call_id", &M::call_id),
///                         wire::field<2>("cursor", &M::cursor)};
///     }
///     bool operator==(const PollRemoteCallRequest&) const = default;
///   };
///
/// List the entries in field-number order (the encoder writes them in table
/// order; a static_assert checks it). The member type selects the shape:
///
/// | member type                              | schema                                  |
/// |------------------------------------------|-----------------------------------------|
/// | `T` (scalar, `std::string`)              | singular, written unless default        |
/// | `std::optional<T>`                       | proto3 `optional`; message-typed fields |
/// | `std::vector<T>`                         | repeated (numbers packed by default)    |
/// | `std::map<K, V>`                         | map (entry key 1, value 2)              |
/// | `std::variant<std::monostate, A, B...>`  | oneof, via `wire::oneof(...)`           |
///
/// Scalars: `int32_t`, `int64_t`, `uint32_t`, `uint64_t`, `bool`, `float`,
/// `double`, `std::string` (UTF-8 checked on decoding), and enumerations with
/// an `int32_t` underlying type (any number survives decoding). Options pick
/// other encodings of the same C++ type: `kBytes` (a `std::string` holding
/// bytes), `kZigZag` (sint32/sint64), `kFixed` (fixed32/64, sfixed32/64),
/// `kUnpacked` (repeated numbers written one key each). A message-typed field
/// is any struct declared like the one above.
///
/// A oneof member is a variant whose index i (1-based) holds the i-th
/// alternative; index 0 (monostate) means none is set:
///
///   std::variant<std::monostate, std::string, bool> target;
///   ... wire::oneof("target", &M::target, wire::alt<1>("function_name"),
///                   wire::alt<2>("all")) ...
///
/// Decoding merges like the reference runtimes: a repeated scalar, string or
/// oneof keeps its last value, message fields merge, repeated fields and map
/// entries accumulate (a later map key replaces an earlier one), unknown
/// fields of every wire type are skipped, and a packable repeated field
/// accepts both the packed and the unpacked form.
namespace orvik::wire {

using Options = unsigned;
/// The `std::string` member holds arbitrary bytes (proto `bytes`).
inline constexpr Options kBytes = 1;
/// sint32 / sint64.
inline constexpr Options kZigZag = 2;
/// fixed32 / fixed64 / sfixed32 / sfixed64.
inline constexpr Options kFixed = 4;
/// A repeated number field written with one key per element.
inline constexpr Options kUnpacked = 8;

/// A struct declared for the codec: a `kName` and a `fields()` table.
template <class T>
concept Message = requires {
  { T::kName } -> std::convertible_to<std::string_view>;
  T::fields();
};

/// Encoded length of `message` in bytes.
template <Message T>
[[nodiscard]] std::size_t encoded_size(const T& message);

/// The binary encoding, written into a buffer of exactly `encoded_size` bytes.
template <Message T>
[[nodiscard]] std::string encode(const T& message);

/// Decodes a whole buffer into a default-constructed `T`.
template <Message T>
[[nodiscard]] Result<T> decode(std::span<const std::uint8_t> bytes);

template <Message T>
[[nodiscard]] inline Result<T> decode(std::string_view bytes) {
  return decode<T>(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                 bytes.size()));
}

// ---------------------------------------------------------------------------
// Field table entries.

namespace detail {
template <class M, class Member, std::uint32_t N, Options O>
struct FieldOps;
template <class M, class Variant, class Alts>
struct OneofOps;
}  // namespace detail

inline constexpr std::uint32_t kMaxFieldNumber = (1u << 29) - 1;

/// One field: number `N`, options `O`, name and member.
template <std::uint32_t N, Options O, class M, class Member>
struct Field {
  static_assert(N >= 1 && N <= kMaxFieldNumber, "field numbers run from 1 to 2^29 - 1");
  static constexpr std::uint32_t kNumber = N;
  static constexpr Options kOptions = O;
  static constexpr std::uint32_t kMinNumber = N;
  static constexpr std::uint32_t kMaxNumber = N;
  using MessageType = M;
  using MemberType = Member;
  using Ops = detail::FieldOps<M, Member, N, O>;

  std::string_view name;
  Member M::*member;

  [[nodiscard]] static constexpr bool matches(std::uint32_t number) { return number == N; }
};

template <std::uint32_t N, Options O = 0, class M, class Member>
[[nodiscard]] constexpr Field<N, O, M, Member> field(std::string_view name, Member M::*member) {
  return {name, member};
}

/// One alternative of a oneof: number `N`, options `O`, name.
template <std::uint32_t N, Options O = 0>
struct Alternative {
  static_assert(N >= 1 && N <= kMaxFieldNumber, "field numbers run from 1 to 2^29 - 1");
  static constexpr std::uint32_t kNumber = N;
  static constexpr Options kOptions = O;
  std::string_view name;
};

template <std::uint32_t N, Options O = 0>
[[nodiscard]] constexpr Alternative<N, O> alt(std::string_view name) {
  return {name};
}

/// A oneof: its name (used in error paths), the variant member and its
/// alternatives in variant order (index 1 first).
template <class M, class Variant, class... Alts>
struct Oneof {
  static_assert(std::variant_size_v<Variant> == sizeof...(Alts) + 1,
                "a oneof variant holds std::monostate and one type per alternative");
  static_assert(std::is_same_v<std::variant_alternative_t<0, Variant>, std::monostate>,
                "a oneof variant starts with std::monostate");
  static constexpr std::uint32_t kMinNumber = std::min({Alts::kNumber...});
  static constexpr std::uint32_t kMaxNumber = std::max({Alts::kNumber...});
  using MessageType = M;
  using VariantType = Variant;
  using Alternatives = std::tuple<Alts...>;
  using Ops = detail::OneofOps<M, Variant, std::tuple<Alts...>>;

  std::string_view name;
  Variant M::*member;
  std::tuple<Alts...> alternatives;

  [[nodiscard]] static constexpr bool matches(std::uint32_t number) {
    return ((number == Alts::kNumber) || ...);
  }
};

template <class M, class Variant, class... Alts>
[[nodiscard]] constexpr Oneof<M, Variant, Alts...> oneof(std::string_view name, Variant M::*member,
                                                         Alts... alternatives) {
  return {name, member, std::tuple<Alts...>{alternatives...}};
}

// ---------------------------------------------------------------------------
// Implementation.

namespace detail {

template <class T>
inline constexpr auto kFields = T::fields();

template <class T>
consteval bool fields_ascending() {
  return std::apply(
      [](const auto&... f) {
        [[maybe_unused]] std::uint32_t last = 0;
        [[maybe_unused]] bool ok = true;
        ((ok = ok && std::remove_cvref_t<decltype(f)>::kMinNumber > last,
          last = std::remove_cvref_t<decltype(f)>::kMaxNumber),
         ...);
        return ok;
      },
      kFields<T>);
}

template <Message T>
std::size_t fields_size(const T& message);
template <Message T>
void write_fields(Writer& out, const T& message);
template <Message T>
Status merge_fields(Reader& in, T& message, const std::uint8_t* limit, int budget);

template <class T, bool = std::is_enum_v<T>>
struct IsInt32Enum : std::false_type {};
template <class T>
struct IsInt32Enum<T, true> : std::is_same<std::underlying_type_t<T>, std::int32_t> {};

/// How one value of type V with options O is encoded (without its key).
template <class V, Options O>
struct Value {
  static constexpr bool kIsMessage = Message<V>;
  static constexpr bool kIsString = std::is_same_v<V, std::string>;
  static constexpr bool kIsEnum = std::is_enum_v<V>;
  static constexpr bool kIsFixed = (O & kFixed) != 0 || std::is_floating_point_v<V>;
  static constexpr bool kIsZigZag = (O & kZigZag) != 0;

  static_assert(kIsMessage || kIsString || std::is_same_v<V, bool> || std::is_same_v<V, std::int32_t> ||
                    std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint32_t> ||
                    std::is_same_v<V, std::uint64_t> || std::is_same_v<V, float> ||
                    std::is_same_v<V, double> || kIsEnum,
                "unsupported field type");
  static_assert(IsInt32Enum<V>::value || !kIsEnum, "enumerations are int32 on the wire");
  static_assert(!(O & kBytes) || kIsString, "kBytes applies to std::string members");

  static constexpr bool kIs32 = sizeof(V) == 4;
  static constexpr WireType kWireType = (kIsMessage || kIsString) ? WireType::kLengthDelimited
                                        : kIsFixed ? (kIs32 ? WireType::kThirtyTwoBit : WireType::kSixtyFourBit)
                                                   : WireType::kVarint;
  static constexpr bool kPackable = !kIsMessage && !kIsString;

  // The varint form of an integer value.
  static std::uint64_t to_varint(const V& v) {
    if constexpr (kIsEnum) {
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
    } else if constexpr (std::is_same_v<V, bool>) {
      return v ? 1 : 0;
    } else if constexpr (kIsZigZag && std::is_same_v<V, std::int32_t>) {
      return static_cast<std::uint32_t>((static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31));
    } else if constexpr (kIsZigZag && std::is_same_v<V, std::int64_t>) {
      return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
    } else if constexpr (std::is_signed_v<V>) {
      // Negative int32 values are sign-extended to ten bytes.
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
  static V from_varint(std::uint64_t raw) {
    if constexpr (kIsEnum) {
      return static_cast<V>(static_cast<std::int32_t>(raw));
    } else if constexpr (std::is_same_v<V, bool>) {
      return raw != 0;
    } else if constexpr (kIsZigZag && std::is_same_v<V, std::int32_t>) {
      const auto u = static_cast<std::uint32_t>(raw);
      return static_cast<std::int32_t>((u >> 1) ^ (~(u & 1) + 1));
    } else if constexpr (kIsZigZag && std::is_same_v<V, std::int64_t>) {
      return static_cast<std::int64_t>((raw >> 1) ^ (~(raw & 1) + 1));
    } else {
      return static_cast<V>(raw);  // 32-bit types keep the low 32 bits
    }
  }

  [[nodiscard]] static bool is_default(const V& v) {
    if constexpr (kIsMessage) {
      return false;
    } else if constexpr (kIsString) {
      return v.empty();
    } else if constexpr (std::is_floating_point_v<V>) {
      // -0.0 is not the default.
      if constexpr (kIs32) return std::bit_cast<std::uint32_t>(v) == 0;
      else return std::bit_cast<std::uint64_t>(v) == 0;
    } else {
      return v == V{};
    }
  }

  /// Bytes of the value, including the length prefix of delimited values.
  [[nodiscard]] static std::size_t size(const V& v) {
    if constexpr (kIsMessage) {
      const std::size_t n = fields_size(v);
      return varint_size(n) + n;
    } else if constexpr (kIsString) {
      return varint_size(v.size()) + v.size();
    } else if constexpr (kIsFixed) {
      return kIs32 ? 4 : 8;
    } else {
      return varint_size(to_varint(v));
    }
  }

  static void write(Writer& out, const V& v) {
    if constexpr (kIsMessage) {
      out.varint(fields_size(v));
      write_fields(out, v);
    } else if constexpr (kIsString) {
      out.varint(v.size());
      out.raw(v);
    } else if constexpr (kIsFixed) {
      if constexpr (kIs32) out.fixed32(std::bit_cast<std::uint32_t>(v));
      else out.fixed64(std::bit_cast<std::uint64_t>(v));
    } else {
      out.varint(to_varint(v));
    }
  }

  /// Reads one value (the key is already read and its wire type checked);
  /// scalars and strings replace `v`, messages merge into it.
  [[nodiscard]] static Status read(Reader& in, V& v, int budget) {
    if constexpr (kIsMessage) {
      if (budget <= 0) return decode_error(kRecursionLimitReached);
      const std::uint8_t* limit = nullptr;
      if (auto st = in.begin_nested(limit); !st) return st;
      if (auto st = merge_fields(in, v, limit, budget - 1); !st) return st;
      return in.end_nested(limit);
    } else if constexpr (kIsString) {
      std::string_view bytes;
      if (auto st = in.read_length_delimited(bytes); !st) return st;
      if constexpr (!(O & kBytes)) {
        if (!is_utf8(bytes)) return decode_error(kInvalidUtf8);
      }
      v.assign(bytes);
      return {};
    } else if constexpr (kIsFixed && kIs32) {
      std::uint32_t raw = 0;
      if (auto st = in.read_fixed32(raw); !st) return st;
      v = std::bit_cast<V>(raw);
      return {};
    } else if constexpr (kIsFixed) {
      std::uint64_t raw = 0;
      if (auto st = in.read_fixed64(raw); !st) return st;
      v = std::bit_cast<V>(raw);
      return {};
    } else {
      std::uint64_t raw = 0;
      if (auto st = in.read_varint(raw); !st) return st;
      v = from_varint(raw);
      return {};
    }
  }

  /// Reads one value of a key with wire type `type`.
  [[nodiscard]] static Status read_checked(Reader& in, WireType type, V& v, int budget) {
    if (auto st = check_wire_type(kWireType, type); !st) return st;
    return read(in, v, budget);
  }
};

/// The member shapes: singular, optional, repeated and map.
template <class Member, std::uint32_t N, Options O>
struct Shape {
  static_assert(!Message<Member>, "a message-typed field is a std::optional<Message>");
  using V = Value<Member, O>;
  static std::size_t size(const Member& m) { return V::is_default(m) ? 0 : key_size(N) + V::size(m); }
  static void write(Writer& out, const Member& m) {
    if (V::is_default(m)) return;
    out.key(N, V::kWireType);
    V::write(out, m);
  }
  static Status read(Reader& in, WireType type, Member& m, int budget) {
    return V::read_checked(in, type, m, budget);
  }
};

template <class T, std::uint32_t N, Options O>
struct Shape<std::optional<T>, N, O> {
  using V = Value<T, O>;
  static std::size_t size(const std::optional<T>& m) { return m ? key_size(N) + V::size(*m) : 0; }
  static void write(Writer& out, const std::optional<T>& m) {
    if (!m) return;
    out.key(N, V::kWireType);
    V::write(out, *m);
  }
  static Status read(Reader& in, WireType type, std::optional<T>& m, int budget) {
    if (auto st = check_wire_type(V::kWireType, type); !st) return st;
    if (!m) m.emplace();
    return V::read(in, *m, budget);
  }
};

template <class T, class A, std::uint32_t N, Options O>
struct Shape<std::vector<T, A>, N, O> {
  using V = Value<T, O>;
  static constexpr bool kPacked = V::kPackable && !(O & kUnpacked);

  static std::size_t payload_size(const std::vector<T, A>& m) {
    if constexpr (V::kIsFixed) {
      return m.size() * (V::kIs32 ? 4 : 8);
    } else {
      std::size_t n = 0;
      for (const T& v : m) n += V::size(v);
      return n;
    }
  }
  static std::size_t size(const std::vector<T, A>& m) {
    if (m.empty()) return 0;
    if constexpr (kPacked) {
      const std::size_t n = payload_size(m);
      return key_size(N) + varint_size(n) + n;
    } else {
      return m.size() * key_size(N) + payload_size(m);
    }
  }
  static void write(Writer& out, const std::vector<T, A>& m) {
    if (m.empty()) return;
    if constexpr (kPacked) {
      out.key(N, WireType::kLengthDelimited);
      out.varint(payload_size(m));
      for (const T& v : m) V::write(out, v);
    } else {
      for (const T& v : m) {
        out.key(N, V::kWireType);
        V::write(out, v);
      }
    }
  }
  static Status read(Reader& in, WireType type, std::vector<T, A>& m, int budget) {
    if constexpr (V::kPackable) {
      if (type == WireType::kLengthDelimited) {
        const std::uint8_t* limit = nullptr;
        if (auto st = in.begin_nested(limit); !st) return st;
        while (in.before(limit)) {
          T v{};
          if (auto st = V::read(in, v, budget); !st) return st;
          m.push_back(v);
        }
        return in.end_nested(limit);
      }
    }
    if (auto st = check_wire_type(V::kWireType, type); !st) return st;
    T& v = m.emplace_back();
    return V::read(in, v, budget);
  }
};

template <class K, class T, class C, class A, std::uint32_t N, Options O>
struct Shape<std::map<K, T, C, A>, N, O> {
  using KV = Value<K, 0>;
  using VV = Value<T, O>;
  static_assert(!KV::kIsMessage && !std::is_floating_point_v<K> && !std::is_enum_v<K>,
                "map keys are integers or strings");

  static std::size_t entry_size(const K& k, const T& v) {
    return (KV::is_default(k) ? 0 : key_size(1) + KV::size(k)) +
           (VV::is_default(v) ? 0 : key_size(2) + VV::size(v));
  }
  static std::size_t size(const std::map<K, T, C, A>& m) {
    std::size_t n = 0;
    for (const auto& [k, v] : m) {
      const std::size_t entry = entry_size(k, v);
      n += key_size(N) + varint_size(entry) + entry;
    }
    return n;
  }
  static void write(Writer& out, const std::map<K, T, C, A>& m) {
    for (const auto& [k, v] : m) {
      out.key(N, WireType::kLengthDelimited);
      out.varint(entry_size(k, v));
      if (!KV::is_default(k)) {
        out.key(1, KV::kWireType);
        KV::write(out, k);
      }
      if (!VV::is_default(v)) {
        out.key(2, VV::kWireType);
        VV::write(out, v);
      }
    }
  }
  static Status read(Reader& in, WireType type, std::map<K, T, C, A>& m, int budget) {
    if (auto st = check_wire_type(WireType::kLengthDelimited, type); !st) return st;
    // An entry counts as one level of nesting, like a message.
    if (budget <= 0) return decode_error(kRecursionLimitReached);
    const std::uint8_t* limit = nullptr;
    if (auto st = in.begin_nested(limit); !st) return st;
    K key{};
    T value{};
    while (in.before(limit)) {
      std::uint32_t number = 0;
      WireType inner = WireType::kVarint;
      if (auto st = in.read_key(number, inner); !st) return st;
      Status st;
      if (number == 1) {
        st = KV::read_checked(in, inner, key, budget - 1);
      } else if (number == 2) {
        st = VV::read_checked(in, inner, value, budget - 1);
      } else {
        st = in.skip_field(number, inner, budget - 1);
      }
      if (!st) return st;
    }
    if (auto st = in.end_nested(limit); !st) return st;
    m.insert_or_assign(std::move(key), std::move(value));
    return {};
  }
};

template <class M, class Member, std::uint32_t N, Options O>
struct FieldOps : Shape<Member, N, O> {};

template <class M, class Variant, class... Alts>
struct OneofOps<M, Variant, std::tuple<Alts...>> {
  template <std::size_t I>
  using Alt = std::tuple_element_t<I, std::tuple<Alts...>>;
  template <std::size_t I>
  using V = Value<std::variant_alternative_t<I + 1, Variant>, Alt<I>::kOptions>;
  static constexpr auto kIndices = std::index_sequence_for<Alts...>{};

  // A selected alternative is always written, even when it holds its default.
  static std::size_t size(const Variant& m) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      std::size_t n = 0;
      ((m.index() == I + 1 ? (n = key_size(Alt<I>::kNumber) + V<I>::size(std::get<I + 1>(m))) : 0), ...);
      return n;
    }(kIndices);
  }
  static void write(Writer& out, const Variant& m) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((m.index() == I + 1
                  ? (out.key(Alt<I>::kNumber, V<I>::kWireType), V<I>::write(out, std::get<I + 1>(m)), true)
                  : false) ||
             ...);
    }(kIndices);
  }
  static Status read(Reader& in, std::uint32_t number, WireType type, Variant& m, int budget) {
    Status st;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((number == Alt<I>::kNumber ? (st = read_alternative<I>(in, type, m, budget), true) : false) || ...);
    }(kIndices);
    return st;
  }
  template <std::size_t I>
  static Status read_alternative(Reader& in, WireType type, Variant& m, int budget) {
    if (auto st = check_wire_type(V<I>::kWireType, type); !st) return st;
    // The same alternative again merges (messages) or replaces (scalars);
    // another one replaces the previous choice.
    if (m.index() != I + 1) m.template emplace<I + 1>();
    return V<I>::read(in, std::get<I + 1>(m), budget);
  }
};

// Dispatch from a table entry to its shape.
template <std::uint32_t N, Options O, class M, class Member>
std::size_t entry_size(const Field<N, O, M, Member>& f, const M& m) {
  return Field<N, O, M, Member>::Ops::size(m.*f.member);
}
template <class M, class Variant, class... Alts>
std::size_t entry_size(const Oneof<M, Variant, Alts...>& f, const M& m) {
  return Oneof<M, Variant, Alts...>::Ops::size(m.*f.member);
}
template <std::uint32_t N, Options O, class M, class Member>
void entry_write(const Field<N, O, M, Member>& f, Writer& out, const M& m) {
  Field<N, O, M, Member>::Ops::write(out, m.*f.member);
}
template <class M, class Variant, class... Alts>
void entry_write(const Oneof<M, Variant, Alts...>& f, Writer& out, const M& m) {
  Oneof<M, Variant, Alts...>::Ops::write(out, m.*f.member);
}
template <std::uint32_t N, Options O, class M, class Member>
Status entry_read(const Field<N, O, M, Member>& f, Reader& in, std::uint32_t, WireType type, M& m,
                  int budget) {
  return Field<N, O, M, Member>::Ops::read(in, type, m.*f.member, budget);
}
template <class M, class Variant, class... Alts>
Status entry_read(const Oneof<M, Variant, Alts...>& f, Reader& in, std::uint32_t number, WireType type,
                  M& m, int budget) {
  return Oneof<M, Variant, Alts...>::Ops::read(in, number, type, m.*f.member, budget);
}

template <Message T>
std::size_t fields_size(const T& message) {
  static_assert(fields_ascending<T>(), "list the fields of a message in field-number order");
  return std::apply([&](const auto&... f) { return (std::size_t{0} + ... + entry_size(f, message)); },
                    kFields<T>);
}

template <Message T>
void write_fields(Writer& out, const T& message) {
  std::apply([&](const auto&... f) { (entry_write(f, out, message), ...); }, kFields<T>);
}

template <Message T>
Status merge_fields(Reader& in, T& message, const std::uint8_t* limit, int budget) {
  while (in.before(limit)) {
    std::uint32_t number = 0;
    WireType type = WireType::kVarint;
    if (auto st = in.read_key(number, type); !st) return st;
    Status st;
    const bool known = std::apply(
        [&](const auto&... f) {
          return ((f.matches(number) ? (st = entry_read(f, in, number, type, message, budget), true) : false) ||
                  ...);
        },
        kFields<T>);
    if (!known) {
      st = in.skip_field(number, type, budget);
    } else if (!st) {
      // Which entry failed: the one that matched the number.
      std::apply(
          [&](const auto&... f) {
            (void)((f.matches(number) ? (st.error().push(T::kName, f.name), true) : false) || ...);
          },
          kFields<T>);
    }
    if (!st) return st;
  }
  return {};
}

}  // namespace detail

template <Message T>
std::size_t encoded_size(const T& message) {
  return detail::fields_size(message);
}

template <Message T>
std::string encode(const T& message) {
  const std::size_t size = detail::fields_size(message);
  std::string out;
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    Writer writer(data);
    detail::write_fields(writer, message);
    return size;
  });
  return out;
}

template <Message T>
Result<T> decode(std::span<const std::uint8_t> bytes) {
  T message{};
  Reader reader(bytes.data(), bytes.data() + bytes.size());
  if (auto st = detail::merge_fields(reader, message, bytes.data() + bytes.size(), kRecursionLimit); !st) {
    return std::unexpected(std::move(st).error());
  }
  return message;
}

}  // namespace orvik::wire

/// Declares, at global scope, that the codec functions of message `T` are
/// compiled once in one .cc file (with ORVIK_WIRE_INSTANTIATE_MESSAGE) rather
/// than in every file that uses them.
#define ORVIK_WIRE_EXTERN_MESSAGE(T)                                        \
  extern template std::size_t orvik::wire::encoded_size<T>(const T&);       \
  extern template std::string orvik::wire::encode<T>(const T&);             \
  extern template orvik::wire::Result<T> orvik::wire::decode<T>(std::span<const std::uint8_t>)

#define ORVIK_WIRE_INSTANTIATE_MESSAGE(T)                            \
  template std::size_t orvik::wire::encoded_size<T>(const T&);       \
  template std::string orvik::wire::encode<T>(const T&);             \
  template orvik::wire::Result<T> orvik::wire::decode<T>(std::span<const std::uint8_t>)

#endif  // ORVIK_WIRE_MESSAGE_H_
