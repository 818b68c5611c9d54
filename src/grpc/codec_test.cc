/*
 * Table tests for the pure gRPC codec: each TEST feeds fixed inputs to one function declared in
 * codec.h and checks the exact result. The framing tests build wire bytes with the local framed
 * helper and push them through MessageReader in several chunk sizes, so the reader's state across
 * feed calls is exercised. The status tests start every ResponseOutcome from a well-formed 200
 * application/grpc head and change one thing per case, checking the code and message
 * resolve_status derives. No test shares state with another.
 */
#include "grpc/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace orvik::grpc {
namespace {

// Takes message_prefix of the body size and overwrites its first byte with `flag`, so tests can
// produce the compressed (1) and invalid (for example 7) flags that message_prefix itself never
// writes.
std::string framed(std::string_view body, char flag = 0) {
  std::string out = message_prefix(static_cast<std::uint32_t>(body.size()));
  out[0] = flag;
  out.append(body);
  return out;
}

TEST(MessagePrefix, IsFlagAndBigEndianLength) {
  EXPECT_EQ(message_prefix(0), std::string("\0\0\0\0\0", 5));
  // 0x01020304 shows the byte order: after the zero flag byte the most significant byte 0x01 comes
  // first.
  EXPECT_EQ(message_prefix(0x01020304), std::string("\0\x01\x02\x03\x04", 5));
}

TEST(MessageReader, SplitsMessagesInAnyFragmentation) {
  // A short message, an empty one (a prefix with a zero length and no body) and a 70000-byte one
  // that spans many chunks for every step size below.
  const std::string wire = framed("hello") + framed("") + framed(std::string(70000, 'x'));
  // Step 1 splits even the 5-byte prefixes byte by byte, 3 and 5 cut across prefix and body
  // boundaries, 4096 splits the large body, and wire.size() feeds everything in one call.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{4096}, wire.size()}) {
    // The 1 MiB limit is above 70000, so no message in this wire is refused.
    MessageReader reader(1 << 20);
    std::deque<std::string> out;
    // substr clamps the last chunk to what remains, so the final feed may be shorter than `step`.
    for (std::size_t i = 0; i < wire.size(); i += step) {
      ASSERT_FALSE(reader.feed(std::string_view(wire).substr(i, step), out));
    }
    ASSERT_EQ(out.size(), 3u) << "step " << step;
    EXPECT_EQ(out[0], "hello");
    EXPECT_EQ(out[1], "");
    EXPECT_EQ(out[2], std::string(70000, 'x'));
    // After the last complete message the reader must hold no partial prefix or body.
    EXPECT_FALSE(reader.mid_message());
  }
}

TEST(MessageReader, RefusesAtThePrefixAndReportsTruncation) {
  struct Case {
    std::string wire;
    std::optional<FramingError::Kind> error;
    std::size_t length;
    bool mid_message;
  };
  // A prefix announcing 101 bytes against the reader limit of 100, with no body after it.
  const std::string big_prefix = message_prefix(101);
  // The 100-byte message sits exactly at the limit and passes; flags 1 and 7 on a one-byte body
  // are refused with the announced length 1 recorded; a prefix announcing 50 followed by ten
  // bytes, and a three-byte partial prefix, give no error but leave the reader mid-message, which
  // the caller later reports as truncation.
  const Case cases[] = {
      // The limit bites on the prefix alone, before any body byte arrived.
      {big_prefix, FramingError::Kind::kTooLarge, 101, false},
      {framed(std::string(100, 'a')), std::nullopt, 0, false},
      {framed("x", 1), FramingError::Kind::kCompressed, 1, false},
      {framed("x", 7), FramingError::Kind::kBadFlag, 1, false},
      // A lying length: the stream ends inside the announced body.
      {message_prefix(50) + "only ten b", std::nullopt, 0, true},
      {std::string("\0\0\0", 3), std::nullopt, 0, true},
  };
  for (const Case& c : cases) {
    // The same limit of 100 for every case, so 101 is the smallest announced length that is
    // refused.
    MessageReader reader(100);
    std::deque<std::string> out;
    auto error = reader.feed(c.wire, out);
    ASSERT_EQ(error.has_value(), c.error.has_value()) << c.wire.size();
    if (error) {
      EXPECT_EQ(error->kind, *c.error);
      EXPECT_EQ(error->length, c.length);
      // A failed reader answers later bytes with no error rather than repeating the first one, so
      // callers must act on the error the first time it is returned.
      EXPECT_FALSE(reader.feed("more", out)) << "a failed reader takes nothing more";
    }
    // For the error cases mid_message is false: the refusal happens on the prefix, so the reader
    // is not left inside a message.
    EXPECT_EQ(reader.mid_message(), c.mid_message);
  }
}

TEST(FramingErrorStatus, SaysWhatWasWrong) {
  // The message puts the announced length next to the limit: 5000 against 4096.
  EXPECT_EQ(framing_error_status({FramingError::Kind::kTooLarge, 5000, 0}, 4096).message,
            "Received message larger than max (5000 vs. 4096)");
  EXPECT_EQ(framing_error_status({FramingError::Kind::kTooLarge, 5000, 0}, 4096).code, StatusCode::kResourceExhausted);
  // A compressed message is an internal error, since compression is never requested.
  EXPECT_EQ(framing_error_status({FramingError::Kind::kCompressed, 1, 1}, 1).code, StatusCode::kInternal);
  // The message names the offending flag byte, 9 here.
  EXPECT_EQ(framing_error_status({FramingError::Kind::kBadFlag, 1, 9}, 1).message, "Invalid message flag 9");
}

TEST(CodeForHttpStatus, FollowsTheGrpcTable) {
  // Covers every mapped HTTP status plus three that fall through to UNKNOWN: 500, 418 and a 302
  // redirect.
  const std::pair<int, StatusCode> table[] = {
      {400, StatusCode::kInternal},    {401, StatusCode::kUnauthenticated}, {403, StatusCode::kPermissionDenied},
      {404, StatusCode::kUnimplemented}, {429, StatusCode::kUnavailable},   {502, StatusCode::kUnavailable},
      {503, StatusCode::kUnavailable}, {504, StatusCode::kUnavailable},     {500, StatusCode::kUnknown},
      {418, StatusCode::kUnknown},     {302, StatusCode::kUnknown},
  };
  for (auto [http, code] : table) EXPECT_EQ(code_for_http_status(http), code) << http;
}

TEST(CodeForReset, FollowsTheGrpcTable) {
  // Standard HTTP/2 codes: 0x7 REFUSED_STREAM becomes UNAVAILABLE, 0x8 CANCEL becomes CANCELLED,
  // 0xb ENHANCE_YOUR_CALM becomes RESOURCE_EXHAUSTED, 0xc INADEQUATE_SECURITY becomes
  // PERMISSION_DENIED; the rest and the undefined 0x99 become INTERNAL.
  const std::pair<std::uint32_t, StatusCode> table[] = {
      {0x0, StatusCode::kInternal},  {0x1, StatusCode::kInternal},          {0x2, StatusCode::kInternal},
      {0x7, StatusCode::kUnavailable}, {0x8, StatusCode::kCancelled},       {0xb, StatusCode::kResourceExhausted},
      {0xc, StatusCode::kPermissionDenied}, {0xd, StatusCode::kInternal},   {0x99, StatusCode::kInternal},
  };
  for (auto [error, code] : table) EXPECT_EQ(code_for_reset(error), code) << error;
  EXPECT_EQ(http2_error_name(8), "CANCEL");
  // A code with no name is written as hex with a "0x" prefix.
  EXPECT_EQ(http2_error_name(0x99), "0x99");
}

TEST(ContentType, AcceptsGrpcAndItsVariantsOnly) {
  // Matching ignores case ("Application/GRPC") and allows a "+format" or ";param" suffix.
  for (std::string_view ok : {"application/grpc", "application/grpc+proto", "application/grpc;charset=utf-8",
                              "Application/GRPC"}) {
    EXPECT_TRUE(is_grpc_content_type(ok)) << ok;
  }
  // "application/grpcx" shows the type must end there or continue with '+' or ';'; the empty
  // string and the shorter "application/grp" fail too.
  for (std::string_view bad : {"", "text/html", "application/grpcx", "application/json", "application/grp"}) {
    EXPECT_FALSE(is_grpc_content_type(bad)) << bad;
  }
}

TEST(PercentDecode, DecodesEscapesAndKeepsMalformedOnes) {
  // "%E2%82%ac" mixes hex digit cases; "100%" and "%4" are cut-off escapes kept as they are; in
  // "%zz%41" the bad escape stays and the next one decodes; "%%41" keeps the first '%' and decodes
  // "%41" to "A", so a malformed escape leaves only its percent sign behind.
  const std::pair<std::string_view, std::string_view> table[] = {
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"%E2%82%ac", "\xE2\x82\xAC"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"%%41", "%A"},
  };
  for (auto [in, out] : table) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(Base64Decode, PaddedUnpaddedAndInvalid) {
  // Padding is optional, so "aGk=" and "aGk" both give "hi"; a lone character cannot form a byte
  // and '*' is outside the alphabet, so both are rejected.
  EXPECT_EQ(base64_decode("aGk="), "hi");
  EXPECT_EQ(base64_decode("aGk"), "hi");
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_FALSE(base64_decode("a"));
  EXPECT_FALSE(base64_decode("a*b="));
}

TEST(EncodeTimeout, FitsEightDigits) {
  // Below 100000000 ms the value fits eight digits in milliseconds ("m"); 100000000 ms needs nine,
  // so it switches to seconds, 100000S; 20000 years is 175200000 hours, nine digits even in the
  // largest unit, so it is clamped to 99999999H.
  EXPECT_EQ(encode_timeout(std::chrono::milliseconds(250)), "250m");
  EXPECT_EQ(encode_timeout(std::chrono::milliseconds(99'999'999)), "99999999m");
  EXPECT_EQ(encode_timeout(std::chrono::milliseconds(100'000'000)), "100000S");
  EXPECT_EQ(encode_timeout(std::chrono::hours(24 * 365 * 20000)), "99999999H");
}

TEST(ResolveStatus, EveryShapeOfAnswerEndsInAStatus) {
  struct Case {
    const char* what;
    ResponseOutcome outcome;
    StatusCode code;
    std::string message;
  };
  // Gives every case a well-formed gRPC head (HTTP 200, application/grpc) so that the lambda
  // changes only what the case is about.
  auto with = [](auto edit) {
    ResponseOutcome o;
    o.http_status = 200;
    o.content_type = "application/grpc";
    edit(o);
    return o;
  };
  // Notable cases: a Trailers-Only answer without a content type still resolves from its
  // grpc-status; an out-of-range "17" keeps the server's message after a colon; "+1" and "" are
  // rejected as unparsable; OK after a truncated message becomes INTERNAL with the have and want
  // counts; an error after truncation keeps the error; a grpc-status beats a non-200 HTTP status;
  // an empty outcome gets "No status received".
  const Case cases[] = {
      {"ok", with([](auto& o) { o.grpc_status = "0"; }), StatusCode::kOk, ""},
      {"error with percent-encoded message",
       with([](auto& o) { o.grpc_status = "7"; o.grpc_message = "no%20way"; }), StatusCode::kPermissionDenied, "no way"},
      {"headers only, no trailers", with([](auto&) {}), StatusCode::kUnknown, "No status received"},
      {"trailers-only without content type",
       with([](auto& o) { o.content_type.reset(); o.grpc_status = "5"; }), StatusCode::kNotFound, ""},
      {"garbage status", with([](auto& o) { o.grpc_status = "abc"; }), StatusCode::kUnknown,
       "invalid grpc-status \"abc\""},
      {"status out of range", with([](auto& o) { o.grpc_status = "17"; o.grpc_message = "m"; }), StatusCode::kUnknown,
       "invalid grpc-status \"17\": m"},
      {"signed status", with([](auto& o) { o.grpc_status = "+1"; }), StatusCode::kUnknown, "invalid grpc-status \"+1\""},
      {"empty status", with([](auto& o) { o.grpc_status = ""; }), StatusCode::kUnknown, "invalid grpc-status \"\""},
      {"ok after a truncated message",
       with([](auto& o) { o.grpc_status = "0"; o.truncated = true; o.truncated_have = 3; o.truncated_want = 9; }),
       StatusCode::kInternal, "stream ended in the middle of a message (3 of 9 bytes)"},
      {"error status after a truncated message keeps the error",
       with([](auto& o) { o.grpc_status = "14"; o.truncated = true; }), StatusCode::kUnavailable, ""},
      {"reset by the server", with([](auto& o) { o.reset_code = 8; }), StatusCode::kCancelled,
       "stream reset by the server with HTTP/2 error CANCEL"},
      {"proxy error page", with([](auto& o) { o.http_status = 502; o.content_type = "text/html"; }),
       StatusCode::kUnavailable, "Received http2 header with status: 502"},
      {"non-200 with a grpc-status: the status wins",
       with([](auto& o) { o.http_status = 404; o.grpc_status = "12"; }), StatusCode::kUnimplemented, ""},
      {"unknown content type on 200", with([](auto& o) { o.content_type = "text/html"; o.grpc_status = "0"; }),
       StatusCode::kUnknown, "invalid content-type \"text/html\""},
      {"nothing at all", ResponseOutcome{}, StatusCode::kUnknown, "No status received"},
  };
  for (const Case& c : cases) {
    const CallStatus status = resolve_status(c.outcome);
    EXPECT_EQ(status.code, c.code) << c.what;
    EXPECT_EQ(status.message, c.message) << c.what;
  }
}

// grpc_details holds the base64 text as received and resolve_status decodes it: "AAEC" becomes the
// bytes 0, 1, 2. No content type is set, and the status still resolves.
TEST(ResolveStatus, DecodesBinaryDetails) {
  ResponseOutcome o;
  o.http_status = 200;
  o.grpc_status = "3";
  o.grpc_details = "AAEC";
  EXPECT_EQ(resolve_status(o).details, std::string("\0\x01\x02", 3));
}

}  // namespace
}  // namespace orvik::grpc
