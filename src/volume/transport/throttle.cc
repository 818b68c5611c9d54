/*
 * Gates upload attempts on a millisecond deadline held in one shared atomic. observe_rate_limit
 * only ever raises that deadline, and wait_turn sleeps on the caller's clock until the clock
 * reaches it.
 */
#include "volume/transport/throttle.h"

#include <functional>
#include <limits>
#include <utility>

namespace orvik::volume {
namespace {

// Refers to no Throttle object, which may be gone before the Task runs.
runtime::Task<void> wait_turn_loop(std::shared_ptr<std::atomic<std::uint64_t>> not_before,
                                   std::function<std::uint64_t()> now_ms,
                                   std::function<runtime::Task<void>(std::uint64_t)> sleep) {
  for (;;) {
    const std::uint64_t now = now_ms();
    const std::uint64_t target = not_before->load(std::memory_order_acquire);
    if (now >= target) co_return;
    // The deadline is read again after each sleep, so a raise made in the meantime lengthens the
    // wait.
    co_await sleep(target - now);
  }
}

}  // namespace

runtime::Task<void> Throttle::wait_turn(Clock clock) const {
  return wait_turn_loop(not_before_, std::move(clock.now_ms), std::move(clock.sleep_ms));
}

void Throttle::observe_rate_limit(std::uint64_t backoff_ms, const Clock& clock) const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t now = clock.now_ms();
  const std::uint64_t target = now > kMax - backoff_ms ? kMax : now + backoff_ms;
  std::uint64_t current = not_before_->load(std::memory_order_acquire);
  // A failed weak exchange reloads current. The loop ends once the stored value is at least
  // target, so concurrent backoffs keep the latest deadline.
  while (target > current &&
         !not_before_->compare_exchange_weak(current, target, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

}  // namespace orvik::volume
