/*
 * Computes exponential back-off waits for retry loops and builds the policy used for HTTP 429
 * retries. `delay_for` applies the attempt limit, and `backoff_ms` does the capped doubling.
 */
#include "volume/retry/retry_policy.h"

#include <algorithm>

namespace orvik::volume {

std::optional<std::uint64_t> RetryPolicy::delay_for(std::uint32_t attempt) const {
  // If `max_attempts` is 0 it counts as 1, so attempt 1 already gets nothing.
  if (attempt >= std::max<std::uint32_t>(max_attempts, 1)) return std::nullopt;
  return backoff_ms(attempt);
}

std::uint64_t RetryPolicy::backoff_ms(std::uint32_t attempt) const {
  const std::uint32_t doublings = attempt == 0 ? 0 : attempt - 1;
  std::uint64_t delay = initial_delay_ms;
  for (std::uint32_t i = 0; i < doublings && delay < max_delay_ms; ++i) {
    // Jumping to the cap once `delay` exceeds half of it keeps `delay * 2` from overflowing. For
    // example, with 1000 and a cap of 30000, the doublings run 2000, 4000, 8000, 16000, then
    // 30000.
    delay = delay > max_delay_ms / 2 ? max_delay_ms : delay * 2;
  }
  return std::min(delay, max_delay_ms);
}

RetryPolicy rate_limit_policy(std::uint32_t max_retries) {
  RetryPolicy policy;
  // The first request plus `max_retries` back-offs.
  policy.max_attempts = max_retries == UINT32_MAX ? UINT32_MAX : max_retries + 1;
  policy.initial_delay_ms = 1000;
  policy.max_delay_ms = 30000;
  return policy;
}

}  // namespace orvik::volume
