#include "service_auth/auth_endpoint.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "remote_call/config.h"

namespace orvik::service_auth {

std::optional<AuthEndpoint> parse_auth_endpoint(std::string_view endpoint) {
  std::string uri(endpoint);
  const auto sep = endpoint.find("://");
  if (sep == std::string_view::npos) {
    // The authority form names a host and nothing else.
    if (endpoint.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
    uri = "http://" + uri;
  }
  // Schemes compare case-insensitively (RFC 3986 section 3.1); only https
  // selects TLS.
  std::string scheme = uri.substr(0, uri.find("://"));
  std::ranges::transform(scheme, scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool tls = scheme == "https";
  auto parsed = remote_call::parse_channel_target(uri, tls);
  if (!parsed) return std::nullopt;
  AuthEndpoint out;
  out.tls = tls;
  out.host = parsed->host;
  out.target = parsed->authority();
  return out;
}

}  // namespace orvik::service_auth
