#ifndef ORVIK_GRPC_CODEC_H_
#define ORVIK_GRPC_CODEC_H_

// The gRPC-over-HTTP/2 rules that need no network: message framing, the
// reading of a response's headers and trailers into a status, and the texts
// that come with them. Everything here is pure and table-tested.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "grpc/status.h"

namespace orvik::grpc {

/// Length of the prefix in front of every message: one flag byte, then the
/// message length as four big-endian bytes.
inline constexpr std::size_t kMessagePrefixSize = 5;

/// The prefix of an uncompressed message of `length` bytes.
[[nodiscard]] std::string message_prefix(std::uint32_t length);

/// Why a response stream's framing cannot be read any further.
struct FramingError {
  enum class Kind {
    kTooLarge,    // announced length above the receive limit
    kCompressed,  // flag 1: we never ask for compression
    kBadFlag,     // a flag byte other than 0 or 1
  };
  Kind kind;
  std::size_t length = 0;  // the announced length (kTooLarge)
  std::uint8_t flag = 0;   // the flag byte (kCompressed, kBadFlag)
};

/// The status a framing error ends the call with.
[[nodiscard]] CallStatus framing_error_status(const FramingError& error, std::size_t limit);

/// Splits a response body into messages as its bytes arrive, in any
/// fragmentation. A message is refused as soon as its prefix announces more
/// than `max_message_size` bytes, before any of it is buffered.
class MessageReader {
 public:
  explicit MessageReader(std::size_t max_message_size) : max_(max_message_size) {}

  /// Appends every message that `bytes` completes to `out`. After an error
  /// the reader stays failed and takes no more bytes.
  [[nodiscard]] std::optional<FramingError> feed(std::string_view bytes, std::deque<std::string>& out);

  /// True when the bytes so far end inside a message (prefix or body).
  [[nodiscard]] bool mid_message() const noexcept { return prefix_have_ > 0 || in_body_; }
  /// Bytes of the unfinished message received and announced (0/0 while the
  /// prefix itself is incomplete: then `prefix_bytes` says how much of it came).
  [[nodiscard]] std::size_t body_have() const noexcept { return body_.size(); }
  [[nodiscard]] std::size_t body_want() const noexcept { return want_; }
  [[nodiscard]] std::size_t prefix_bytes() const noexcept { return prefix_have_; }
  [[nodiscard]] std::size_t max_message_size() const noexcept { return max_; }

 private:
  std::size_t max_;
  unsigned char prefix_[kMessagePrefixSize] = {};
  std::size_t prefix_have_ = 0;
  bool in_body_ = false;
  bool failed_ = false;
  std::size_t want_ = 0;
  std::string body_;
};

/// Everything a response stream told us, gathered as it arrived; the status
/// of the call is read from it once the stream is over (resolve_status).
struct ResponseOutcome {
  /// ":status" of the response headers, when they came and parsed.
  std::optional<int> http_status;
  /// "content-type" of the response headers, when present.
  std::optional<std::string> content_type;
  /// "grpc-status", "grpc-message" and "grpc-status-details-bin" as received,
  /// from the trailers or from the headers of a Trailers-Only response.
  std::optional<std::string> grpc_status;
  std::optional<std::string> grpc_message;
  std::optional<std::string> grpc_details;
  /// HTTP/2 error code of a stream reset by the server (or of a stream the
  /// HTTP/2 layer closed for it, e.g. refused after GOAWAY).
  std::optional<std::uint32_t> reset_code;
  /// The stream ended in the middle of a message: what had arrived of it.
  bool truncated = false;
  std::size_t truncated_have = 0;
  std::size_t truncated_want = 0;
};

/// The call's status from what the response stream carried, following the
/// gRPC HTTP/2 protocol: a valid "grpc-status" wins; without one, a reset
/// maps by its HTTP/2 error code and a non-200 answer by its HTTP status;
/// anything else is UNKNOWN "No status received". A 200 answer with a content
/// type other than application/grpc is UNKNOWN, an unparsable or out-of-range
/// "grpc-status" is UNKNOWN, and an OK status after a truncated message is
/// INTERNAL. `grpc-message` is percent-decoded.
[[nodiscard]] CallStatus resolve_status(const ResponseOutcome& outcome);

/// The code for a non-200 HTTP status (the gRPC HTTP/2 protocol's table).
[[nodiscard]] StatusCode code_for_http_status(int http_status) noexcept;

/// The code for a stream reset with an HTTP/2 error code.
[[nodiscard]] StatusCode code_for_reset(std::uint32_t http2_error_code) noexcept;

/// Name of an HTTP/2 error code ("CANCEL"), or "0x.." for unknown codes.
[[nodiscard]] std::string http2_error_name(std::uint32_t http2_error_code);

/// "application/grpc", optionally followed by "+format" or ";params".
[[nodiscard]] bool is_grpc_content_type(std::string_view content_type) noexcept;

/// Decodes %XX escapes (either case); a malformed escape stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);

/// Decodes base64 with or without padding (the "-bin" header form); nullopt
/// when the text is not base64.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

/// A "grpc-timeout" header value: at most eight digits and a unit.
[[nodiscard]] std::string encode_timeout(std::chrono::milliseconds timeout);

}  // namespace orvik::grpc

#endif  // ORVIK_GRPC_CODEC_H_
