/*
 * Checks `delay_for` against a table of policies and attempts, covering the cap, the attempt
 * limit, the raise to one attempt and `rate_limit_policy`. It also checks that doubling saturates
 * at the maximum instead of wrapping.
 */
#include "volume/retry/retry_policy.h"

#include <gtest/gtest.h>

#include <optional>

namespace orvik::volume {
namespace {

TEST(RetryPolicyTest, DelaysDoubleUpToTheCapAndStopAtTheLastAttempt) {
  struct Case {
    RetryPolicy policy;
    std::uint32_t attempt;
    std::optional<std::uint64_t> want;
  };
  // The case with attempt 6 is 1000 doubled five times, which would be 32000, so it is capped to
  // 30000.
  const Case kCases[] = {
      {kRpcRetryPolicy, 1, 1000},
      {kRpcRetryPolicy, 2, 2000},
      {kRpcRetryPolicy, 3, std::nullopt},
      {RetryPolicy{100, 1000, 30000}, 5, 16000},
      {RetryPolicy{100, 1000, 30000}, 6, 30000},
      {RetryPolicy{100, 1000, 30000}, 99, 30000},
      {RetryPolicy{0, 1000, 30000}, 1, std::nullopt},  // raised to one attempt
      {rate_limit_policy(0), 1, std::nullopt},
      {rate_limit_policy(3), 1, 1000},
      {rate_limit_policy(3), 3, 4000},
      {rate_limit_policy(3), 4, std::nullopt},
      {rate_limit_policy(UINT32_MAX), UINT32_MAX - 1, 30000},
  };
  for (const Case& c : kCases) {
    // The streamed values name the failing case, since the table rows have no labels.
    EXPECT_EQ(c.policy.delay_for(c.attempt), c.want) << c.policy.max_attempts << " " << c.attempt;
  }
  // The doubling saturates instead of overflowing.
  EXPECT_EQ((RetryPolicy{10, UINT64_MAX / 2 + 1, UINT64_MAX}).backoff_ms(9), UINT64_MAX);
}

}  // namespace
}  // namespace orvik::volume
