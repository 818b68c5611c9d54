#ifndef ORVIK_RUNTIME_RUNTIME_H_
#define ORVIK_RUNTIME_RUNTIME_H_

// The asynchronous runtime a client object owns: a multi-threaded executor for
// tasks, a separate pool for blocking work, tracked and abortable spawned
// tasks, and the bridge that blocks a foreign thread until a task completes.
//
//   runtime::Runtime rt(0);                       // one worker per core
//   auto outcome = rt.block_on(client.enqueue(...));   // from a foreign thread
//   auto handle = rt.spawn(refresh_loop());            // background task
//   handle.abort();
//
// Every task started with spawn() or block_on() runs on its own strand, so a
// task (and the operations it awaits) never runs on two threads at once and
// its cancellation is delivered on its own executor. Work that burns CPU or
// blocks (file I/O, hashing large buffers) belongs in run_blocking().
//
// There is no global runtime: nothing is created before a Runtime is
// constructed, and destroying it cancels every task it still runs, waits for
// them to finish and joins all its threads.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "runtime/wait_queue.h"

namespace orvik::runtime {

/// Why a task produced no value.
struct TaskFailure {
  enum class Kind {
    kCancelled,  // cancellation was requested and the task unwound because of it
    kException,  // an exception escaped the task (a bug, or an allocation failure)
  };
  Kind kind;
  std::exception_ptr exception;  // what escaped the task, when something did

  /// "task cancelled" or "task failed: {what}".
  [[nodiscard]] std::string message() const;
};

/// A task's value, or why there is none.
template <class T>
using Outcome = std::expected<T, TaskFailure>;

class Runtime;

namespace detail {

/// Shared state of one spawned task; `mu` (from WaitQueue) guards it.
class TaskCore : public WaitQueue {
 public:
  /// Emits a terminal cancellation into the task; no-op once it finished.
  void request_cancel();
  [[nodiscard]] bool finished() const;
  /// Blocks the calling (foreign) thread until the task finished, polling
  /// `should_cancel` every `poll` and cancelling the task when it says so.
  /// With `unwind_limit`, gives up waiting that long after the cancellation
  /// (the task goes on unwinding by itself). True when the task finished.
  bool wait_blocking(const std::function<bool()>& should_cancel, std::chrono::milliseconds poll,
                     std::optional<std::chrono::milliseconds> unwind_limit = std::nullopt);
  /// Called once, on the task's strand, when the task ended.
  void finish(std::exception_ptr e);
  /// With `mu` held: the failure to report when no value was stored.
  [[nodiscard]] TaskFailure failure_locked() const;

  // Written before the task starts, then only under `mu`.
  bool finished_ = false;
  bool cancel_requested_ = false;
  std::exception_ptr exception_;
  std::condition_variable cv_;

  // The task's cancellation slot is bound to this signal, emitted only on
  // the task's strand; `cancel_mu_` orders the emission after the spawn that
  // connects it.
  Executor strand_;  // guarded by mu; released when the task ends
  Executor io_;      // the plain io_context executor: holds no state
  std::mutex cancel_mu_;
  // Released (on a runtime thread) once the task ended: co_spawn parks a
  // copy of the strand inside it.
  std::unique_ptr<boost::asio::cancellation_signal> signal_ =
      std::make_unique<boost::asio::cancellation_signal>();
};

template <class T>
class TypedTaskCore : public TaskCore {
 public:
  std::optional<T> value_;

  Outcome<T> take_outcome() {
    std::lock_guard lock(mu);
    if (value_) {
      Outcome<T> out(std::move(*value_));
      value_.reset();
      return out;
    }
    return std::unexpected(failure_locked());
  }
};

template <>
class TypedTaskCore<void> : public TaskCore {
 public:
  bool has_value_ = false;

  Outcome<void> take_outcome() {
    std::lock_guard lock(mu);
    if (has_value_) return {};
    return std::unexpected(failure_locked());
  }
};

template <class T>
Task<void> run_and_store(Task<T> task, std::shared_ptr<TypedTaskCore<T>> core) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      std::lock_guard lock(core->mu);
      core->has_value_ = true;
    } else {
      T value = co_await std::move(task);
      std::lock_guard lock(core->mu);
      core->value_.emplace(std::move(value));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    std::lock_guard lock(core->mu);
    core->exception_ = error;
  }
  // co_spawn's epilogue may co_await a post; after a cancellation that would
  // throw out of the io_context instead of completing the task.
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
}

/// Runs `job` on `pool` and resumes on the awaiting coroutine's executor.
/// Not cancellable once started: the job may refer to the awaiting frame.
Task<void> run_job_on(Executor pool, std::function<void()>* job);

}  // namespace detail

/// Handle of a spawned task. Dropping the handle detaches the task (it keeps
/// running until it ends or its Runtime is destroyed); use ScopedTask to abort
/// on drop. Copies refer to the same task.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;

  /// Requests cancellation (terminal); returns at once. No-op when finished.
  void abort() const {
    if (core_) core_->request_cancel();
  }
  [[nodiscard]] bool finished() const { return core_ && core_->finished(); }
  [[nodiscard]] bool valid() const noexcept { return core_ != nullptr; }

  /// Waits (asynchronously) for the task to end and takes its outcome; call
  /// once. If the awaiting task is cancelled, the wait ends (throwing
  /// operation_aborted) but the joined task keeps running.
  Task<Outcome<T>> join() const {
    auto core = core_;
    auto ready = [core] { return core->finished_; };
    co_await core->wait(std::move(ready));
    co_return core->take_outcome();
  }

  /// Blocking form for foreign threads (see Runtime::block_on).
  Outcome<T> wait(const std::function<bool()>& should_cancel = {},
                  std::chrono::milliseconds poll = std::chrono::milliseconds(25),
                  std::optional<std::chrono::milliseconds> unwind_limit = std::nullopt) const {
    core_->wait_blocking(should_cancel, poll, unwind_limit);
    return core_->take_outcome();
  }

 private:
  friend class Runtime;
  explicit JoinHandle(std::shared_ptr<detail::TypedTaskCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::TypedTaskCore<T>> core_;
};

/// A JoinHandle that aborts its task when destroyed (a background task tied
/// to the lifetime of its owner). Move-only.
template <class T>
class ScopedTask {
 public:
  ScopedTask() = default;
  explicit ScopedTask(JoinHandle<T> handle) : handle_(std::move(handle)) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&& other) noexcept {
    if (this != &other) {
      handle_.abort();
      handle_ = std::move(other.handle_);
      other.handle_ = JoinHandle<T>();
    }
    return *this;
  }
  ScopedTask(const ScopedTask&) = delete;
  ScopedTask& operator=(const ScopedTask&) = delete;
  ~ScopedTask() { handle_.abort(); }

  [[nodiscard]] const JoinHandle<T>& handle() const noexcept { return handle_; }

 private:
  JoinHandle<T> handle_;
};

struct RuntimeOptions {
  /// Task workers; 0 means one per processor core.
  std::size_t worker_threads = 0;
  /// Threads of the blocking pool; 0 means max(8, 2 * workers).
  std::size_t blocking_threads = 0;
};

class Runtime {
 public:
  /// Starts the worker and blocking threads. Throws std::system_error when a
  /// thread cannot be created (see create() for the non-throwing form).
  explicit Runtime(std::size_t worker_threads = 0);
  explicit Runtime(RuntimeOptions options);
  /// \pre Not called from one of this runtime's own threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Non-throwing construction: the operating-system error when threads
  /// cannot be started.
  [[nodiscard]] static std::expected<std::unique_ptr<Runtime>, std::error_code> create(
      RuntimeOptions options);

  /// The Runtime whose worker or blocking thread calls this, or nullptr.
  [[nodiscard]] static Runtime* current() noexcept;

  /// The multi-threaded task executor (not a strand: use spawn() for tasks).
  [[nodiscard]] Executor executor() noexcept { return ioc_.get_executor(); }
  [[nodiscard]] std::size_t worker_threads() const noexcept { return workers_.size(); }
  [[nodiscard]] std::size_t blocking_threads() const noexcept { return blocking_workers_.size(); }

  /// Starts `task` on a fresh strand of this runtime. The task is cancelled
  /// when the handle aborts it or the Runtime is destroyed. Thread-safe.
  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    auto core = std::make_shared<detail::TypedTaskCore<T>>();
    Task<void> body = detail::run_and_store<T>(std::move(task), core);
    launch(core, std::move(body));
    return JoinHandle<T>(std::move(core));
  }

  /// Blocks the calling thread until `task` completes on this runtime.
  /// Every ~25 ms `should_cancel` (if given) is polled; once it returns true
  /// the task is cancelled, and block_on waits for it to end, or at most
  /// `unwind_limit` when one is given: a task stuck in a callback that cannot
  /// see the cancellation (foreign code that blocks) is then left to finish in
  /// the background, and its result is dropped. Such a task must own what it
  /// uses. The result is the task's value (also when it finished despite the
  /// request), or the failure: cancelled, or the exception that escaped it.
  /// \pre Not called from this runtime's own threads (it would deadlock);
  /// such a call fails with kException at once.
  template <class T>
  Outcome<T> block_on(Task<T> task, std::function<bool()> should_cancel = {},
                      std::optional<std::chrono::milliseconds> unwind_limit = std::nullopt) {
    if (on_own_worker()) {
      return std::unexpected(TaskFailure{TaskFailure::Kind::kException, on_own_thread_error()});
    }
    return spawn(std::move(task)).wait(should_cancel, kPollInterval, unwind_limit);
  }

  /// Runs `f()` on the blocking pool and resumes the awaiting task on its own
  /// executor with f's result (or rethrows what f threw). Once started, f runs
  /// to completion even if the awaiting task is cancelled.
  template <class F>
  auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
      std::function<void()> job = [&] {
        try {
          f();
        } catch (...) {
          error = std::current_exception();
        }
      };
      co_await detail::run_job_on(blocking_ioc_.get_executor(), &job);
      if (error) std::rethrow_exception(error);
    } else {
      std::optional<R> result;
      std::function<void()> job = [&] {
        try {
          result.emplace(f());
        } catch (...) {
          error = std::current_exception();
        }
      };
      co_await detail::run_job_on(blocking_ioc_.get_executor(), &job);
      if (error) std::rethrow_exception(error);
      co_return std::move(*result);
    }
  }

  static constexpr std::chrono::milliseconds kPollInterval{25};

 private:
  void start();
  void shutdown() noexcept;
  void launch(std::shared_ptr<detail::TaskCore> core, Task<void> body);
  void forget(const std::shared_ptr<detail::TaskCore>& core);
  static std::exception_ptr on_own_thread_error();
  [[nodiscard]] bool on_own_worker() const noexcept;

  RuntimeOptions options_;
  boost::asio::io_context ioc_;
  boost::asio::io_context blocking_ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      blocking_work_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> blocking_workers_;

  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::unordered_set<std::shared_ptr<detail::TaskCore>> live_;
  bool shutting_down_ = false;
  std::size_t exited_workers_ = 0;
  static constexpr std::chrono::seconds kDrainGrace{2};
};

/// run_blocking on the runtime of the calling thread; without one (a test's
/// bare io_context), f runs inline.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  if (Runtime* rt = Runtime::current()) co_return co_await rt->run_blocking(std::move(f));
  co_return f();
}

}  // namespace orvik::runtime

#endif  // ORVIK_RUNTIME_RUNTIME_H_
