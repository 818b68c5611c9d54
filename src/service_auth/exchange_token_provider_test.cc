/*
 * Exercises the exchange-token provider against a scripted FakeAuthChannel: builder checks and
 * channel setup, single exchanges through refresh_once, the timing helpers remaining_lifetime and
 * refresh_after, and the background loop run with real but short timings. ProviderTest installs a
 * log capture sink and a two-thread runtime. Tests push scripted answers that the first calls
 * consume in order. The loop tests then set a fallback that answers every later call.
 * RefreshLoopTest spawns run and, in TearDown, raises the shutdown signal and joins the task, so
 * no loop outlives its test.
 */
#include "service_auth/exchange_token_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "logging/capture_sink.h"
#include "protos/server_v1.h"
#include "runtime/runtime.h"
#include "service_auth/fake_auth_channel.h"
#include "wire/message.h"

namespace orvik::service_auth {
namespace {

using namespace std::chrono_literals;
using testing::FakeAuthChannel;
using testing::status_of;
using testing::token_response;
using remote_call::StatusCode;

// Builds a provider whose channel factory ignores the endpoint and time-out and returns the given
// fake, so every exchange lands in its script. The permissions {3, 0, 36} are what the exchange
// test expects to see in the request.
std::expected<std::shared_ptr<ExchangeTokenProvider>, BuildAbort> build_with(
    std::shared_ptr<FakeAuthChannel> channel, std::string endpoint = "http://127.0.0.1:1",
    std::string token = "xtok", std::chrono::nanoseconds retry = 30s) {
  ExchangeTokenProviderBuilder builder(std::move(endpoint), {3, 0, 36}, 10s, retry, std::move(token));
  return builder.build([channel](const AuthEndpoint&, std::chrono::nanoseconds) { return channel; });
}

// nullopt until the first successful exchange, because build stores no token.
std::optional<std::string> stored_token(const ExchangeTokenProvider& provider) {
  return provider.working_token()->read();
}

// Polls `pred` for up to `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the limit, so a condition met during the final sleep still counts; false
  // only when pred never held.
  return pred();
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = logging::CaptureSink::install();
    ASSERT_NE(sink_, nullptr);
    logging::set_max_level(logging::LevelFilter::Info);
    // Drains records left by earlier tests, so each test counts only its own events.
    sink_->take();
  }
  void TearDown() override { logging::set_max_level(logging::LevelFilter::Off); }

  // Drains the sink and keeps only this engine's events. Calling it and ignoring the result is how
  // tests discard the events of their setup steps.
  std::vector<logging::CapturedRecord> auth_records() {
    std::vector<logging::CapturedRecord> out;
    for (auto& r : sink_->take()) {
      if (r.target == kLogTarget) out.push_back(std::move(r));
    }
    return out;
  }

  // The outer expected says whether block_on ran the task to its end; the inner Result is the
  // exchange outcome that tests inspect.
  Result<void> refresh(ExchangeTokenProvider& provider) {
    auto outcome = rt_.block_on(provider.refresh_once());
    EXPECT_TRUE(outcome.has_value());
    return std::move(*outcome);
  }

  logging::CaptureSink* sink_ = nullptr;
  runtime::Runtime rt_{2};
  std::shared_ptr<FakeAuthChannel> channel_ = std::make_shared<FakeAuthChannel>();
};

TEST_F(ProviderTest, BuildAborts) {
  struct Case {
    std::string endpoint;
    std::string token;
    bool tls_fails;
    std::string_view abort;
  };
  // Every case must abort the build. When tls_fails is set, the factory returns nullptr, which
  // build reports as a TLS configuration fault.
  const Case kCases[] = {
      {"not a uri", "xtok", false, kInvalidEndpointUri},
      {"", "xtok", false, kInvalidEndpointUri},
      {"https://auth.example.com", "xtok", true, kTlsConfigError},
      {"http://auth", "x\ntok", false, kInvalidExchangeToken},
      {"http://auth", "x\x7f", false, kInvalidExchangeToken},
      {"http://auth", std::string("x\0", 2), false, kInvalidExchangeToken},
      // The endpoint is checked first.
      {"::", "x\ntok", false, kInvalidEndpointUri},
  };
  for (const auto& c : kCases) {
    ExchangeTokenProviderBuilder builder(c.endpoint, {}, 10s, 30s, c.token);
    bool tls_requested = false;
    auto built = builder.build([&](const AuthEndpoint& endpoint, std::chrono::nanoseconds) {
      tls_requested = endpoint.tls;
      // A null channel from the factory stands for a failed TLS setup; tls_requested proves the
      // https scheme reached the factory as tls.
      return c.tls_fails ? nullptr : std::shared_ptr<AuthChannel>(channel_);
    });
    ASSERT_FALSE(built.has_value()) << c.endpoint;
    EXPECT_EQ(built.error().message, c.abort) << c.endpoint;
    if (c.tls_fails) EXPECT_TRUE(tls_requested);
  }
  // No case got as far as an exchange, so the shared fake saw no call.
  EXPECT_EQ(channel_->call_count(), 0u) << "building opens no connection";
}

TEST_F(ProviderTest, BuildPassesEndpointAndTimeoutToTheChannel) {
  // The 1500 ms time-out must reach the factory unchanged. The target keeps the port, the host
  // drops it, and https sets tls.
  ExchangeTokenProviderBuilder builder("https://auth.example.com:8443", {}, 1500ms, 30s, "xtok");
  AuthEndpoint seen;
  std::chrono::nanoseconds timeout{};
  auto built = builder.build([&](const AuthEndpoint& endpoint, std::chrono::nanoseconds t) {
    seen = endpoint;
    timeout = t;
    return channel_;
  });
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(seen.target, "auth.example.com:8443");
  EXPECT_EQ(seen.host, "auth.example.com");
  EXPECT_TRUE(seen.tls);
  EXPECT_EQ(timeout, 1500ms);
  // Before any exchange there is no token, and the deadline is the build time, so it is already at
  // or before now.
  EXPECT_FALSE(stored_token(**built).has_value());
  EXPECT_LE((*built)->deadline(), runtime::steady_now());
}

TEST_F(ProviderTest, ExchangeSendsPermissionsAndHeadersAndStoresToken) {
  auto provider = *build_with(channel_);
  channel_->push(token_response("wt-1", 3600s));
  const auto before = runtime::steady_now();
  ASSERT_TRUE(refresh(*provider).has_value());

  const auto calls = channel_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/orvik.server.v1.AuthService/GetInternalWorkingToken");
  auto request = wire::decode<protos::server_v1::GetInternalWorkingTokenRequest>(calls[0].request);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->requested_permissions, (std::vector<std::int32_t>{3, 0, 36}));
  EXPECT_EQ(calls[0].request, std::string("\x0a\x03\x03\x00\x24", 5)) << "packed, in order";
  // The exchange token goes out as a Bearer authorization header, in the order shown.
  EXPECT_EQ(calls[0].metadata, (remote_call::MetadataPairs{{"authorization", "Bearer xtok"},
                                                           {"x-orvik-server", "go-api"}}));

  EXPECT_EQ(stored_token(*provider), "Bearer wt-1");
  // The deadline is an hour out (the seconds are whole, so allow a second).
  const auto lifetime = provider->deadline() - before;
  EXPECT_GT(lifetime, 3598s);
  EXPECT_LE(lifetime, 3601s);
  // 3600 s ahead means the loop sleeps 3300 s.
  const auto sleep = provider->next_refresh_delay(runtime::steady_now());
  EXPECT_GT(sleep, 3298s);
  EXPECT_LE(sleep, 3300s);

  // One Info event for each successful exchange, and nothing else.
  auto records = auth_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::Info);
  EXPECT_EQ(records[0].message, "ExchangeTokenProvider: working token refreshed");
}

TEST_F(ProviderTest, EmptyPermissionsSendAnEmptyMessage) {
  ExchangeTokenProviderBuilder builder("http://a", {}, 10s, 30s, "xtok");
  auto provider = *builder.build([&](const AuthEndpoint&, std::chrono::nanoseconds) { return channel_; });
  // Empty permissions encode to no bytes, since an empty repeated field is left out of the
  // message. An empty access token still becomes a header value.
  channel_->push(token_response("", 60s));
  ASSERT_TRUE(refresh(*provider).has_value());
  EXPECT_EQ(channel_->calls().at(0).request, "");
  EXPECT_EQ(stored_token(*provider), "Bearer ") << "an empty access token is accepted";
}

// Each case follows one good exchange: a response without expiry, a token holding a newline that
// cannot be a header value, an error status passed through as its text, and undecodable bytes.
// None may change the token or the deadline.
TEST_F(ProviderTest, FailedExchangesKeepThePreviousToken) {
  protos::server_v1::GetInternalWorkingTokenResponse bad_token;
  bad_token.access_token = "wt\nx";
  bad_token.expires_at = protos::Timestamp{4102444800, 0};
  auto status = status_of(StatusCode::kPermissionDenied, "nope");
  struct Case {
    testing::FakeAnswer answer;
    std::string error;
  };
  const Case kCases[] = {
      {token_response("wt-2", std::nullopt), "GetInternalWorkingToken: missing expires_at"},
      {wire::encode(bad_token), "working token contains invalid header characters"},
      {std::unexpected(status), status.to_string()},
      {std::string("\xff\xff\xff"), ""},  // garbage: a decode failure as an INTERNAL status
  };
  auto provider = *build_with(channel_);
  channel_->push(token_response("wt-1", 3600s));
  ASSERT_TRUE(refresh(*provider).has_value());
  const auto deadline = provider->deadline();
  // Discards the success event, so the final check sees only events from the failing calls.
  auth_records();

  for (const auto& c : kCases) {
    channel_->push(c.answer);
    auto result = refresh(*provider);
    ASSERT_FALSE(result.has_value());
    // Decode failures are matched by prefix only, since the decoder's own detail text follows.
    if (c.error.empty()) {
      EXPECT_TRUE(result.error().message.starts_with("status: Internal, message: \"failed to decode Protobuf message"))
          << result.error().message;
    } else {
      EXPECT_EQ(result.error().message, c.error);
    }
    EXPECT_EQ(stored_token(*provider), "Bearer wt-1");
    EXPECT_EQ(provider->deadline(), deadline);
  }
  EXPECT_TRUE(auth_records().empty()) << "refresh_once logs only successes";
}

TEST(RemainingLifetime, Table) {
  // now lies 250 ms past a whole second. An expiry 3600 s later therefore leaves 3600 s minus 250
  // ms, and an expiry at that same whole second has already passed.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) + 250ms);
  struct Case {
    std::int64_t expires_at;
    std::chrono::nanoseconds remaining;
  };
  const Case kCases[] = {
      {1'700'003'600, 3600s - 250ms},
      {1'700'000'000, 0s},  // already passed by a quarter second
      {1'600'000'000, 0s},
      {0, 0s},
      {-5, 0s},  // negative counts as the epoch
      {std::numeric_limits<std::int64_t>::min(), 0s},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(remaining_lifetime(c.expires_at, now), c.remaining) << c.expires_at;
  }
  // Far-future expiries stay representable instead of overflowing.
  const auto far = remaining_lifetime(std::numeric_limits<std::int64_t>::max(), now);
  // INT64_MAX seconds must clamp to a finite duration of more than fifty years that can still be
  // added to the steady clock without wrapping.
  EXPECT_GT(far, std::chrono::hours(24 * 365 * 50));
  EXPECT_GT(runtime::steady_now() + far, runtime::steady_now());
}

TEST(RefreshAfter, Table) {
  // Above 300 s the next exchange is due at the lifetime minus 300 s (3600 → 3300, 302 → 2). At or
  // below 300 s it is half the lifetime (300 → 150, 3 → 1.5). Any result under 1 s is raised to 1
  // s (301 → 1, 300.5 → 0.5 → 1, 0 → 1).
  const std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> table[] = {
      {3600s, 3300s},  // five minutes before expiry
      {600s, 300s},
      {302s, 2s},
      {301s, 1s},
      {300500ms, 1s},  // would be half a second: the minimum interval
      {300s, 150s},    // too short for five minutes ahead: half the lifetime
      {120s, 60s},
      {3s, 1500ms},
      {1s, 1s},        // half a second: the minimum interval
      {0s, 1s},        // already expired: still not back to back
  };
  for (auto [lifetime, due] : table) EXPECT_EQ(refresh_after(lifetime), due) << lifetime.count();
}

// The loop against the fake, with real (short) timings.
class RefreshLoopTest : public ProviderTest {
 protected:
  // Keeps the provider alive in the fixture and spawns run with it and the fixture's shutdown
  // signal.
  void start(std::shared_ptr<ExchangeTokenProvider> provider) {
    provider_ = std::move(provider);
    task_ = rt_.spawn(ExchangeTokenProvider::run(provider_, shutdown_));
  }
  // Raising shutdown first wakes the loop from a long sleep, so the join cannot hang; valid()
  // covers tests that never called start.
  void TearDown() override {
    shutdown_->raise();
    if (task_.valid()) (void)task_.wait();
    ProviderTest::TearDown();
  }
  std::shared_ptr<ExchangeTokenProvider> provider_;
  std::shared_ptr<ShutdownSignal> shutdown_ = std::make_shared<ShutdownSignal>();
  runtime::JoinHandle<void> task_;
};

TEST_F(RefreshLoopTest, TokenJustOverFiveMinutesIsRenewedASecondLater) {
  auto provider = *build_with(channel_);
  // With a 302 s token, refresh_after gives 2 s, less the part of the current second already gone
  // when the response was encoded.
  channel_->push(token_response("wt-1", 302s));
  ASSERT_TRUE(refresh(*provider).has_value());
  // The renewed token lives an hour, so after it the loop must sleep about 3300 s and make no
  // third call.
  channel_->set_fallback(token_response("wt-2", 3600s));
  start(provider);
  ASSERT_TRUE(eventually([&] { return channel_->call_count() >= 2; }));
  const auto calls = channel_->calls();
  const auto gap = calls[1].at - calls[0].at;
  // 302 s of whole seconds minus up to one already elapsed: 1 to 2 s.
  EXPECT_GT(gap, 700ms);
  EXPECT_LT(gap, 3s);
  EXPECT_TRUE(eventually([&] { return stored_token(*provider) == "Bearer wt-2"; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(channel_->call_count(), 2u) << "an hour-long token is not renewed at once";
}

TEST_F(RefreshLoopTest, ExpiredTokenIsRenewedAfterTheMinimumInterval) {
  auto provider = *build_with(channel_);
  // Already expired, so the remaining lifetime is zero and refresh_after gives the 1 s minimum.
  channel_->push(token_response("wt-old", -60s));
  ASSERT_TRUE(refresh(*provider).has_value());
  channel_->set_fallback(token_response("wt-new", 3600s));
  start(provider);
  ASSERT_TRUE(eventually([&] { return stored_token(*provider) == "Bearer wt-new"; }));
  const auto calls = channel_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_GE(calls[1].at - calls[0].at, 900ms);
  EXPECT_LT(calls[1].at - calls[0].at, 3s);
}

TEST_F(RefreshLoopTest, ShortLivedTokensAreNotRenewedBackToBack) {
  // A service issuing one-second tokens: about one exchange a second, not
  // thousands.
  auto provider = *build_with(channel_);
  // Each token lives 1 s, so each exchange schedules the next about 1 s later. In 2.5 s that means
  // the initial call plus about two loop calls.
  channel_->push(token_response("wt-1", 1s));
  ASSERT_TRUE(refresh(*provider).has_value());
  channel_->set_fallback(token_response("wt-n", 1s));
  start(provider);
  std::this_thread::sleep_for(2500ms);
  const auto count = channel_->call_count();
  EXPECT_GE(count, 2u);
  EXPECT_LE(count, 4u);
}

TEST_F(RefreshLoopTest, FailedRefreshRetriesEveryIntervalAndKeepsTheOldToken) {
  // A 150 ms retry interval makes failures repeat quickly. The first loop exchange comes 1 s after
  // the initial one, and failures follow every 150 ms.
  auto provider = *build_with(channel_, "http://a", "xtok", 150ms);
  channel_->push(token_response("wt-1", 1s));  // renewed after the minimum interval
  ASSERT_TRUE(refresh(*provider).has_value());
  auth_records();
  channel_->set_fallback(std::unexpected(status_of(StatusCode::kUnavailable, "down")));
  start(provider);
  ASSERT_TRUE(eventually([&] { return channel_->call_count() >= 4; }));
  EXPECT_EQ(stored_token(*provider), "Bearer wt-1");
  const auto calls = channel_->calls();
  // calls[1] is the loop's first exchange, after the 1 s minimum. Only the gaps from calls[2] on
  // are retry intervals.
  for (std::size_t i = 2; i < 4; ++i) {
    const auto gap = calls[i].at - calls[i - 1].at;
    EXPECT_GE(gap, 140ms) << i;
    EXPECT_LT(gap, 2s) << i;
  }
  // Recovery: the next success replaces the token.
  channel_->set_fallback(token_response("wt-2", 3600s));
  ASSERT_TRUE(eventually([&] { return stored_token(*provider) == "Bearer wt-2"; }));

  auto records = auth_records();
  ASSERT_FALSE(records.empty());
  // The first event kept is the first failure warning, which carries the status text and the retry
  // interval.
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  EXPECT_EQ(records[0].message,
            "ExchangeTokenProvider: token refresh failed, retrying error=" +
                status_of(StatusCode::kUnavailable, "down").to_string() + " retry_in=150ms");
  EXPECT_EQ(records.back().message, "ExchangeTokenProvider: working token refreshed");
}

// The loop is sleeping toward a refresh point about 3300 s away when shutdown is raised. It must
// wake within a second, having made only the initial call.
TEST_F(RefreshLoopTest, ShutdownDuringTheWaitEndsTheLoopWithOneEvent) {
  auto provider = *build_with(channel_);
  channel_->push(token_response("wt-1", 3600s));
  ASSERT_TRUE(refresh(*provider).has_value());
  auth_records();
  start(provider);
  std::this_thread::sleep_for(50ms);
  const auto raised = std::chrono::steady_clock::now();
  shutdown_->raise();
  ASSERT_TRUE(task_.wait().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - raised, 1s);
  EXPECT_EQ(channel_->call_count(), 1u);
  auto records = auth_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "ExchangeTokenProvider: shutdown requested");
}

TEST_F(RefreshLoopTest, ShutdownDuringTheRetryWaitEndsTheLoop) {
  // An hour-long retry interval means that, after its one failed call, the loop is parked in the
  // retry wait when shutdown arrives.
  auto provider = *build_with(channel_, "http://a", "xtok", 3600s);
  channel_->push(token_response("wt-1", 1s));
  ASSERT_TRUE(refresh(*provider).has_value());
  channel_->set_fallback(std::unexpected(status_of(StatusCode::kUnavailable, "down")));
  start(provider);
  ASSERT_TRUE(eventually([&] { return channel_->call_count() >= 2; }));
  std::this_thread::sleep_for(50ms);
  // Discards the failure warning, so only the shutdown event remains to be counted.
  auth_records();
  shutdown_->raise();
  ASSERT_TRUE(task_.wait().has_value());
  EXPECT_EQ(channel_->call_count(), 2u);
  auto records = auth_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "ExchangeTokenProvider: shutdown requested");
}

TEST_F(RefreshLoopTest, AbortDuringAnExchangeInFlightEndsTheTask) {
  auto provider = *build_with(channel_);
  channel_->push(token_response("wt-1", 1s));
  ASSERT_TRUE(refresh(*provider).has_value());
  // Every later call hangs for 10 s, so the loop's exchange is still in flight when the task is
  // aborted. The aborted call must not disturb the token already stored.
  channel_->set_delay(10s);
  channel_->set_fallback(token_response("wt-2", 3600s));
  start(provider);
  ASSERT_TRUE(eventually([&] { return channel_->call_count() >= 2; }));
  const auto aborted = std::chrono::steady_clock::now();
  task_.abort();
  (void)task_.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - aborted, 1s);
  EXPECT_EQ(stored_token(*provider), "Bearer wt-1");
}

// wait_for yields false when its time elapses, and true when the signal is raised before or during
// the wait.
TEST(ShutdownSignalTest, WaitsElapseOrEndOnRaise) {
  runtime::Runtime rt(2);
  auto signal = std::make_shared<ShutdownSignal>();
  auto elapsed = rt.block_on(signal->wait_for(20ms));
  ASSERT_TRUE(elapsed.has_value());
  EXPECT_FALSE(*elapsed);

  auto waiting = rt.spawn(signal->wait_for(3600s));
  std::this_thread::sleep_for(30ms);
  signal->raise();
  auto woken = waiting.wait();
  ASSERT_TRUE(woken.has_value());
  EXPECT_TRUE(*woken);

  // Raised stays raised.
  auto after = rt.block_on(signal->wait_for(3600s));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(*after);
}

}  // namespace
}  // namespace orvik::service_auth
