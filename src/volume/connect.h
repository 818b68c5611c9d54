#ifndef ORVIK_VOLUME_CONNECT_H_
#define ORVIK_VOLUME_CONNECT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/http_transport.h"
#include "http/http_types.h"
#include "runtime/task.h"
#include "volume/error.h"
#include "wire/message.h"

/// The Connect unary protocol as the volume service speaks it: a binary
/// Protocol Buffers body POSTed to "{base}/{service}/{method}", and a JSON
/// error body ({"code": ..., "message": ...}) on any non-2xx status.
namespace orvik::volume {

/// The service every volume call goes to.
inline constexpr std::string_view kVolumeServiceName = "orvik.volume.v2.VolumeService";

/// The code a non-2xx status stands for when the body names none.
[[nodiscard]] ConnectCode code_for_http_status(std::uint16_t status);

/// The string value of the first `"key"` in `body` followed by a colon and a
/// string. A textual scanner, not a JSON parser: the match may fall inside a
/// nested object or another string. Nothing when the body is not UTF-8, the
/// key is absent, the value is not a string, or an escape is invalid
/// (\uXXXX must be exactly four hex digits and not a surrogate).
[[nodiscard]] std::optional<std::string> json_string_field(std::string_view body, std::string_view key);

/// The error of a non-2xx Connect answer. Always yields an error, whatever
/// the body: without "code" and "message" members the whole body (invalid
/// UTF-8 replaced by U+FFFD) is the message and the status gives the code.
[[nodiscard]] ConnectError parse_connect_error(std::uint16_t status, std::string_view body);

/// `bytes` as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

/// One Connect unary call: POST `body` to `url` with ("content-type",
/// "application/proto"), ("connect-protocol-version", "1"), then `headers`.
/// 2xx: the response body; other statuses: an Rpc error from
/// `parse_connect_error`; no response: a Transport error with the HTTP
/// library's text.
[[nodiscard]] runtime::Task<Result<std::string>> connect_unary(const http::HttpTransport& transport,
                                                               std::string url, http::SharedBytes body,
                                                               http::HeaderList headers);

/// A response body decoded as `T`; a Decode error with the decoder's text.
template <wire::Message T>
[[nodiscard]] Result<T> decode_response(std::string_view body) {
  auto decoded = wire::decode<T>(body);
  if (!decoded) return std::unexpected(VolumeClientError::decode(decoded.error().message()));
  return std::move(*decoded);
}

/// A request message encoded as one shared buffer, resent unchanged by retries.
template <wire::Message T>
[[nodiscard]] http::SharedBytes encode_request(const T& message) {
  return http::SharedBytes(wire::encode(message));
}

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_CONNECT_H_
