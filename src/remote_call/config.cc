/*
 * Turns an endpoint as the user gave it into the pieces a gRPC channel needs. normalized_endpoint
 * adds a scheme when none is written. parse_channel_target then checks the whole string character
 * by character, splits off scheme and authority, and reads host and port. endpoint_uses_tls picks
 * TLS from the scheme, and that choice sets the default port. Every rejection goes through
 * invalid(), which builds an InvalidEndpoint error with a short reason.
 */
#include "remote_call/config.h"

#include <algorithm>
#include <charconv>

namespace orvik::remote_call {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters that may not appear anywhere in a URI (RFC 3986 leaves them out
// of every production), plus controls, space and non-ASCII bytes.
bool is_uri_char(char ch) {
  // The cast to unsigned makes a byte of a multi-byte UTF-8 character, such as 0xc3, compare above
  // 0x7f so it is rejected, where a signed char would look negative.
  auto c = static_cast<unsigned char>(ch);
  if (c <= 0x20 || c >= 0x7f) return false;
  // Any other printable ASCII passes unless it is one of these nine characters.
  return std::string_view("\"<>\\^`{|}").find(ch) == std::string_view::npos;
}

bool is_scheme_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// reg-name characters (RFC 3986 section 3.2.2): unreserved, pct-encoded, sub-delims.
bool is_host_char(char c) {
  // '%' is accepted on its own; the two hex digits that should follow it are not checked.
  return is_alpha(c) || is_digit(c) || std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The endpoint goes through invalid_endpoint, which masks any user information before the text is
// stored in the error.
RemoteCallError invalid(std::string_view endpoint, const char* message) {
  return RemoteCallError::invalid_endpoint(std::string(endpoint), message);
}

}  // namespace

std::string RemoteCallClientConfig::normalized_endpoint() const {
  if (endpoint.find("://") != std::string::npos) return endpoint;
  return (use_tls ? "https://" : "http://") + endpoint;
}

std::string ChannelTarget::authority() const { return host + ":" + std::to_string(port); }

bool endpoint_uses_tls(std::string_view normalized_endpoint, bool use_tls) {
  if (normalized_endpoint.starts_with("https://")) return true;
  if (normalized_endpoint.starts_with("http://")) return false;
  return use_tls;
}

Result<ChannelTarget> parse_channel_target(std::string_view endpoint, bool use_tls) {
  if (endpoint.empty()) return std::unexpected(invalid(endpoint, "empty string"));
  // This runs on the whole endpoint before any splitting, so a space or a non-ASCII byte anywhere,
  // even in the path, gives "invalid uri character".
  if (!std::ranges::all_of(endpoint, is_uri_char)) {
    return std::unexpected(invalid(endpoint, "invalid uri character"));
  }
  const auto sep = endpoint.find("://");
  // sep == 0 means nothing stands before "://", as in "://host".
  if (sep == std::string_view::npos || sep == 0) {
    return std::unexpected(invalid(endpoint, "invalid format"));
  }
  const auto scheme = endpoint.substr(0, sep);
  // The scheme must start with a letter, so "1x" is refused even though both of its characters are
  // scheme characters.
  if (!is_alpha(scheme.front()) || !std::ranges::all_of(scheme, is_scheme_char)) {
    return std::unexpected(invalid(endpoint, "invalid scheme"));
  }
  auto rest = endpoint.substr(sep + 3);
  // The authority ends at the first '/', '?' or '#'; nothing after that is checked beyond the
  // character test above.
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::unexpected(invalid(endpoint, "invalid authority"));
  if (authority.find('@') != std::string_view::npos) {
    // gRPC targets have no user information; refusing it keeps secrets out of
    // the target string and its logs.
    return std::unexpected(invalid(endpoint, "invalid authority"));
  }

  ChannelTarget target;
  target.scheme = std::string(scheme);
  target.tls = endpoint_uses_tls(endpoint, use_tls);
  std::string_view host;
  std::string_view port_text;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    // close == 1 is "[]", an empty literal.
    if (close == std::string_view::npos || close == 1) {
      return std::unexpected(invalid(endpoint, "invalid authority"));
    }
    const auto literal = authority.substr(1, close - 1);
    // Only the character set is checked, not the layout of the address.
    if (!std::ranges::all_of(literal, [](char c) {
          return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
        })) {
      return std::unexpected(invalid(endpoint, "invalid authority"));
    }
    // The host keeps its brackets so that authority() produces a usable "[addr]:port".
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      // Only ":port" may follow ']', so "[::1]x" is refused.
      if (after.front() != ':') return std::unexpected(invalid(endpoint, "invalid authority"));
      port_text = after.substr(1);
    }
  } else {
    // The split is at the first colon, so an unbracketed "::1" leaves an empty host and is
    // refused.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    // "host:" gives an empty port text, which then takes the default port just as if no colon were
    // written.
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (host.empty() || !std::ranges::all_of(host, is_host_char)) {
      return std::unexpected(invalid(endpoint, "invalid authority"));
    }
  }
  target.host = std::string(host);

  if (port_text.empty()) {
    target.port = target.tls ? 443 : 80;
  } else {
    unsigned value = 0;
    const auto* end = port_text.data() + port_text.size();
    auto [ptr, ec] = std::from_chars(port_text.data(), end, value);
    // from_chars fails on a non-digit start and on values past unsigned's range. ptr != end
    // catches trailing text, as in "12ab". 70000 parses but is above 65535.
    if (ec != std::errc() || ptr != end || value > 65535 || !is_digit(port_text.front())) {
      return std::unexpected(invalid(endpoint, "invalid port"));
    }
    target.port = static_cast<std::uint16_t>(value);
  }
  return target;
}

}  // namespace orvik::remote_call
