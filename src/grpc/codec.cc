/*
 * Implements the client side of gRPC message framing and status handling. It writes the 5-byte
 * prefix for outgoing messages. MessageReader reassembles incoming messages from chunks split at
 * any byte, keeping its partial prefix and body between feed() calls and stopping after its first
 * framing error. resolve_status turns a finished response into a CallStatus, using the helpers
 * here to parse grpc-status, percent-decode the message, base64-decode details and name HTTP/2
 * reset codes. encode_timeout renders a duration as up to eight digits plus a unit.
 */
#include "grpc/codec.h"

#include <algorithm>
#include <charconv>

namespace orvik::grpc {
namespace {

// Used only when the response carried no grpc-status, no reset code and no non-200 HTTP status.
constexpr std::string_view kNoStatus = "No status received";

CallStatus make_status(StatusCode code, std::string message) {
  CallStatus status;
  status.code = code;
  status.message = std::move(message);
  return status;
}

// Returns -1 for a non-hex character, so percent_decode can copy the sequence literally.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0".."16" exactly: digits only, no sign, no spaces.
std::optional<StatusCode> parse_grpc_status(std::string_view raw) {
  // "7" and "16" are accepted. "17" fails the range check, "007" fails the length check, and "-1"
  // is parsed by from_chars but fails the digits-only check.
  if (raw.empty() || raw.size() > 2) return std::nullopt;
  int value = 0;
  const auto* end = raw.data() + raw.size();
  auto [ptr, ec] = std::from_chars(raw.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::ranges::all_of(raw, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (value < 0 || value > 16) return std::nullopt;
  return static_cast<StatusCode>(value);
}

}  // namespace

// Byte 0 stays zero, the uncompressed flag. Bytes 1 to 4 hold the length big-endian, so 300
// becomes 0, 0, 0, 1, 44.
std::string message_prefix(std::uint32_t length) {
  std::string prefix(kMessagePrefixSize, '\0');
  prefix[1] = static_cast<char>((length >> 24) & 0xff);
  prefix[2] = static_cast<char>((length >> 16) & 0xff);
  prefix[3] = static_cast<char>((length >> 8) & 0xff);
  prefix[4] = static_cast<char>(length & 0xff);
  return prefix;
}

// limit only appears in the too-large message, for example "(5000000 vs. 4194304)". A bad flag, or
// any other kind value, reaches the final return.
CallStatus framing_error_status(const FramingError& error, std::size_t limit) {
  switch (error.kind) {
    case FramingError::Kind::kTooLarge:
      return make_status(StatusCode::kResourceExhausted, "Received message larger than max (" +
                                                             std::to_string(error.length) + " vs. " +
                                                             std::to_string(limit) + ")");
    case FramingError::Kind::kCompressed:
      return make_status(StatusCode::kInternal, "Compressed message received, but no compression was requested");
    case FramingError::Kind::kBadFlag:
      break;
  }
  return make_status(StatusCode::kInternal, "Invalid message flag " + std::to_string(error.flag));
}

// A state machine spread across calls: collect 5 prefix bytes, then want_ body bytes, then push
// the message and start over. The error is returned once. Later calls return nothing and append
// nothing.
std::optional<FramingError> MessageReader::feed(std::string_view bytes, std::deque<std::string>& out) {
  if (failed_) return std::nullopt;
  while (!bytes.empty()) {
    if (!in_body_) {
      // Takes only the bytes that complete the prefix. A 3-byte chunk leaves prefix_have_ at 3,
      // and the loop stops at 429 until more arrives.
      const std::size_t take = std::min(bytes.size(), kMessagePrefixSize - prefix_have_);
      std::copy_n(bytes.data(), take, prefix_ + prefix_have_);
      prefix_have_ += take;
      bytes.remove_prefix(take);
      if (prefix_have_ < kMessagePrefixSize) break;
      prefix_have_ = 0;
      const std::uint8_t flag = prefix_[0];
      const std::size_t length = (std::size_t{prefix_[1]} << 24) | (std::size_t{prefix_[2]} << 16) |
                                 (std::size_t{prefix_[3]} << 8) | std::size_t{prefix_[4]};
      // The flag is checked before the length, so a compressed message over the limit reports
      // kCompressed. Any byte above 1 reports kBadFlag.
      if (flag > 1) {
        failed_ = true;
        return FramingError{FramingError::Kind::kBadFlag, length, flag};
      }
      if (flag == 1) {
        failed_ = true;
        return FramingError{FramingError::Kind::kCompressed, length, flag};
      }
      if (length > max_) {
        failed_ = true;
        return FramingError{FramingError::Kind::kTooLarge, length, flag};
      }
      want_ = length;
      body_.clear();
      // Reserve no more than has a chance of arriving soon: a lying prefix
      // must not make us allocate gigabytes up front.
      body_.reserve(std::min<std::size_t>(want_, 16 * 1024 * 1024));
      in_body_ = true;
    }
    // A zero-length message takes nothing here and is pushed at once, even when its prefix ended
    // the chunk.
    const std::size_t take = std::min(bytes.size(), want_ - body_.size());
    body_.append(bytes.data(), take);
    bytes.remove_prefix(take);
    if (body_.size() == want_) {
      out.push_back(std::move(body_));
      // The moved-from body is reset explicitly, so the next message starts from an empty string.
      body_ = std::string();
      in_body_ = false;
      want_ = 0;
    }
  }
  return std::nullopt;
}

// Codes not listed, such as 500, map to kUnknown.
StatusCode code_for_http_status(int http_status) noexcept {
  switch (http_status) {
    case 400: return StatusCode::kInternal;
    case 401: return StatusCode::kUnauthenticated;
    case 403: return StatusCode::kPermissionDenied;
    case 404: return StatusCode::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return StatusCode::kUnavailable;
    default: return StatusCode::kUnknown;
  }
}

// Resets not listed, including NO_ERROR (0), map to kInternal.
StatusCode code_for_reset(std::uint32_t code) noexcept {
  switch (code) {
    case 0x7: return StatusCode::kUnavailable;         // REFUSED_STREAM: never processed
    case 0x8: return StatusCode::kCancelled;           // CANCEL
    case 0xb: return StatusCode::kResourceExhausted;   // ENHANCE_YOUR_CALM
    case 0xc: return StatusCode::kPermissionDenied;    // INADEQUATE_SECURITY
    default: return StatusCode::kInternal;
  }
}

std::string http2_error_name(std::uint32_t code) {
  static constexpr std::string_view kNames[] = {
      "NO_ERROR",       "PROTOCOL_ERROR", "INTERNAL_ERROR",    "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
      "STREAM_CLOSED",  "FRAME_SIZE_ERROR", "REFUSED_STREAM",  "CANCEL",             "COMPRESSION_ERROR",
      "CONNECT_ERROR",  "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED",
  };
  // Codes 0 through 13 index the table. Others are printed in hex, so 31 becomes "0x1f".
  if (code < std::size(kNames)) return std::string(kNames[code]);
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, code, 16);
  return "0x" + std::string(buf, end);
}

// Only the first 16 characters are lowercased and compared. "application/grpc",
// "Application/GRPC+proto" and "application/grpc;x" pass, while "application/grpcweb" fails.
bool is_grpc_content_type(std::string_view content_type) noexcept {
  constexpr std::string_view kGrpc = "application/grpc";
  if (content_type.size() < kGrpc.size()) return false;
  for (std::size_t i = 0; i < kGrpc.size(); ++i) {
    char c = content_type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kGrpc[i]) return false;
  }
  if (content_type.size() == kGrpc.size()) return true;
  const char next = content_type[kGrpc.size()];
  return next == '+' || next == ';';
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two characters after it, and both must be hex. "%2" at the end or "%zz" is
    // copied as it stands, while "a%20b" becomes "a b".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Any number of trailing '=' are stripped. Both the standard alphabet ('+', '/') and the URL-safe
// one ('-', '_') are accepted, but whitespace or any other character fails.
std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Each character adds 6 bits, and a byte is emitted once 8 are available. Two characters give
    // 12 bits, so one byte with 4 left over. Three characters give 18 bits, so two bytes with 2
    // left over.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits are 0, 2 or 4 for complete inputs. Six leftover bits mean one lone character
  // after a full group, which cannot form a byte.
  if (bits >= 6) return std::nullopt;  // one lone character cannot end a group
  return out;
}

// Negative values clamp to "0m". 100000000 ms exceeds eight digits, so it rounds up to "100000S".
// Only durations past 99999999 s fall back to hours, capped at "99999999H".
std::string encode_timeout(std::chrono::milliseconds timeout) {
  constexpr std::int64_t kMaxDigits = 99'999'999;
  const std::int64_t ms = std::max<std::int64_t>(timeout.count(), 0);
  if (ms <= kMaxDigits) return std::to_string(ms) + "m";
  const std::int64_t seconds = (ms + 999) / 1000;
  if (seconds <= kMaxDigits) return std::to_string(seconds) + "S";
  return std::to_string(std::min<std::int64_t>((seconds + 3599) / 3600, kMaxDigits)) + "H";
}

// Precedence: a non-gRPC content-type on HTTP 200, then grpc-status, then an HTTP/2 reset, then a
// non-200 HTTP status, then "No status received".
CallStatus resolve_status(const ResponseOutcome& outcome) {
  const bool http_ok = outcome.http_status == 200;
  // Checked only when HTTP is 200 and a content-type arrived. A missing content-type is not
  // rejected here.
  if (http_ok && outcome.content_type && !is_grpc_content_type(*outcome.content_type)) {
    return make_status(StatusCode::kUnknown, "invalid content-type \"" + *outcome.content_type + "\"");
  }
  if (outcome.grpc_status) {
    const std::string message = outcome.grpc_message ? percent_decode(*outcome.grpc_message) : std::string();
    const auto code = parse_grpc_status(*outcome.grpc_status);
    if (!code) {
      // An unparsable status still keeps the decoded grpc-message after it.
      std::string text = "invalid grpc-status \"" + *outcome.grpc_status + "\"";
      if (!message.empty()) text += ": " + message;
      return make_status(StatusCode::kUnknown, std::move(text));
    }
    // Even an OK status becomes kInternal when the stream ended mid-message, for example "(10 of
    // 40 bytes)".
    if (*code == StatusCode::kOk && outcome.truncated) {
      return make_status(StatusCode::kInternal,
                         "stream ended in the middle of a message (" + std::to_string(outcome.truncated_have) +
                             " of " + std::to_string(outcome.truncated_want) + " bytes)");
    }
    CallStatus status = make_status(*code, message);
    if (outcome.grpc_details) {
      // Details that are not valid base64 are dropped, and the status stands without them.
      if (auto details = base64_decode(*outcome.grpc_details)) status.details = std::move(*details);
    }
    return status;
  }
  if (outcome.reset_code) {
    return make_status(code_for_reset(*outcome.reset_code),
                       "stream reset by the server with HTTP/2 error " + http2_error_name(*outcome.reset_code));
  }
  if (outcome.http_status && !http_ok) {
    return make_status(code_for_http_status(*outcome.http_status),
                       "Received http2 header with status: " + std::to_string(*outcome.http_status));
  }
  return make_status(StatusCode::kUnknown, std::string(kNoStatus));
}

}  // namespace orvik::grpc
