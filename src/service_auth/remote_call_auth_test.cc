/*
 * Drives RemoteCallClient::connect end to end with a fake auth channel and a runtime channel that
 * is never called. The tests check which metadata a call carries, that a failed first exchange or
 * a build abort fails the connection without starting a loop, the timeout and retry defaults, and
 * that dropping the client stops refreshing. FakeAuthChannel's call count is the main observable:
 * each exchange adds one.
 */
#include "service_auth/remote_call_auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "remote_call/channel.h"
#include "remote_call/client.h"
#include "runtime/runtime.h"
#include "service_auth/fake_auth_channel.h"

namespace orvik::service_auth {
namespace {

using namespace std::chrono_literals;
using remote_call::MetadataPairs;
using remote_call::RemoteCallError;
using testing::FakeAuthChannel;
using testing::token_response;

// The runtime service is never called here: only connecting and the metadata
// of a call matter.
class IdleRuntimeChannel final : public remote_call::RuntimeChannel {
 public:
  // Both methods refuse with UNIMPLEMENTED, so any call that reached the runtime service would
  // show up as an error.
  runtime::Task<remote_call::Result<std::string>> unary(std::string_view, remote_call::OutgoingMessage,
                                                        const remote_call::MetadataMap&, std::size_t) override {
    co_return std::unexpected(RemoteCallError::status(remote_call::StatusCode::kUnimplemented, "idle"));
  }
  runtime::Task<remote_call::Result<std::vector<std::string>>> bidi(std::string_view, std::vector<remote_call::OutgoingMessage>,
                                                                    const remote_call::MetadataMap&, std::size_t) override {
    co_return std::unexpected(RemoteCallError::status(remote_call::StatusCode::kUnimplemented, "idle"));
  }
};

runtime::Task<remote_call::Result<std::shared_ptr<remote_call::RuntimeChannel>>> hand_out_idle() {
  co_return std::make_shared<IdleRuntimeChannel>();
}

class RemoteCallAuthTest : public ::testing::Test {
 protected:
  // The endpoint only has to parse; fake_factory ignores it, so nothing is dialled. The 100 ms
  // retry interval keeps the waits in these tests short.
  remote_call::ServiceAuthConfig auth_config(std::string endpoint = "http://127.0.0.1:1") {
    remote_call::ServiceAuthConfig config;
    config.auth_endpoint = std::move(endpoint);
    config.exchange_token = "xtok";
    config.requested_permissions = {1, 2};
    config.retry_interval = 100ms;
    return config;
  }

  AuthChannelFactory fake_factory() {
    // Every build gets the same fake channel, ignoring endpoint and timeout, so pushed responses
    // and the call count are shared with the test body.
    return [channel = channel_](const AuthEndpoint&, std::chrono::nanoseconds) { return channel; };
  }

  remote_call::Result<std::shared_ptr<remote_call::RemoteCallClient>> connect(
      remote_call::ServiceAuthConfig auth, std::shared_ptr<std::optional<std::string>> abort = nullptr) {
    remote_call::RemoteCallClientConfig config;
    config.endpoint = "http://127.0.0.1:2";
    // The base metadata already carries an authorization pair, so the tests can see the working
    // token replace it while x-other passes through.
    config.metadata = {{"authorization", "Bearer base"}, {"x-other", "1"}};
    config.service_auth = std::move(auth);
    remote_call::RemoteCallClient::ChannelConnector connector = [](const remote_call::ChannelTarget&) {
      return hand_out_idle();
    };
    auto outcome = rt_.block_on(remote_call::RemoteCallClient::connect(
        std::move(config), make_service_auth_starter(std::move(abort), fake_factory()), std::move(connector)));
    // Checks the outer value block_on returns; the inner Result, success or error, is what each
    // test inspects.
    EXPECT_TRUE(outcome.has_value());
    return std::move(*outcome);
  }

  runtime::Runtime rt_{2};
  std::shared_ptr<FakeAuthChannel> channel_ = std::make_shared<FakeAuthChannel>();
};

TEST_F(RemoteCallAuthTest, CallsCarryTheWorkingTokenAndAPerCallPairOverridesIt) {
  // A one-hour expiry keeps the refresh loop from exchanging again during the test, so the count
  // stays at 1.
  channel_->push(token_response("wt-1", 3600s));
  auto client = connect(auth_config());
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  ASSERT_EQ(channel_->call_count(), 1u) << "the first token is obtained while connecting";

  auto plain = (*client)->call_metadata({});
  ASSERT_TRUE(plain.has_value());
  // The base "Bearer base" is replaced by the working token and x-other is kept; this test expects
  // x-orvik-server to come last.
  EXPECT_EQ(plain->entries(), (MetadataPairs{{"authorization", "Bearer wt-1"},
                                             {"x-other", "1"},
                                             {"x-orvik-server", "go-api"}}));

  // The key "Authorization" in mixed case still replaces the lowercase working-token entry, and a
  // per-call x-orvik-server overrides "go-api".
  auto overridden = (*client)->call_metadata({{"Authorization", "Bearer mine"}, {"x-orvik-server", "other"}});
  ASSERT_TRUE(overridden.has_value());
  EXPECT_EQ(overridden->entries(), (MetadataPairs{{"authorization", "Bearer mine"},
                                                  {"x-other", "1"},
                                                  {"x-orvik-server", "other"}}));
}

TEST_F(RemoteCallAuthTest, FailedFirstExchangeFailsTheConnection) {
  // A response without an expiry makes the first exchange fail with "missing expires_at".
  channel_->push(token_response("wt-1", std::nullopt));
  auto client = connect(auth_config());
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind(), RemoteCallError::Kind::kServiceAuth);
  EXPECT_EQ(client.error().to_string(), "service auth error: GetInternalWorkingToken: missing expires_at");
  // 100 ms equals the configured retry interval, which gives a loop, had one been started, time to
  // make a second call.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(channel_->call_count(), 1u) << "no refresh loop after a failed first exchange";
}

TEST_F(RemoteCallAuthTest, BuildAbortsAreReportedAsTheyAre) {
  struct Case {
    std::string endpoint;
    std::string token;
    std::string_view abort;
  };
  // One row fails on the endpoint and one on the CR LF in the token; both fail during the build,
  // so the fake channel is never called.
  const Case kCases[] = {
      {"http://bad host", "xtok", kInvalidEndpointUri},
      {"http://auth", "x\r\ny", kInvalidExchangeToken},
  };
  for (const auto& c : kCases) {
    auto config = auth_config(c.endpoint);
    config.exchange_token = c.token;
    auto abort = std::make_shared<std::optional<std::string>>();
    auto client = connect(config, abort);
    ASSERT_FALSE(client.has_value());
    ASSERT_TRUE(abort->has_value()) << c.endpoint;
    EXPECT_EQ(**abort, c.abort);
  }
  EXPECT_EQ(channel_->call_count(), 0u);
}

TEST_F(RemoteCallAuthTest, DroppingTheClientStopsTheRefreshEvenMidExchange) {
  // An expired token is renewed after the minimum interval (1 s); that
  // exchange takes 2 s, so the drop lands while it is in flight.
  channel_->push(token_response("wt-1", -10s));
  auto client = connect(auth_config());
  ASSERT_TRUE(client.has_value());
  channel_->set_delay(2s);
  channel_->set_fallback(token_response("wt-n", -10s));
  // After 1.3 s the renewal has started (at 1 s) but cannot have finished (2 s delay), so the drop
  // below lands mid-exchange.
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(channel_->call_count(), 2u) << "the renewal is in flight";
  // Dropping the client releases its AuthRefreshTask, whose destructor raises the signal and
  // aborts the task.
  client->reset();
  // One exchange may still be unwinding.
  std::this_thread::sleep_for(100ms);
  const auto after_drop = channel_->call_count();
  std::this_thread::sleep_for(300ms);
  // A count that is still the same 300 ms later shows no further exchange was started.
  EXPECT_EQ(channel_->call_count(), after_drop);
}

TEST_F(RemoteCallAuthTest, StarterDefaultsAndSettings) {
  remote_call::ServiceAuthConfig config = auth_config();
  // Clearing the setting exercises the kDefaultRetryInterval fallback in make_builder.
  config.retry_interval.reset();
  auto provider = make_builder(config).build(fake_factory());
  ASSERT_TRUE(provider.has_value());
  EXPECT_EQ((*provider)->retry_interval(), kDefaultRetryInterval);
  std::chrono::nanoseconds timeout{};
  config.rpc_timeout = 2500ms;
  // The factory records the timeout it is given, which shows what make_builder passed to build.
  auto timed = make_builder(config).build([&](const AuthEndpoint&, std::chrono::nanoseconds t) {
    timeout = t;
    return channel_;
  });
  ASSERT_TRUE(timed.has_value());
  EXPECT_EQ(timeout, 2500ms);
  // With no rpc_timeout, make_builder passes kDefaultRpcTimeout.
  config.rpc_timeout.reset();
  auto untimed = make_builder(config).build([&](const AuthEndpoint&, std::chrono::nanoseconds t) {
    timeout = t;
    return channel_;
  });
  ASSERT_TRUE(untimed.has_value());
  EXPECT_EQ(timeout, kDefaultRpcTimeout);
}

}  // namespace
}  // namespace orvik::service_auth
