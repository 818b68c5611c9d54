/*
 * Declares the auth service's token request and answer and the gRPC path they use; each struct
 * binds its members to field numbers through a fields() tuple that the wire codec reads, and the
 * codecs are declared extern at the end.
 */
#ifndef ORVIK_PROTOS_SERVER_V1_H_
#define ORVIK_PROTOS_SERVER_V1_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "protos/well_known.h"
#include "wire/message.h"

/// Messages of the package orvik.server.v1 (orvik/server/v1/auth.proto).
namespace orvik::protos::server_v1 {

inline constexpr std::string_view kGetInternalWorkingTokenPath =
    "/orvik.server.v1.AuthService/GetInternalWorkingToken";

struct GetInternalWorkingTokenRequest {
  /// Permission enumeration numbers, sent packed in the configured order.
  std::vector<std::int32_t> requested_permissions;

  static constexpr std::string_view kName = "GetInternalWorkingTokenRequest";
  static constexpr auto fields() {
    using M = GetInternalWorkingTokenRequest;
    // An empty list writes nothing at all; {1, 36, 5} writes 0a 03 01 24 05, one length byte and
    // then one varint per number.
    return std::tuple{wire::field<1>("requested_permissions", &M::requested_permissions)};
  }
  bool operator==(const GetInternalWorkingTokenRequest&) const = default;
};

struct GetInternalWorkingTokenResponse {
  std::string access_token;
  // An answer without field 2 decodes to nullopt, kept apart from a zero Timestamp.
  std::optional<Timestamp> expires_at;
  // Each map field arrives as a run of key/value entries; a value that is not valid UTF-8 fails
  // the decode, and the error names only the map field, with no entry level.
  std::map<std::string, std::string> engines;
  std::map<std::string, std::string> grpc_engines;
  std::map<std::string, std::string> environment_id_to_name;

  static constexpr std::string_view kName = "GetInternalWorkingTokenResponse";
  static constexpr auto fields() {
    using M = GetInternalWorkingTokenResponse;
    return std::tuple{wire::field<1>("access_token", &M::access_token),
                      wire::field<2>("expires_at", &M::expires_at),
                      wire::field<3>("engines", &M::engines),
                      wire::field<4>("grpc_engines", &M::grpc_engines),
                      wire::field<5>("environment_id_to_name", &M::environment_id_to_name)};
  }
  bool operator==(const GetInternalWorkingTokenResponse&) const = default;
};

}  // namespace orvik::protos::server_v1

ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::server_v1::GetInternalWorkingTokenRequest);
ORVIK_WIRE_EXTERN_MESSAGE(orvik::protos::server_v1::GetInternalWorkingTokenResponse);

#endif  // ORVIK_PROTOS_SERVER_V1_H_
