#ifndef ORVIK_RUNTIME_TIME_H_
#define ORVIK_RUNTIME_TIME_H_

#include <chrono>

#include "runtime/task.h"

namespace orvik::runtime {

using SteadyClock = std::chrono::steady_clock;

/// Monotonic "now", for deadlines and elapsed times.
[[nodiscard]] inline SteadyClock::time_point steady_now() noexcept { return SteadyClock::now(); }

/// Sleeps on a runtime timer (no thread is held). Returns true when the whole
/// duration elapsed, false when the task was cancelled during the sleep (the
/// next co_await of the cancelled task throws operation_aborted). A duration
/// of zero or less still yields once to the executor.
Task<bool> sleep_for(SteadyClock::duration duration);

/// sleep_for until an instant of the steady clock.
Task<bool> sleep_until(SteadyClock::time_point deadline);

}  // namespace orvik::runtime

#endif  // ORVIK_RUNTIME_TIME_H_
