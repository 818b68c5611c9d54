#ifndef ORVIK_SERVICE_AUTH_EXCHANGE_TOKEN_PROVIDER_H_
#define ORVIK_SERVICE_AUTH_EXCHANGE_TOKEN_PROVIDER_H_

// Exchanges a long-lived exchange token for short-lived working tokens at the
// authentication service and keeps the working token fresh:
//
//   ExchangeTokenProviderBuilder builder(endpoint, permissions, 10s, 30s, std::move(token));
//   auto provider = builder.build();            // opens no connection
//   co_await (*provider)->refresh_once();       // first token, before any call
//   runtime.spawn(ExchangeTokenProvider::run(*provider, shutdown));  // background refresh
//   WorkingTokenInterceptor interceptor((*provider)->working_token());

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "runtime/time.h"
#include "service_auth/auth_channel.h"
#include "service_auth/interceptors.h"
#include "service_auth/shutdown_signal.h"
#include "service_auth/working_token_state.h"

namespace orvik::service_auth {

/// Target of every log event of this engine.
inline constexpr std::string_view kLogTarget = "orvik_service_auth";

/// A token is renewed this long before it expires, when it lives longer.
inline constexpr std::chrono::seconds kRefreshAhead{300};
/// Exchanges never follow each other faster than this, however short-lived
/// the tokens the service hands out.
inline constexpr std::chrono::seconds kMinRefreshInterval{1};

inline constexpr std::chrono::seconds kDefaultRpcTimeout{10};
inline constexpr std::chrono::seconds kDefaultRetryInterval{30};

/// Why an exchange failed: the text that the caller reports.
struct AuthError {
  std::string message;
};

template <class T>
using Result = std::expected<T, AuthError>;

/// Why a provider could not be built. These are configuration faults that end
/// the construction of the owning client, not exchange failures; `message` is
/// one of the three texts below.
struct BuildAbort {
  std::string message;
};

inline constexpr std::string_view kInvalidEndpointUri = "invalid endpoint URI";
inline constexpr std::string_view kTlsConfigError = "TLS config error";
inline constexpr std::string_view kInvalidExchangeToken =
    "exchange token contains invalid header characters";

class ExchangeTokenProvider;

/// The inputs of a provider, in the order the service-auth settings list them.
class ExchangeTokenProviderBuilder {
 public:
  /// `exchange_token` is taken over and wiped by build().
  ExchangeTokenProviderBuilder(std::string auth_endpoint, std::vector<std::int32_t> requested_permissions,
                               std::chrono::nanoseconds rpc_timeout,
                               std::chrono::nanoseconds retry_interval, std::string exchange_token);
  ~ExchangeTokenProviderBuilder();
  ExchangeTokenProviderBuilder(const ExchangeTokenProviderBuilder&) = delete;
  ExchangeTokenProviderBuilder& operator=(const ExchangeTokenProviderBuilder&) = delete;

  /// Parses the endpoint, sets TLS up for https, creates the lazily connecting
  /// channel with the per-request time-out and prebuilds the exchange header.
  /// Opens no connection. The exchange token's buffer is zeroed whatever the
  /// outcome; the provider keeps only the header value.
  [[nodiscard]] std::expected<std::shared_ptr<ExchangeTokenProvider>, BuildAbort> build();

  /// Same, with a substitute channel (tests).
  [[nodiscard]] std::expected<std::shared_ptr<ExchangeTokenProvider>, BuildAbort> build(
      const AuthChannelFactory& channel_factory);

 private:
  std::string auth_endpoint_;
  std::vector<std::int32_t> requested_permissions_;
  std::chrono::nanoseconds rpc_timeout_;
  std::chrono::nanoseconds retry_interval_;
  std::string exchange_token_;
};

/// Holds the working token and renews it. Shared between the refresh task and
/// the client; every member is safe to use from any thread.
class ExchangeTokenProvider {
 public:
  ExchangeTokenProvider(std::shared_ptr<AuthChannel> channel,
                        std::unique_ptr<ExchangeInterceptor> interceptor,
                        std::vector<std::int32_t> requested_permissions,
                        std::chrono::nanoseconds retry_interval);

  /// One exchange: on success the new token and its deadline replace the old
  /// ones; on failure nothing changes.
  [[nodiscard]] runtime::Task<Result<void>> refresh_once();

  /// The refresh loop: sleeps until the current token's refresh point
  /// (refresh_after), exchanges, and after a failure retries every retry interval, until
  /// `shutdown` is raised or the task is cancelled. Never fails. Static so the
  /// frame owns a reference to the provider for as long as it runs.
  static runtime::Task<void> run(std::shared_ptr<ExchangeTokenProvider> provider,
                                 std::shared_ptr<ShutdownSignal> shutdown);

  /// The working-token state that WorkingTokenInterceptor reads.
  [[nodiscard]] std::shared_ptr<const WorkingTokenState> working_token() const { return state_; }

  /// Steady-clock instant at which the current working token expires (the
  /// build time until the first exchange).
  [[nodiscard]] runtime::SteadyClock::time_point deadline() const;

  /// How long the loop sleeps before the next exchange, seen from `now`.
  [[nodiscard]] runtime::SteadyClock::duration next_refresh_delay(
      runtime::SteadyClock::time_point now) const;

  [[nodiscard]] std::chrono::nanoseconds retry_interval() const { return retry_interval_; }

 private:
  std::shared_ptr<AuthChannel> channel_;
  std::unique_ptr<ExchangeInterceptor> interceptor_;
  std::vector<std::int32_t> requested_permissions_;
  std::chrono::nanoseconds retry_interval_;
  std::shared_ptr<WorkingTokenState> state_;
  // Written only by the refresh; read by the loop and by observers.
  std::atomic<runtime::SteadyClock::rep> deadline_;
  std::atomic<runtime::SteadyClock::rep> refresh_at_;
};

/// Remaining lifetime of a token that expires `expires_at_seconds` after the
/// Unix epoch, seen at wall-clock `now`: zero once it has passed; a negative
/// count means the epoch itself.
[[nodiscard]] std::chrono::nanoseconds remaining_lifetime(std::int64_t expires_at_seconds,
                                                          std::chrono::system_clock::time_point now);

/// How long after an exchange the next one is due, for a token that lives
/// `lifetime` from then: kRefreshAhead before it expires when it lives longer
/// than that, otherwise half its lifetime; never sooner than
/// kMinRefreshInterval (a service handing out short-lived tokens must not
/// cause back-to-back exchanges).
[[nodiscard]] std::chrono::nanoseconds refresh_after(std::chrono::nanoseconds lifetime);

}  // namespace orvik::service_auth

#endif  // ORVIK_SERVICE_AUTH_EXCHANGE_TOKEN_PROVIDER_H_
