/*
 * Sends one GET or PUT to an object-store signed URL and retries it until a 2xx answer, a final
 * failure, or the attempt budget runs out. signed_request_with_retry puts the request, its own
 * HttpClient built from the transport, and the clock into one shared state block. It hands that
 * block to signed_request_loop, which builds a new HttpRequest for each try, sends it, and asks
 * signed_retry_action what to do next. URL refreshes and rate-limit back-offs do not spend
 * attempts. 503s and other failures do, and they sleep either a jittered_retry_delay_ms delay or
 * the server's hint.
 */
#include "volume/transport/signed_request.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "logging/log.h"
#include "volume/log_targets.h"
#include "volume/retry/retry_policy.h"

namespace orvik::volume {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Clamps at the largest uint64 instead of wrapping: with a = kMaxU64 and any b > 0, a > kMaxU64 -
// b holds and the result is kMaxU64.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// Everything the loop needs, owned by one heap block: the coroutine takes no
// aggregate by value.
struct SignedRequestState {
  SignedRequestState(http::HttpClient t, SignedRequest r, Clock c)
      : transport(std::move(t)), request(std::move(r)), clock(std::move(c)) {}
  http::HttpClient transport;
  SignedRequest request;
  Clock clock;
};

// Holds s for its whole run, so the request it changes (r.url after a refresh) and the transport
// and clock it awaits stay alive across every suspension. attempts counts only 503s and other
// failures; rate_limited counts 429 back-offs separately and is bounded by the policy, not by
// max_attempts.
runtime::Task<Result<http::HttpResponse>> signed_request_loop(std::shared_ptr<SignedRequestState> s) {
  SignedRequest& r = s->request;
  // A max_attempts of 0 is raised to 1, so at least one request is always sent.
  const std::uint32_t max_attempts = std::max<std::uint32_t>(r.max_attempts, 1);
  // Without a rate limit the policy is built for 0 retries; it is read only in the kRateLimited
  // branch, which signed_retry_action returns only when a rate limit is set.
  const RetryPolicy rate_limit_backoff = rate_limit_policy(r.rate_limit ? r.rate_limit->max_retries : 0);
  std::uint32_t attempts = 0;
  std::uint32_t rate_limited = 0;
  bool refreshed = false;
  std::optional<VolumeClientError> last_error;
  for (;;) {
    if (attempts >= max_attempts) {
      if (last_error) co_return std::unexpected(std::move(*last_error));
      co_return std::unexpected(VolumeClientError::transport(r.label + " failed without status"));
    }
    // A 429 does not sleep in its own branch; it moves the throttle target forward, and this wait
    // holds back the next try and any other request holding a copy of the same throttle.
    if (r.rate_limit) co_await r.rate_limit->throttle.wait_turn(s->clock);

    http::HttpRequest attempt = http::make_request(r.method, r.url, r.headers);
    // The producer is called again for every attempt, so each try gets its own RequestBody; a PUT
    // without a producer sends an empty body.
    if (r.method == http::HttpMethod::kPut) attempt.body = r.body ? r.body() : http::RequestBody(http::SharedBytes());
    attempt.sink = r.sink;
    http::HttpResult result = co_await s->transport.send_signed_url(std::move(attempt));

    switch (signed_retry_action(result, refreshed, r.url_refresher != nullptr, r.rate_limit.has_value())) {
      case SignedRetryAction::kDone:
        co_return std::move(*result);

      case SignedRetryAction::kRefreshUrl: {
        ORVIK_LOG(logging::Level::Warn, kClientLogTarget, r.label, " signed URL rejected status=", result->status,
                  " refreshing");
        // Set before the refresher runs and never cleared, so a request gets at most one refresh,
        // and a later 400/401/403 is an ordinary counted failure.
        refreshed = true;
        Result<std::string> fresh = co_await r.url_refresher();
        // A refresher error ends the request at once with that error.
        if (!fresh) co_return std::unexpected(std::move(fresh.error()));
        r.url = std::move(*fresh);
        continue;
      }

      case SignedRetryAction::kRateLimited: {
        // Asks for back-off number rate_limited + 1; the tests expect 1000, 2000 and 4000 ms for
        // numbers 1 to 3, and no value once max_retries back-offs are used, so max_retries 0 fails
        // on the first 429.
        const std::optional<std::uint64_t> delay = rate_limit_backoff.delay_for(rate_limited + 1);
        if (!delay) {
          co_return std::unexpected(VolumeClientError::transport(logging::cat(
              r.label, " failed: HTTP ", result->status, " after ", rate_limited, " rate-limit backoffs")));
        }
        // A Retry-After hint wins over the computed delay, but the computed value must still
        // exist, so the back-off cap holds even when hints are sent.
        const std::uint64_t backoff = result->retry_after_ms.value_or(*delay);
        ORVIK_LOG(logging::Level::Warn, kClientLogTarget, r.label, " rate limited status=", result->status,
                  " backoff_ms=", backoff);
        r.rate_limit->throttle.observe_rate_limit(backoff, s->clock);
        if (r.progress) TransferProgress::add(r.progress->throttle_waits, 1);
        ++rate_limited;
        continue;
      }

      case SignedRetryAction::kUnavailable: {
        ++attempts;
        // Checked before sleeping, so the last 503 returns at once: with max_attempts 3 and three
        // 503s the loop sleeps only after attempts 1 and 2.
        if (attempts >= max_attempts) {
          co_return std::unexpected(
              VolumeClientError::transport(logging::cat(r.label, " failed: HTTP 503 after ", attempts, " attempts")));
        }
        // Without a hint the base grows by 250 ms per counted attempt (250, 500, ...), and the URL
        // and attempt number set the jitter.
        const std::uint64_t delay = result->retry_after_ms
                                        ? *result->retry_after_ms
                                        : jittered_retry_delay_ms(250ULL * attempts, r.url, attempts);
        ORVIK_LOG(logging::Level::Warn, kClientLogTarget, r.label, " unavailable attempt=", attempts, "/",
                  max_attempts, " backoff_ms=", delay);
        if (r.progress) TransferProgress::add(r.progress->retries, 1);
        co_await s->clock.sleep_ms(delay);
        continue;
      }

      case SignedRetryAction::kRetry:
        if (result) {
          last_error = VolumeClientError::transport(logging::cat(r.label, " failed: HTTP ", result->status));
        } else {
          // No response at all: the transport's message is reworded to say the request failed
          // before any answer, naming the label and the verb.
          VolumeClientError failure = VolumeClientError::transport(std::move(result.error().message));
          last_error = signed_request_transport_error(r.label, r.method, std::move(failure));
        }
        ++attempts;
        if (attempts >= max_attempts) continue;  // the loop top fails with the last error
        if (r.progress) TransferProgress::add(r.progress->retries, 1);
        co_await s->clock.sleep_ms(jittered_retry_delay_ms(250ULL * attempts, r.url, attempts));
        continue;
    }
  }
}

}  // namespace

// Order matters: a failed send is checked before ok(), and the refresh rule comes before the 429
// and 503 rules. Example: 401 with refreshed=true skips the refresh case and, being neither 429
// nor 503, falls through to kRetry; a 429 with no throttle also ends in kRetry.
SignedRetryAction signed_retry_action(const http::HttpResult& outcome, bool refreshed, bool has_url_refresher,
                                      bool has_throttle) {
  if (!outcome) return SignedRetryAction::kRetry;
  const std::uint16_t status = outcome->status;
  if (outcome->ok()) return SignedRetryAction::kDone;
  if ((status == 400 || status == 401 || status == 403) && !refreshed && has_url_refresher) {
    return SignedRetryAction::kRefreshUrl;
  }
  if (status == 429 && has_throttle) return SignedRetryAction::kRateLimited;
  if (status == 503) return SignedRetryAction::kUnavailable;
  return SignedRetryAction::kRetry;
}

// The hash runs over the key's bytes and then the eight bytes of n, lowest first, so the same URL
// and attempt always give the same delay while different URLs spread apart. The added jitter lies
// in [0, base / 4]: base 250 adds hash % 63, giving 250 to 312, and base 0 uses modulus 1 and
// returns 0.
std::uint64_t jittered_retry_delay_ms(std::uint64_t base, std::string_view key, std::uint64_t n) {
  constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t hash = kOffsetBasis;
  auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= kPrime;
  };
  for (const char c : key) mix(static_cast<unsigned char>(c));
  for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(n >> (8 * i)));
  return saturating_add(base, hash % (base / 4 + 1));
}

VolumeClientError signed_request_transport_error(std::string_view label, http::HttpMethod method,
                                                 VolumeClientError error) {
  // Only Transport errors are reworded; RPC and other kinds come back unchanged.
  if (error.kind() != VolumeClientError::Kind::kTransport) return error;
  const std::string& text = error.message();
  const std::string_view reason =
      is_browser_fetch_failure(text)
          ? "The browser blocked the object-store request before receiving a response. This is usually caused "
            "by object-store configuration, a browser network policy, or an expired signed URL"
          : "The object-store request failed before receiving a response";
  return VolumeClientError::transport(logging::cat(reason, ". Client error: ", label, " failed while trying to ",
                                                   http::method_verb(method), ". Original error: ", text));
}

runtime::Task<Result<http::HttpResponse>> signed_request_with_retry(const http::HttpClient& transport,
                                                                    SignedRequest request, Clock clock) {
  // The state holds its own HttpClient and the moved request, so the returned task does not refer
  // to the caller's arguments after this returns.
  auto state = std::make_shared<SignedRequestState>(transport, std::move(request), std::move(clock));
  return signed_request_loop(std::move(state));
}

runtime::Task<Result<http::HttpResponse>> signed_request_with_retry(
    const http::HttpClient& transport, std::string label, http::HttpMethod method, std::string url,
    http::HeaderList headers, BodyProducer body, std::uint32_t max_attempts, std::optional<RateLimit> rate_limit,
    UrlRefresher url_refresher, Clock clock) {
  // sink and progress stay empty in this form; the SignedRequest overload is the way to set them.
  SignedRequest request;
  request.label = std::move(label);
  request.method = method;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.max_attempts = max_attempts;
  request.rate_limit = std::move(rate_limit);
  request.url_refresher = std::move(url_refresher);
  return signed_request_with_retry(transport, std::move(request), std::move(clock));
}

}  // namespace orvik::volume
