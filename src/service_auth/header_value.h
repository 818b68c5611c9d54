#ifndef ORVIK_SERVICE_AUTH_HEADER_VALUE_H_
#define ORVIK_SERVICE_AUTH_HEADER_VALUE_H_

#include <string>
#include <string_view>

namespace orvik::service_auth {

inline constexpr std::string_view kAuthorizationHeader = "authorization";
inline constexpr std::string_view kServerHeader = "x-orvik-server";
inline constexpr std::string_view kServerHeaderValue = "go-api";
inline constexpr std::string_view kBearerPrefix = "Bearer ";

/// Whether `value` may travel as a header value: no control bytes (0x00 to
/// 0x08, 0x0A to 0x1F, 0x7F); tab and bytes from 0x80 up are fine.
[[nodiscard]] bool is_valid_header_value(std::string_view value) noexcept;

/// "Bearer " followed by `token`, built in one allocation so no partial copy
/// of the secret is left behind in a freed buffer.
[[nodiscard]] std::string bearer_header_value(std::string_view token);

/// Overwrites every byte the string owns (up to its capacity) with zeros and
/// empties it. Used on secrets once they are no longer needed.
void wipe(std::string& secret) noexcept;

}  // namespace orvik::service_auth

#endif  // ORVIK_SERVICE_AUTH_HEADER_VALUE_H_
