/*
 * Tests URL-to-target conversion against a table and the environment resolution against a
 * map-backed fake reader, plus the process reader on real variables. The fake reader mirrors the
 * production rule that an empty value counts as unset, so the resolver's logic is exercised
 * without touching the process environment.
 */
#include "service_auth/auth_context.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace orvik::service_auth {
namespace {

TEST(GrpcEngineTargetFromUrl, Table) {
  struct Case {
    const char* url;
    const char* target;
    bool use_tls;
  };
  static const Case kCases[] = {
      {"https://engine.example.com:8443/some/path", "engine.example.com:8443", true},
      {"http://engine.example.com:80/", "engine.example.com:80", false},
      {"HTTP://engine.example.com", "engine.example.com", true},
      {"grpc://engine:1", "engine:1", true},
      {"engine.example.com:443", "engine.example.com:443", true},
      {"localhost:50051/x", "localhost:50051", false},
      {"localhost", "localhost", false},
      {"127.0.0.1:9000//", "127.0.0.1:9000", false},
      {"10.1.2.3:50051/path", "10.1.2.3:50051", false},
      {"10.", "10.", false},
      // Local prefixes are checked before any scheme.
      {"localhost://x/y", "localhost:", false},
      // Too short to be "localhost" or "127.0.0.1".
      {"localhos", "localhos", true},
      {"///", "", true},
      {"", "", true},
      // Trailing slashes go first, so a bare scheme loses its "://".
      {"https://", "https:", true},
  };
  for (const auto& c : kCases) {
    const auto got = grpc_engine_target_from_url(c.url);
    EXPECT_EQ(got.target, c.target) << c.url;
    EXPECT_EQ(got.use_tls, c.use_tls) << c.url;
  }
}

EnvironmentReader fake_environment(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    // An empty value returns nullopt, as the process reader does.
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

TEST(ResolveServiceAuthContext, OffWithoutExchangeToken) {
  // Both an empty token and an absent one must give success holding no context, even though the
  // other variables are set.
  for (const char* token : std::initializer_list<const char*>{"", nullptr}) {
    std::map<std::string, std::string> vars = {{"ORVIK_API_SERVER", "https://api"}, {"ORVIK_ENVIRONMENT_ID", "env"}};
    if (token) vars["ORVIK_REMOTE_AUTH_EXCHANGE_TOKEN"] = token;
    auto result = resolve_service_auth_context(fake_environment(vars));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
  }
}

TEST(ResolveServiceAuthContext, MissingVariablesAreNamed) {
  auto no_server = resolve_service_auth_context(
      fake_environment({{"ORVIK_REMOTE_AUTH_EXCHANGE_TOKEN", "t"}, {"ORVIK_ENVIRONMENT_ID", "env"}}));
  // The message names the first missing variable, the API server being checked before the
  // environment id.
  EXPECT_EQ(no_server.error(), "ORVIK_API_SERVER must be set when ORVIK_REMOTE_AUTH_EXCHANGE_TOKEN is set");
  auto no_env = resolve_service_auth_context(
      fake_environment({{"ORVIK_REMOTE_AUTH_EXCHANGE_TOKEN", "t"}, {"ORVIK_API_SERVER", "https://api"}}));
  EXPECT_EQ(no_env.error(), "ORVIK_ENVIRONMENT_ID must be set when ORVIK_REMOTE_AUTH_EXCHANGE_TOKEN is set");
}

TEST(ResolveServiceAuthContext, FullContext) {
  auto result = resolve_service_auth_context(fake_environment({
      {"ORVIK_REMOTE_AUTH_EXCHANGE_TOKEN", "secret"},
      {"ORVIK_API_SERVER", "https://api.example.com//"},
      {"ORVIK_ENVIRONMENT_ID", "env-1"},
      {"ORVIK_GRPC_ENGINE", "https://engine:443/rpc"},
  }));
  // The outer expected and the inner optional must both hold values.
  ASSERT_TRUE(result.has_value() && result->has_value());
  const ServiceAuthContext& context = **result;
  // Both trailing slashes are removed, but the scheme stays.
  EXPECT_EQ(context.auth_endpoint, "https://api.example.com");
  EXPECT_EQ(context.exchange_token, "secret");
  EXPECT_EQ(context.environment_id, "env-1");
  // The order must match the deployment constant, since the service expects that order.
  EXPECT_EQ(context.requested_permissions, (std::vector<std::int32_t>{2, 3, 4, 36, 11, 12, 14, 6}));
  ASSERT_TRUE(context.grpc_engine.has_value());
  // The engine's path and scheme are gone from the target, and https keeps TLS on.
  EXPECT_EQ(context.grpc_engine->target, "engine:443");
  EXPECT_TRUE(context.grpc_engine->use_tls);
}

TEST(ReadProcessEnvironment, InvalidUtf8CountsAsUnset) {
  ::setenv("ORVIK_TEST_VARIABLE", "\xff\xfe", 1);
  // The test expects the first and third byte sequences to be rejected and the second to be
  // returned unchanged.
  EXPECT_FALSE(read_process_environment("ORVIK_TEST_VARIABLE").has_value());
  ::setenv("ORVIK_TEST_VARIABLE", "caf\xc3\xa9", 1);
  EXPECT_EQ(read_process_environment("ORVIK_TEST_VARIABLE"), "caf\xc3\xa9");
  ::setenv("ORVIK_TEST_VARIABLE", "\xed\xa0\x80", 1);  // an encoded surrogate
  EXPECT_FALSE(read_process_environment("ORVIK_TEST_VARIABLE").has_value());
  ::unsetenv("ORVIK_TEST_VARIABLE");
  // Once unsetenv runs, the variable is absent and reads as unset.
  EXPECT_FALSE(read_process_environment("ORVIK_TEST_VARIABLE").has_value());
}

}  // namespace
}  // namespace orvik::service_auth
