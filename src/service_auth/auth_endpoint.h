#ifndef ORVIK_SERVICE_AUTH_AUTH_ENDPOINT_H_
#define ORVIK_SERVICE_AUTH_AUTH_ENDPOINT_H_

#include <optional>
#include <string>
#include <string_view>

namespace orvik::service_auth {

/// Where the authentication channel goes.
struct AuthEndpoint {
  /// "host:port", the form a gRPC channel takes.
  std::string target;
  /// Host as written (an IPv6 literal keeps its brackets); the TLS server name.
  std::string host;
  /// Only the scheme https selects TLS; any other scheme, or none, is plaintext.
  bool tls = false;
};

/// Parses the authentication service's address as given, without adding a
/// scheme: "scheme://host[:port][/path]" or the authority form "host[:port]".
/// The port defaults to 443 with TLS and 80 without. nullopt when it is not a
/// URI this client can reach.
[[nodiscard]] std::optional<AuthEndpoint> parse_auth_endpoint(std::string_view endpoint);

}  // namespace orvik::service_auth

#endif  // ORVIK_SERVICE_AUTH_AUTH_ENDPOINT_H_
