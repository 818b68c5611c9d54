/*
 * Checks the header-value rules, the bearer builder, the wipe and parse_auth_endpoint with tables
 * of inputs and expected outcomes. Each failing check prints its input, so the offending row can
 * be read straight from the output.
 */
#include "service_auth/header_value.h"

#include <gtest/gtest.h>

#include <string>

#include "service_auth/auth_endpoint.h"

namespace orvik::service_auth {
namespace {

TEST(HeaderValue, ValidBytes) {
  struct Case {
    std::string value;
    bool valid;
  };
  // The NUL row is built with an explicit length of 10, since a plain literal would stop at the \0
  // and leave the valid "Bearer a".
  const Case kCases[] = {
      {"Bearer abc.DEF-123_~+/=", true},
      {"", true},
      {"Bearer  spaces inside ", true},
      {std::string("Bearer a\0b", 10), false},
      {"Bearer a\x01", false},
      {"Bearer a\x08", false},
      {"Bearer a\nb", false},
      {"Bearer a\rb", false},
      {"Bearer a\x1f", false},
      {"Bearer a\x7f", false},
      // A tab and bytes from 0x80 up may travel in a header value.
      {"Bearer a\tb", true},
      {"Bearer caf\xc3\xa9", true},
      {"Bearer \xff", true},
  };
  for (const auto& c : kCases) {
    // PrintToString escapes control bytes, so a failing row with \r or \x1f still prints readably.
    EXPECT_EQ(is_valid_header_value(c.value), c.valid) << testing::PrintToString(c.value);
  }
}

TEST(HeaderValue, BearerValue) {
  EXPECT_EQ(bearer_header_value("tok"), "Bearer tok");
  // An empty token still gives the prefix with its trailing space: bearer_header_value only
  // appends and checks nothing.
  EXPECT_EQ(bearer_header_value(""), "Bearer ");
}

TEST(HeaderValue, WipeZeroesTheWholeBuffer) {
  // "short" fits in the string object itself on common implementations, while 200 bytes needs a
  // heap buffer, so both kinds of storage are covered.
  for (std::string secret : {std::string("short"), std::string(200, 's')}) {
    const char* buffer = secret.data();
    // The pointer and capacity are read before the wipe. wipe only grows the string up to its
    // capacity, so the buffer stays in place and its bytes can still be read afterwards.
    const std::size_t capacity = secret.capacity();
    wipe(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.data(), buffer) << "wiping must not move the buffer";
    // ASSERT stops at the first dirty byte, so a failed wipe reports one index instead of up to
    // 200.
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], '\0') << i;
  }
}

TEST(AuthEndpoint, Table) {
  struct Case {
    const char* endpoint;
    bool ok;
    const char* target;
    const char* host;
    bool tls;
  };
  // A missing port takes the scheme's default (https 443, http 80), the scheme matches
  // case-insensitively and a path after it is dropped. Rejected rows: nothing to parse, no host, a
  // port that is not a number or above 65535, a space, an empty or digit-led scheme, a path with
  // no scheme, and user info.
  const Case kCases[] = {
      {"http://127.0.0.1:50051", true, "127.0.0.1:50051", "127.0.0.1", false},
      {"https://auth.example.com", true, "auth.example.com:443", "auth.example.com", true},
      {"HTTPS://auth.example.com:8443/base", true, "auth.example.com:8443", "auth.example.com", true},
      {"http://auth.example.com", true, "auth.example.com:80", "auth.example.com", false},
      {"grpc://auth:9000", true, "auth:9000", "auth", false},
      {"http://[::1]:7000", true, "[::1]:7000", "[::1]", false},
      // No scheme is added: the authority form goes to gRPC as written, in plaintext.
      {"localhost:50051", true, "localhost:50051", "localhost", false},
      {"", false, "", "", false},
      {"http://", false, "", "", false},
      {"http://host:port", false, "", "", false},
      {"http://host:70000", false, "", "", false},
      {"http://ho st", false, "", "", false},
      {"://host", false, "", "", false},
      {"1http://host", false, "", "", false},
      {"host:1/path", false, "", "", false},
      {"http://user@host:1", false, "", "", false},
  };
  for (const auto& c : kCases) {
    const auto got = parse_auth_endpoint(c.endpoint);
    // ASSERT rather than EXPECT, since reading target from an empty result below would be
    // undefined.
    ASSERT_EQ(got.has_value(), c.ok) << c.endpoint;
    if (!got) continue;
    EXPECT_EQ(got->target, c.target) << c.endpoint;
    EXPECT_EQ(got->host, c.host) << c.endpoint;
    EXPECT_EQ(got->tls, c.tls) << c.endpoint;
  }
}

}  // namespace
}  // namespace orvik::service_auth
