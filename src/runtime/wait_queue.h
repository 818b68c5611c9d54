#ifndef ORVIK_RUNTIME_WAIT_QUEUE_H_
#define ORVIK_RUNTIME_WAIT_QUEUE_H_

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "runtime/task.h"

namespace orvik::runtime::detail {

/// A FIFO of suspended coroutines, the building block of the runtime's
/// synchronisation primitives. Thread-safe: the owner keeps its own state
/// under `mu` so that "check the state, else enqueue" is one atomic step.
///
/// Waiters resume on their own executor (never inline in the waker), and a
/// waiter whose task is cancelled leaves the queue and throws
/// operation_aborted.
class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  virtual ~WaitQueue() = default;

  /// Resumes once `ready` (evaluated under `mu`) returns true, either at once
  /// or after a wake-up. `ready` is re-checked on every wake-up, so it is also
  /// where the owner consumes what the waiter was waiting for.
  /// Throws operation_aborted if the awaiting task is cancelled meanwhile.
  Task<void> wait(std::function<bool()> ready);

  /// Same, but deaf to cancellation: used to drain children after the
  /// awaiting task has been cancelled, when giving up would leave them
  /// referring to a destroyed frame.
  Task<void> wait_shielded(std::function<bool()> ready);

  /// With `mu` held: resumes waiters, oldest first, whose `ready` now holds;
  /// stops at the first whose `ready` is false (FIFO fairness).
  void wake_locked();

  /// With `mu` held: true when nobody waits.
  [[nodiscard]] bool empty_locked() const noexcept { return waiters_.empty(); }
  /// With `mu` held: how many wait.
  [[nodiscard]] std::size_t size_locked() const noexcept { return waiters_.size(); }

  mutable std::mutex mu;

 private:
  struct Waiter {
    std::uint64_t id;
    std::function<bool()> ready;
    Handler handler;
    Executor executor;  // where the waiter resumes
  };

  void start_wait(Handler handler, Executor executor, std::function<bool()> ready);
  void cancel_waiter(std::uint64_t id);
  static void complete(Waiter waiter, boost::system::error_code ec);

  std::list<Waiter> waiters_;
  std::uint64_t next_id_ = 0;
};

}  // namespace orvik::runtime::detail

#endif  // ORVIK_RUNTIME_WAIT_QUEUE_H_
