#ifndef ORVIK_SERVICE_AUTH_SHUTDOWN_SIGNAL_H_
#define ORVIK_SERVICE_AUTH_SHUTDOWN_SIGNAL_H_

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/task.h"
#include "runtime/time.h"

namespace orvik::service_auth {

/// A one-shot cancellation signal for a background loop: once raised it stays
/// raised, and every wait in progress or started later ends at once.
/// Thread-safe; share it through a shared_ptr.
class ShutdownSignal {
 public:
  ShutdownSignal() = default;
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  /// Raises the signal and wakes every waiter. Idempotent.
  void raise();
  [[nodiscard]] bool raised() const;

  /// Waits for `duration` on a runtime timer. Returns true when the wait ended
  /// because the signal was raised (before or during the wait) or the
  /// awaiting task was cancelled, false when the whole duration elapsed.
  /// Never throws for either reason.
  [[nodiscard]] runtime::Task<bool> wait_for(runtime::SteadyClock::duration duration);

 private:
  mutable std::mutex mu_;
  bool raised_ = false;
  std::uint64_t next_id_ = 0;
  // Timers of the waits in progress; raise() cancels them on their own
  // executors, so the timers are shared with the posted cancellations.
  std::map<std::uint64_t, std::shared_ptr<boost::asio::steady_timer>> timers_;
};

}  // namespace orvik::service_auth

#endif  // ORVIK_SERVICE_AUTH_SHUTDOWN_SIGNAL_H_
