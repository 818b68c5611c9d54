#ifndef ORVIK_VOLUME_SIGNED_REQUEST_H_
#define ORVIK_VOLUME_SIGNED_REQUEST_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_transport.h"
#include "http/http_types.h"
#include "runtime/task.h"
#include "volume/error.h"
#include "volume/timing.h"

namespace orvik::volume {

/// Target of the retry loop's warnings.
inline constexpr std::string_view kSignedRequestLogTarget = "orvik_volume_client::client";

/// The rate-limit gate of one upload operation: no signed-URL attempt
/// starts before `not_before` (Unix ms). Copies share the value.
class Throttle {
 public:
  Throttle() : not_before_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

  /// Waits until the clock reaches `not_before`, re-reading it after each
  /// sleep so a later raise is honoured.
  [[nodiscard]] runtime::Task<void> wait_turn(Clock clock = Clock::real()) const;

  /// Raises `not_before` to now + `backoff_ms` (saturating); never lowers it.
  void observe_rate_limit(std::uint64_t backoff_ms, const Clock& clock = Clock::real()) const;

  [[nodiscard]] std::uint64_t not_before() const { return not_before_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> not_before_;
};

/// base + (FNV-1a 64 of `key` followed by the 8 little-endian bytes of `n`)
/// mod (base / 4 + 1), saturating.
[[nodiscard]] std::uint64_t jittered_retry_delay_ms(std::uint64_t base, std::string_view key, std::uint64_t n);

/// A Transport failure of a signed-URL request rewritten into
/// "{reason}. Client error: {label} failed while trying to {verb}. Original
/// error: {text}"; other kinds pass through unchanged.
[[nodiscard]] VolumeClientError signed_request_transport_error(std::string_view label, http::HttpMethod method,
                                                               VolumeClientError error);

/// Produces the body of one PUT attempt (a fresh view of a shared buffer).
using BodyProducer = std::function<http::SharedBytes()>;
/// Yields a fresh signed URL after the store rejected the current one.
using UrlRefresher = std::function<runtime::Task<Result<std::string>>()>;

/// The throttle of an upload operation and how many rate-limit back-offs
/// one request may take.
struct RateLimit {
  Throttle throttle;
  std::uint32_t max_retries = 0;
};

/// One GET or PUT against an object-store signed URL with the shared retry
/// rules: at most max(1, max_attempts) counted attempts; 400/401/403 refresh
/// the URL once (not counted); 429 with a throttle backs off through it (not
/// counted, at most `rate_limit->max_retries` times); 503 backs off by the
/// retry hint or a jittered delay; other failures back off by a jittered
/// delay. `label` names the request in messages ("upload chunk", ...).
[[nodiscard]] runtime::Task<Result<http::HttpResponse>> signed_request_with_retry(
    const http::HttpTransport& transport, std::string label, http::HttpMethod method, std::string url,
    http::HeaderList headers, BodyProducer body, std::uint32_t max_attempts, std::optional<RateLimit> rate_limit,
    UrlRefresher url_refresher, Clock clock = Clock::real());

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_SIGNED_REQUEST_H_
