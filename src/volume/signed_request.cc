/*
 * Runs one signed-URL GET or PUT through a retry loop whose state lives in one shared heap block.
 * `signed_request_with_retry` fills that block and hands it to `signed_request_loop`. A `Throttle`
 * is an atomic "not before" time that all its copies share. The loop waits on it before each
 * attempt, and a 429 raises it, which delays every request of the same operation. Failures back
 * off by a hash-jittered delay, and failures with no response get an explanatory message.
 */
#include "volume/signed_request.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "logging/log.h"

namespace orvik::volume {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Clamps at the 64-bit maximum instead of wrapping, for example when adding 10 to UINT64_MAX − 5.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// A server retry hint is used as given. Otherwise the wait is 1000 << min(backoffs_taken, 5),
// capped at 30000: 0 back-offs give 1000, 4 give 16000, and 5 or more give 30000. Capping the
// shift also keeps it small.
std::uint64_t rate_limit_backoff_ms(const http::HttpResponse& response, std::uint32_t backoffs_taken) {
  if (response.retry_after_ms) return *response.retry_after_ms;
  const std::uint32_t shift = std::min<std::uint32_t>(backoffs_taken, 5);
  return std::min<std::uint64_t>(1000ULL << shift, 30000);
}

// Everything the loop needs, owned by one heap block: the coroutine takes no
// aggregate by value.
struct SignedRequestState {
  http::HttpTransport transport;
  std::string label;
  http::HttpMethod method = http::HttpMethod::Get;
  std::string url;
  http::HeaderList headers;
  BodyProducer body;
  // This is at least 1, because the entry point raises it.
  std::uint32_t max_attempts = 1;
  // If this is empty, a 429 is handled as an ordinary failed status.
  std::optional<RateLimit> rate_limit;
  // If this is empty, 400/401/403 are handled as ordinary failed statuses.
  UrlRefresher url_refresher;
  Clock clock;
};

// `attempts` counts only the attempts that use up `max_attempts`. `rate_limited` counts 429
// back-offs, and `refreshed` allows one URL refresh per request.
runtime::Task<Result<http::HttpResponse>> signed_request_loop(std::shared_ptr<SignedRequestState> s) {
  std::uint32_t attempts = 0;
  std::uint32_t rate_limited = 0;
  bool refreshed = false;
  std::optional<VolumeClientError> last_error;
  for (;;) {
    if (attempts >= s->max_attempts) {
      if (last_error) co_return std::unexpected(std::move(*last_error));
      co_return std::unexpected(VolumeClientError::transport(s->label + " failed without status"));
    }
    // The throttle is waited on before every send, including those after a refresh or a 429. A
    // back-off recorded by another request with the same throttle therefore delays this one too.
    if (s->rate_limit) co_await s->rate_limit->throttle.wait_turn(s->clock);

    http::HttpResult result;
    if (s->method == http::HttpMethod::Put) {
      // The producer is called again for each attempt, so each PUT sends its own body view. With
      // no producer, the body is empty.
      http::SharedBytes body = s->body ? s->body() : http::SharedBytes();
      result = co_await s->transport.upload_signed_url(s->url, std::move(body), s->headers);
    } else {
      result = co_await s->transport.request_signed_url(s->method, s->url, s->headers);
    }

    if (result) {
      const http::HttpResponse& response = *result;
      const std::uint16_t status = response.status;
      if (status >= 200 && status <= 299) co_return std::move(*result);

      // A refresh does not count as an attempt. If the refresher fails, the whole request ends
      // with the refresher's error.
      if ((status == 400 || status == 401 || status == 403) && !refreshed && s->url_refresher) {
        ORVIK_LOG(logging::Level::Warn, kSignedRequestLogTarget, s->label, " signed URL rejected status=", status,
                  " refreshing");
        refreshed = true;
        Result<std::string> fresh = co_await s->url_refresher();
        if (!fresh) co_return std::unexpected(std::move(fresh.error()));
        s->url = std::move(*fresh);
        continue;
      }

      // The loop does not sleep here. The back-off goes into the throttle, and the `wait_turn` at
      // the loop top does the waiting. With `max_retries` 0, the first 429 fails at once.
      if (status == 429 && s->rate_limit) {
        if (rate_limited >= s->rate_limit->max_retries) {
          co_return std::unexpected(VolumeClientError::transport(logging::cat(
              s->label, " failed: HTTP ", status, " after ", rate_limited, " rate-limit backoffs")));
        }
        const std::uint64_t backoff = rate_limit_backoff_ms(response, rate_limited);
        ORVIK_LOG(logging::Level::Warn, kSignedRequestLogTarget, s->label, " rate limited status=", status,
                  " backoff_ms=", backoff);
        s->rate_limit->throttle.observe_rate_limit(backoff, s->clock);
        ++rate_limited;
        continue;
      }

      // A 503 returns its own error on the last attempt. Otherwise it waits for the hint or a
      // jittered delay; after attempt 2 the base is 500, giving a delay between 500 and 625.
      if (status == 503) {
        ++attempts;
        if (attempts >= s->max_attempts) {
          co_return std::unexpected(
              VolumeClientError::transport(logging::cat(s->label, " failed: HTTP 503 after ", attempts, " attempts")));
        }
        const std::uint64_t delay = response.retry_after_ms
                                        ? *response.retry_after_ms
                                        : jittered_retry_delay_ms(250ULL * attempts, s->url, attempts);
        ORVIK_LOG(logging::Level::Warn, kSignedRequestLogTarget, s->label, " unavailable attempt=", attempts, "/",
                  s->max_attempts, " backoff_ms=", delay);
        co_await s->clock.sleep_ms(delay);
        continue;
      }

      // Any other status is kept as the error to report if no attempt succeeds.
      last_error = VolumeClientError::transport(logging::cat(s->label, " failed: HTTP ", status));
    } else {
      VolumeClientError failure = VolumeClientError::transport(std::move(result.error().message));
      last_error = signed_request_transport_error(s->label, s->method, std::move(failure));
    }

    ++attempts;
    // On the last attempt the loop skips the sleep and goes straight back to the top, which
    // returns `last_error`.
    if (attempts >= s->max_attempts) continue;  // the loop top fails with the last error
    co_await s->clock.sleep_ms(jittered_retry_delay_ms(250ULL * attempts, s->url, attempts));
  }
}

}  // namespace

// Takes no aggregate by value (g++ 12 mis-compiles those in coroutines) and
// refers to no Throttle object, which may be gone before the Task runs.
static runtime::Task<void> wait_turn_loop(std::shared_ptr<std::atomic<std::uint64_t>> not_before,
                                   std::function<std::uint64_t()> now_ms,
                                   std::function<runtime::Task<void>(std::uint64_t)> sleep) {
  // The target is read again after each sleep, so if another request raises it during the wait,
  // this loop sleeps again.
  for (;;) {
    const std::uint64_t now = now_ms();
    const std::uint64_t target = not_before->load(std::memory_order_acquire);
    if (now >= target) co_return;
    co_await sleep(target - now);
  }
}

runtime::Task<void> Throttle::wait_turn(Clock clock) const {
  // The Task keeps its own copy of the shared pointer, so it still works after this `Throttle`
  // object is gone.
  return wait_turn_loop(not_before_, std::move(clock.now_ms), std::move(clock.sleep_ms));
}

void Throttle::observe_rate_limit(std::uint64_t backoff_ms, const Clock& clock) const {
  const std::uint64_t target = saturating_add(clock.now_ms(), backoff_ms);
  std::uint64_t current = not_before_->load(std::memory_order_acquire);
  // A failed `compare_exchange_weak` reloads `current`. The loop stops once the store succeeds or
  // `current` is already at or past the target, so the value never moves backwards.
  while (target > current &&
         !not_before_->compare_exchange_weak(current, target, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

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
  // The result lies in [base, base + base/4]: base 1000 gives a modulus of 251, so 1000 to 1250.
  // The same key and `n` always give the same delay.
  return saturating_add(base, hash % (base / 4 + 1));
}

VolumeClientError signed_request_transport_error(std::string_view label, http::HttpMethod method,
                                                 VolumeClientError error) {
  if (error.kind() != VolumeClientError::Kind::Transport) return error;
  const std::string& text = error.message();
  // The error text decides which explanation is used. Text containing "Failed to fetch" or
  // "TypeError" gets the browser explanation.
  const bool browser = text.find("Failed to fetch") != std::string::npos || text.find("TypeError") != std::string::npos;
  const std::string_view reason =
      browser ? "The browser blocked the object-store request before receiving a response. This is usually caused "
                "by object-store configuration, a browser network policy, or an expired signed URL"
              : "The object-store request failed before receiving a response";
  return VolumeClientError::transport(logging::cat(reason, ". Client error: ", label, " failed while trying to ",
                                                   http::method_verb(method), ". Original error: ", text));
}

runtime::Task<Result<http::HttpResponse>> signed_request_with_retry(
    const http::HttpTransport& transport, std::string label, http::HttpMethod method, std::string url,
    http::HeaderList headers, BodyProducer body, std::uint32_t max_attempts, std::optional<RateLimit> rate_limit,
    UrlRefresher url_refresher, Clock clock) {
  auto state = std::make_shared<SignedRequestState>();
  // The transport is copied into the state, so the caller's object need not outlive the returned
  // Task.
  state->transport = transport;
  state->label = std::move(label);
  state->method = method;
  state->url = std::move(url);
  state->headers = std::move(headers);
  state->body = std::move(body);
  state->max_attempts = std::max<std::uint32_t>(max_attempts, 1);
  state->rate_limit = std::move(rate_limit);
  state->url_refresher = std::move(url_refresher);
  state->clock = std::move(clock);
  return signed_request_loop(std::move(state));
}

}  // namespace orvik::volume
