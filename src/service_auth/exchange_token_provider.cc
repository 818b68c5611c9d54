/*
 * Trades a long-lived exchange token for short-lived working tokens over an AuthChannel and keeps
 * the latest one stored as a bearer header value for readers of the shared state. The builder
 * turns the token into an authorization header once, wipes its copies on every path and reports a
 * bad endpoint, channel or token as a BuildAbort. refresh_once makes one GetInternalWorkingToken
 * call; it stores the new header first and then publishes the new deadline and refresh instant.
 * run repeats it on that schedule, waiting retry_interval_ after a failure, until the shutdown
 * signal fires.
 */
#include "service_auth/exchange_token_provider.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "logging/log.h"
#include "protos/server_v1.h"
#include "service_auth/auth_endpoint.h"
#include "service_auth/grpc_auth_channel.h"
#include "service_auth/header_value.h"
#include "wire/message.h"

namespace orvik::service_auth {

namespace {

namespace server_v1 = protos::server_v1;
using runtime::SteadyClock;

// Expiry instants further out than this are treated as this far out: it keeps
// the clock arithmetic far from overflow and is longer than any sleep needs.
constexpr std::chrono::nanoseconds kMaxLifetime = std::chrono::hours(24 * 365 * 100);

// Durations in log fields read like "30s", "1.5s" or "250ms".
std::string render_duration(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  // Whole seconds come first: 30'000'000'000 becomes "30s", and zero becomes "0s".
  if (ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000) + "s";
  if (ns >= 1'000'000'000) {
    std::string frac = std::to_string(ns % 1'000'000'000);
    // Left-pads the fraction to nine digits before trailing zeros are stripped. For example,
    // 1'000'050'000 gives "50000", which is padded to "000050000" and stripped to "00005", so the
    // result is "1.00005s"; 1'500'000'000 gives "1.5s".
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    return std::to_string(ns / 1'000'000'000) + "." + frac + "s";
  }
  // Below one second, whole milliseconds print as "250ms", and a multiple of 1000 ns prints in
  // units of 1000 ns with its own suffix.
  if (ns % 1'000'000 == 0) return std::to_string(ns / 1'000'000) + "ms";
  if (ns % 1'000 == 0) return std::to_string(ns / 1'000) + "\xC2\xB5s";
  return std::to_string(ns) + "ns";
}

// A response that does not decode is reported like any failed call, as a
// status the way gRPC itself reports an undecodable message.
std::string decode_failure_text(const wire::DecodeError& error) {
  remote_call::CallStatus status;
  // The decode error becomes an internal-code status, so the logged text has the same shape as a
  // failed call.
  status.code = static_cast<int>(remote_call::StatusCode::kInternal);
  status.message = error.message();
  return status.to_string();
}

}  // namespace

// For example, with now at exactly 1000 s and expiry at 1030 s, 1030 is below the cap, and 1030e9
// minus 1000e9 gives 30 s. An expiry already past, or a negative expires_at, clamps to zero.
std::chrono::nanoseconds remaining_lifetime(std::int64_t expires_at_seconds,
                                            std::chrono::system_clock::time_point now) {
  const auto now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::int64_t expiry_seconds = std::max<std::int64_t>(expires_at_seconds, 0);
  // Compare in seconds first so that a far-future expiry cannot overflow.
  const std::int64_t cap_seconds = now_ns / 1'000'000'000 +
                                   std::chrono::duration_cast<std::chrono::seconds>(kMaxLifetime).count();
  // Expiries at or beyond now plus 100 years return the cap before the seconds value is multiplied
  // by 1e9.
  if (expiry_seconds >= cap_seconds) return kMaxLifetime;
  const std::int64_t remaining = expiry_seconds * 1'000'000'000 - now_ns;
  return std::chrono::nanoseconds(std::max<std::int64_t>(remaining, 0));
}

std::chrono::nanoseconds refresh_after(std::chrono::nanoseconds lifetime) {
  const std::chrono::nanoseconds ahead = kRefreshAhead;
  // A lifetime longer than kRefreshAhead refreshes that far before expiry; a shorter one refreshes
  // at half its length. The result is then raised to at least kMinRefreshInterval.
  const auto due = lifetime > ahead ? lifetime - ahead : lifetime / 2;
  return std::max<std::chrono::nanoseconds>(due, kMinRefreshInterval);
}

// --- builder -----------------------------------------------------------------

ExchangeTokenProviderBuilder::ExchangeTokenProviderBuilder(std::string auth_endpoint,
                                                           std::vector<std::int32_t> requested_permissions,
                                                           std::chrono::nanoseconds rpc_timeout,
                                                           std::chrono::nanoseconds retry_interval,
                                                           std::string exchange_token)
    : auth_endpoint_(std::move(auth_endpoint)),
      requested_permissions_(std::move(requested_permissions)),
      rpc_timeout_(rpc_timeout),
      retry_interval_(retry_interval),
      exchange_token_(std::move(exchange_token)) {}

// A builder that is dropped without building still wipes the token it holds.
ExchangeTokenProviderBuilder::~ExchangeTokenProviderBuilder() { wipe(exchange_token_); }

std::expected<std::shared_ptr<ExchangeTokenProvider>, BuildAbort> ExchangeTokenProviderBuilder::build() {
  return build(make_grpc_auth_channel);
}

std::expected<std::shared_ptr<ExchangeTokenProvider>, BuildAbort> ExchangeTokenProviderBuilder::build(
    const AuthChannelFactory& channel_factory) {
  // The token is needed only to build the header value; whatever happens
  // below, no other copy of it outlives this call.
  std::string authorization = bearer_header_value(exchange_token_);
  // The token is wiped before any check can fail, so every return below sees only the header copy.
  wipe(exchange_token_);
  // Every failure path goes through here, so the header value is wiped too.
  auto abort = [&](std::string_view message) {
    wipe(authorization);
    return std::unexpected(BuildAbort{std::string(message)});
  };

  const auto endpoint = parse_auth_endpoint(auth_endpoint_);
  if (!endpoint) return abort(kInvalidEndpointUri);
  // The channel is created before the header value is checked, so a bad endpoint or TLS set-up is
  // reported ahead of a bad token.
  auto channel = channel_factory(*endpoint, rpc_timeout_);
  if (!channel) return abort(kTlsConfigError);
  if (!is_valid_header_value(authorization)) return abort(kInvalidExchangeToken);

  // On success, the interceptor becomes the only holder of the header value.
  auto interceptor = std::make_unique<ExchangeInterceptor>(std::move(authorization));
  return std::make_shared<ExchangeTokenProvider>(std::move(channel), std::move(interceptor),
                                                 std::move(requested_permissions_), retry_interval_);
}

// --- provider ----------------------------------------------------------------

ExchangeTokenProvider::ExchangeTokenProvider(std::shared_ptr<AuthChannel> channel,
                                             std::unique_ptr<ExchangeInterceptor> interceptor,
                                             std::vector<std::int32_t> requested_permissions,
                                             std::chrono::nanoseconds retry_interval)
    : channel_(std::move(channel)),
      interceptor_(std::move(interceptor)),
      requested_permissions_(std::move(requested_permissions)),
      retry_interval_(retry_interval),
      state_(std::make_shared<WorkingTokenState>()),
      deadline_(runtime::steady_now().time_since_epoch().count()),
      refresh_at_(deadline_.load()) {}

SteadyClock::time_point ExchangeTokenProvider::deadline() const {
  return SteadyClock::time_point(SteadyClock::duration(deadline_.load(std::memory_order_acquire)));
}

// A refresh instant already past gives zero. After a failed refresh, refresh_at_ is left
// unchanged, so once the retry wait ends the next attempt starts without further delay.
SteadyClock::duration ExchangeTokenProvider::next_refresh_delay(SteadyClock::time_point now) const {
  const SteadyClock::time_point due(SteadyClock::duration(refresh_at_.load(std::memory_order_acquire)));
  return std::max(due - now, SteadyClock::duration::zero());
}

runtime::Task<Result<void>> ExchangeTokenProvider::refresh_once() {
  server_v1::GetInternalWorkingTokenRequest request;
  request.requested_permissions = requested_permissions_;
  std::string encoded = wire::encode(request);

  remote_call::MetadataMap metadata;
  // The interceptor adds the exchange header to this call's metadata.
  interceptor_->intercept(metadata);
  auto answer = co_await channel_->unary(server_v1::kGetInternalWorkingTokenPath, std::move(encoded),
                                         metadata);
  // The copy of the exchange header in the call's metadata goes with it.
  if (const std::string* sent = metadata.find(kAuthorizationHeader)) {
    wipe(const_cast<std::string&>(*sent));
  }
  // A failed call leaves the stored token, deadline and refresh instant untouched.
  if (!answer) co_return std::unexpected(AuthError{answer.error().to_string()});

  auto response = wire::decode<server_v1::GetInternalWorkingTokenResponse>(*answer);
  if (!response) co_return std::unexpected(AuthError{decode_failure_text(response.error())});
  if (!response->expires_at) {
    co_return std::unexpected(AuthError{"GetInternalWorkingToken: missing expires_at"});
  }

  // The expiry is wall-clock seconds, so the remaining lifetime is measured against the system
  // clock and then re-based on the steady clock. Deadlines therefore do not move if wall time
  // jumps.
  const auto lifetime =
      remaining_lifetime(response->expires_at->seconds, std::chrono::system_clock::now());
  const auto exchanged = runtime::steady_now();
  const auto new_deadline = exchanged + std::chrono::duration_cast<SteadyClock::duration>(lifetime);
  const auto new_refresh_at =
      exchanged + std::chrono::duration_cast<SteadyClock::duration>(refresh_after(lifetime));

  std::string header = bearer_header_value(response->access_token);
  wipe(response->access_token);
  if (!is_valid_header_value(header)) {
    wipe(header);
    co_return std::unexpected(AuthError{"working token contains invalid header characters"});
  }
  // The old header is wiped inside the write lock before it is replaced.
  state_->with_write([&](std::optional<std::string>& stored) {
    if (stored) wipe(*stored);
    stored = std::move(header);
  });
  // The new deadline and refresh instant are published only after the new header is stored, using
  // release stores paired with the acquire loads above.
  deadline_.store(new_deadline.time_since_epoch().count(), std::memory_order_release);
  refresh_at_.store(new_refresh_at.time_since_epoch().count(), std::memory_order_release);
  ORVIK_LOG(logging::Level::Info, kLogTarget, "ExchangeTokenProvider: working token refreshed");
  co_return Result<void>{};
}

runtime::Task<void> ExchangeTokenProvider::run(std::shared_ptr<ExchangeTokenProvider> provider,
                                               std::shared_ptr<ShutdownSignal> shutdown) {
  auto shutdown_requested = [] {
    ORVIK_LOG(logging::Level::Info, kLogTarget, "ExchangeTokenProvider: shutdown requested");
  };
  for (;;) {
    const auto wait = provider->next_refresh_delay(runtime::steady_now());
    // A true result from wait_for means shutdown was requested, and it ends the loop.
    if (co_await shutdown->wait_for(wait)) {
      shutdown_requested();
      co_return;
    }
    auto refreshed = co_await provider->refresh_once();
    // On success the loop goes back to the top, where the delay is recomputed from the new
    // refresh_at_.
    if (refreshed) continue;

    ORVIK_LOG(logging::Level::Warn, kLogTarget,
              "ExchangeTokenProvider: token refresh failed, retrying error=", refreshed.error().message,
              " retry_in=", render_duration(provider->retry_interval_));
    // After a failure the loop waits retry_interval_ and then retries, and shutdown can still end
    // that wait.
    if (co_await shutdown->wait_for(provider->retry_interval_)) {
      shutdown_requested();
      co_return;
    }
  }
}

}  // namespace orvik::service_auth
