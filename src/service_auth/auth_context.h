#ifndef ORVIK_SERVICE_AUTH_AUTH_CONTEXT_H_
#define ORVIK_SERVICE_AUTH_AUTH_CONTEXT_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::service_auth {

/// Channel target and TLS choice for the deployment's gRPC engine.
struct GrpcEngineTarget {
  std::string target;
  bool use_tls = true;
};

/// A deployment's service-authentication settings, shaped for the
/// remote-call client's constructor.
struct ServiceAuthContext {
  std::string auth_endpoint;
  std::string exchange_token;
  std::string environment_id;
  std::vector<std::int32_t> requested_permissions;
  std::optional<GrpcEngineTarget> grpc_engine;
};

/// Reads one environment variable; nullopt when it counts as unset.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;

/// The process environment; a variable that is absent, empty or not valid
/// UTF-8 counts as unset.
[[nodiscard]] std::optional<std::string> read_process_environment(std::string_view name);

/// Turns the URL of a gRPC engine into a channel target (host and port as
/// written) and whether to use TLS. Nothing is validated or resolved.
[[nodiscard]] GrpcEngineTarget grpc_engine_target_from_url(std::string_view url);

/// nullopt when service authentication is off (no exchange token); the error
/// text names the missing variable.
[[nodiscard]] std::expected<std::optional<ServiceAuthContext>, std::string> resolve_service_auth_context(
    const EnvironmentReader& read_env = read_process_environment);

}  // namespace orvik::service_auth

#endif  // ORVIK_SERVICE_AUTH_AUTH_CONTEXT_H_
