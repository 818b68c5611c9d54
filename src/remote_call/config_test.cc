/*
 * Table tests for endpoint handling. Each case runs normalisation, the TLS choice and parsing in
 * sequence, as a client would. The second table checks that each malformed endpoint is refused as
 * InvalidEndpoint with its exact text.
 */
#include "remote_call/config.h"

#include <gtest/gtest.h>

namespace orvik::remote_call {
namespace {

TEST(ConfigTest, NormalizedEndpointAndTls) {
  struct Case {
    std::string endpoint;
    bool use_tls;
    std::string normalized;
    bool tls;
    std::string authority;
  };
  // An explicit http or https scheme overrides use_tls. Any other scheme, here grpc, follows
  // use_tls, and an endpoint without a scheme gets one from it.
  const Case kCases[] = {
      {"localhost:50051", true, "https://localhost:50051", true, "localhost:50051"},
      {"localhost:50051", false, "http://localhost:50051", false, "localhost:50051"},
      {"http://localhost:50051", true, "http://localhost:50051", false, "localhost:50051"},
      {"https://svc.example.com", false, "https://svc.example.com", true, "svc.example.com:443"},
      {"http://svc.example.com/", true, "http://svc.example.com/", false, "svc.example.com:80"},
      {"grpc://10.0.0.1:9000", true, "grpc://10.0.0.1:9000", true, "10.0.0.1:9000"},
      {"grpc://10.0.0.1:9000", false, "grpc://10.0.0.1:9000", false, "10.0.0.1:9000"},
      {"[::1]:8443", true, "https://[::1]:8443", true, "[::1]:8443"},
      // "://" anywhere keeps the endpoint as given.
      {"host/a://b", false, "host/a://b", false, ""},
  };
  for (const auto& c : kCases) {
    RemoteCallClientConfig config;
    config.endpoint = c.endpoint;
    config.use_tls = c.use_tls;
    const auto normalized = config.normalized_endpoint();
    EXPECT_EQ(normalized, c.normalized);
    EXPECT_EQ(endpoint_uses_tls(normalized, c.use_tls), c.tls) << c.endpoint;
    auto target = parse_channel_target(normalized, c.use_tls);
    // An empty expected authority marks a case that must fail to parse.
    if (c.authority.empty()) {
      EXPECT_FALSE(target.has_value()) << c.endpoint;
      continue;
    }
    ASSERT_TRUE(target.has_value()) << c.endpoint << ": " << target.error().to_string();
    EXPECT_EQ(target->authority(), c.authority);
    EXPECT_EQ(target->tls, c.tls);
  }
}

TEST(ConfigTest, UnparsableEndpoints) {
  // User information is masked as "***" in the error text. Non-ASCII bytes are caught by the
  // character check before the authority is looked at.
  const std::pair<std::string, std::string> kCases[] = {
      {"http://bad host:1", "invalid endpoint URI `http://bad host:1`: invalid uri character"},
      {"https://", "invalid endpoint URI `https://`: invalid authority"},
      {"://host", "invalid endpoint URI `://host`: invalid format"},
      {"1x://host", "invalid endpoint URI `1x://host`: invalid scheme"},
      {"http://host:70000", "invalid endpoint URI `http://host:70000`: invalid port"},
      {"http://host:12ab", "invalid endpoint URI `http://host:12ab`: invalid port"},
      {"http://user@host:1", "invalid endpoint URI `http://***@host:1`: invalid authority"},
      {"http://[::1", "invalid endpoint URI `http://[::1`: invalid authority"},
      {"https://h\xc3\xa9", "invalid endpoint URI `https://h\xc3\xa9`: invalid uri character"},
  };
  for (const auto& [endpoint, text] : kCases) {
    auto target = parse_channel_target(endpoint, true);
    ASSERT_FALSE(target.has_value()) << endpoint;
    EXPECT_EQ(target.error().kind(), RemoteCallError::Kind::kInvalidEndpoint);
    EXPECT_EQ(target.error().to_string(), text);
  }
}

}  // namespace
}  // namespace orvik::remote_call
