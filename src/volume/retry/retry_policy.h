#ifndef ORVIK_VOLUME_RETRY_RETRY_POLICY_H_
#define ORVIK_VOLUME_RETRY_RETRY_POLICY_H_

#include <cstdint>
#include <optional>

namespace orvik::volume {

/// How many attempts a loop makes and how long it waits between them: an
/// exponential back-off without jitter. A plain value: the loop keeps its
/// own count, so copies need no care. Whether a failure is retried at all is
/// each loop's own rule, kept apart from this.
struct RetryPolicy {
  /// Attempts in all, the first included; raised to at least 1 where used.
  std::uint32_t max_attempts = 1;
  std::uint64_t initial_delay_ms = 1000;
  std::uint64_t max_delay_ms = 30000;

  /// The wait after the failure of attempt `attempt` (1-based):
  /// min(initial × 2^(attempt − 1), max); nothing when no attempt follows
  /// (`attempt` has reached `max_attempts`).
  [[nodiscard]] std::optional<std::uint64_t> delay_for(std::uint32_t attempt) const;

  /// The same wait without the attempt limit.
  [[nodiscard]] std::uint64_t backoff_ms(std::uint32_t attempt) const;
};

/// Volume-service calls: three attempts, 1000 ms then 2000 ms apart.
inline constexpr RetryPolicy kRpcRetryPolicy{3, 1000, 30000};

/// Rate-limited signed-URL requests (HTTP 429): 1 s, doubling up to 30 s;
/// the attempt limit comes from the operation's settings.
[[nodiscard]] RetryPolicy rate_limit_policy(std::uint32_t max_retries);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_RETRY_RETRY_POLICY_H_
