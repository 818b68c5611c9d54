/*
 * Tests the text form of every RemoteCallError kind, the rendering of a call's gRPC status, the
 * redaction of user information in endpoint URIs, and the names given to gRPC status codes. Each
 * test runs a table of inputs and compares the output strings exactly.
 */
#include "remote_call/error.h"

#include <gtest/gtest.h>

namespace orvik::remote_call {
namespace {

// Each factory's error prefixes its message with a fixed phrase for its kind; endpoint and key
// names appear in backticks.
TEST(RemoteCallErrorTest, TextFormOfEveryKind) {
  CallStatus unavailable;
  // Code 14 renders by name, as "Unavailable", inside the status text.
  unavailable.code = 14;
  unavailable.message = "failed to connect";
  const std::pair<RemoteCallError, std::string> kCases[] = {
      {RemoteCallError::invalid_endpoint("https://a b", "invalid uri character"),
       "invalid endpoint URI `https://a b`: invalid uri character"},
      {RemoteCallError::invalid_metadata_key("Bad Key", "invalid gRPC metadata key name"),
       "invalid metadata key `Bad Key`: invalid gRPC metadata key name"},
      {RemoteCallError::invalid_metadata_value("x-k", "failed to parse metadata value"),
       "invalid metadata value for `x-k`: failed to parse metadata value"},
      {RemoteCallError::transport("connection refused"), "transport error: connection refused"},
      {RemoteCallError::status(unavailable),
       "gRPC status: status: Unavailable, message: \"failed to connect\", details: b\"\", "
       "metadata: {}"},
      {RemoteCallError::service_auth("exchange refused"), "service auth error: exchange refused"},
      {RemoteCallError::remote_call("Remote call failed"), "remote call failed: Remote call failed"},
      {RemoteCallError::runtime("out of threads"), "runtime error: out of threads"},
  };
  // call_status() must be non-null for the kStatus case and null for the other seven kinds.
  for (const auto& [error, text] : kCases) {
    EXPECT_EQ(error.to_string(), text);
    EXPECT_EQ(error.call_status() != nullptr, error.kind() == RemoteCallError::Kind::kStatus);
  }
}

TEST(RemoteCallErrorTest, StatusRendersCodeNameQuotedMessageDetailsAndMetadata) {
  CallStatus status;
  status.code = 7;
  status.message = "say \"no\"\n\x01";
  // The explicit length keeps the leading NUL, which a plain C string would end at.
  status.details = std::string("\x00\xffok\"", 5);
  status.metadata = {{"x-a", "1"}, {"x-b", "two"}};
  EXPECT_EQ(status.to_string(),
            "status: PermissionDenied, message: \"say \\\"no\\\"\\n\\u{1}\", "
            "details: b\"\\x00\\xffok\\\"\", metadata: {\"x-a\": \"1\", \"x-b\": \"two\"}");
}

TEST(RemoteCallErrorTest, EndpointTextNeverCarriesUserInfo) {
  // User information ends at the last '@' before the path, so an '@' in the path or query stays.
  // Without "//", everything before the '@' counts as user information.
  const std::pair<std::string_view, std::string_view> table[] = {
      {"http://u:SECRET@h:1", "http://***@h:1"},
      {"https://SECRET@h/p@q", "https://***@h/p@q"},
      {"grpc://a:b@c@h", "grpc://***@h"},
      {"http://h:1/x?u=a@b", "http://h:1/x?u=a@b"},
      {"no-scheme:pw@h", "***@h"},
  };
  for (auto [in, out] : table) EXPECT_EQ(redact_userinfo(in), out) << in;
  // The invalid_endpoint factory redacts the URI before it is stored, so the password never
  // appears in the error text.
  EXPECT_EQ(RemoteCallError::invalid_endpoint("http://u:SECRET@h:1", "invalid authority").to_string(),
            "invalid endpoint URI `http://***@h:1`: invalid authority");
}

TEST(RemoteCallErrorTest, CodeNames) {
  // Numbers outside 0..16 get the same name as code 2.
  const std::pair<int, std::string_view> kCases[] = {
      {0, "Ok"},          {1, "Cancelled"},         {2, "Unknown"},       {3, "InvalidArgument"},
      {4, "DeadlineExceeded"}, {5, "NotFound"},     {6, "AlreadyExists"}, {7, "PermissionDenied"},
      {8, "ResourceExhausted"}, {9, "FailedPrecondition"}, {10, "Aborted"}, {11, "OutOfRange"},
      {12, "Unimplemented"}, {13, "Internal"},      {14, "Unavailable"},  {15, "DataLoss"},
      {16, "Unauthenticated"}, {17, "Unknown"},     {-1, "Unknown"},
  };
  for (const auto& [code, name] : kCases) EXPECT_EQ(status_code_name(code), name) << code;
}

}  // namespace
}  // namespace orvik::remote_call
