#ifndef ORVIK_RUNTIME_TASK_H_
#define ORVIK_RUNTIME_TASK_H_

// The coroutine type every asynchronous engine operation returns.
//
// Cancellation model (read this before writing a Task):
//  - A task is cancelled by a terminal cancellation emitted into its
//    cancellation slot (Runtime::spawn's JoinHandle::abort, block_on's
//    should_cancel, the Runtime's destructor, parallel_for abandoning work).
//  - An operation in flight at that moment completes early with
//    boost::asio::error::operation_aborted.
//  - From then on every `co_await` of a Task or an asynchronous operation in
//    that task throws boost::system::system_error(operation_aborted) (Asio's
//    default `throw_if_cancelled`). Cancellation is therefore the one
//    exception that crosses engine code: keep state in RAII objects and do
//    not swallow it. Errors proper stay values (std::expected).
//  - Engine code that needs to know "was I cancelled" without throwing reads
//    `(co_await boost::asio::this_coro::cancellation_state).cancelled()`,
//    which never throws.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace orvik::runtime {

using Executor = boost::asio::any_io_executor;

/// An asynchronous operation producing a T. Lazily started: nothing runs until
/// it is awaited or spawned.
template <class T = void>
using Task = boost::asio::awaitable<T, Executor>;

/// True when `e` is the operation_aborted error that a cancelled task unwinds
/// with.
[[nodiscard]] inline bool is_cancellation(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

/// `task`, holding `owner` until it ends: for a task that may outlive the
/// caller who started it (a wait that gave up on a task stuck in foreign code).
template <class T>
Task<T> keeping_alive(std::shared_ptr<const void> owner, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    co_return co_await std::move(task);
  }
}

}  // namespace orvik::runtime

#endif  // ORVIK_RUNTIME_TASK_H_
