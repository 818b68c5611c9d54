/*
 * Builds and renders the client's errors. Each factory sets a kind plus either a subject and
 * message or a full CallStatus, and to_string puts a fixed phrase for each kind in front. Text and
 * bytes are quoted through quote_text and quote_bytes, which share one set of escapes. An endpoint
 * goes through redact_userinfo before it is stored in an invalid-endpoint error.
 */
#include "remote_call/error.h"

#include <cstdio>

namespace orvik::remote_call {
namespace {

std::string hex_escape(const char* prefix, unsigned char c, const char* suffix) {
  char digits[3];
  std::snprintf(digits, sizeof digits, prefix[1] == 'x' ? "%02x" : "%x", c);
  return std::string(prefix) + digits + suffix;
}

// The escapes text and bytes renderings share; false for any other byte.
bool append_common_escape(std::string& out, unsigned char c) {
  // Both quoting functions call this first, so these five characters are escaped the same way in
  // either.
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: return false;
  }
}

// Bytes as b"...": printable ASCII as is, everything else as \xNN.
std::string quote_bytes(std::string_view bytes) {
  std::string out = "b\"";
  for (unsigned char c : bytes) {
    if (append_common_escape(out, c)) continue;
    // Everything else, for example 0xff or 0x00, becomes "\xff" or "\x00".
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += hex_escape("\\x", c, "");
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string redact_userinfo(std::string_view uri) {
  const auto sep = uri.find("://");
  // Without "://" the authority is taken to start at the beginning of the string.
  const std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  const auto end = uri.find_first_of("/?#", start);
  const auto authority = uri.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, start));
  out += "***";
  out += uri.substr(start + at);
  return out;
}

std::string_view status_code_name(int code) {
  // The enumeration has a fixed underlying type, so any int converts; the
  // name table answers "Unknown" for numbers outside 0..16.
  return ::orvik::grpc::status_code_name(static_cast<StatusCode>(code));
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (append_common_escape(out, c)) continue;
    if (c == '\0') {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7f) {
      out += hex_escape("\\u{", c, "}");
    } else {
      // Bytes of multi-byte UTF-8 sequences pass through unchanged.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// For code Unavailable and message "down" with nothing else set, this gives: status: Unavailable,
// message: "down", details: b"", metadata: {}.
std::string CallStatus::to_string() const {
  std::string md = "{";
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    if (i > 0) md += ", ";
    md += quote_text(metadata[i].first);
    md += ": ";
    md += quote_text(metadata[i].second);
  }
  md += "}";
  std::string out = "status: ";
  out += status_code_name(code);
  out += ", message: " + quote_text(message);
  out += ", details: " + quote_bytes(details);
  out += ", metadata: " + md;
  return out;
}

RemoteCallError RemoteCallError::invalid_endpoint(std::string endpoint, std::string message) {
  // The text of this error reaches logs and tracebacks: no password with it.
  return RemoteCallError(Kind::kInvalidEndpoint, redact_userinfo(endpoint), std::move(message));
}

RemoteCallError RemoteCallError::invalid_metadata_key(std::string key, std::string message) {
  return RemoteCallError(Kind::kInvalidMetadataKey, std::move(key), std::move(message));
}

RemoteCallError RemoteCallError::invalid_metadata_value(std::string key, std::string message) {
  return RemoteCallError(Kind::kInvalidMetadataValue, std::move(key), std::move(message));
}

RemoteCallError RemoteCallError::transport(std::string error) {
  return RemoteCallError(Kind::kTransport, {}, std::move(error));
}

RemoteCallError RemoteCallError::status(CallStatus status) {
  // Subject and message stay empty; to_string takes all of its text from status_.
  RemoteCallError error(Kind::kStatus, {}, {});
  error.status_ = std::move(status);
  return error;
}

RemoteCallError RemoteCallError::status(StatusCode code, std::string message) {
  // Details and metadata stay empty.
  CallStatus status;
  status.code = static_cast<int>(code);
  status.message = std::move(message);
  return RemoteCallError::status(std::move(status));
}

RemoteCallError RemoteCallError::service_auth(std::string message) {
  return RemoteCallError(Kind::kServiceAuth, {}, std::move(message));
}

RemoteCallError RemoteCallError::remote_call(std::string message) {
  return RemoteCallError(Kind::kRemoteCall, {}, std::move(message));
}

RemoteCallError RemoteCallError::runtime(std::string error) {
  return RemoteCallError(Kind::kRuntime, {}, std::move(error));
}

// The pointer points into this error and is valid only while the error lives. It is null for every
// other kind, so callers check it before use.
const CallStatus* RemoteCallError::call_status() const {
  return kind_ == Kind::kStatus ? &status_ : nullptr;
}

std::string RemoteCallError::to_string() const {
  switch (kind_) {
    case Kind::kInvalidEndpoint:
      return "invalid endpoint URI `" + subject_ + "`: " + message_;
    case Kind::kInvalidMetadataKey:
      return "invalid metadata key `" + subject_ + "`: " + message_;
    case Kind::kInvalidMetadataValue:
      return "invalid metadata value for `" + subject_ + "`: " + message_;
    case Kind::kTransport:
      return "transport error: " + message_;
    case Kind::kStatus:
      return "gRPC status: " + status_.to_string();
    case Kind::kServiceAuth:
      return "service auth error: " + message_;
    case Kind::kRemoteCall:
      return "remote call failed: " + message_;
    case Kind::kRuntime:
      return "runtime error: " + message_;
  }
  // Reached only for a kind value that no case names; the message is then returned bare.
  return message_;
}

}  // namespace orvik::remote_call
