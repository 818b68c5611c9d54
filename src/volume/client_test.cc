/*
 * Tests VolumeClient's URL building, its name-to-id cache and how copies share it, the rewriting
 * of delivery failures, and the attempt loop behind connect_unary and rpc. The loop runs against a
 * scripted HTTP server, and the virtual clock records each backoff wait instead of sleeping. The
 * fixture builds clients whose session can carry a counting token refresher and runs each call to
 * completion on a test runtime. It judges retries by counting the requests each path received in
 * the server log. In the scripts each line answers one request in turn, and later lines stay
 * unserved once the loop stops.
 */
#include "volume/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/testing/test_runtime.h"
#include "http/testing/test_server.h"
#include "logging/capture_sink.h"
#include "volume/call/call_loop.h"
#include "volume/call/rpc.h"
#include "volume/testing/virtual_clock.h"

namespace orvik::volume {
namespace {

using http::testing::RefusedPort;
using http::testing::ScriptedHttpServer;
using http::testing::TestRuntime;

// Counts refresher calls and hands out "fresh-{n}".
struct RefreshCount {
  // Shared through a shared_ptr between the fixture and every refresher lambda, so a test can read
  // the count after the client has run its calls.
  std::atomic<int> calls{0};
};

// The pre-increment makes the first call hand out "fresh-1". The tests check only how many calls
// were made, never the token.
runtime::Task<Result<std::string>> count_refresh(std::shared_ptr<RefreshCount> count) {
  const int n = ++count->calls;
  co_return "fresh-" + std::to_string(n);
}

class VolumeClientTest : public ::testing::Test {
 protected:
  // Every client starts with the token "initial" and the virtual clock, so retry waits are
  // recorded, not slept. With a refresher, the lambda copies the shared counter pointer, so the
  // counter outlives the fixture's own reference.
  VolumeClient make_client(std::string base_url, bool with_refresher = false) {
    BearerSession session("initial");
    if (with_refresher) {
      auto count = refreshes_;
      session = session.with_token_refresher([count] { return count_refresh(count); });
    }
    return VolumeClient(std::move(base_url), std::move(session), http::HttpClient(), clock_.clock());
  }

  // The waits are in milliseconds. {1000, 2000} is the wait before the second attempt and then the
  // wait before the third.
  std::vector<std::uint64_t> waits() { return clock_.sleeps(); }

  // The attempt loop of `client` on `url`; a refresher failure is reported
  // as its error.
  Result<std::string> call(const VolumeClient& client, const std::string& url, std::string body) {
    auto outcome = rt_.run(connect_unary(client.context(), url, http::SharedBytes(std::move(body))));
    // The loop's error wraps a VolumeClientError in its error field. Unwrapping it lets tests
    // compare the plain error text.
    if (!outcome) return std::unexpected(outcome.error().error);
    return std::move(*outcome);
  }

  static int requests_seen(const ScriptedHttpServer& server, const std::string& path) {
    const std::string log = server.log(path);
    // The log has one newline-terminated line per request, so a count of 3 means three attempts
    // reached the server.
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }

  TestRuntime rt_;
  testing::VirtualClock clock_;
  // gtest builds a new fixture for each test, so every test starts counting refreshes from zero.
  std::shared_ptr<RefreshCount> refreshes_ = std::make_shared<RefreshCount>();
};

TEST(VolumeClientUrlTest, TrailingSlashesOfTheBaseUrlAreDropped) {
  struct Case {
    const char* base;
    const char* url;
  };
  static constexpr Case kCases[] = {
      {"http://h:1", "http://h:1/orvik.volume.v2.VolumeService/GetVolume"},
      {"http://h:1/", "http://h:1/orvik.volume.v2.VolumeService/GetVolume"},
      {"http://h:1/api///", "http://h:1/api/orvik.volume.v2.VolumeService/GetVolume"},
      {"", "/orvik.volume.v2.VolumeService/GetVolume"},
  };
  for (const Case& c : kCases) {
    const VolumeClient client(c.base, BearerSession("t"));
    EXPECT_EQ(client.context().method_url("GetVolume"), c.url) << c.base;
  }
}

// Covers the cache rules (empty keys or ids are not stored, the last id wins) and shows that
// clone_with_transport shares the caches while only the transport differs.
TEST(VolumeClientCacheTest, CacheRulesAndSharingBetweenCopies) {
  const VolumeClient client("http://h", BearerSession("t"));
  EXPECT_EQ(client.volume_ref("a").volume_id, "");
  EXPECT_EQ(client.volume_ref("a").name, "a");
  client.cache_volume_id("", "id");
  // Neither write stores anything: a lookup of "a" still has an empty id afterwards.
  client.cache_volume_id("a", "");
  EXPECT_EQ(client.volume_ref("a").volume_id, "");
  client.cache_volume_id("a", "id-1");
  // The later id replaces the earlier one for the same name.
  client.cache_volume_id("a", "id-2");
  EXPECT_EQ(client.volume_ref("a").volume_id, "id-2");

  const VolumeClient copy = client.clone_with_transport(http::HttpClient().with_signed_url_concurrency(2));
  EXPECT_TRUE(copy.transport().has_signed_url_limiter());
  EXPECT_FALSE(client.transport().has_signed_url_limiter());
  EXPECT_EQ(copy.volume_ref("a").volume_id, "id-2");
  copy.evict_volume_id("a");
  // An eviction made through the copy is seen by the original, so the two share one cache object
  // rather than holding separate copies.
  EXPECT_EQ(client.volume_ref("a").volume_id, "");
  // Both hold the same commit-author cache pointer, so an author resolved through one is reused by
  // the other.
  EXPECT_EQ(copy.commit_author_cache(), client.commit_author_cache());
}

// Only transport-kind errors are rewritten: the new text names the method and the request body
// size. The third case shows that "TypeError" anywhere in the original text selects the browser
// wording. Rpc and decode errors pass through unchanged, even when their text reads like a fetch
// failure.
TEST(VolumeClientErrorTest, DeliveryFailuresAreRewritten) {
  struct Case {
    const char* original;
    const char* expected;
  };
  static constexpr Case kCases[] = {
      {"Couldn't connect to server",
       "GetVolume could not be delivered, it failed before any response arrived. Request body was 12 bytes. "
       "Original error: Couldn't connect to server"},
      {"TypeError: Failed to fetch",
       "GetVolume could not be delivered, the browser timed out the request before any response arrived. Check "
       "browser logs for the underlying error (e.g., TLS, proxy, or request size). Request body was 12 bytes. "
       "Original error: TypeError: Failed to fetch"},
      {"x TypeError y",
       "GetVolume could not be delivered, the browser timed out the request before any response arrived. Check "
       "browser logs for the underlying error (e.g., TLS, proxy, or request size). Request body was 12 bytes. "
       "Original error: x TypeError y"},
  };
  for (const Case& c : kCases) {
    const VolumeClientError out =
        rpc_transport_error("GetVolume", 12, VolumeClientError::transport(c.original));
    EXPECT_EQ(out.kind(), VolumeClientError::Kind::kTransport);
    EXPECT_EQ(out.message(), c.expected);
  }
  const VolumeClientError rpc = VolumeClientError::rpc(ConnectCode::kInternal, "Failed to fetch");
  const VolumeClientError same = rpc_transport_error("GetVolume", 12, rpc);
  EXPECT_EQ(same.kind(), VolumeClientError::Kind::kRpc);
  EXPECT_EQ(same.to_string(), "internal: Failed to fetch");
  const VolumeClientError decode = rpc_transport_error("GetVolume", 1, VolumeClientError::decode("x"));
  EXPECT_EQ(decode.to_string(), "decoding error: x");
}

// Each 503 is retried. The wait doubles from 1000 ms to 2000 ms, and the third request gets the
// 200.
TEST_F(VolumeClientTest, UnavailableTwiceThenSuccessWaitsOneAndTwoSeconds) {
  ScriptedHttpServer server;
  ASSERT_TRUE(server.running());
  server.script("/u", "503 - busy\n503 - busy\n200 - payload\n");
  const VolumeClient client = make_client(server.url(""));
  auto outcome = call(client, server.url("/u"), "body");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_EQ(*outcome, "payload");
  EXPECT_EQ(waits(), (std::vector<std::uint64_t>{1000, 2000}));
  EXPECT_EQ(requests_seen(server, "/u"), 3);
}

// The loop stops after three attempts and returns the third 503's message. It does not wait after
// the last attempt, and the fourth scripted answer is never requested.
TEST_F(VolumeClientTest, ThirdUnavailableIsReturned) {
  ScriptedHttpServer server;
  ASSERT_TRUE(server.running());
  server.script("/u", "503 - one\n503 - two\n503 - three\n200 - never\n");
  const VolumeClient client = make_client(server.url(""));
  auto outcome = call(client, server.url("/u"), "b");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().to_string(), "unavailable: three");
  EXPECT_EQ(waits(), (std::vector<std::uint64_t>{1000, 2000}));
  EXPECT_EQ(requests_seen(server, "/u"), 3);
}

// A 500 carrying code "internal" ends the loop at once: one request and no wait.
TEST_F(VolumeClientTest, OtherErrorsAreNotRetried) {
  ScriptedHttpServer server;
  ASSERT_TRUE(server.running());
  server.script("/e", "500 - {\"code\":\"internal\",\"message\":\"boom\"}\n");
  const VolumeClient client = make_client(server.url(""));
  auto outcome = call(client, server.url("/e"), "b");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().to_string(), "internal: boom");
  EXPECT_TRUE(waits().empty());
  EXPECT_EQ(requests_seen(server, "/e"), 1);
}

// A refused port fails every attempt at the transport level. The failures use the same 1000/2000
// ms backoff, and rpc rewrites the final error with the method name and the encoded request size.
TEST_F(VolumeClientTest, TransportFailuresUseAllAttemptsAndAreRewrittenByRpc) {
  RefusedPort refused;
  const std::string base = "http://127.0.0.1:" + std::to_string(refused.port);
  logging::CaptureSink* sink = logging::CaptureSink::install();
  ASSERT_NE(sink, nullptr);
  logging::set_max_level(logging::LevelFilter::Debug);
  // Drains records left by earlier tests, so the later take sees only this call's logs.
  sink->take();
  const VolumeClient client = make_client(base);
  v2::ListVolumesRequest request;
  request.name_prefix = "abc";
  auto outcome = rt_.run(rpc<v2::ListVolumesResponse>(client.context(), "ListVolumes", std::move(request)));
  // Logging is switched back off before any assertion can return, so later tests do not log at
  // debug level.
  logging::set_max_level(logging::LevelFilter::Off);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), VolumeClientError::Kind::kTransport);
  EXPECT_TRUE(outcome.error().message().starts_with(
      "ListVolumes could not be delivered, it failed before any response arrived. Request body was 5 bytes. "
      "Original error: "))
      << outcome.error().message();
  EXPECT_EQ(waits(), (std::vector<std::uint64_t>{1000, 2000}));

  std::vector<std::string> texts;
  for (const auto& record : sink->take()) {
    EXPECT_EQ(record.target, "orvik_volume_client::client");
    texts.push_back(std::to_string(static_cast<int>(record.level)) + " " +
                    record.message.substr(0, record.message.find(" error=")));
  }
  // Only attempts 1 and 2 get a "transport error" line. The third failure shows up only as the
  // final "failed" record.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "4 rpc ListVolumes start request_bytes=5",
                       "2 rpc transport error attempt=1/3",
                       "2 rpc transport error attempt=2/3",
                       "2 rpc ListVolumes failed request_bytes=5",
                   }));
}

// A 401 with a refresher triggers one refresh and an immediate resend. No backoff wait is
// recorded, because the resend belongs to the same attempt.
TEST_F(VolumeClientTest, UnauthenticatedRefreshesOnceAndResends) {
  ScriptedHttpServer server;
  ASSERT_TRUE(server.running());
  server.script("/a", "401 - {\"code\":\"unauthenticated\",\"message\":\"stale\"}\n200 - ok\n");
  const VolumeClient client = make_client(server.url(""), /*with_refresher=*/true);
  auto outcome = call(client, server.url("/a"), "b");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_EQ(*outcome, "ok");
  EXPECT_EQ(refreshes_->calls.load(), 1);
  EXPECT_EQ(requests_seen(server, "/a"), 2);
  EXPECT_TRUE(waits().empty());
}

// A second 401 after the resend is returned rather than refreshing again, so each attempt allows
// at most one refresh.
TEST_F(VolumeClientTest, UnauthenticatedAfterTheResendIsReturned) {
  ScriptedHttpServer server;
  ASSERT_TRUE(server.running());
  server.script("/a", "401 - {\"code\":\"unauthenticated\",\"message\":\"one\"}\n"
                      "401 - {\"code\":\"unauthenticated\",\"message\":\"two\"}\n200 - never\n");
  const VolumeClient client = make_client(server.url(""), /*with_refresher=*/true);
  auto outcome = call(client, server.url("/a"), "b");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().to_string(), "unauthenticated: two");
  EXPECT_EQ(refreshes_->calls.load(), 1);
  EXPECT_EQ(requests_seen(server, "/a"), 2);
}

// Without a refresher the 401 is final. The empty body leaves an empty message after
// "unauthenticated: ".
TEST_F(VolumeClientTest, UnauthenticatedWithoutRefresherIsReturnedAtOnce) {
  ScriptedHttpServer server;
  ASSERT_TRUE(server.running());
  server.script("/a", "401 -\n200 - never\n");
  const VolumeClient client = make_client(server.url(""));
  auto outcome = call(client, server.url("/a"), "b");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().to_string(), "unauthenticated: ");
  EXPECT_EQ(requests_seen(server, "/a"), 1);
}

TEST_F(VolumeClientTest, RefreshPerAttemptWhenUnavailableFollows) {
  // 401 -> refresh -> resend answers 503 -> wait -> 401 -> refresh -> 200.
  ScriptedHttpServer server;
  ASSERT_TRUE(server.running());
  server.script("/a", "401 -\n503 - busy\n401 -\n200 - done\n");
  const VolumeClient client = make_client(server.url(""), /*with_refresher=*/true);
  auto outcome = call(client, server.url("/a"), "b");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_EQ(*outcome, "done");
  // Two refreshes with a single wait show that the refresh allowance starts over with each attempt
  // after a 503.
  EXPECT_EQ(refreshes_->calls.load(), 2);
  EXPECT_EQ(waits(), (std::vector<std::uint64_t>{1000}));
}

TEST_F(VolumeClientTest, TipVersionNeedsAVersionInTheAnswer) {
  ScriptedHttpServer server;
  ASSERT_TRUE(server.running());
  // An empty 200 body is a GetVolumeResponse with neither volume nor version.
  server.script("/orvik.volume.v2.VolumeService/GetVolume", "200 -\n");
  // The trailing slash of the base URL is dropped, so the request path matches the scripted
  // GetVolume path exactly.
  const VolumeClient client = make_client(server.url("/"));
  auto outcome = rt_.run(client.tip_version("vol", std::string("main")));
  ASSERT_FALSE(outcome.has_value());
  // A successful call that lacks the version field is still reported as a transport-kind error.
  EXPECT_EQ(outcome.error().to_string(), "transport error: GetVolume returned no version on the volume tip");
}

TEST_F(VolumeClientTest, CreateVolumeIfNeededAcceptsAlreadyExistsOnly) {
  ScriptedHttpServer server;
  ASSERT_TRUE(server.running());
  server.script("/orvik.volume.v2.VolumeService/CreateVolume",
                "409 - {\"code\":\"already_exists\",\"message\":\"exists\"}\n"
                "403 - {\"code\":\"permission_denied\",\"message\":\"no\"}\n");
  const VolumeClient client = make_client(server.url(""));
  auto first = rt_.run(client.create_volume_if_needed("vol", v2::VolumeKind::kSourceCode));
  // A 409 already_exists counts as success for create_volume_if_needed.
  EXPECT_TRUE(first.has_value());
  auto second = rt_.run(client.create_volume_if_needed("vol", v2::VolumeKind::kSourceCode));
  ASSERT_FALSE(second.has_value());
  // Any other error, here a 403 permission_denied, is returned as it stands.
  EXPECT_EQ(second.error().to_string(), "permission_denied: no");
}

TEST_F(VolumeClientTest, StaleIdOnACallWithoutRetryByNameIsEvictedOnly) {
  ScriptedHttpServer server;
  ASSERT_TRUE(server.running());
  const std::string path = "/orvik.volume.v2.VolumeService/DeleteRef";
  server.script(path, "404 - {\"code\":\"not_found\",\"message\":\"gone\"}\n"
                      "404 - {\"code\":\"not_found\",\"message\":\"gone\"}\n");
  const VolumeClient client = make_client(server.url(""));
  client.cache_volume_id("vol", "old-id");
  auto first = rt_.run(client.delete_ref("vol", "fork"));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().to_string(), "not_found: gone");
  EXPECT_EQ(requests_seen(server, path), 1);
  // The not_found evicted the cached id. DeleteRef was not resent by name, as the single request
  // shows.
  EXPECT_EQ(client.volume_ref("vol").volume_id, "");
  // Without a cached id a not_found is simply returned.
  auto second = rt_.run(client.delete_ref("vol", "fork"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(requests_seen(server, path), 2);
}

TEST_F(VolumeClientTest, StaleIdIsRetriedByNameForReads) {
  ScriptedHttpServer server;
  ASSERT_TRUE(server.running());
  const std::string path = "/orvik.volume.v2.VolumeService/ListRefs";
  server.script(path, "404 - {\"code\":\"not_found\",\"message\":\"gone\"}\n200 -\n");
  const VolumeClient client = make_client(server.url(""));
  client.cache_volume_id("vol", "old-id");
  auto outcome = rt_.run(client.list_refs("vol"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_TRUE(outcome->refs.empty());
  // ListRefs got not_found with the stale cached id, so the client evicted the id and resent the
  // request by name. The empty 200 body then decodes to an empty ref list.
  EXPECT_EQ(requests_seen(server, path), 2);
  EXPECT_EQ(client.volume_ref("vol").volume_id, "");
}

}  // namespace
}  // namespace orvik::volume
