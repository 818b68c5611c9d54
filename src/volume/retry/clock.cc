#include "volume/retry/clock.h"

#include <algorithm>
#include <chrono>

#include "runtime/time.h"

namespace orvik::volume {

runtime::Task<void> sleep_ms(std::uint64_t ms) {
  // A steady-clock duration holds about 292 years of nanoseconds; longer
  // waits (a saturated back-off) are capped there rather than overflowing.
  constexpr std::uint64_t kMaxMs = 9'000'000'000'000ULL;
  const auto duration = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxMs)));
  co_await runtime::sleep_for(duration);
}

std::uint64_t unix_ms_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

Clock Clock::real() {
  Clock clock;
  clock.now_ms = &unix_ms_now;
  clock.sleep_ms = [](std::uint64_t ms) { return volume::sleep_ms(ms); };
  return clock;
}

}  // namespace orvik::volume
