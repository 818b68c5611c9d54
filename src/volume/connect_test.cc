/*
 * Tests the Connect client pieces: code names and error texts, the textual JSON field scanner, the
 * mapping from status and body to ConnectError, and lossy UTF-8 repair. connect_unary is tested
 * against a scripted local HTTP server that echoes requests or replays responses.
 */
#include "volume/connect.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/testing/test_runtime.h"
#include "http/testing/test_server.h"
#include "volume/error.h"

namespace orvik::volume {
namespace {

TEST(ConnectCodeTest, WireNamesRoundTrip) {
  const char* names[] = {"canceled",          "unknown",        "invalid_argument",  "deadline_exceeded",
                         "not_found",         "already_exists", "permission_denied", "resource_exhausted",
                         "failed_precondition", "aborted",      "out_of_range",      "unimplemented",
                         "internal",          "unavailable",    "data_loss",         "unauthenticated"};
  // Casting 0 to 15 relies on ConnectCode listing its sixteen codes in the same order as `names`.
  for (int i = 0; i < 16; ++i) {
    const auto code = static_cast<ConnectCode>(i);
    EXPECT_EQ(wire_name(code), names[i]);
    EXPECT_EQ(from_wire_str(names[i]), code);
  }
  // Parsing is an exact match: wrong case, a trailing space or an empty name all fall back to
  // Unknown.
  EXPECT_EQ(from_wire_str("NOT_FOUND"), ConnectCode::Unknown);
  EXPECT_EQ(from_wire_str("not_found "), ConnectCode::Unknown);
  EXPECT_EQ(from_wire_str(""), ConnectCode::Unknown);
}

TEST(VolumeClientErrorTest, DisplayTexts) {
  // Rpc errors display as the wire name, a colon and the message, even when the message is empty.
  // Other kinds display a fixed label before their text.
  EXPECT_EQ(VolumeClientError::rpc(ConnectCode::NotFound, "no such volume").to_string(), "not_found: no such volume");
  EXPECT_EQ(VolumeClientError::rpc(ConnectCode::Aborted, "").to_string(), "aborted: ");
  EXPECT_EQ(VolumeClientError::transport("boom").to_string(), "transport error: boom");
  EXPECT_EQ(VolumeClientError::encode("bad").to_string(), "encoding error: bad");
  EXPECT_EQ(VolumeClientError::decode("short").to_string(), "decoding error: short");
  // is_rpc is true only for an Rpc error with that code; a transport error is not an Rpc error of
  // any code.
  EXPECT_TRUE(VolumeClientError::rpc(ConnectCode::Unavailable, "x").is_rpc(ConnectCode::Unavailable));
  EXPECT_FALSE(VolumeClientError::transport("x").is_rpc(ConnectCode::Unknown));
}

TEST(JsonStringFieldTest, Cases) {
  struct Case {
    std::string body;
    std::string key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"code":"not_found","message":"gone"})", "code", "not_found"},
      {R"({"code":"not_found","message":"gone"})", "message", "gone"},
      {"{\"message\" \t\n:  \"spaced\"}", "message", "spaced"},
      {R"({"message":""})", "message", ""},
      {R"({"message":"a\"b\\c\/d\b\f\n\r\t"})", "message", "a\"b\\c/d\b\f\n\r\t"},
      {R"({"message":"caf\u00e9 \u20AC"})", "message", "caf\xC3\xA9 \xE2\x82\xAC"},
      {R"({"message":"\u0041"})", "message", "A"},
      {R"({"message":"\ud83d\ude00"})", "message", std::nullopt},  // surrogates are refused, not combined
      {R"({"message":"\uDFFF"})", "message", std::nullopt},
      {R"({"message":"\u12"})", "message", std::nullopt},
      {R"({"message":"\u12g4"})", "message", std::nullopt},
      {R"({"message":"\x41"})", "message", std::nullopt},
      {R"({"message":"unterminated)", "message", std::nullopt},
      {R"({"message":"ends in backslash\)", "message", std::nullopt},
      {R"({"message":42})", "message", std::nullopt},
      {R"({"message" "x"})", "message", std::nullopt},
      {R"({"other":"x"})", "message", std::nullopt},
      {R"({"details":{"message":"nested"}})", "message", "nested"},     // textual: nested objects match
      {R"({"note":"the \"message\": \"inside\"","message":"outer"})", "message", "outer"},
      {R"({"message":{"message":"inner"}})", "message", std::nullopt},  // only the first occurrence counts
      {R"({"messages":"plural","message":"m"})", "message", "m"},
      {"{\"message\":\"\xC3\xA9t\xC3\xA9\"}", "message", "\xC3\xA9t\xC3\xA9"},
      {"{\"message\":\"ok\"} \xFF", "message", std::nullopt},  // not UTF-8 anywhere: nothing
      {"{\"message\"\xC2\xA0:\xE3\x80\x80\"wide\"}", "message", "wide"},  // Unicode blanks are skipped
      {"", "message", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_string_field(c.body, c.key), c.want) << c.body;
  }
}

TEST(ParseConnectErrorTest, StatusesAndBodies) {
  struct Case {
    std::uint16_t status;
    std::string body;
    ConnectCode code;
    std::string message;
  };
  // A body with neither code nor message keeps the status-mapped code and becomes the message
  // verbatim. A body with either member uses its values, and a missing message becomes empty.
  const Case cases[] = {
      {404, "", ConnectCode::Unimplemented, ""},
      {503, "upstream busy", ConnectCode::Unavailable, "upstream busy"},
      {409, R"({"message":"conflict"})", ConnectCode::Aborted, "conflict"},
      {500, R"({"code":"not_found"})", ConnectCode::NotFound, ""},
      {500, R"({"code":"teapot","message":"m"})", ConnectCode::Unknown, "m"},
      {400, R"({"code":"already_exists","message":"volume exists"})", ConnectCode::AlreadyExists, "volume exists"},
      {400, "bad", ConnectCode::InvalidArgument, "bad"},
      {401, "", ConnectCode::Unauthenticated, ""},
      {403, "", ConnectCode::PermissionDenied, ""},
      {408, "", ConnectCode::DeadlineExceeded, ""},
      {412, "", ConnectCode::FailedPrecondition, ""},
      {413, "", ConnectCode::ResourceExhausted, ""},
      {431, "", ConnectCode::ResourceExhausted, ""},
      {429, "", ConnectCode::Unavailable, ""},
      {502, "", ConnectCode::Unavailable, ""},
      {504, "", ConnectCode::Unavailable, ""},
      {500, "", ConnectCode::Unknown, ""},
      {418, "", ConnectCode::Unknown, ""},
      {302, "", ConnectCode::Unknown, ""},
      {503, "bad \xFF\xFE utf8 \xE2\x82", ConnectCode::Unavailable, "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8 \xEF\xBF\xBD"},
      // Invalid UTF-8 hides the members too: the whole body is the message.
      {409, "{\"message\":\"x\"}\xFF", ConnectCode::Aborted, "{\"message\":\"x\"}\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    const ConnectError error = parse_connect_error(c.status, c.body);
    EXPECT_EQ(error.code, c.code) << c.status << " " << c.body;
    EXPECT_EQ(error.message, c.message) << c.status << " " << c.body;
  }
}

TEST(Utf8LossyTest, ReplacesMaximalInvalidSubparts) {
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  // Valid input passes through unchanged; each later case shows how many U+FFFD marks a
  // maximal-subpart decoder emits.
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");          // one truncated sequence, one mark
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // encoded surrogate
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}

// Each call sends the same two-byte body to a path on the local server, so tests differ only in
// path, headers and the server's script.
class ConnectUnaryTest : public ::testing::Test {
 protected:
  // Every test depends on the server having bound a port.
  void SetUp() override { ASSERT_TRUE(server_.running()); }
  Result<std::string> call(const std::string& path, http::HeaderList headers = {}) {
    return rt_.run(connect_unary(transport_, server_.url(path), http::SharedBytes(std::string("\x08\x01", 2)),
                                 std::move(headers)));
  }
  http::testing::ScriptedHttpServer server_;
  http::testing::TestRuntime rt_;
  http::HttpTransport transport_;
};

TEST_F(ConnectUnaryTest, PostsTheBodyWithConnectHeadersFirst) {
  auto answer = call("/echo", {{"authorization", "Bearer t"}, {"x-orvik-env-id", "env"}});
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  // The echo route answers with the request as text: the method, then headers one per line, a
  // blank line, and the body.
  EXPECT_TRUE(answer->starts_with(
      "POST\n"
      "Host: 127.0.0.1:" + std::to_string(server_.port()) + "\n"))
      << *answer;
  // Connect's own headers must come before the caller's, which keep their order.
  EXPECT_NE(answer->find("content-type: application/proto\n"
                         "connect-protocol-version: 1\n"
                         "authorization: Bearer t\n"
                         "x-orvik-env-id: env\n"),
            std::string::npos)
      << *answer;
  EXPECT_TRUE(answer->ends_with(std::string("\n\n\x08\x01", 4)));
}

TEST_F(ConnectUnaryTest, StatusesBecomeConnectErrors) {
  // Each line answers one call in turn: a status, optionally followed by " - " and a body.
  server_.script("/m", "200 - \n201 - created\n404\n503 - try later\n409 - {\"code\":\"already_exists\",\"message\":\"dup\"}\n");
  auto ok = call("/m");
  ASSERT_TRUE(ok.has_value());
  // A 2xx with an empty body is still a success, returning the empty string.
  EXPECT_EQ(*ok, "");
  auto created = call("/m");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(*created, "created");
  struct Want {
    ConnectCode code;
    const char* message;
  };
  // The 404 without a body maps by status, the 503 keeps its plain-text body as the message, and
  // the 409's status is overridden by the body's code.
  for (const Want& want : {Want{ConnectCode::Unimplemented, ""}, Want{ConnectCode::Unavailable, "try later"},
                           Want{ConnectCode::AlreadyExists, "dup"}}) {
    auto failed = call("/m");
    ASSERT_FALSE(failed.has_value());
    ASSERT_EQ(failed.error().kind(), VolumeClientError::Kind::Rpc);
    EXPECT_EQ(failed.error().connect_error().code, want.code);
    EXPECT_EQ(failed.error().message(), want.message);
  }
}

TEST_F(ConnectUnaryTest, NoResponseIsATransportError) {
  // A port nothing listens on, so the request gets no response at all.
  http::testing::RefusedPort refused;
  auto answer = rt_.run(connect_unary(transport_, "http://127.0.0.1:" + std::to_string(refused.port) + "/x",
                                      http::SharedBytes(std::string("b")), {}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), VolumeClientError::Kind::Transport);
  // Only the prefix is fixed; the rest is the HTTP library's own text.
  EXPECT_TRUE(answer.error().to_string().starts_with("transport error: ")) << answer.error().to_string();
}

}  // namespace
}  // namespace orvik::volume
