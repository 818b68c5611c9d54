/*
 * Unit tests for the signed-URL retry pieces: the jitter formula, the wording of transport errors,
 * the Throttle and the retry rule table. They also run the whole loop against a scripted local
 * HTTP server and a fake transport. A VirtualClock records every sleep so tests can compare the
 * exact delays the loop chose, and a capture sink collects the Warn lines the loop logs. Server
 * scripts list one answer per line (a status, an optional hint in seconds or '-', then a body),
 * and server logs hold one line per request received.
 */
#include "volume/transport/signed_request.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "http/testing/fake_transport.h"
#include "http/testing/test_runtime.h"
#include "http/testing/test_server.h"
#include "logging/capture_sink.h"
#include "runtime/time.h"
#include "volume/testing/virtual_clock.h"

namespace orvik::volume {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// base + hash % (base/4 + 1): with base 250 the result lies in 250 to 312, so 294 is in range.
// Base 0 always gives 0, base 2^63 fits without overflow, and kMaxU64 saturates.
TEST(JitteredRetryDelayTest, KnownValues) {
  struct Case {
    std::uint64_t base;
    std::string key;
    std::uint64_t n;
    std::uint64_t want;
  };
  // Computed independently: base + fnv1a64(key || le64(n)) % (base / 4 + 1).
  const Case cases[] = {
      {250, "http://x/a", 1, 294},
      {500, "http://x/a", 2, 603},
      {1000, "", 0, 1092},
      {0, "k", 5, 0},
      {9223372036854775808ULL, "abc", 3, 9652515479035514945ULL},
      {kMaxU64, "abc", 3, kMaxU64},  // saturates
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jittered_retry_delay_ms(c.base, c.key, c.n), c.want) << c.key << " " << c.n;
  }
  // For each n the delay stays between 250n and 250n + 250n/4, the jitter bound.
  for (std::uint64_t n = 1; n < 50; ++n) {
    const std::uint64_t delay = jittered_retry_delay_ms(250 * n, "http://store/obj", n);
    EXPECT_GE(delay, 250 * n);
    EXPECT_LE(delay, 250 * n + 250 * n / 4);
  }
}

// PUT reads as "upload", GET as "download" and POST as "make a request"; a browser fetch failure
// gets the longer reason.
TEST(SignedRequestTransportErrorTest, Texts) {
  EXPECT_EQ(signed_request_transport_error("upload chunk", http::HttpMethod::kPut,
                                           VolumeClientError::transport("Connection refused"))
                .message(),
            "The object-store request failed before receiving a response. Client error: upload chunk failed while "
            "trying to upload. Original error: Connection refused");
  EXPECT_EQ(signed_request_transport_error("download pack", http::HttpMethod::kGet,
                                           VolumeClientError::transport("TypeError: Failed to fetch"))
                .message(),
            "The browser blocked the object-store request before receiving a response. This is usually caused by "
            "object-store configuration, a browser network policy, or an expired signed URL. Client error: "
            "download pack failed while trying to download. Original error: TypeError: Failed to fetch");
  EXPECT_EQ(signed_request_transport_error("x", http::HttpMethod::kPost, VolumeClientError::transport("e")).message(),
            "The object-store request failed before receiving a response. Client error: x failed while trying to "
            "make a request. Original error: e");
  // Only Transport errors are reworded: an RPC error with the same text comes back equal.
  const VolumeClientError rpc = VolumeClientError::rpc(ConnectCode::kInternal, "Failed to fetch");
  EXPECT_EQ(signed_request_transport_error("x", http::HttpMethod::kGet, rpc), rpc);
}

using testing::VirtualClock;

TEST(ThrottleTest, NeverMovesBackwardsAndWaitsOutRaises) {
  http::testing::TestRuntime rt;
  // The virtual clock starts at 1,000,000 ms, so a 5000 ms back-off gives a target of 1,005,000.
  VirtualClock time;
  Throttle throttle;
  // copy shares state with throttle: a raise made through one is seen through the other, and the
  // lower 1000 ms target does not move it back.
  Throttle copy = throttle;
  throttle.observe_rate_limit(5000, time.clock());
  EXPECT_EQ(copy.not_before(), 1'005'000u);
  copy.observe_rate_limit(1000, time.clock());  // earlier target: unchanged
  EXPECT_EQ(throttle.not_before(), 1'005'000u);
  // now + kMaxU64 would overflow, so the target saturates at kMaxU64.
  throttle.observe_rate_limit(kMaxU64, time.clock());  // saturates
  EXPECT_EQ(throttle.not_before(), kMaxU64);

  Throttle fresh;
  // A target of 0 is already past, so wait_turn records no sleep; after a 2500 ms raise it sleeps
  // exactly the remaining 2500 ms.
  rt.run(fresh.wait_turn(time.clock()));  // 0: no wait
  EXPECT_TRUE(time.sleeps().empty());
  fresh.observe_rate_limit(2500, time.clock());
  rt.run(fresh.wait_turn(time.clock()));
  EXPECT_EQ(time.sleeps(), std::vector<std::uint64_t>{2500});
}

class SignedRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    // take() throws away any records captured before the test starts; Warn is the level the loop
    // logs at.
    sink_ = logging::CaptureSink::install();
    ASSERT_NE(sink_, nullptr);
    logging::set_max_level(logging::LevelFilter::Warn);
    sink_->take();
  }
  // Logging is turned back off so that later tests do not depend on this fixture's level.
  void TearDown() override { logging::set_max_level(logging::LevelFilter::Off); }

  // A GET named "download chunk" without headers or body, on the virtual clock; the rate limit and
  // the refresher are optional.
  Result<http::HttpResponse> get(const std::string& path, std::uint32_t max_attempts,
                                 std::optional<RateLimit> rate_limit = std::nullopt, UrlRefresher refresher = {}) {
    return rt_.run(signed_request_with_retry(transport_, "download chunk", http::HttpMethod::kGet, server_.url(path),
                                             {}, {}, max_attempts, std::move(rate_limit), std::move(refresher),
                                             time_.clock()));
  }

  // Drains the captured records, checks that each is a Warn on the client log target, and returns
  // only the messages.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (auto& r : sink_->take()) {
      EXPECT_EQ(r.level, logging::Level::Warn);
      EXPECT_EQ(r.target, "orvik_volume_client::client");
      out.push_back(r.message);
    }
    return out;
  }

  // Server logs hold one line per request, so this counts requests.
  static std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  http::testing::ScriptedHttpServer server_;
  http::testing::TestRuntime rt_;
  http::HttpClient transport_;
  VirtualClock time_;
  logging::CaptureSink* sink_ = nullptr;
};

// The inner coroutine takes url as a parameter, so its frame keeps its own copy of the string;
// calls counts how often the loop asked for a new URL.
UrlRefresher refresher_to(std::string url, std::shared_ptr<std::atomic<int>> calls) {
  return [url = std::move(url), calls]() -> runtime::Task<Result<std::string>> {
    ++*calls;
    return [](std::string u) -> runtime::Task<Result<std::string>> { co_return u; }(url);
  };
}

// Three 503s with max_attempts 3 give sleeps after attempts 1 and 2 only, with bases 250 and 500
// keyed on the URL, and one warning per sleep showing attempt/max.
TEST_F(SignedRequestTest, Unavailable503ExhaustsAttemptsWithJitteredWaits) {
  server_.script("/c", "503\n503\n503\n");
  auto result = get("/c", 3);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "transport error: download chunk failed: HTTP 503 after 3 attempts");
  const std::string url = server_.url("/c");
  const std::vector<std::uint64_t> want{jittered_retry_delay_ms(250, url, 1), jittered_retry_delay_ms(500, url, 2)};
  EXPECT_EQ(time_.sleeps(), want);
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "download chunk unavailable attempt=1/3 backoff_ms=" + std::to_string(want[0]),
                            "download chunk unavailable attempt=2/3 backoff_ms=" + std::to_string(want[1])}));
  EXPECT_EQ(lines(server_.log("/c")), 3u);
}

// "503 2" carries a 2-second hint, which the loop waits as 2000 ms in place of a jittered delay.
TEST_F(SignedRequestTest, Unavailable503HonoursTheRetryHint) {
  server_.script("/c", "503 2\n200 - data\n");
  auto result = get("/c", 3);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->body, "data");
  EXPECT_EQ(time_.sleeps(), std::vector<std::uint64_t>{2000});
}

TEST_F(SignedRequestTest, RejectedUrlIsRefreshedOnceWithoutCountingAnAttempt) {
  // /new has no script and answers 200 with "ok", as the expected body shows; the refresh spends
  // no attempt, so max_attempts 1 is enough.
  server_.script("/old", "403 - expired\n");
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto result = get("/old", 1, std::nullopt, refresher_to(server_.url("/new"), calls));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->body, "ok");
  EXPECT_EQ(calls->load(), 1);
  EXPECT_TRUE(time_.sleeps().empty());
  EXPECT_EQ(warnings(), std::vector<std::string>{"download chunk signed URL rejected status=403 refreshing"});

  // A second rejection after the refresh is an ordinary failure.
  server_.script("/old", "401\n");
  // /old's 401 refreshes to /new. /new's 403 is then a counted failure, attempt 1, whose jittered
  // sleep is keyed on /new because r.url was replaced. The 400 ends attempt 2 and puts its status
  // in the error.
  server_.script("/new", "403\n400\n");
  auto twice = get("/old", 2, std::nullopt, refresher_to(server_.url("/new"), calls));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().to_string(), "transport error: download chunk failed: HTTP 400");
  EXPECT_EQ(calls->load(), 2);
  EXPECT_EQ(time_.sleeps(), std::vector<std::uint64_t>{jittered_retry_delay_ms(250, server_.url("/new"), 1)});
}

TEST_F(SignedRequestTest, RefresherFailureEndsTheLoop) {
  server_.script("/old", "403\n");
  UrlRefresher failing = []() -> runtime::Task<Result<std::string>> {
    return []() -> runtime::Task<Result<std::string>> {
      co_return std::unexpected(VolumeClientError::transport("URL refresh returned no items"));
    }();
  };
  // The refresher's error is returned unchanged, and no second request reaches /old.
  auto result = get("/old", 3, std::nullopt, failing);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "transport error: URL refresh returned no items");
  EXPECT_EQ(lines(server_.log("/old")), 1u);
}

TEST_F(SignedRequestTest, RateLimitsBackOffThroughTheThrottle) {
  server_.script("/c", "429\n429\n429\n200 - done\n");
  // With max_attempts 1, three 429s still end in success because back-offs are not counted. Each
  // 429 raises the throttle by the policy delay for counts 1, 2 and 3, and the wait happens at the
  // next loop top.
  RateLimit limit{Throttle(), 8};
  auto result = get("/c", 1, limit);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->body, "done");
  // Each back-off is waited out at the loop top; none counts as an attempt.
  EXPECT_EQ(time_.sleeps(), (std::vector<std::uint64_t>{1000, 2000, 4000}));
  // After the last wait the virtual time has reached the throttle target.
  EXPECT_EQ(limit.throttle.not_before(), time_.now());
  EXPECT_EQ(warnings(), (std::vector<std::string>{"download chunk rate limited status=429 backoff_ms=1000",
                                                  "download chunk rate limited status=429 backoff_ms=2000",
                                                  "download chunk rate limited status=429 backoff_ms=4000"}));

  // "429 3" carries a 3-second hint, so the first back-off takes 3000 ms. The second uses
  // delay_for(2) = 2000 ms, and the third 429 finds no delay for count 3 with max_retries 2, so
  // the loop fails.
  server_.script("/c", "429 3\n429\n429\n");
  RateLimit two{Throttle(), 2};
  auto exhausted = get("/c", 5, two);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().to_string(), "transport error: download chunk failed: HTTP 429 after 2 rate-limit backoffs");
  // The first back-off is the hint; the second is the computed one for count 1.
  const auto sleeps = time_.sleeps();
  // Five sleeps: the three from the first run plus the two here.
  ASSERT_EQ(sleeps.size(), 5u);
  EXPECT_EQ(sleeps[3], 3000u);
  EXPECT_EQ(sleeps[4], 2000u);

  // Without a throttle a 429 is an ordinary failure.
  server_.script("/c", "429\n");
  // With no throttle, signed_retry_action gives kRetry, and with one attempt the error names the
  // plain status.
  auto plain = get("/c", 1);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().to_string(), "transport error: download chunk failed: HTTP 429");
}

// Runs on the real clock, as the Clock argument is left at its default, so the shared throttle's
// wait is real time.
runtime::Task<std::uint64_t> delayed_request(http::HttpClient transport, std::string url, Throttle throttle) {
  // Starts after the other request has met its 429.
  co_await runtime::sleep_for(std::chrono::milliseconds(150));
  RateLimit limit{throttle, 8};
  // Named, not built in the co_await (g++ 12 miscompiles that).
  http::HeaderList headers;
  BodyProducer body = [] { return http::SharedBytes(std::string("b")); };
  UrlRefresher no_refresh;
  auto result = co_await signed_request_with_retry(transport, "upload chunk", http::HttpMethod::kPut, url,
                                                   std::move(headers), std::move(body), 3, limit, std::move(no_refresh));
  co_return result.has_value() ? 1 : 0;
}

TEST_F(SignedRequestTest, ARateLimitHoldsBackTheOperationsOtherRequests) {
  // "429 1" makes /a raise the shared throttle by 1000 ms; /b starts at 150 ms, after that raise.
  server_.script("/a", "429 1\n");
  Throttle shared;
  auto ex = rt_.executor();
  auto other = boost::asio::co_spawn(ex, delayed_request(transport_, server_.url("/b"), shared), boost::asio::use_future);
  RateLimit limit{shared, 8};
  // This run also uses the real clock, since the clock argument is left out.
  auto first = rt_.run(signed_request_with_retry(transport_, "upload chunk", http::HttpMethod::kPut, server_.url("/a"),
                                                 {}, [] { return http::SharedBytes(std::string("a")); }, 3, limit, {}));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(other.get(), 1u);
  std::istringstream a_log(server_.log("/a")), b_log(server_.log("/b"));
  std::string method, auth;
  std::uint64_t a_first = 0, a_second = 0, b_first = 0;
  // Each /a log line starts with the method and a millisecond time, followed by another field; the
  // second request's time comes after the next method.
  a_log >> method >> a_first >> auth >> method >> a_second;
  b_log >> method >> b_first;
  EXPECT_EQ(method, "PUT");
  // Both waited out the one second back-off that the 429 announced.
  EXPECT_GE(a_second, a_first + 950);
  EXPECT_GE(b_first, a_first + 950);
}

TEST_F(SignedRequestTest, PutsAFreshBodyOnEveryAttempt) {
  // /p answers 500 once and then 200, so the body producer runs twice, once per PUT.
  server_.script("/p", "500\n");
  auto produced = std::make_shared<std::atomic<int>>(0);
  BodyProducer body = [produced] {
    ++*produced;
    return http::SharedBytes(std::string("payload"));
  };
  auto result = rt_.run(signed_request_with_retry(transport_, "upload pack", http::HttpMethod::kPut, server_.url("/p"),
                                                  {{"content-type", "application/octet-stream"}}, body, 3,
                                                  std::nullopt, {}, time_.clock()));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(produced->load(), 2);
  const std::string log = server_.log("/p");
  EXPECT_EQ(lines(log), 2u);
  EXPECT_TRUE(log.starts_with("PUT "));
  EXPECT_EQ(time_.sleeps(), std::vector<std::uint64_t>{jittered_retry_delay_ms(250, server_.url("/p"), 1)});
}

TEST_F(SignedRequestTest, TransportFailuresAreRewrittenAndRetried) {
  // A port that refuses connections gives a failure without a response, which is reworded and
  // retried.
  http::testing::RefusedPort refused;
  const std::string url = "http://127.0.0.1:" + std::to_string(refused.port) + "/x";
  auto result = rt_.run(signed_request_with_retry(transport_, "download pack", http::HttpMethod::kGet, url, {}, {}, 2,
                                                  std::nullopt, {}, time_.clock()));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with(
      "The object-store request failed before receiving a response. Client error: download pack failed while "
      "trying to download. Original error: "))
      << result.error().message();
  EXPECT_EQ(time_.sleeps(), std::vector<std::uint64_t>{jittered_retry_delay_ms(250, url, 1)});

  // Zero attempts are raised to one.
  auto once = rt_.run(signed_request_with_retry(transport_, "download pack", http::HttpMethod::kGet, url, {}, {}, 0,
                                                std::nullopt, {}, time_.clock()));
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(time_.sleeps().size(), 1u);

  // A closed limiter with one permit makes the send fail without a response; that failure is
  // reworded as a transport error too.
  http::HttpClient limited = transport_.with_signed_url_concurrency(1);
  limited.close_signed_url_limiter();
  auto closed = rt_.run(signed_request_with_retry(limited, "download pack", http::HttpMethod::kGet, server_.url("/x"),
                                                  {}, {}, 1, std::nullopt, {}, time_.clock()));
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().message().ends_with("Original error: signed URL limiter closed"));
}

TEST(SignedRetryActionTest, Rules) {
  using http::testing::answer;
  using http::testing::failure;
  struct Case {
    http::HttpResult outcome;
    bool refreshed, refresher, throttle;
    SignedRetryAction want;
  };
  // The rows cover each rule and its guard: refresh only before a refresh and with a refresher,
  // 429 only with a throttle, 503 whatever the flags, and a 3xx or a connect failure as kRetry.
  const Case kCases[] = {
      {answer(200), false, true, true, SignedRetryAction::kDone},
      {answer(206), true, false, false, SignedRetryAction::kDone},
      {answer(403), false, true, false, SignedRetryAction::kRefreshUrl},
      {answer(400), false, true, false, SignedRetryAction::kRefreshUrl},
      {answer(401), true, true, false, SignedRetryAction::kRetry},  // refreshed once already
      {answer(403), false, false, false, SignedRetryAction::kRetry},
      {answer(429), false, false, true, SignedRetryAction::kRateLimited},
      {answer(429), false, false, false, SignedRetryAction::kRetry},
      {answer(503), false, true, true, SignedRetryAction::kUnavailable},
      {answer(500), false, true, true, SignedRetryAction::kRetry},
      {answer(302), false, true, true, SignedRetryAction::kRetry},
      {failure(http::HttpErrorKind::kConnect, "x"), false, true, true, SignedRetryAction::kRetry},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(signed_retry_action(c.outcome, c.refreshed, c.refresher, c.throttle), c.want)
        << (c.outcome ? c.outcome->status : 0);
  }
}

TEST(SignedRequestFakeTest, RateLimitThenUnavailableWithHintThenSuccess) {
  http::testing::TestRuntime rt;
  VirtualClock time;
  auto fake = http::testing::FakeTransport::create();
  const std::string url = "https://store.test/chunk";
  // The 429 uses the policy delay for count 1 (1000 ms), waited at the loop top; the 503 then
  // waits its 2-second hint and spends one counted attempt.
  fake->script(url, {http::testing::answer(429), http::testing::answer(503, "", {{"retry-after", "2"}}),
                     http::testing::answer(200, "bytes")});
  SignedRequest request;
  request.label = "download chunk";
  request.url = url;
  request.max_attempts = 3;
  request.rate_limit = RateLimit{Throttle(), 4};
  auto result = rt.run(signed_request_with_retry(http::HttpClient(fake), std::move(request), time.clock()));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->body, "bytes");
  // The 429 raised the throttle by 1000 ms, which the next attempt waited
  // out; the 503 waited its hint.
  EXPECT_EQ(time.sleeps(), (std::vector<std::uint64_t>{1000, 2000}));
  EXPECT_EQ(fake->count(url), 3u);
}

TEST(SignedRequestFakeTest, StreamsFromAProducerIntoASink) {
  struct Sink : http::ResponseSink {
    // start() clears the text, so only the bytes of the final answer stay in the sink.
    void start() override { text.clear(); }
    std::expected<void, std::string> write(std::string_view bytes) override {
      text.append(bytes);
      return {};
    }
    std::string text;
  };
  http::testing::TestRuntime rt;
  VirtualClock time;
  auto fake = http::testing::FakeTransport::create();
  const std::string url = "https://store.test/obj";
  fake->script(url, {http::testing::answer(500, "oops"), http::testing::answer(200, "stored")});
  auto sink = std::make_shared<Sink>();
  SignedRequest request;
  request.label = "upload chunk";
  request.method = http::HttpMethod::kPut;
  request.url = url;
  // Each try calls the producer, so both requests carry "part".
  request.body = [] { return http::RequestBody(http::SharedBytes(std::string("part"))); };
  request.sink = sink;
  request.max_attempts = 2;
  auto result = rt.run(signed_request_with_retry(http::HttpClient(fake), std::move(request), time.clock()));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(sink->text, "stored");
  const auto seen = fake->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "part");
  EXPECT_EQ(seen[1].body, "part");
  EXPECT_EQ(time.sleeps(), (std::vector<std::uint64_t>{jittered_retry_delay_ms(250, url, 1)}));
}

}  // namespace
}  // namespace orvik::volume
