/*
 * Tests BearerSession headers and the refresh protocol on a test runtime. A counting Refresher
 * sleeps 50 ms before answering, so that two concurrent rejections overlap. The tests check that
 * copies see a refreshed token and that stale rejections resend without a new refresher call. They
 * check that failures and empty tokens keep the old token, and that the refresh lock is released
 * on every path. Server-backed tests cover authenticated_request's single resend after a 401 and
 * whoami_author's results and logging.
 */
#include "volume/transport/session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "http/testing/test_runtime.h"
#include "http/testing/test_server.h"
#include "logging/capture_sink.h"
#include "runtime/time.h"
#include "volume/transport/author.h"

namespace orvik::volume {
namespace {

using http::HeaderList;

TEST(BearerSessionTest, HeadersInOrder) {
  BearerSession bare("tok");
  EXPECT_EQ(bare.headers(), (HeaderList{{"authorization", "Bearer tok"}}));

  BearerSession full("tok");
  full.set_environment_id("env-1");
  full.set_server("go-api");
  full.add_extra_header("x-extra", "1");
  // An extra authorization header is appended after the session's own rather than replacing it.
  full.add_extra_header("Authorization", "Basic other");
  full.add_extra_header("x-extra", "2");
  EXPECT_EQ(full.headers(), (HeaderList{{"authorization", "Bearer tok"},
                                        {"x-orvik-env-id", "env-1"},
                                        {"x-orvik-server", "go-api"},
                                        {"x-extra", "1"},
                                        {"Authorization", "Basic other"},
                                        {"x-extra", "2"}}));
  // The session's own pair comes first, so it is the one compared on refresh.
  EXPECT_EQ(authorization_header(full.headers()), "Bearer tok");
}

TEST(BearerSessionTest, AuthorizationHeaderIsTheFirstOfAnyCase) {
  // Matching ignores letter case and stops at the first hit, so "a" wins over the later lowercase
  // "b".
  EXPECT_EQ(authorization_header({{"x", "1"}, {"AUTHORIZATION", "a"}, {"authorization", "b"}}), "a");
  EXPECT_EQ(authorization_header({{"x", "1"}}), std::nullopt);
  EXPECT_EQ(authorization_header({}), std::nullopt);
}

// A refresher that counts its calls, waits a little (so that concurrent
// rejections overlap) and hands out "fresh-{n}" or a scripted failure.
struct Refresher;
// Both are declared before use because make calls refresh_once, and refresh_once takes a pointer
// to Refresher.
runtime::Task<Result<std::string>> refresh_once(std::shared_ptr<Refresher> self);

struct Refresher {
  // The counter is atomic because the refresher and the test's checks may run on different
  // threads.
  std::atomic<int> calls{0};
  // When set, every call returns this result in place of a numbered fresh token.
  std::optional<Result<std::string>> fixed;

  static TokenRefresher make(std::shared_ptr<Refresher> self) {
    // The closure only forwards: a capturing coroutine lambda would leave
    // its frame pointing into a destroyed closure.
    return [self] { return refresh_once(self); };
  }
};

runtime::Task<Result<std::string>> refresh_once(std::shared_ptr<Refresher> self) {
  // The count starts at 1, so the first token handed out is "fresh-1".
  const int n = ++self->calls;
  co_await runtime::sleep_for(std::chrono::milliseconds(50));
  if (self->fixed) co_return *self->fixed;
  co_return "fresh-" + std::to_string(n);
}

class RefreshTest : public ::testing::Test {
 protected:
  http::testing::TestRuntime rt_;
};

// With no refresher installed, the answer is false rather than an error, and the token is
// untouched.
TEST_F(RefreshTest, WithoutRefresherThereIsNothingToRefresh) {
  BearerSession session("old");
  auto refreshed = rt_.run(session.refresh_rejected(session.headers()));
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_FALSE(*refreshed);
  EXPECT_EQ(session.token(), "old");
}

TEST_F(RefreshTest, ReplacesTheTokenForEveryCopy) {
  auto refresher = std::make_shared<Refresher>();
  BearerSession session = BearerSession("old").with_token_refresher(refresher->make(refresher));
  // The copy is made before the refresh, so the later check shows that the token cell is shared,
  // not copied.
  BearerSession copy = session;
  auto refreshed = rt_.run(session.refresh_rejected(session.headers()));
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_TRUE(*refreshed);
  EXPECT_EQ(refresher->calls.load(), 1);
  EXPECT_EQ(copy.headers().front().second, "Bearer fresh-1");

  // A rejection of headers built before that refresh: resend, no new call.
  auto stale = rt_.run(copy.refresh_rejected({{"authorization", "Bearer old"}}));
  ASSERT_TRUE(stale.has_value());
  EXPECT_TRUE(*stale);
  EXPECT_EQ(refresher->calls.load(), 1);
}

TEST_F(RefreshTest, RefresherFailuresAndEmptyTokensKeepTheOldToken) {
  auto failing = std::make_shared<Refresher>();
  // A fixed error makes every call to this refresher fail with that text.
  failing->fixed = std::unexpected(VolumeClientError::transport("token refresher failed: ValueError: no"));
  BearerSession session = BearerSession("old").with_token_refresher(failing->make(failing));
  auto failed = rt_.run(session.refresh_rejected(session.headers()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "transport error: token refresher failed: ValueError: no");
  EXPECT_EQ(session.token(), "old");

  auto empty = std::make_shared<Refresher>();
  empty->fixed = std::string();
  // Installing a refresher on the reassigned session keeps the shared token, which is still "old".
  session = session.with_token_refresher(empty->make(empty));
  auto refused = rt_.run(session.refresh_rejected(session.headers()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "transport error: token refresher returned an empty token");
  EXPECT_EQ(session.token(), "old");

  // The refresh lock was released on those paths: a working refresher runs.
  session = session.with_token_refresher(sync_token_refresher([] { return Result<std::string>("sync"); }));
  auto ok = rt_.run(session.refresh_rejected(session.headers()));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(session.token(), "sync");
}

// Both refreshes are spawned with the same rejected headers, so they race for the one token.
runtime::Task<std::pair<Result<bool>, Result<bool>>> two_rejections(BearerSession session) {
  auto ex = co_await boost::asio::this_coro::executor;
  HeaderList rejected = session.headers();
  auto first = boost::asio::co_spawn(ex, session.refresh_rejected(rejected), boost::asio::use_future);
  auto second = boost::asio::co_spawn(ex, session.refresh_rejected(rejected), boost::asio::use_future);
  // The loop waits by polling with a coroutine sleep, so this coroutine suspends instead of
  // blocking a thread the executor may need for the spawned tasks.
  while (first.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
         second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    co_await runtime::sleep_for(std::chrono::milliseconds(5));
  }
  co_return std::make_pair(first.get(), second.get());
}

// One task takes the lock and sleeps inside the refresher while the other waits. That second task
// then sees a changed header and returns true without a call.
TEST_F(RefreshTest, ConcurrentRejectionsOfOneTokenCallTheRefresherOnce) {
  auto refresher = std::make_shared<Refresher>();
  BearerSession session = BearerSession("old").with_token_refresher(refresher->make(refresher));
  auto [a, b] = rt_.run(two_rejections(session));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(*a);
  EXPECT_TRUE(*b);
  EXPECT_EQ(refresher->calls.load(), 1);
  EXPECT_EQ(session.token(), "fresh-1");
}

class AuthenticatedRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.running()); }
  http::testing::ScriptedHttpServer server_;
  http::testing::TestRuntime rt_;
  http::HttpClient transport_;
};

TEST_F(AuthenticatedRequestTest, A401RefreshesAndResendsOnce) {
  auto refresher = std::make_shared<Refresher>();
  BearerSession session = BearerSession("old").with_token_refresher(refresher->make(refresher));
  // Both scripted answers are 401, so the test shows the resend happens once and its answer is
  // returned as is.
  server_.script("/r", "401 - no\n401 - still no\n");
  auto answer = rt_.run(authenticated_request(transport_, session, http::HttpMethod::kGet, server_.url("/r")));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 401);  // the resend's answer, used as it is
  EXPECT_EQ(answer->body, "still no");
  EXPECT_EQ(refresher->calls.load(), 1);
  const std::string log = server_.log("/r");
  // The server log records each request's authorization value, proving the first request used the
  // old token and the resend used the fresh one.
  EXPECT_NE(log.find(" Bearer old\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Bearer fresh-1\n"), std::string::npos) << log;

  // Without a refresher the first 401 comes back as a response and is not retried.
  BearerSession plain("t");
  server_.script("/p", "401 - no\n");
  auto unrefreshed = rt_.run(authenticated_request(transport_, plain, http::HttpMethod::kGet, server_.url("/p")));
  ASSERT_TRUE(unrefreshed.has_value());
  EXPECT_EQ(unrefreshed->status, 401);
}

TEST_F(AuthenticatedRequestTest, WhoAmI) {
  logging::CaptureSink* sink = logging::CaptureSink::install();
  ASSERT_NE(sink, nullptr);
  // Debug level is needed for the status record to be captured; take() discards any records
  // captured earlier.
  logging::set_max_level(logging::LevelFilter::Debug);
  sink->take();

  BearerSession session("t");
  server_.script("/v1/who-am-i",
                 "200 - {\"user\":\"ann\",\"environment_id\":\"env-body\"}\n"
                 "200 - {\"environment_id\":\"env-body\"}\n"
                 "500 - oops\n");
  const std::string base = server_.url("//");  // trailing slashes are dropped
  auto who = rt_.run(whoami_author(transport_, session, base));
  ASSERT_TRUE(who.has_value());
  ASSERT_TRUE(who->has_value());
  EXPECT_EQ((*who)->user, "ann");
  EXPECT_EQ((*who)->environment_id, "env-body");

  auto no_user = rt_.run(whoami_author(transport_, session, base));
  ASSERT_TRUE(no_user.has_value());
  // A body without a user yields an empty optional, not an error.
  EXPECT_FALSE(no_user->has_value());

  auto status = rt_.run(whoami_author(transport_, session, base));
  ASSERT_TRUE(status.has_value());
  // A 500 also yields an empty optional and leaves exactly one debug record naming the status.
  EXPECT_FALSE(status->has_value());
  auto records = sink->take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Debug);
  EXPECT_EQ(records[0].target, "orvik_volume_client::client");
  EXPECT_EQ(records[0].message, "who-am-i returned status 500");

  // The session's environment id wins over the body's.
  session.set_environment_id("env-session");
  server_.script("/v1/who-am-i", "200 - {\"user\":\"bob\",\"environment_id\":\"env-body\"}\n200 - {\"user\":\"cy\"}\n");
  auto mine = rt_.run(whoami_author(transport_, session, base));
  ASSERT_TRUE(mine.has_value() && mine->has_value());
  EXPECT_EQ((*mine)->environment_id, "env-session");
  auto no_env_in_body = rt_.run(whoami_author(transport_, session, base));
  ASSERT_TRUE(no_env_in_body.has_value() && no_env_in_body->has_value());
  EXPECT_EQ((*no_env_in_body)->user, "cy");
  // Logging is turned off again because the level set above is process-wide.
  logging::set_max_level(logging::LevelFilter::Off);
}

}  // namespace
}  // namespace orvik::volume
