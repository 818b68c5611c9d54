#ifndef ORVIK_VOLUME_TRANSPORT_THROTTLE_H_
#define ORVIK_VOLUME_TRANSPORT_THROTTLE_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/task.h"
#include "volume/retry/clock.h"

namespace orvik::volume {

/// The rate-limit gate of one upload operation: no signed-URL attempt
/// starts before `not_before` (Unix ms). Copies share the value.
class Throttle {
 public:
  Throttle() : not_before_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

  /// Waits until the clock reaches `not_before`, re-reading it after each
  /// sleep so a later raise is honoured.
  [[nodiscard]] runtime::Task<void> wait_turn(Clock clock) const;

  /// Raises `not_before` to now + `backoff_ms` (saturating); never lowers it.
  void observe_rate_limit(std::uint64_t backoff_ms, const Clock& clock) const;

  [[nodiscard]] std::uint64_t not_before() const { return not_before_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> not_before_;
};

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_TRANSPORT_THROTTLE_H_
