/*
 * Tests connect_unary against a local scripted HTTP server, run to completion on a test runtime.
 * The fixture's call() posts the fixed two-byte body to a path and returns the answer text or a
 * VolumeClientError. One test reads an unscripted path's answer as an echo of the request. Another
 * scripts one answer per call and checks how statuses and bodies become results. The last aims at
 * a refused port to get a transport error.
 */
#include "volume/transport/connect_call.h"

#include <gtest/gtest.h>

#include <string>

#include "http/testing/test_runtime.h"
#include "http/testing/test_server.h"

namespace orvik::volume {
namespace {

class ConnectUnaryTest : public ::testing::Test {
 protected:
  // Every test needs the server listening, so a failed start aborts the test here instead of
  // producing confusing call errors later.
  void SetUp() override { ASSERT_TRUE(server_.running()); }
  Result<std::string> call(const std::string& path, http::HeaderList headers = {}) {
    return rt_.run(connect_unary(transport_, server_.url(path), http::SharedBytes(std::string("\x08\x01", 2)),
                                 std::move(headers)));
  }
  http::testing::ScriptedHttpServer server_;
  http::testing::TestRuntime rt_;
  http::HttpClient transport_;
};

TEST_F(ConnectUnaryTest, PostsTheBodyWithConnectHeadersFirst) {
  // No script is set for "/echo", so the assertions read the answer as the request the server saw:
  // method line, Host, headers in the order sent, a blank line, then the raw body.
  auto answer = call("/echo", {{"authorization", "Bearer t"}, {"x-orvik-env-id", "env"}});
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_TRUE(answer->starts_with(
      "POST\n"
      "Host: 127.0.0.1:" + std::to_string(server_.port()) + "\n"))
      << *answer;
  // The Connect headers must come before the caller's headers, and the caller's headers must keep
  // their own order.
  EXPECT_NE(answer->find("content-type: application/proto\n"
                         "connect-protocol-version: 1\n"
                         "authorization: Bearer t\n"
                         "x-orvik-env-id: env\n"),
            std::string::npos)
      << *answer;
  EXPECT_TRUE(answer->ends_with(std::string("\n\n\x08\x01", 4)));
}

TEST_F(ConnectUnaryTest, StatusesBecomeConnectErrors) {
  // Each scripted line answers one call, in order: status, then the body after " - ". A bare "404"
  // has an empty body.
  server_.script("/m", "200 - \n201 - created\n404\n503 - try later\n409 - {\"code\":\"already_exists\",\"message\":\"dup\"}\n");
  auto ok = call("/m");
  ASSERT_TRUE(ok.has_value());
  // A 2xx answer yields its body bytes, so "200 - " with nothing after it gives the empty string.
  EXPECT_EQ(*ok, "");
  auto created = call("/m");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(*created, "created");
  struct Want {
    ConnectCode code;
    const char* message;
  };
  // The 404 has an empty body, so its code comes from the status and its message is empty. The
  // 409's JSON "code" overrides the status-derived kAborted.
  for (const Want& want : {Want{ConnectCode::kUnimplemented, ""}, Want{ConnectCode::kUnavailable, "try later"},
                           Want{ConnectCode::kAlreadyExists, "dup"}}) {
    auto failed = call("/m");
    ASSERT_FALSE(failed.has_value());
    ASSERT_EQ(failed.error().kind(), VolumeClientError::Kind::kRpc);
    EXPECT_EQ(failed.error().connect_error().code, want.code);
    EXPECT_EQ(failed.error().message(), want.message);
  }
}

TEST_F(ConnectUnaryTest, NoResponseIsATransportError) {
  // Nothing listens on this port, so no response ever arrives and the failure is classified as
  // transport rather than rpc.
  http::testing::RefusedPort refused;
  auto answer = rt_.run(connect_unary(transport_, "http://127.0.0.1:" + std::to_string(refused.port) + "/x",
                                      http::SharedBytes(std::string("b")), {}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), VolumeClientError::Kind::kTransport);
  EXPECT_TRUE(answer.error().to_string().starts_with("transport error: ")) << answer.error().to_string();
}

}  // namespace
}  // namespace orvik::volume
