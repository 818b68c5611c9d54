#include "volume/transport/connect_codec.h"

#include "http/content_encoding.h"
#include "http/http_transport.h"
#include "wire/utf8.h"

namespace orvik::volume {
namespace {

// Unicode White_Space, the set a Unicode-aware trim skips.
bool is_unicode_space(std::int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Index of the first character at or after `i` that is not whitespace.
// \pre s is valid UTF-8
std::size_t skip_space(std::string_view s, std::size_t i) {
  // decode_utf8 relies on valid input, which json_string_field checks for the whole body before it
  // calls this.
  while (i < s.size()) {
    const wire::Utf8Char c = wire::decode_utf8(s, i);
    if (!is_unicode_space(c.code_point)) break;
    i += c.length;
  }
  return i;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape at `body[i]`, if they are there.
std::optional<std::uint32_t> hex4(std::string_view body, std::size_t i) {
  if (i + 4 > body.size()) return std::nullopt;
  std::uint32_t unit = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int digit = hex_value(body[i + k]);
    if (digit < 0) return std::nullopt;
    // Digits accumulate most significant first: "00e9" gives 0, 0, 14, 9, which is 0xE9.
    unit = unit * 16 + static_cast<std::uint32_t>(digit);
  }
  return unit;
}

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

// Any status not listed, including 3xx and 500, maps to kUnknown.
ConnectCode code_for_http_status(std::uint16_t status) {
  switch (status) {
    case 400:
      return ConnectCode::kInvalidArgument;
    case 401:
      return ConnectCode::kUnauthenticated;
    case 403:
      return ConnectCode::kPermissionDenied;
    case 404:
      return ConnectCode::kUnimplemented;
    case 408:
      return ConnectCode::kDeadlineExceeded;
    case 409:
      return ConnectCode::kAborted;
    case 412:
      return ConnectCode::kFailedPrecondition;
    case 413:
    case 431:
      return ConnectCode::kResourceExhausted;
    case 429:
    case 502:
    case 503:
    case 504:
      return ConnectCode::kUnavailable;
    default:
      return ConnectCode::kUnknown;
  }
}

std::optional<std::string> json_string_field(std::string_view body, std::string_view key) {
  // The whole body must be valid UTF-8 because skip_space decodes code points. One bad byte
  // anywhere, even after the field, yields nothing.
  if (!wire::is_utf8(body)) return std::nullopt;
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted += '"';
  quoted += key;
  quoted += '"';
  // The key is searched with its quotes, so "messages" does not match "message". Only the first
  // occurrence is tried; a failure after it is not retried at a later one.
  const std::size_t match = body.find(quoted);
  if (match == std::string_view::npos) return std::nullopt;
  std::size_t i = skip_space(body, match + quoted.size());
  // Only whitespace may sit between the key and the colon; anything else means there is no field.
  if (i >= body.size() || body[i] != ':') return std::nullopt;
  i = skip_space(body, i + 1);
  // Only a string value counts, so a number such as 42 yields nothing.
  if (i >= body.size() || body[i] != '"') return std::nullopt;
  ++i;
  std::string out;
  while (i < body.size()) {
    const char c = body[i];
    if (c == '"') return out;
    if (c != '\\') {
      // Ordinary bytes, including multi-byte UTF-8 sequences, are copied one by one without
      // decoding.
      out += c;
      ++i;
      continue;
    }
    // A backslash as the last byte leaves the string unterminated.
    if (i + 1 >= body.size()) return std::nullopt;
    const char escape = body[i + 1];
    i += 2;
    switch (escape) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        const std::optional<std::uint32_t> unit = hex4(body, i);
        if (!unit) {
          // A malformed escape: mark it and keep what follows as text.
          out += wire::kReplacementCharacter;
          break;
        }
        i += 4;
        // A high surrogate followed by a complete low-surrogate escape combines into one code
        // point. For example, D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (is_high_surrogate(*unit) && i + 1 < body.size() && body[i] == '\\' && body[i + 1] == 'u') {
          if (const auto low = hex4(body, i + 2); low && is_low_surrogate(*low)) {
            wire::append_utf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
            // This skips the backslash, the u and the four digits of the low half.
            i += 6;
            break;
          }
        }
        wire::append_utf8(out, *unit);  // a lone surrogate appends U+FFFD
        break;
      }
      default:
        // Not a JSON escape: mark it and keep the character after it.
        out += wire::kReplacementCharacter;
        // Stepping back one places i on the character after the backslash, which is then copied as
        // text: \x41 yields U+FFFD followed by x41.
        --i;
        break;
    }
  }
  return std::nullopt;  // no closing quote
}

ConnectError parse_connect_error(std::uint16_t status, std::string_view body) {
  std::optional<std::string> code = json_string_field(body, "code");
  std::optional<std::string> message = json_string_field(body, "message");
  // Without either member, the whole body is the message, with invalid UTF-8 replaced, and the
  // status gives the code.
  if (!code && !message) return ConnectError{code_for_http_status(status), wire::utf8_lossy(body)};
  ConnectError error;
  // A code name that from_wire_str does not know becomes kUnknown rather than falling back to the
  // status.
  error.code = code ? from_wire_str(*code) : code_for_http_status(status);
  // A body with a code but no message leaves the message empty.
  error.message = message ? std::move(*message) : std::string();
  return error;
}

Result<std::string> connect_answer(http::HttpResponse answer) {
  // The encoding is looked up once because both the success path and the error path decode with
  // it.
  const std::optional<std::string_view> encoding = http::find_header(answer.headers, "content-encoding");
  if (answer.ok()) {
    // We never ask for gzip; a server that sends it anyway must not make a
    // small body expand into gigabytes (deflate reaches 1000:1).
    auto body = http::decode_content(encoding, std::move(answer.body), kMaxInflatedAnswerBytes);
    if (!body) {
      // Any decode failure, including an unsupported encoding or an over-limit inflation, becomes
      // kInternal with the decoder's text appended.
      return std::unexpected(VolumeClientError::rpc(ConnectCode::kInternal, "cannot decode the answer: " + body.error()));
    }
    return std::move(*body);
  }
  // A 3xx without a location header falls through to parse_connect_error, where its status maps to
  // kUnknown.
  if (answer.status >= 300 && answer.status <= 399) {
    if (const auto location = http::find_header(answer.headers, "location")) {
      return std::unexpected(VolumeClientError::rpc(
          code_for_http_status(answer.status), "HTTP " + std::to_string(answer.status) + " redirect to " +
                                                   wire::utf8_lossy(*location) + " was not followed"));
    }
  }
  // An error body that cannot be decoded is still worth showing as it came.
  auto body = http::decode_content(encoding, answer.body, http::kMaxErrorBodyBytes);
  const std::string_view text = body ? std::string_view(*body) : std::string_view(answer.body);
  return std::unexpected(VolumeClientError::rpc(parse_connect_error(answer.status, text)));
}

}  // namespace orvik::volume
