/*
 * Implements the volume service's Connect unary calls. connect_unary posts a request and turns
 * non-2xx answers into errors through parse_connect_error. That function pulls "code" and
 * "message" out of the body with a textual scanner rather than a JSON parser. One UTF-8 decoder
 * backs validation, the whitespace skipping around the colon, and the lossy conversion used when
 * the body names neither member.
 */
#include "volume/connect.h"

#include <array>

namespace orvik::volume {
namespace {

// Decodes one UTF-8 sequence at `s[i]`. Returns its length and code point,
// or the length of the maximal invalid subpart (at least 1) and -1.
std::pair<std::size_t, std::int32_t> decode_utf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {1, b0};
  std::size_t length;
  std::int32_t cp;
  // Narrowing the second byte's range refuses overlong forms (E0 needs A0 or above, F0 needs 90 or
  // above), UTF-16 surrogates (ED stops at 9F) and code points past 10FFFF (F4 stops at 8F).
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Leads C0, C1 and F5 to FF, and stray continuation bytes, are each one invalid subpart, so C0
    // AF yields two replacement marks.
    return {1, -1};
  }
  for (std::size_t k = 1; k < length; ++k) {
    // Returning k makes the lead plus the valid continuations so far one invalid subpart, so a
    // truncated F0 9F 98 is skipped as three bytes and replaced once.
    if (i + k >= s.size()) return {k, -1};
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return {k, -1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {length, cp};
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto [length, cp] = decode_utf8(s, i);
    if (cp < 0) return false;
    i += length;
  }
  return true;
}

// Writes cp in its shortest UTF-8 form. The only caller passes four-hex-digit values with
// surrogates already refused.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unicode White_Space, the set a Unicode-aware trim skips.
bool is_unicode_space(std::int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Index of the first character at or after `i` that is not whitespace.
// \pre s is valid UTF-8
std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const auto [length, cp] = decode_utf8(s, i);
    // An invalid sequence decodes to -1, which is not a space, so the scan stops there.
    if (!is_unicode_space(cp)) break;
    i += length;
  }
  return i;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ConnectCode code_for_http_status(std::uint16_t status) {
  switch (status) {
    case 400:
      return ConnectCode::InvalidArgument;
    case 401:
      return ConnectCode::Unauthenticated;
    case 403:
      return ConnectCode::PermissionDenied;
    case 404:
      return ConnectCode::Unimplemented;
    case 408:
      return ConnectCode::DeadlineExceeded;
    case 409:
      return ConnectCode::Aborted;
    case 412:
      return ConnectCode::FailedPrecondition;
    case 413:
    case 431:
      return ConnectCode::ResourceExhausted;
    case 429:
    case 502:
    case 503:
    case 504:
      return ConnectCode::Unavailable;
    default:
      return ConnectCode::Unknown;
  }
}

std::optional<std::string> json_string_field(std::string_view body, std::string_view key) {
  // Validating the whole body first lets skip_space assume valid UTF-8 and keeps raw bytes copied
  // into the value valid. One bad byte anywhere means no field.
  if (!valid_utf8(body)) return std::nullopt;
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted += '"';
  quoted += key;
  quoted += '"';
  // The quotes are part of the needle, so "messages" does not match "message". Only the first
  // occurrence is tried: if its value is not a string, a later real member is never reached.
  const std::size_t match = body.find(quoted);
  if (match == std::string_view::npos) return std::nullopt;
  std::size_t i = skip_space(body, match + quoted.size());
  if (i >= body.size() || body[i] != ':') return std::nullopt;
  i = skip_space(body, i + 1);
  if (i >= body.size() || body[i] != '"') return std::nullopt;
  ++i;
  std::string out;
  while (i < body.size()) {
    const char c = body[i];
    // Unescaped bytes, control characters included, are copied as they are; the first unescaped
    // quote ends the value.
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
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
        if (i + 4 > body.size()) return std::nullopt;
        std::uint32_t cp = 0;
        for (std::size_t k = 0; k < 4; ++k) {
          const int digit = hex_value(body[i + k]);
          if (digit < 0) return std::nullopt;
          cp = cp * 16 + static_cast<std::uint32_t>(digit);
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;  // pairs are not combined
        append_utf8(out, cp);
        i += 4;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;  // no closing quote
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto [length, cp] = decode_utf8(bytes, i);
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(i, length));
    }
    i += length;
  }
  return out;
}

ConnectError parse_connect_error(std::uint16_t status, std::string_view body) {
  std::optional<std::string> code = json_string_field(body, "code");
  std::optional<std::string> message = json_string_field(body, "message");
  // With neither member, the status picks the code and the whole body, made valid UTF-8, becomes
  // the message. With either member present, a missing message is empty.
  if (!code && !message) return ConnectError{code_for_http_status(status), utf8_lossy(body)};
  ConnectError error;
  // Names from_wire_str does not know, such as "teapot", become Unknown rather than falling back
  // to the status.
  error.code = code ? from_wire_str(*code) : code_for_http_status(status);
  error.message = message ? std::move(*message) : std::string();
  return error;
}

namespace {

// Takes everything by value so the coroutine frame owns its inputs. connect_unary copies the
// transport in, so the caller's reference need not outlive the task.
runtime::Task<Result<std::string>> connect_unary_impl(http::HttpTransport transport, std::string url,
                                                      http::SharedBytes body, http::HeaderList headers) {
  http::HeaderList all;
  all.reserve(headers.size() + 2);
  // Connect's headers go first, then the caller's headers in their given order.
  all.emplace_back("content-type", "application/proto");
  all.emplace_back("connect-protocol-version", "1");
  for (auto& pair : headers) all.push_back(std::move(pair));
  http::HttpResult answer =
      co_await transport.request(http::HttpMethod::Post, std::move(url), std::move(all), std::move(body));
  if (!answer) co_return std::unexpected(VolumeClientError::transport(std::move(answer.error().message)));
  if (answer->status >= 200 && answer->status <= 299) co_return std::move(answer->body);
  co_return std::unexpected(VolumeClientError::rpc(parse_connect_error(answer->status, answer->body)));
}

}  // namespace

runtime::Task<Result<std::string>> connect_unary(const http::HttpTransport& transport, std::string url,
                                                 http::SharedBytes body, http::HeaderList headers) {
  return connect_unary_impl(transport, std::move(url), std::move(body), std::move(headers));
}

}  // namespace orvik::volume
