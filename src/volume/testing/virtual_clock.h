/*
 * Gives code under test a `Clock` whose time moves only through its own sleeps. Each sleep adds
 * its milliseconds to `now_` and is recorded under the mutex. A test can then read the list of
 * waits and the final time.
 */
#ifndef ORVIK_VOLUME_TESTING_VIRTUAL_CLOCK_H_
#define ORVIK_VOLUME_TESTING_VIRTUAL_CLOCK_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/task.h"
#include "volume/retry/clock.h"

namespace orvik::volume::testing {

/// Time that moves only when the code under test sleeps; every sleep is
/// recorded.
class VirtualClock {
 public:
  Clock clock() {
    Clock c;
    // The lambdas capture `this`, so the `VirtualClock` must outlive every `Clock` it hands out.
    c.now_ms = [this] { return now_.load(); };
    c.sleep_ms = [this](std::uint64_t ms) { return sleep(this, ms); };
    return c;
  }
  std::vector<std::uint64_t> sleeps() {
    const std::lock_guard lock(mutex_);
    return sleeps_;
  }
  std::uint64_t now() const { return now_.load(); }

 private:
  // This never really waits: the Task completes at once, after recording `ms` and advancing the
  // time by it.
  static runtime::Task<void> sleep(VirtualClock* self, std::uint64_t ms) {
    {
      const std::lock_guard lock(self->mutex_);
      self->sleeps_.push_back(ms);
    }
    self->now_ += ms;
    co_return;
  }
  std::atomic<std::uint64_t> now_{1'000'000};
  std::mutex mutex_;
  std::vector<std::uint64_t> sleeps_;
};

}  // namespace orvik::volume::testing

#endif  // ORVIK_VOLUME_TESTING_VIRTUAL_CLOCK_H_
