#ifndef ORVIK_VOLUME_TIMING_H_
#define ORVIK_VOLUME_TIMING_H_

#include <cstdint>
#include <functional>

#include "runtime/task.h"

namespace orvik::volume {

/// Waits `ms` milliseconds on the runtime's timer.
[[nodiscard]] runtime::Task<void> sleep_ms(std::uint64_t ms);

/// The current Unix time in milliseconds; 0 before the epoch.
[[nodiscard]] std::uint64_t unix_ms_now();

/// The time source and sleeper of the signed-URL retry loop and its
/// throttle; tests substitute a virtual clock.
struct Clock {
  std::function<std::uint64_t()> now_ms;
  std::function<runtime::Task<void>(std::uint64_t)> sleep_ms;

  /// `unix_ms_now` and `sleep_ms`.
  [[nodiscard]] static Clock real();
};

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_TIMING_H_
