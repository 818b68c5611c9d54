#ifndef ORVIK_VOLUME_RETRY_CLOCK_H_
#define ORVIK_VOLUME_RETRY_CLOCK_H_

#include <cstdint>
#include <functional>

#include "runtime/task.h"

namespace orvik::volume {

/// Waits `ms` milliseconds on the runtime's timer.
[[nodiscard]] runtime::Task<void> sleep_ms(std::uint64_t ms);

/// The current Unix time in milliseconds; 0 before the epoch.
[[nodiscard]] std::uint64_t unix_ms_now();

/// The time source and sleeper of every retry loop and throttle of the
/// engine. One value is injected per client, so tests substitute a virtual
/// clock and assert the exact waits.
struct Clock {
  std::function<std::uint64_t()> now_ms;
  std::function<runtime::Task<void>(std::uint64_t)> sleep_ms;

  /// `unix_ms_now` and `sleep_ms`.
  [[nodiscard]] static Clock real();
};

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_RETRY_CLOCK_H_
