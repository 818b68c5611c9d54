/*
 * Builds a deployment's service-authentication settings from environment variables.
 * resolve_service_auth_context reads the variables through an injected reader, treats a missing
 * exchange token as "off" and reports the first missing required variable by name.
 * grpc_engine_target_from_url turns an engine URL into a channel target and TLS flag using prefix
 * rules alone.
 */
#include "service_auth/auth_context.h"

#include <cstdlib>

#include "wire/wire_format.h"

namespace orvik::service_auth {
namespace {

// Permissions a deployment's client asks for, in the order the service expects.
constexpr std::int32_t kDeploymentPermissions[] = {2, 3, 4, 36, 11, 12, 14, 6};

constexpr std::string_view kExchangeTokenVariable = "ORVIK_REMOTE_AUTH_EXCHANGE_TOKEN";
constexpr std::string_view kApiServerVariable = "ORVIK_API_SERVER";
constexpr std::string_view kEnvironmentIdVariable = "ORVIK_ENVIRONMENT_ID";
constexpr std::string_view kGrpcEngineVariable = "ORVIK_GRPC_ENGINE";

// Removes every trailing slash, so "a//" becomes "a".
std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// When there is no slash, find returns npos and the whole string is kept.
std::string_view up_to_first_slash(std::string_view s) { return s.substr(0, s.find('/')); }

std::string missing_variable(std::string_view variable) {
  return std::string(variable) + " must be set when " + std::string(kExchangeTokenVariable) + " is set";
}

}  // namespace

std::optional<std::string> read_process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // Absent, empty and non-UTF-8 values all come back as nullopt.
  if (value == nullptr || *value == '\0' || !wire::is_utf8(value)) return std::nullopt;
  return std::string(value);
}

GrpcEngineTarget grpc_engine_target_from_url(std::string_view url) {
  const std::string_view text = strip_trailing_slashes(url);
  // The local-host check runs before any scheme is looked for, so a local address never uses TLS
  // whatever follows it.
  const bool local = (text.size() >= 9 && (text.starts_with("localhost") || text.starts_with("127.0.0.1"))) ||
                     (text.size() >= 3 && text.starts_with("10."));
  if (local) return {std::string(up_to_first_slash(text)), false};
  if (const auto at = text.find("://"); at != std::string_view::npos) {
    const std::string_view scheme = text.substr(0, at);
    return {std::string(up_to_first_slash(text.substr(at + 3))), scheme != "http"};
  }
  // A non-local address with no scheme selects TLS.
  return {std::string(up_to_first_slash(text)), true};
}

std::expected<std::optional<ServiceAuthContext>, std::string> resolve_service_auth_context(
    const EnvironmentReader& read_env) {
  auto exchange_token = read_env(kExchangeTokenVariable);
  // Without a token the result is success with no context, and the other variables are never read.
  if (!exchange_token) return std::optional<ServiceAuthContext>{};
  auto api_server = read_env(kApiServerVariable);
  if (!api_server) return std::unexpected(missing_variable(kApiServerVariable));
  auto environment_id = read_env(kEnvironmentIdVariable);
  if (!environment_id) return std::unexpected(missing_variable(kEnvironmentIdVariable));

  ServiceAuthContext context;
  // The API server URL keeps its scheme; only trailing slashes are dropped.
  context.auth_endpoint = std::string(strip_trailing_slashes(*api_server));
  context.exchange_token = std::move(*exchange_token);
  context.environment_id = std::move(*environment_id);
  context.requested_permissions.assign(std::begin(kDeploymentPermissions), std::end(kDeploymentPermissions));
  // The engine variable is optional; when it is unset, grpc_engine stays empty.
  if (auto engine = read_env(kGrpcEngineVariable)) context.grpc_engine = grpc_engine_target_from_url(*engine);
  return context;
}

}  // namespace orvik::service_auth
