/*
 * Declares the Timestamp message as a plain struct whose fields() tuple maps wire field numbers to
 * its members for the codec. The extern declaration keeps the codec from being instantiated in
 * every including file.
 */
#ifndef ORVIK_PROTOS_WELL_KNOWN_H_
#define ORVIK_PROTOS_WELL_KNOWN_H_

#include <cstdint>
#include <string_view>
#include <tuple>

#include "wire/message.h"

namespace orvik::protos {

/// google.protobuf.Timestamp: seconds and nanoseconds since the Unix epoch.
struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;

  static constexpr std::string_view kName = "Timestamp";
  static constexpr auto fields() {
    using M = Timestamp;
    // Numbers 1 and 2 follow the protobuf Timestamp schema.
    return std::tuple{wire::field<1>("seconds", &M::seconds), wire::field<2>("nanos", &M::nanos)};
  }
  bool operator==(const Timestamp&) const = default;
};

}  // namespace orvik::protos

ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::Timestamp);

#endif  // ORVIK_PROTOS_WELL_KNOWN_H_
