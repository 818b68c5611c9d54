/*
 * Tests the Connect codec and error texts with table-driven cases. The cases cover round-tripping
 * code names, error display strings, the textual JSON scanner's matches, escapes and refusals, and
 * how a status and a body combine into a ConnectError. They also check the cap on how far a
 * gzip-encoded 2xx answer may inflate.
 */
#include "volume/transport/connect_codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <string>

#include "http/testing/gzip.h"
#include "volume/error.h"

namespace orvik::volume {
namespace {

TEST(ConnectCodeTest, WireNamesRoundTrip) {
  const char* names[] = {"canceled",          "unknown",        "invalid_argument",  "deadline_exceeded",
                         "not_found",         "already_exists", "permission_denied", "resource_exhausted",
                         "failed_precondition", "aborted",      "out_of_range",      "unimplemented",
                         "internal",          "unavailable",    "data_loss",         "unauthenticated"};
  // The index is cast straight to ConnectCode, so names must list the wire names in the enum's
  // numeric order, 0 through 15.
  for (int i = 0; i < 16; ++i) {
    const auto code = static_cast<ConnectCode>(i);
    EXPECT_EQ(wire_name(code), names[i]);
    EXPECT_EQ(from_wire_str(names[i]), code);
  }
  // Names match exactly: a different letter case, a trailing space or an empty string all fall
  // back to kUnknown.
  EXPECT_EQ(from_wire_str("NOT_FOUND"), ConnectCode::kUnknown);
  EXPECT_EQ(from_wire_str("not_found "), ConnectCode::kUnknown);
  EXPECT_EQ(from_wire_str(""), ConnectCode::kUnknown);
}

TEST(VolumeClientErrorTest, DisplayTexts) {
  // An rpc error prints "name: message", keeping the colon and space even when the message is
  // empty. Other kinds print a fixed prefix instead.
  EXPECT_EQ(VolumeClientError::rpc(ConnectCode::kNotFound, "no such volume").to_string(), "not_found: no such volume");
  EXPECT_EQ(VolumeClientError::rpc(ConnectCode::kAborted, "").to_string(), "aborted: ");
  EXPECT_EQ(VolumeClientError::transport("boom").to_string(), "transport error: boom");
  EXPECT_EQ(VolumeClientError::encode("bad").to_string(), "encoding error: bad");
  EXPECT_EQ(VolumeClientError::decode("short").to_string(), "decoding error: short");
  // is_rpc holds only for an rpc error with that exact code; a transport error never matches, even
  // against kUnknown.
  EXPECT_TRUE(VolumeClientError::rpc(ConnectCode::kUnavailable, "x").is_rpc(ConnectCode::kUnavailable));
  EXPECT_FALSE(VolumeClientError::transport("x").is_rpc(ConnectCode::kUnknown));
}

TEST(JsonStringFieldTest, Cases) {
  struct Case {
    std::string body;
    std::string key;
    std::optional<std::string> want;
  };
  // Each case is a body, a key and the expected value, where nullopt means the field was not
  // found.
  const Case cases[] = {
      {R"({"code":"not_found","message":"gone"})", "code", "not_found"},
      {R"({"code":"not_found","message":"gone"})", "message", "gone"},
      {"{\"message\" \t\n:  \"spaced\"}", "message", "spaced"},
      {R"({"message":""})", "message", ""},
      {R"({"message":"a\"b\\c\/d\b\f\n\r\t"})", "message", "a\"b\\c/d\b\f\n\r\t"},
      {R"({"message":"caf\u00e9 \u20AC"})", "message", "caf\xC3\xA9 \xE2\x82\xAC"},
      {R"({"message":"\u0041"})", "message", "A"},
      // Surrogate pairs combine; what cannot be decoded becomes U+FFFD and
      // the rest of the text is kept.
      {R"({"message":"pair\ud83d\ude00x"})", "message", "pair\xF0\x9F\x98\x80x"},
      {R"({"message":"\uD83D\uDE00"})", "message", "\xF0\x9F\x98\x80"},
      {R"({"message":"lone \ud83d end"})", "message", "lone \xEF\xBF\xBD end"},
      {R"({"message":"\ud83d\u0041"})", "message", "\xEF\xBF\xBD" "A"},
      {R"({"message":"\ud83d"})", "message", "\xEF\xBF\xBD"},
      {R"({"message":"\uDFFF"})", "message", "\xEF\xBF\xBD"},
      {R"({"message":"\u12"})", "message", "\xEF\xBF\xBD" "12"},
      {R"({"message":"\u12g4"})", "message", "\xEF\xBF\xBD" "12g4"},
      {R"({"message":"\x41"})", "message", "\xEF\xBF\xBD" "x41"},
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
  // The body is printed on failure because the case table has no names.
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
  // Cases with an empty or non-JSON body test the status table. Cases with JSON test that a body's
  // code overrides the status and that a message alone keeps the status code.
  const Case cases[] = {
      {404, "", ConnectCode::kUnimplemented, ""},
      {503, "upstream busy", ConnectCode::kUnavailable, "upstream busy"},
      {409, R"({"message":"conflict"})", ConnectCode::kAborted, "conflict"},
      {500, R"({"code":"not_found"})", ConnectCode::kNotFound, ""},
      {500, R"({"code":"teapot","message":"m"})", ConnectCode::kUnknown, "m"},
      {400, R"({"code":"already_exists","message":"volume exists"})", ConnectCode::kAlreadyExists, "volume exists"},
      {400, "bad", ConnectCode::kInvalidArgument, "bad"},
      {401, "", ConnectCode::kUnauthenticated, ""},
      {403, "", ConnectCode::kPermissionDenied, ""},
      {408, "", ConnectCode::kDeadlineExceeded, ""},
      {412, "", ConnectCode::kFailedPrecondition, ""},
      {413, "", ConnectCode::kResourceExhausted, ""},
      {431, "", ConnectCode::kResourceExhausted, ""},
      {429, "", ConnectCode::kUnavailable, ""},
      {502, "", ConnectCode::kUnavailable, ""},
      {504, "", ConnectCode::kUnavailable, ""},
      {500, "", ConnectCode::kUnknown, ""},
      {418, "", ConnectCode::kUnknown, ""},
      {302, "", ConnectCode::kUnknown, ""},
      {503, "bad \xFF\xFE utf8 \xE2\x82", ConnectCode::kUnavailable, "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8 \xEF\xBF\xBD"},
      // Invalid UTF-8 hides the members too: the whole body is the message.
      {409, "{\"message\":\"x\"}\xFF", ConnectCode::kAborted, "{\"message\":\"x\"}\xEF\xBF\xBD"},
  };
  // Status and body are both printed so a failing row can be told apart from others with the same
  // status.
  for (const Case& c : cases) {
    const ConnectError error = parse_connect_error(c.status, c.body);
    EXPECT_EQ(error.code, c.code) << c.status << " " << c.body;
    EXPECT_EQ(error.message, c.message) << c.status << " " << c.body;
  }
}

// Found with the Connect fuzz target: a gzip-encoded 2xx answer inflated
// without bound, so a body of 64 KiB made the client allocate 64 MiB (and
// one of 64 MiB, 64 GiB).
TEST(ConnectAnswerTest, GzipBodiesInflateWithinTheLimit) {
  // A case without an error must return the inflated bytes exactly. 67108864 is
  // kMaxInflatedAnswerBytes, which is 64 * 1024 * 1024.
  struct Case {
    std::string name;
    std::string inflated;
    std::optional<std::string> error;  // nothing: the inflated bytes come back
  };
  const Case cases[] = {
      {"small", std::string("\x0a\x03" "abc"), std::nullopt},
      {"at the limit", std::string(kMaxInflatedAnswerBytes, '\0'), std::nullopt},
      {"one byte beyond", std::string(kMaxInflatedAnswerBytes + 1, '\0'),
       "internal: cannot decode the answer: gzip body inflates beyond 67108864 bytes"},
  };
  for (const Case& c : cases) {
    http::HttpResponse answer;
    answer.status = 200;
    // Long runs of zero bytes compress to a small body, so only the inflated size can trip the
    // limit.
    answer.body = http::testing::gzip(c.inflated);
    // The header is written in mixed case, and the test expects it to be found by the lowercase
    // lookup in connect_answer.
    answer.headers.emplace_back("Content-Encoding", "gzip");
    auto result = connect_answer(std::move(answer));
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().to_string(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().to_string();
      // EXPECT_TRUE keeps a mismatch from printing both strings, which can be 64 MiB each, so only
      // the case name is reported.
      EXPECT_TRUE(*result == c.inflated) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvik::volume
