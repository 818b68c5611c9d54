/*
 * Declares the two messages of orvik.common.v1 as plain structs. The wire codec reads each one
 * through its static kName and a fields() tuple that pairs every field number and name with a
 * member pointer. A std::optional member marks a field with presence, and a bare member marks a
 * field without presence, as conformance_test checks against the schema. The codec templates are
 * declared extern here and instantiated once in the matching .cc file.
 */
#ifndef ORVIK_PROTOS_COMMON_V1_H_
#define ORVIK_PROTOS_COMMON_V1_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "wire/message.h"

/// Messages of the package orvik.common.v1 (orvik/common/v1/common.proto).
namespace orvik::protos::common_v1 {

// All four fields are bare strings without presence, so an empty string and an unset field cannot
// be told apart.
struct OrvikException {
  std::string kind;
  std::string message;
  std::string stacktrace;
  std::string internal_stacktrace;

  static constexpr std::string_view kName = "OrvikException";
  static constexpr auto fields() {
    using M = OrvikException;
    return std::tuple{wire::field<1>("kind", &M::kind), wire::field<2>("message", &M::message),
                      wire::field<3>("stacktrace", &M::stacktrace),
                      wire::field<4>("internal_stacktrace", &M::internal_stacktrace)};
  }
  // Defaulted equality compares every member, which lets tests compare decoded values directly.
  bool operator==(const OrvikException&) const = default;
};

/// An error the runtime service reports for a call. `code` and `category` are
/// enumeration numbers that the client carries without naming them.
struct OrvikError {
  std::int32_t code = 0;
  std::int32_t category = 0;
  std::string message;
  std::optional<std::string> display_primary_key;
  std::optional<std::string> display_primary_key_fqn;
  // Nests an OrvikException; the optional tells an absent exception apart from an empty one.
  std::optional<OrvikException> exception;
  std::optional<std::string> feature;
  std::optional<std::string> resolver;

  static constexpr std::string_view kName = "OrvikError";
  static constexpr auto fields() {
    using M = OrvikError;
    // The numbers jump from 3 to 101. They must match the schema's numbers, which conformance_test
    // verifies.
    return std::tuple{wire::field<1>("code", &M::code),
                      wire::field<2>("category", &M::category),
                      wire::field<3>("message", &M::message),
                      wire::field<101>("display_primary_key", &M::display_primary_key),
                      wire::field<102>("display_primary_key_fqn", &M::display_primary_key_fqn),
                      wire::field<103>("exception", &M::exception),
                      wire::field<104>("feature", &M::feature),
                      wire::field<105>("resolver", &M::resolver)};
  }
  bool operator==(const OrvikError&) const = default;
};

}  // namespace orvik::protos::common_v1

// The extern declarations stop every file that includes this header from instantiating the codec;
// common_v1.cc instantiates it once.
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::common_v1::OrvikException);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::common_v1::OrvikError);

#endif  // ORVIK_PROTOS_COMMON_V1_H_
