// Holds every message declaration of the codec against Google's protobuf
// runtime, which reads the .proto files themselves: names, numbers, types,
// labels and presence must agree, Google's bytes must decode here to the same
// values, and our bytes must be Google's canonical bytes for those values.

#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "protos/common_v1.h"
#include "protos/runtime_v1.h"
#include "protos/server_v1.h"
#include "protos/volume_v2.h"
#include "protos/well_known.h"
#include "wire/codec_test_messages.h"
#include "wire/message.h"
#include "wire/test_util.h"

namespace orvik::protos {
namespace {

namespace gp = google::protobuf;
using FD = gp::FieldDescriptor;
using wire::testing::hex;
using wire::testing::unhex;

// Collects every import error as a "file:line:column: message" line. SchemasLoad then requires
// empty text, and a failed import prints what went wrong.
class CollectErrors : public gp::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& file, int line, int column, const std::string& message) override {
    text += file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message + "\n";
  }
  std::string text;
};

/// The schemas as Google's runtime reads them from the source tree.
struct Schemas {
  // All three roots are mapped to the empty virtual path, so an import such as
  // "orvik/common/v1/common.proto" resolves from whichever root holds the file.
  gp::compiler::DiskSourceTree tree;
  CollectErrors errors;
  // Held by pointer because it is built in the constructor, after tree and errors, which it refers
  // to.
  std::unique_ptr<gp::compiler::Importer> importer;
  // Builds dynamic messages for descriptors taken from the importer's pool.
  gp::DynamicMessageFactory factory;

  Schemas() {
    tree.MapPath("", ORVIK_SOURCE_DIR "/src/protos/proto");
    tree.MapPath("", ORVIK_SOURCE_DIR "/src/wire/testdata");
    tree.MapPath("", "/usr/include");  // google/protobuf/timestamp.proto
    importer = std::make_unique<gp::compiler::Importer>(&tree, &errors);
    for (const char* file : {"orvik/common/v1/common.proto", "orvik/runtime/v1/runtime.proto",
                             "orvik/server/v1/auth.proto", "orvik/volume/v2/volume.proto", "codec_test.proto"}) {
      // A failed import records a non-fatal failure instead of aborting, so the remaining files
      // still load.
      if (importer->Import(file) == nullptr) ADD_FAILURE() << "cannot import " << file << "\n" << errors.text;
    }
  }
  // One function-local static is shared by all tests, so the schema files are parsed only once.
  static Schemas& get() {
    static Schemas schemas;
    return schemas;
  }
  // Returns null for an unknown name; check_message asserts on that.
  const gp::Descriptor* find(const std::string& name) { return importer->pool()->FindMessageTypeByName(name); }
  std::unique_ptr<gp::Message> make(const gp::Descriptor* d) {
    // New() on the prototype gives a fresh, empty message owned by the caller.
    return std::unique_ptr<gp::Message>(factory.GetPrototype(d)->New());
  }
};

// Deterministic serialisation fixes the order of map entries, which makes a byte comparison with
// our encoder meaningful. Trim flushes the coded stream into out before it is returned.
std::string canonical_bytes(const gp::Message& m) {
  std::string out;
  gp::io::StringOutputStream stream(&out);
  gp::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  coded.Trim();
  return out;
}

// ---------------------------------------------------------------------------
// Filling Google's messages through reflection.

enum class Fill {
  kEverything,  // every field, non-default values, repeated fields with two elements
  kDefaults,    // fields with presence set to their defaults; repeated fields hold default elements
};

// Fills a dynamic message through reflection. counter advances on every scalar written, so values
// across the message differ from one another.
struct Filler {
  Fill mode;
  // A negative alternative leaves every oneof unset. Otherwise the member at alternative modulo
  // the oneof's size is set, e.g. 4 in a two-member oneof sets the first member.
  int alternative;  // which member of each oneof is set
  int counter = 0;
  // Caps recursion into message fields, so filling a schema whose message contains itself still
  // terminates.
  static constexpr int kMaxDepth = 10;

  // Writes one value of fd's C++ type, appending it when repeated is true. With non_default false
  // it writes the zero value, which still sets presence on fields that have presence.
  void set_scalar(gp::Message& m, const FD* fd, bool repeated, bool non_default) {
    const gp::Reflection* r = m.GetReflection();
    const int c = ++counter;
    switch (fd->cpp_type()) {
      case FD::CPPTYPE_INT32: {
        // The sign alternates with the counter: c = 1 gives -7920 and c = 2 gives 15839.
        const std::int32_t v = non_default ? (c % 2 ? -1 : 1) * (c * 7919 + 1) : 0;
        repeated ? r->AddInt32(&m, fd, v) : r->SetInt32(&m, fd, v);
        break;
      }
      case FD::CPPTYPE_INT64: {
        // The counter is shifted to bit 40 with 5 in the low bits, e.g. c = 1 gives -(2^40 + 5),
        // which is too large for 32 bits.
        const std::int64_t v = non_default ? (c % 2 ? -1 : 1) * (std::int64_t{c} << 40 | 5) : 0;
        repeated ? r->AddInt64(&m, fd, v) : r->SetInt64(&m, fd, v);
        break;
      }
      case FD::CPPTYPE_UINT32: {
        // Values near the top of the uint32 range, e.g. c = 1 gives 0xFFFFFFEF.
        const std::uint32_t v = non_default ? 0xFFFFFFF0u - c : 0;
        repeated ? r->AddUInt32(&m, fd, v) : r->SetUInt32(&m, fd, v);
        break;
      }
      case FD::CPPTYPE_UINT64: {
        // The top bit is set, e.g. 2^63 + 1 for c = 1.
        const std::uint64_t v = non_default ? (std::uint64_t{1} << 63) + c : 0;
        repeated ? r->AddUInt64(&m, fd, v) : r->SetUInt64(&m, fd, v);
        break;
      }
      case FD::CPPTYPE_BOOL:
        repeated ? r->AddBool(&m, fd, non_default) : r->SetBool(&m, fd, non_default);
        break;
      case FD::CPPTYPE_FLOAT: {
        const float v = non_default ? 1.5f + static_cast<float>(c) : 0.0f;
        repeated ? r->AddFloat(&m, fd, v) : r->SetFloat(&m, fd, v);
        break;
      }
      case FD::CPPTYPE_DOUBLE: {
        const double v = non_default ? -2.25 - c : 0.0;
        repeated ? r->AddDouble(&m, fd, v) : r->SetDouble(&m, fd, v);
        break;
      }
      case FD::CPPTYPE_ENUM: {
        // Every third value is a number the schema does not name.
        const int v = non_default ? (c % 3 == 0 ? 40 + c : 1) : 0;
        repeated ? r->AddEnumValue(&m, fd, v) : r->SetEnumValue(&m, fd, v);
        break;
      }
      case FD::CPPTYPE_STRING: {
        std::string v;
        if (non_default) {
          // Bytes values start with a zero byte and high bytes; string values end with non-ASCII
          // UTF-8. The counter is appended to both so each value differs.
          v = fd->type() == FD::TYPE_BYTES ? std::string("\x00\xff\x80", 3) + std::to_string(c)
                                           : "s" + std::to_string(c) + "\xC3\xA9\xE2\x82\xAC";
        }
        repeated ? r->AddString(&m, fd, v) : r->SetString(&m, fd, v);
        break;
      }
      // Message fields are handled in fill, never here.
      case FD::CPPTYPE_MESSAGE:
        break;
    }
  }

  // Walks d's fields in index order. Each field is treated as one of five kinds: oneof member,
  // map, repeated, singular message or singular scalar.
  void fill(gp::Message& m, int depth) {
    const gp::Descriptor* d = m.GetDescriptor();
    const gp::Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* fd = d->field(i);
      if (const gp::OneofDescriptor* oneof = fd->real_containing_oneof()) {
        // Only the selected member of each oneof is touched, because setting a second member would
        // clear the first.
        if (alternative < 0 || fd->index_in_oneof() != alternative % oneof->field_count()) continue;
        if (fd->cpp_type() == FD::CPPTYPE_MESSAGE) {
          // MutableMessage alone makes the submessage present even when it stays empty, as it does
          // in kDefaults mode.
          gp::Message* sub = r->MutableMessage(&m, fd);
          if (mode == Fill::kEverything && depth < kMaxDepth) fill(*sub, depth + 1);
        } else {
          set_scalar(m, fd, false, mode == Fill::kEverything);
        }
        continue;
      }
      if (fd->is_map()) {
        // Maps are filled only in kEverything mode; kDefaults leaves them empty.
        if (mode != Fill::kEverything) continue;
        // Two entries per map, each with a non-default key. Keys can repeat, e.g. for a bool key
        // both entries are true, which expect_member resolves as last-one-wins.
        for (int n = 0; n < 2; ++n) {
          gp::Message* entry = r->AddMessage(&m, fd);
          const FD* key = fd->message_type()->map_key();
          const FD* value = fd->message_type()->map_value();
          set_scalar(*entry, key, false, true);
          if (value->cpp_type() == FD::CPPTYPE_MESSAGE) {
            gp::Message* sub = entry->GetReflection()->MutableMessage(entry, value);
            if (depth < kMaxDepth) fill(*sub, depth + 1);
          } else {
            set_scalar(*entry, value, false, true);
          }
        }
        continue;
      }
      if (fd->is_repeated()) {
        // At the depth limit, repeated message fields are left empty rather than given empty
        // elements.
        if (depth >= kMaxDepth && fd->cpp_type() == FD::CPPTYPE_MESSAGE) continue;
        for (int n = 0; n < 2; ++n) {
          if (fd->cpp_type() == FD::CPPTYPE_MESSAGE) {
            gp::Message* sub = r->AddMessage(&m, fd);
            // In kDefaults mode, repeated message fields get two empty elements.
            if (mode == Fill::kEverything) fill(*sub, depth + 1);
          } else {
            set_scalar(m, fd, true, mode == Fill::kEverything);
          }
        }
        continue;
      }
      if (fd->cpp_type() == FD::CPPTYPE_MESSAGE) {
        gp::Message* sub = r->MutableMessage(&m, fd);
        if (mode == Fill::kEverything && depth < kMaxDepth) fill(*sub, depth + 1);
        continue;
      }
      // Plain proto3 scalars have no presence: a default is the same as unset.
      if (mode == Fill::kEverything || fd->has_presence()) set_scalar(m, fd, false, mode == Fill::kEverything);
    }
  }
};

// ---------------------------------------------------------------------------
// Comparing our decoded structs with Google's messages, field by field.

template <class T>
struct IsOptional : std::false_type {};
// These traits classify a member's type so expect_member can choose how to compare it. The
// allocator and comparator parameters are matched too, so any std::vector or std::map qualifies.
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

// Declared ahead because expect_value recurses into nested messages through expect_same, which is
// defined later.
template <wire::Message T>
void expect_same(const T& ours, const gp::Message& theirs);

/// The declared C++ type and options must give the schema's field type.
template <class V, wire::Options O>
void expect_type(const FD* fd) {
  // Compile-time dispatch on V, with the options choosing among the wire types a C++ type can
  // have. For example, an int64 must be sint64 with kZigZag, sfixed64 with kFixed, and int64
  // otherwise.
  const FD::Type t = fd->type();
  if constexpr (wire::Message<V>) {
    EXPECT_EQ(t, FD::TYPE_MESSAGE) << fd->full_name();
    if (t == FD::TYPE_MESSAGE) {
      // Only the short message name is compared, not the package.
      EXPECT_EQ(fd->message_type()->name(), V::kName) << fd->full_name();
    }
  } else if constexpr (std::is_same_v<V, std::string>) {
    EXPECT_EQ(t, (O & wire::kBytes) ? FD::TYPE_BYTES : FD::TYPE_STRING) << fd->full_name();
  } else if constexpr (std::is_enum_v<V>) {
    EXPECT_EQ(t, FD::TYPE_ENUM) << fd->full_name();
  } else if constexpr (std::is_same_v<V, bool>) {
    EXPECT_EQ(t, FD::TYPE_BOOL) << fd->full_name();
  } else if constexpr (std::is_same_v<V, float>) {
    EXPECT_EQ(t, FD::TYPE_FLOAT) << fd->full_name();
  } else if constexpr (std::is_same_v<V, double>) {
    EXPECT_EQ(t, FD::TYPE_DOUBLE) << fd->full_name();
  } else {
    constexpr bool kSigned = std::is_signed_v<V>;
    // Any integer that is not 4 bytes is treated as 64-bit. kZigZag is checked before kFixed, so
    // it wins when both options are set.
    constexpr bool k32 = sizeof(V) == 4;
    FD::Type expected;
    if (O & wire::kZigZag) {
      expected = k32 ? FD::TYPE_SINT32 : FD::TYPE_SINT64;
    } else if (O & wire::kFixed) {
      expected = kSigned ? (k32 ? FD::TYPE_SFIXED32 : FD::TYPE_SFIXED64) : (k32 ? FD::TYPE_FIXED32 : FD::TYPE_FIXED64);
    } else {
      expected = kSigned ? (k32 ? FD::TYPE_INT32 : FD::TYPE_INT64) : (k32 ? FD::TYPE_UINT32 : FD::TYPE_UINT64);
    }
    // An enumeration may be carried as a plain int32 (numbers only).
    if (!(expected == FD::TYPE_INT32 && t == FD::TYPE_ENUM)) {
      EXPECT_EQ(t, expected) << fd->full_name();
    }
  }
}

/// One value of `fd` in `m` (element `index` of a repeated field, or -1).
template <class V, wire::Options O>
void expect_value(const V& ours, const gp::Message& m, const FD* fd, int index) {
  const gp::Reflection* r = m.GetReflection();
  // An index of -1 reads the singular value; any other index reads that element of the repeated
  // field.
  const bool rep = index >= 0;
  if constexpr (wire::Message<V>) {
    expect_same(ours, rep ? r->GetRepeatedMessage(m, fd, index) : r->GetMessage(m, fd));
  } else if constexpr (std::is_same_v<V, std::string>) {
    // Strings are compared as hex, so a mismatch in binary content prints readably.
    EXPECT_EQ(hex(ours), hex(rep ? r->GetRepeatedString(m, fd, index) : r->GetString(m, fd))) << fd->full_name();
  } else if constexpr (std::is_same_v<V, float>) {
    // Floats are compared by bit pattern, so 0.0 and -0.0 count as different and a NaN equals an
    // identical NaN.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(ours),
              std::bit_cast<std::uint32_t>(rep ? r->GetRepeatedFloat(m, fd, index) : r->GetFloat(m, fd)));
  } else if constexpr (std::is_same_v<V, double>) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(ours),
              std::bit_cast<std::uint64_t>(rep ? r->GetRepeatedDouble(m, fd, index) : r->GetDouble(m, fd)));
  } else if constexpr (std::is_same_v<V, bool>) {
    EXPECT_EQ(ours, rep ? r->GetRepeatedBool(m, fd, index) : r->GetBool(m, fd)) << fd->full_name();
  } else if constexpr (std::is_enum_v<V> || std::is_same_v<V, std::int32_t>) {
    // Enums and int32 members are read as an enum value or as an int32, depending on the schema's
    // type. This matches the allowance in expect_type.
    const auto v = static_cast<std::int32_t>(ours);
    if (fd->cpp_type() == FD::CPPTYPE_ENUM) {
      EXPECT_EQ(v, rep ? r->GetRepeatedEnumValue(m, fd, index) : r->GetEnumValue(m, fd)) << fd->full_name();
    } else {
      EXPECT_EQ(v, rep ? r->GetRepeatedInt32(m, fd, index) : r->GetInt32(m, fd)) << fd->full_name();
    }
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    EXPECT_EQ(ours, rep ? r->GetRepeatedInt64(m, fd, index) : r->GetInt64(m, fd)) << fd->full_name();
  } else if constexpr (std::is_same_v<V, std::uint32_t>) {
    EXPECT_EQ(ours, rep ? r->GetRepeatedUInt32(m, fd, index) : r->GetUInt32(m, fd)) << fd->full_name();
  } else {
    // Any other member type must be uint64; an unhandled type fails at compile time.
    static_assert(std::is_same_v<V, std::uint64_t>);
    EXPECT_EQ(ours, rep ? r->GetRepeatedUInt64(m, fd, index) : r->GetUInt64(m, fd)) << fd->full_name();
  }
}

template <wire::Options O, class Member>
void expect_member(const Member& ours, const gp::Message& m, const FD* fd) {
  const gp::Reflection* r = m.GetReflection();
  if constexpr (IsOptional<Member>::value) {
    using V = typename Member::value_type;
    EXPECT_FALSE(fd->is_repeated()) << fd->full_name();
    EXPECT_TRUE(fd->has_presence()) << fd->full_name() << " has no presence";
    expect_type<V, O>(fd);
    EXPECT_EQ(ours.has_value(), r->HasField(m, fd)) << fd->full_name();
    if (ours && r->HasField(m, fd)) expect_value<V, O>(*ours, m, fd, -1);
  } else if constexpr (IsMap<Member>::value) {
    using K = typename Member::key_type;
    using V = typename Member::mapped_type;
    ASSERT_TRUE(fd->is_map()) << fd->full_name();
    // Map keys are checked without options.
    expect_type<K, 0>(fd->message_type()->map_key());
    expect_type<V, O>(fd->message_type()->map_value());
    // Google's entries in arrival order; the last one of a key counts.
    std::map<K, int> last;
    for (int i = 0; i < r->FieldSize(m, fd); ++i) {
      const gp::Message& entry = r->GetRepeatedMessage(m, fd, i);
      K key{};
      const gp::Reflection* er = entry.GetReflection();
      const FD* kf = fd->message_type()->map_key();
      if constexpr (std::is_same_v<K, std::string>) key = er->GetString(entry, kf);
      else if constexpr (std::is_same_v<K, std::int32_t>) key = er->GetInt32(entry, kf);
      else if constexpr (std::is_same_v<K, std::int64_t>) key = er->GetInt64(entry, kf);
      else if constexpr (std::is_same_v<K, std::uint32_t>) key = er->GetUInt32(entry, kf);
      else key = er->GetUInt64(entry, kf);
      // A repeated key overwrites the earlier index, so two entries with key true leave index 1,
      // matching the single entry in ours.
      last[key] = i;
    }
    // Sizes are compared after duplicate keys have collapsed.
    ASSERT_EQ(ours.size(), last.size()) << fd->full_name();
    for (const auto& [key, i] : last) {
      auto it = ours.find(key);
      ASSERT_NE(it, ours.end()) << fd->full_name();
      // The value is read from the entry message, not from m.
      expect_value<V, O>(it->second, r->GetRepeatedMessage(m, fd, i), fd->message_type()->map_value(), -1);
    }
  } else if constexpr (IsVector<Member>::value) {
    using V = typename Member::value_type;
    ASSERT_TRUE(fd->is_repeated() && !fd->is_map()) << fd->full_name();
    expect_type<V, O>(fd);
    // Packing is checked only for packable types: the kUnpacked option must be set exactly when
    // the schema field is not packed.
    if (fd->is_packable()) {
      EXPECT_EQ(fd->is_packed(), !(O & wire::kUnpacked)) << fd->full_name();
    }
    ASSERT_EQ(static_cast<int>(ours.size()), r->FieldSize(m, fd)) << fd->full_name();
    for (int i = 0; i < static_cast<int>(ours.size()); ++i) expect_value<V, O>(ours[i], m, fd, i);
  } else {
    EXPECT_FALSE(fd->is_repeated()) << fd->full_name();
    // A bare member must map to a field without presence, so a schema field with presence forces a
    // std::optional member.
    EXPECT_FALSE(fd->has_presence()) << fd->full_name() << " has presence";
    expect_type<Member, O>(fd);
    expect_value<Member, O>(ours, m, fd, -1);
  }
}

template <class Entry, class T>
int expect_entry(const Entry& entry, const T& ours, const gp::Message& m) {
  const gp::Descriptor* d = m.GetDescriptor();
  if constexpr (requires { Entry::kNumber; }) {
    const FD* fd = d->FindFieldByNumber(Entry::kNumber);
    if (fd == nullptr) {
      ADD_FAILURE() << d->full_name() << " has no field " << Entry::kNumber;
      return 1;
    }
    EXPECT_EQ(fd->name(), entry.name) << d->full_name() << " field " << Entry::kNumber;
    // A singular entry must not be a member of a oneof.
    EXPECT_EQ(fd->real_containing_oneof(), nullptr) << fd->full_name() << " is in a oneof";
    expect_member<Entry::kOptions>(ours.*entry.member, m, fd);
    return 1;
  } else {
    using Alts = typename Entry::Alternatives;
    using Variant = typename Entry::VariantType;
    constexpr std::size_t kCount = std::tuple_size_v<Alts>;
    const Variant& v = ours.*entry.member;
    const gp::OneofDescriptor* oneof = nullptr;
    std::size_t expected_index = 0;
    // An immediately invoked template lambda expands the check once per alternative.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            using Alt = std::tuple_element_t<I, Alts>;
            using V = std::variant_alternative_t<I + 1, Variant>;
            const FD* fd = d->FindFieldByNumber(Alt::kNumber);
            if (fd == nullptr) {
              ADD_FAILURE() << d->full_name() << " has no field " << Alt::kNumber;
              return;
            }
            EXPECT_EQ(fd->name(), std::get<I>(entry.alternatives).name) << d->full_name() << " field " << Alt::kNumber;
            // Set again for each alternative, so every alternative's oneof is checked against the
            // entry's name.
            oneof = fd->real_containing_oneof();
            if (oneof == nullptr) {
              ADD_FAILURE() << fd->full_name() << " is not in a oneof";
              return;
            }
            EXPECT_EQ(oneof->name(), entry.name) << fd->full_name();
            // The member counts must match, so no oneof member in the schema goes undeclared.
            EXPECT_EQ(static_cast<std::size_t>(oneof->field_count()), kCount) << oneof->full_name();
            expect_type<V, Alt::kOptions>(fd);
            // Google's message holds at most one member of the oneof; expected_index records which
            // one, or stays 0 when none is set.
            if (m.GetReflection()->HasField(m, fd)) {
              expected_index = I + 1;
              if (v.index() == I + 1) expect_value<V, Alt::kOptions>(std::get<I + 1>(v), m, fd, -1);
            }
          }(),
          ...);
    }(std::make_index_sequence<kCount>{});
    // Our variant must hold the same alternative, or be empty when Google's message sets none.
    EXPECT_EQ(v.index(), expected_index) << d->full_name() << " oneof " << entry.name;
    return static_cast<int>(kCount);
  }
}

template <wire::Message T>
void expect_same(const T& ours, const gp::Message& theirs) {
  const gp::Descriptor* d = theirs.GetDescriptor();
  EXPECT_EQ(d->name(), T::kName);
  int declared = 0;
  // Folds over the fields tuple in declaration order, summing the schema fields each entry covers.
  std::apply([&](const auto&... entry) { ((declared += expect_entry(entry, ours, theirs)), ...); }, T::fields());
  // The total must equal the schema's field count, which catches schema fields missing from the
  // declaration. A declared number the schema lacks has already failed in expect_entry.
  EXPECT_EQ(declared, d->field_count()) << d->full_name() << ": the declaration misses fields";
}

// ---------------------------------------------------------------------------
// The checks for one message type.

/// Unknown fields of every wire type, numbers 9000 to 9005 (unused by every schema).
const std::string& unknown_fields() {
  // Built once. check_message places these bytes before and after a message, after first asserting
  // that no schema field uses these numbers.
  static const std::string bytes = unhex(
      "c0 b2 04 96 01"                        // 9000 varint
      "c1 b2 04 01 02 03 04 05 06 07 08"      // 9001 64-bit
      "c2 b2 04 03 61 ff 00"                  // 9002 delimited
      "c3 b2 04 08 01 12 00 0b 0c c4 b2 04"   // 9003 group with a nested group
      "cd b2 04 01 02 03 04");                // 9005 32-bit
  return bytes;
}

// Each variant sets the same-numbered member of every oneof in the tree; the
// largest oneof of these schemas has five members.
constexpr int kOneofMembers = 5;

template <wire::Message T>
void check_message(const std::string& full_name) {
  SCOPED_TRACE(full_name);
  Schemas& schemas = Schemas::get();
  const gp::Descriptor* d = schemas.find(full_name);
  ASSERT_NE(d, nullptr) << full_name << " is not in the schemas";
  for (int i = 0; i < d->field_count(); ++i) {
    const int number = d->field(i)->number();
    ASSERT_FALSE(number >= 9000 && number <= 9005) << "unknown-field numbers collide with " << d->field(i)->full_name();
  }

  struct Variant {
    std::string name;
    std::optional<Filler> filler;  // nullopt: nothing set
  };
  // Eight variants in total: empty, defaults, five everything variants with different oneof
  // choices, and everything with no oneof set.
  std::vector<Variant> variants = {{"empty", std::nullopt}, {"defaults", Filler{Fill::kDefaults, 0}}};
  // With kOneofMembers variants, every member of the largest oneof is chosen once; smaller oneofs
  // wrap around through the modulo in fill.
  for (int k = 0; k < kOneofMembers; ++k) {
    variants.push_back({"everything, alternative " + std::to_string(k), Filler{Fill::kEverything, k}});
  }
  variants.push_back({"everything, no oneof", Filler{Fill::kEverything, -1}});

  for (Variant& variant : variants) {
    SCOPED_TRACE(variant.name);
    std::unique_ptr<gp::Message> google = schemas.make(d);
    if (variant.filler) variant.filler->fill(*google, 0);
    const std::string google_bytes = canonical_bytes(*google);

    // Google's bytes decode here to the same values.
    auto ours = wire::decode<T>(google_bytes);
    // An ASSERT failure returns from check_message, so the remaining variants are skipped.
    ASSERT_TRUE(ours.has_value()) << ours.error().message();
    expect_same(*ours, *google);

    // Our encoding of those values is Google's canonical encoding.
    const std::string our_bytes = wire::encode(*ours);
    // encoded_size must predict exactly the length that encode writes.
    EXPECT_EQ(wire::encoded_size(*ours), our_bytes.size());
    EXPECT_EQ(hex(our_bytes), hex(google_bytes));
    std::unique_ptr<gp::Message> reparsed = schemas.make(d);
    ASSERT_TRUE(reparsed->ParseFromString(our_bytes));
    // Compares as messages as well as bytes, so a semantic difference is reported in terms of
    // fields.
    EXPECT_TRUE(gp::util::MessageDifferencer::Equals(*google, *reparsed));

    // Unknown fields before, between and after are skipped.
    const std::string with_unknown = unknown_fields() + google_bytes + unknown_fields();
    // Google's successful parse shows the unknown-field bytes are well-formed.
    ASSERT_TRUE(schemas.make(d)->ParseFromString(with_unknown));  // well-formed for Google too
    auto skipped = wire::decode<T>(with_unknown);
    ASSERT_TRUE(skipped.has_value()) << skipped.error().message();
    // Decoding with unknown fields around the message must give the same struct as decoding it
    // alone.
    EXPECT_EQ(*skipped, *ours);
  }
}

// An empty carrier for passing a list of types by value.
template <class... Ts>
struct Types {};

template <class... Ts>
void check_package(std::string_view package, Types<Ts...>) {
  (check_message<Ts>(std::string(package) + "." + std::string(Ts::kName)), ...);
}

TEST(ConformanceTest, SchemasLoad) {
  Schemas& schemas = Schemas::get();
  // Empty error text means every import succeeded.
  EXPECT_EQ(schemas.errors.text, "");
  // Every message of the schema files has a declaration (checked below).
  const gp::FileDescriptor* volume = schemas.importer->pool()->FindFileByName("orvik/volume/v2/volume.proto");
  ASSERT_NE(volume, nullptr);
  // The 63 top-level messages match the 63 types listed in the Volume test, so a new schema
  // message fails here until it is declared and listed.
  EXPECT_EQ(volume->message_type_count(), 63);
  const gp::ServiceDescriptor* service = volume->FindServiceByName("VolumeService");
  ASSERT_NE(service, nullptr);
  // Pins the service's method count, so adding or removing a method shows up here.
  EXPECT_EQ(service->method_count(), 13);
}

TEST(ConformanceTest, CodecTestMessages) {
  // These messages come from codec_test.proto in the wire test data root.
  check_package("orvik.wire.test",
                Types<wire::testing::Inner, wire::testing::Empty, wire::testing::Everything, wire::testing::Node>{});
}

// Timestamp is read from the google/protobuf root mapped under /usr/include.
TEST(ConformanceTest, WellKnownTypes) { check_package("google.protobuf", Types<Timestamp>{}); }

TEST(ConformanceTest, CommonAndRuntime) {
  using namespace runtime_v1;
  check_package("orvik.common.v1", Types<common_v1::OrvikException, common_v1::OrvikError>{});
  check_package("orvik.runtime.v1",
                Types<RemoteCallInput, EnqueueRemoteCallRequest, EnqueueRemoteCallResponse, PollRemoteCallRequest,
                      PollRemoteCallResponse, CallFunctionRequest, CallFunctionResponse, PurgeQueueRequest,
                      PurgeQueueResponse>{});
}

TEST(ConformanceTest, Auth) {
  check_package("orvik.server.v1",
                Types<server_v1::GetInternalWorkingTokenRequest, server_v1::GetInternalWorkingTokenResponse>{});
}

TEST(ConformanceTest, Volume) {
  using namespace volume_v2;
  // This list must cover every message of volume.proto; SchemasLoad checks the count.
  check_package(
      "orvik.volume.v2",
      Types<VolumeRef, VersionSelector, VolumeInfo, VersionInfo, RefInfo, ListedVolume, FileInfo, SignedPackEntryRef,
            PackedFileContent, SignedChunkRef, ChunkedFileContent, UploadedObjectReference, FileMetadata,
            PackEntryRef, PackedContentRef, ChunkRef, ChunkedContentRef, InlineFileContent, EmptyContent, ContentRef,
            RegularFileNode, DirectoryNode, SymlinkNode, FileNode, PathFileDelta, PathRemoveDelta, PathDeltaList,
            InodeEntry, DirentIdentifier, DirentEntry, DirentMove, InodeMetaUpdate, InodeDeltaList, CommitIntent,
            CommitStatus, VersionDiff, UploadUrlItem, CreateVolumeRequest, CreateVolumeResponse, DeleteVolumeRequest,
            DeleteVolumeResponse, GetVolumeRequest, GetVolumeResponse, ListVolumesRequest, ListVolumesResponse,
            ListVolumeVersionsRequest, ListVolumeVersionsResponse, ListFilesRequest, ListFilesResponse,
            GetFileRequest, GetFileResponse, CreateRefRequest, CreateRefResponse, DeleteRefRequest,
            DeleteRefResponse, ListRefsRequest, ListRefsResponse, RequestUploadUrLsRequest,
            RequestUploadUrLsResponse, CommitVersionRequest, CommitVersionResponse, GetCommitStatusRequest,
            GetCommitStatusResponse>{});
}

}  // namespace
}  // namespace orvik::protos
