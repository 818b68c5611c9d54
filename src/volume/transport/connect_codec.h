#ifndef ORVIK_VOLUME_TRANSPORT_CONNECT_CODEC_H_
#define ORVIK_VOLUME_TRANSPORT_CONNECT_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/http_types.h"
#include "volume/error.h"
#include "wire/message.h"

/// The pure half of the Connect unary protocol as the volume service speaks
/// it (https://connectrpc.com/docs/protocol/): answers in, response bytes or
/// a ConnectError out. Nothing here awaits; the POST is connect_call.h.
namespace orvik::volume {

/// The code a non-2xx status stands for when the body names none.
[[nodiscard]] ConnectCode code_for_http_status(std::uint16_t status);

/// The string value of the first `"key"` in `body` followed by a colon and a
/// string. A textual scanner, not a JSON parser: the match may fall inside a
/// nested object or another string. Nothing when the body is not UTF-8, the
/// key is absent, the value is not a string, or the string never ends.
/// Escapes decode as JSON's do, surrogate pairs included; a lone surrogate
/// or a malformed escape becomes U+FFFD and the rest of the text is kept.
[[nodiscard]] std::optional<std::string> json_string_field(std::string_view body, std::string_view key);

/// The error of a non-2xx Connect answer. Always yields an error, whatever
/// the body: without "code" and "message" members the whole body (invalid
/// UTF-8 replaced by U+FFFD) is the message and the status gives the code.
[[nodiscard]] ConnectError parse_connect_error(std::uint16_t status, std::string_view body);

/// At most this many bytes come out of a gzip-encoded 2xx answer.
inline constexpr std::size_t kMaxInflatedAnswerBytes = 64 * 1024 * 1024;

/// What one answer to a Connect unary call means. 2xx: the response message
/// bytes, decoded by their "content-encoding" (identity or gzip; another
/// encoding, a body that does not inflate, or one that inflates beyond
/// kMaxInflatedAnswerBytes, is an internal error). A
/// redirect (3xx with a location): an error naming status and location, as
/// redirects are never followed. Any other status: `parse_connect_error` of
/// the (decoded) body.
[[nodiscard]] Result<std::string> connect_answer(http::HttpResponse answer);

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

#endif  // ORVIK_VOLUME_TRANSPORT_CONNECT_CODEC_H_
