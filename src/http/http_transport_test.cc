/*
 * Exercises the transport end to end against a local scripted server. The tests cover header order
 * and duplicates, bodies present and absent, ranged reads, statuses with retry hints, connection
 * and header failures, cancellation, and the signed-URL limiter. Each test drives request Tasks to
 * completion on a TestRuntime. The server's echo, log and peak-concurrency endpoints expose what
 * actually reached it.
 */
#include "http/http_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "http/testing/test_runtime.h"
#include "http/testing/test_server.h"

namespace orvik::http {
namespace {

using testing::ScriptedHttpServer;
using testing::TestRuntime;

// Every test gets a fresh server, runtime and default transport. SetUp fails the test at once if
// the server is not running.
class HttpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.running()); }

  HttpResult run(runtime::Task<HttpResult> task) { return rt_.run(std::move(task)); }

  ScriptedHttpServer server_;
  TestRuntime rt_;
  HttpTransport transport_;
};

TEST_F(HttpTransportTest, SendsHeadersInOrderWithDuplicatesAndThePostBody) {
  // A repeated x-a and an empty value check that every pair arrives in list order, with none
  // merged or dropped. The echo puts the method first and the body after a blank line.
  HeaderList headers{{"x-a", "1"}, {"X-B", "2"}, {"x-a", "3"}, {"x-empty", ""}};
  auto result = run(transport_.request(HttpMethod::Post, server_.url("/echo"), headers, SharedBytes(std::string("hello"))));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 200);
  const std::string& echo = result->body;
  EXPECT_TRUE(echo.starts_with("POST\n")) << echo;
  EXPECT_NE(echo.find("x-a: 1\nX-B: 2\nx-a: 3\nx-empty: \n"), std::string::npos) << echo;
  // No content type or expectation of curl's own.
  EXPECT_EQ(echo.find("Content-Type"), std::string::npos) << echo;
  // An Expect header would make the client wait for a 100 Continue before sending the body.
  EXPECT_EQ(echo.find("Expect"), std::string::npos) << echo;
  EXPECT_TRUE(echo.ends_with("\n\nhello")) << echo;
  EXPECT_FALSE(result->retry_after_ms.has_value());
}

TEST_F(HttpTransportTest, PutsALargeBodyWithoutWaitingForContinue) {
  // This is 3 MiB (3 << 20 = 3145728 bytes) in an index-derived pattern, so ends_with catches a
  // lost, reordered or cut byte.
  std::string payload(3 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  HeaderList headers{{"content-type", "application/octet-stream"}};
  auto result = run(transport_.upload_signed_url(server_.url("/echo"), SharedBytes(payload), headers));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(result->body.starts_with("PUT\n"));
  EXPECT_NE(result->body.find("content-type: application/octet-stream\n"), std::string::npos);
  EXPECT_TRUE(result->body.ends_with(payload));
}

TEST_F(HttpTransportTest, RequestsWithoutBodyGetNoContentTypeOfCurls) {
  for (HttpMethod method : {HttpMethod::Put, HttpMethod::Post, HttpMethod::Get}) {
    auto result = run(transport_.request(method, server_.url("/echo"), {}));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(result->body.starts_with(std::string(method_name(method)) + "\n")) << result->body;
    EXPECT_EQ(result->body.find("Content-Type"), std::string::npos) << result->body;
    // Only PUT and POST are checked for an explicit zero length; GET is not checked for it.
    if (method != HttpMethod::Get) EXPECT_NE(result->body.find("Content-Length: 0\n"), std::string::npos) << result->body;
  }
}

TEST_F(HttpTransportTest, RangedGetAndWholeBody) {
  HeaderList range{{"range", "bytes=300-309"}};
  auto ranged = run(transport_.request(HttpMethod::Get, server_.url("/bytes/1000"), range));
  ASSERT_TRUE(ranged.has_value()) << ranged.error().message;
  EXPECT_EQ(ranged->status, 206);
  ASSERT_EQ(ranged->body.size(), 10u);
  // The bytes endpoint's byte i is checked as i % 251, so bytes 300-309 must read 49..58 (300 %
  // 251 = 49).
  for (int i = 0; i < 10; ++i) EXPECT_EQ(static_cast<unsigned char>(ranged->body[i]), (300 + i) % 251);

  // A large unranged body must come back complete with 200, not 206.
  auto whole = run(transport_.request(HttpMethod::Get, server_.url("/bytes/200000"), {}));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), 200000u);
}

TEST_F(HttpTransportTest, AnyStatusIsAResponseWithItsRetryHint) {
  // Three scripted answers go to three successive requests. Only the first carries a usable hint:
  // 7 s, expected as 7000 ms.
  server_.script("/s", "503 7 busy\n404\n429 soon\n");
  auto first = run(transport_.request(HttpMethod::Get, server_.url("/s"), {}));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, "busy");
  EXPECT_EQ(first->retry_after_ms, 7000u);
  auto second = run(transport_.request(HttpMethod::Get, server_.url("/s"), {}));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(second->body, "");
  EXPECT_FALSE(second->retry_after_ms.has_value());
  auto third = run(transport_.request(HttpMethod::Get, server_.url("/s"), {}));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->status, 429);
  EXPECT_FALSE(third->retry_after_ms.has_value());
}

TEST_F(HttpTransportTest, RefusedConnectionIsAFailureWithCurlsText) {
  // Matching "onnect" accepts curl's text whether it says "connect" or "Connect".
  testing::RefusedPort refused;
  auto result = run(transport_.request(HttpMethod::Get, "http://127.0.0.1:" + std::to_string(refused.port) + "/", {}));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("onnect"), std::string::npos) << result.error().message;
}

TEST_F(HttpTransportTest, InvalidHeadersFailWithoutSending) {
  // Each entry must be refused before anything is sent: a CR LF inside a value, a space in a name,
  // an empty name, and a colon in a name. The empty echo log afterwards confirms it.
  for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
           {"x-bad", "a\r\nx-injected: 1"}, {"bad name", "v"}, {"", "v"}, {"x:y", "v"}}) {
    HeaderList headers{bad};
    auto result = run(transport_.request(HttpMethod::Get, server_.url("/echo"), headers));
    ASSERT_FALSE(result.has_value()) << bad.first;
    EXPECT_TRUE(result.error().message.starts_with("invalid HTTP header")) << result.error().message;
  }
  EXPECT_EQ(server_.log("/echo"), "");
}

TEST_F(HttpTransportTest, CancellationDropsTheTransferAndTheTransportStaysUsable) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The lambda captures the transport copy and the URL by value, so its coroutine frame refers to
  // no fixture member.
  HttpTransport transport = transport_;
  const std::string slow = server_.url("/slow");
  auto race = [transport, slow]() -> runtime::Task<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(200));
    auto request = transport.request(HttpMethod::Get, slow, {});
    auto wait = timer.async_wait(boost::asio::use_awaitable_t<runtime::Executor>());
    // The || operator runs both and cancels the loser. Index 1 means the 200 ms timer won, so the
    // request to /slow was cancelled.
    auto winner = co_await (std::move(request) || std::move(wait));
    co_return winner.index() == 1;
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt_.run(race()));
  // The 30 s answer was not awaited.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // The same transport must still serve a new request after the cancelled transfer.
  auto after = run(transport_.request(HttpMethod::Get, server_.url("/bytes/5"), {}));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200);
}

// Spawning each Task with use_future puts all requests in flight together; awaiting them one by
// one would run them in series.
runtime::Task<std::vector<HttpResult>> parallel_gets(HttpTransport transport, std::vector<std::string> urls,
                                                     bool signed_url) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Start all, then collect: each request runs as its own spawned task.
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<std::future<HttpResult>> futures;
  for (const auto& url : urls) {
    auto task = signed_url ? transport.request_signed_url(HttpMethod::Get, url, {})
                           : transport.request(HttpMethod::Get, url, {});
    futures.push_back(boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future));
  }
  std::vector<HttpResult> out;
  for (auto& f : futures) {
    // Poll without blocking the executor thread.
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // The short timer yields the executor, so the spawned requests, which run on the same
      // executor, can make progress.
      boost::asio::steady_timer timer(ex, std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable_t<runtime::Executor>());
    }
    out.push_back(f.get());
  }
  co_return out;
}

TEST_F(HttpTransportTest, SignedUrlLimiterBoundsConcurrentRequests) {
  // Six signed-URL requests share two permits, so the server's recorded peak of concurrent
  // requests must be exactly 2.
  HttpTransport limited = transport_.with_signed_url_concurrency(2);
  std::vector<std::string> urls;
  for (int i = 0; i < 6; ++i) urls.push_back(server_.url("/inflight/" + std::to_string(i)));
  auto results = rt_.run(parallel_gets(limited, urls, true));
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
  }
  auto max_inflight = run(transport_.request(HttpMethod::Get, server_.url("/__maxinflight"), {}));
  ASSERT_TRUE(max_inflight.has_value());
  EXPECT_EQ(max_inflight->body, "2");

  // Unlimited requests of the same transport run side by side.
  auto unlimited = rt_.run(parallel_gets(limited, urls, false));
  // Unlimited requests through the same transport must push the recorded peak above 2.
  auto after = run(transport_.request(HttpMethod::Get, server_.url("/__maxinflight"), {}));
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(std::stoi(after->body), 2);
}

TEST_F(HttpTransportTest, ClosedLimiterRefusesSignedUrlRequests) {
  HttpTransport limited = transport_.with_signed_url_concurrency(0);  // raised to 1
  EXPECT_TRUE(limited.has_signed_url_limiter());
  EXPECT_FALSE(transport_.has_signed_url_limiter());
  auto ok = run(limited.request_signed_url(HttpMethod::Get, server_.url("/bytes/3"), {}));
  ASSERT_TRUE(ok.has_value());
  // Closing through a copy must also refuse limited's signed-URL requests, because the copies
  // share one limiter.
  HttpTransport copy = limited;
  copy.close_signed_url_limiter();
  auto closed = run(limited.request_signed_url(HttpMethod::Get, server_.url("/bytes/3"), {}));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "signed URL limiter closed");
  // Plain requests do not use the limiter.
  auto plain = run(limited.request(HttpMethod::Get, server_.url("/bytes/3"), {}));
  EXPECT_TRUE(plain.has_value());
}

}  // namespace
}  // namespace orvik::http
