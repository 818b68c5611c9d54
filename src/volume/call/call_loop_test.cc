/*
 * Tests the volume call loop over a scripted fake transport and a virtual clock, with no server.
 * It covers retry waits, the delivery-failure text, refresher failures, the resend note on
 * already_exists, decoding by content-encoding, redirects, and which error kinds are retriable.
 * Each fixture test builds a CallContext over the shared fake and clock and runs an rpc to
 * completion through the test runtime. It then checks the result text, the recorded sleeps and how
 * many requests reached each URL.
 */
#include "volume/call/call_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "http/testing/fake_transport.h"
#include "http/testing/gzip.h"
#include "http/testing/test_runtime.h"
#include "protos/volume_v2.h"
#include "volume/call/rpc.h"
#include "volume/testing/fake_service.h"
#include "volume/testing/virtual_clock.h"

namespace orvik::volume {
namespace {

using http::HttpErrorKind;
using http::testing::answer;
using http::testing::failure;
using http::testing::FakeTransport;
using http::testing::gzip;
namespace v2 = protos::volume_v2;

using testing::kBase;
using testing::rpc_url;

// Builds a Connect error body by plain concatenation with no escaping, so a message that needs
// quotes must already hold JSON escapes, as the CreateVolume test passes.
std::string error_json(const std::string& code, const std::string& message) {
  return R"({"code":")" + code + R"(","message":")" + message + R"("})";
}

// A token refresher that counts its calls and always fails with a transport error, so a test can
// check both that its text is kept and how many attempts refreshed.
runtime::Task<Result<std::string>> refresher_fails(std::shared_ptr<std::atomic<int>> calls) {
  ++*calls;
  co_return std::unexpected(
      VolumeClientError::transport("token refresher failed: TypeError: token refresher returned int, not str"));
}

// The attempt loop over a scripted transport: every case runs without a
// server, and the virtual clock records each wait.
class CallLoopTest : public ::testing::Test {
 protected:
  // The default session has token "t" and no refresher. Every context shares fake_ and clock_, so
  // scripted answers are consumed and sleeps recorded across all calls in one test.
  CallContext context(BearerSession session = BearerSession("t")) {
    return CallContext(kBase, std::move(session), http::HttpClient(fake_), clock_.clock());
  }
  // An empty ListVolumesRequest, run to completion on the test runtime; the expected
  // delivery-failure text shows it encodes to 0 bytes.
  Result<v2::ListVolumesResponse> list_volumes(const CallContext& ctx) {
    v2::ListVolumesRequest request;
    return rt_.run(rpc<v2::ListVolumesResponse>(ctx, "ListVolumes", std::move(request)));
  }

  http::testing::TestRuntime rt_;
  std::shared_ptr<FakeTransport> fake_ = FakeTransport::create();
  testing::VirtualClock clock_;
};

// 503 unavailable, then a connect failure, then 200: two retriable failures give waits of 1000 and
// 2000 ms, and the third attempt succeeds after three requests.
TEST_F(CallLoopTest, RetriesUnavailableAndTransportFailuresWithTheExactWaits) {
  fake_->script(rpc_url("ListVolumes"), {answer(503, error_json("unavailable", "busy")),
                                         failure(HttpErrorKind::kConnect, "Connection refused"), answer(200)});
  auto ok = list_volumes(context());
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::uint64_t>{1000, 2000}));
  EXPECT_EQ(fake_->count(rpc_url("ListVolumes")), 3u);
}

// Four answers are scripted but the loop stops after three attempts, so the final 200 is never
// reached; only the last error, "three", appears in the rewritten delivery-failure text.
TEST_F(CallLoopTest, TheLastOfThreeTransportFailuresIsADeliveryFailure) {
  fake_->script(rpc_url("ListVolumes"), {failure(HttpErrorKind::kConnect, "one"),
                                         failure(HttpErrorKind::kReceive, "two"),
                                         failure(HttpErrorKind::kSend, "three"), answer(200)});
  auto failed = list_volumes(context());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(),
            "transport error: ListVolumes could not be delivered, it failed before any response arrived. Request "
            "body was 0 bytes. Original error: three");
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::uint64_t>{1000, 2000}));
}

// Every attempt gets 401, and the refresher fails each time. The loop retries that failure like a
// transport one, giving three refresher calls and two waits. Its message is returned verbatim
// rather than rewritten into a delivery failure.
TEST_F(CallLoopTest, ARefresherFailureKeepsItsOwnText) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  BearerSession session = BearerSession("stale").with_token_refresher([calls] { return refresher_fails(calls); });
  const std::string rejected = error_json("unauthenticated", "expired");
  fake_->script(rpc_url("ListVolumes"), {answer(401, rejected), answer(401, rejected), answer(401, rejected)});
  auto failed = list_volumes(context(session));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), VolumeClientError::Kind::kTransport);
  EXPECT_EQ(failed.error().message(), "token refresher failed: TypeError: token refresher returned int, not str");
  // A refresher failure is a transport failure to the loop: three attempts.
  EXPECT_EQ(calls->load(), 3);
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::uint64_t>{1000, 2000}));
}

// One script serves two calls. The first call meets a receive failure and then a 409, so the note
// is appended. The second call takes the remaining 409 on its first attempt and gets the plain
// message. `again` is copied before `request` is moved.
TEST_F(CallLoopTest, AlreadyExistsAfterAResendSaysSo) {
  fake_->script(rpc_url("CreateVolume"),
                {failure(HttpErrorKind::kReceive, "Connection reset by peer"),
                 answer(409, error_json("already_exists", "volume \\\"v\\\" already exists")),
                 answer(409, error_json("already_exists", "volume \\\"v\\\" already exists"))});
  const CallContext ctx = context();
  v2::CreateVolumeRequest request;
  request.name = "v";
  v2::CreateVolumeRequest again = request;
  auto resent = rt_.run(rpc<v2::CreateVolumeResponse>(ctx, "CreateVolume", std::move(request)));
  ASSERT_FALSE(resent.has_value());
  EXPECT_EQ(resent.error().to_string(),
            "already_exists: volume \"v\" already exists (the request was sent again after a transport failure; an "
            "earlier attempt may have been applied)");
  auto plain = rt_.run(rpc<v2::CreateVolumeResponse>(ctx, "CreateVolume", std::move(again)));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().to_string(), "already_exists: volume \"v\" already exists");
}

// Four answers are consumed in order by four calls: gzip, identity (header name matched
// case-insensitively), unsupported br, and a gzipped 500. The br and 500 failures each use one
// answer, so neither is retried, and error bodies are decompressed too.
TEST_F(CallLoopTest, AnswersAreDecodedByTheirContentEncoding) {
  v2::ListVolumesResponse listed;
  listed.next_cursor = "page-2";
  const std::string encoded = wire::encode(listed);
  fake_->script(rpc_url("ListVolumes"),
                {answer(200, gzip(encoded), {{"Content-Encoding", "gzip"}}),
                 answer(200, encoded, {{"content-encoding", "identity"}}),
                 answer(200, encoded, {{"content-encoding", "br"}}),
                 answer(500, gzip(error_json("internal", "packed")), {{"content-encoding", "gzip"}})});
  const CallContext ctx = context();
  for (int i = 0; i < 2; ++i) {
    auto ok = list_volumes(ctx);
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_EQ(ok->next_cursor, "page-2");
  }
  auto unsupported = list_volumes(ctx);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().to_string(), "internal: cannot decode the answer: unsupported content-encoding \"br\"");
  auto packed_error = list_volumes(ctx);
  ASSERT_FALSE(packed_error.has_value());
  EXPECT_EQ(packed_error.error().to_string(), "internal: packed");
}

// A 307 with Location reports status and target, while a 302 without Location uses its body as the
// message; neither is followed, so the Location URL gets no request.
TEST_F(CallLoopTest, RedirectsNameStatusAndLocation) {
  fake_->script(rpc_url("ListVolumes"), {answer(307, "", {{"Location", "https://elsewhere.test/x"}}),
                                         answer(302, "moved")});
  const CallContext ctx = context();
  auto redirected = list_volumes(ctx);
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error().to_string(), "unknown: HTTP 307 redirect to https://elsewhere.test/x was not followed");
  auto without_location = list_volumes(ctx);
  ASSERT_FALSE(without_location.has_value());
  EXPECT_EQ(without_location.error().to_string(), "unknown: moved");
  EXPECT_EQ(fake_->count("https://elsewhere.test/x"), 0u);
}

// Of Connect codes 0 to 15, only unavailable is retried, together with transport errors; decode
// and encode errors are not.
TEST(CallLoopRuleTest, WhichFailuresAreRetried) {
  EXPECT_TRUE(is_retriable_call_failure(VolumeClientError::rpc(ConnectCode::kUnavailable, "")));
  EXPECT_TRUE(is_retriable_call_failure(VolumeClientError::transport("x")));
  for (int code = 0; code < 16; ++code) {
    if (code == static_cast<int>(ConnectCode::kUnavailable)) continue;
    EXPECT_FALSE(is_retriable_call_failure(VolumeClientError::rpc(static_cast<ConnectCode>(code), ""))) << code;
  }
  EXPECT_FALSE(is_retriable_call_failure(VolumeClientError::decode("x")));
  EXPECT_FALSE(is_retriable_call_failure(VolumeClientError::encode("x")));
}

}  // namespace
}  // namespace orvik::volume
