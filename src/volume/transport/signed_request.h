#ifndef ORVIK_VOLUME_TRANSPORT_SIGNED_REQUEST_H_
#define ORVIK_VOLUME_TRANSPORT_SIGNED_REQUEST_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_client.h"
#include "http/http_types.h"
#include "http/request_body.h"
#include "http/response_sink.h"
#include "runtime/task.h"
#include "volume/error.h"
#include "volume/retry/clock.h"
#include "volume/progress/transfer_progress.h"
#include "volume/transport/throttle.h"

namespace orvik::volume {

/// base + (FNV-1a 64 of `key` followed by the 8 little-endian bytes of `n`)
/// mod (base / 4 + 1), saturating.
[[nodiscard]] std::uint64_t jittered_retry_delay_ms(std::uint64_t base, std::string_view key, std::uint64_t n);

/// A Transport failure of a signed-URL request rewritten into
/// "{reason}. Client error: {label} failed while trying to {verb}. Original
/// error: {text}"; other kinds pass through unchanged.
[[nodiscard]] VolumeClientError signed_request_transport_error(std::string_view label, http::HttpMethod method,
                                                               VolumeClientError error);

/// Produces the body of one PUT attempt: a fresh view of a shared buffer, or
/// a fresh streaming source (a file range).
using BodyProducer = std::function<http::RequestBody()>;
/// Yields a fresh signed URL after the store rejected the current one.
using UrlRefresher = std::function<runtime::Task<Result<std::string>>()>;

/// The throttle of an upload operation and how many rate-limit back-offs
/// one request may take.
struct RateLimit {
  Throttle throttle;
  std::uint32_t max_retries = 0;
};

/// What the signed-URL loop does after one answer or failure.
enum class SignedRetryAction : std::uint8_t {
  kDone,         // 2xx: return the answer
  kRefreshUrl,   // 400/401/403, first time, with a refresher: new URL, attempt not counted
  kRateLimited,  // 429 with a throttle: back off through it, attempt not counted
  kUnavailable,  // 503: counted attempt, waits the retry hint or a jittered delay
  kRetry,        // anything else (another status, no response): counted attempt, jittered delay
};

/// The loop's rule for one outcome, given whether the URL was refreshed
/// already and what the request was given.
[[nodiscard]] SignedRetryAction signed_retry_action(const http::HttpResult& outcome, bool refreshed,
                                                    bool has_url_refresher, bool has_throttle);

/// One signed-URL request and its retry rules.
struct SignedRequest {
  /// Names the request in messages ("upload chunk", "download pack", ...).
  std::string label;
  http::HttpMethod method = http::HttpMethod::kGet;
  std::string url;
  http::HeaderList headers;
  /// The body of each PUT attempt.
  BodyProducer body;
  /// Receives a 2xx body in place of `HttpResponse::body` (started over on
  /// every answer).
  std::shared_ptr<http::ResponseSink> sink;
  std::uint32_t max_attempts = 1;
  std::optional<RateLimit> rate_limit;
  UrlRefresher url_refresher;
  /// Counts retries and rate-limit waits, when set.
  std::shared_ptr<TransferProgress> progress;
};

/// One GET or PUT against an object-store signed URL with the shared retry
/// rules: at most max(1, max_attempts) counted attempts; 400/401/403 refresh
/// the URL once (not counted); 429 with a throttle backs off through it (not
/// counted, at most `rate_limit->max_retries` times); 503 backs off by the
/// retry hint or a jittered delay; other failures back off by a jittered
/// delay. Every request holds a permit of the client's signed-URL limiter.
[[nodiscard]] runtime::Task<Result<http::HttpResponse>> signed_request_with_retry(const http::HttpClient& transport,
                                                                                  SignedRequest request,
                                                                                  Clock clock);

/// The same with the request's parts as arguments.
[[nodiscard]] runtime::Task<Result<http::HttpResponse>> signed_request_with_retry(
    const http::HttpClient& transport, std::string label, http::HttpMethod method, std::string url,
    http::HeaderList headers, BodyProducer body, std::uint32_t max_attempts, std::optional<RateLimit> rate_limit,
    UrlRefresher url_refresher, Clock clock = Clock::real());

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_TRANSPORT_SIGNED_REQUEST_H_
