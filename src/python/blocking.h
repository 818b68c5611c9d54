#ifndef ORVIK_PYTHON_BLOCKING_H_
#define ORVIK_PYTHON_BLOCKING_H_

// The one way a binding waits for an engine operation: with the interpreter
// lock released, interruptible by Ctrl-C.

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/runtime.h"
#include "runtime/task.h"

namespace orvik::python {

/// True on the interpreter's main thread, the only thread on which Python
/// runs signal handlers (PyErr_CheckSignals is a no-op elsewhere).
/// \pre GIL must be held.
inline bool on_interpreter_main_thread() {
  // Not a guarded static: its first evaluation runs Python code, which may
  // hand the GIL to a second thread that would then block on the guard while
  // holding it. Computing it twice is harmless.
  static std::atomic<unsigned long> main_ident{0};
  unsigned long ident = main_ident.load(std::memory_order_relaxed);
  if (ident == 0) {
    ident = pybind11::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    main_ident.store(ident, std::memory_order_relaxed);
  }
  return PyThread_get_thread_ident() == ident;
}

/// Ctrl-C for a wait that keeps the interpreter lock (a constructor that
/// must not run beside other Python code): poll predicate() while waiting,
/// then call raise_if_set() once the operation has unwound.
/// \pre GIL must be held throughout.
class HeldLockInterrupt {
 public:
  HeldLockInterrupt() : interrupt_(std::make_shared<std::optional<pybind11::error_already_set>>()) {}

  /// Runs pending signal handlers; true once one raised (the exception is
  /// kept, the error indicator cleared). Empty off the main thread.
  [[nodiscard]] std::function<bool()> predicate() const {
    if (!on_interpreter_main_thread()) return {};
    return [interrupt = interrupt_] {
      if (interrupt->has_value()) return true;
      if (PyErr_CheckSignals() == 0) return false;
      interrupt->emplace();
      return true;
    };
  }

  /// Raises the kept exception, if any.
  void raise_if_set() {
    if (interrupt_->has_value()) {
      pybind11::error_already_set error = std::move(**interrupt_);
      interrupt_->reset();
      throw error;
    }
  }

 private:
  std::shared_ptr<std::optional<pybind11::error_already_set>> interrupt_;
};

/// Releases what each pointer owns, in order, with the interpreter lock
/// released when the caller holds it: an engine client's Runtime joins its
/// threads on release, and a task there may be waiting for the lock.
template <class... Owners>
void reset_without_gil(Owners&... owners) {
  if (Py_IsInitialized() && PyGILState_Check()) {
    pybind11::gil_scoped_release release;
    (owners.reset(), ...);
  } else {
    (owners.reset(), ...);
  }
}

/// How long a wait interrupted by Ctrl-C gives the cancelled task to unwind.
/// A task that cannot see the cancellation (it runs Python code: a token
/// refresher or a logging handler that blocks) is left to finish in the
/// background, so KeyboardInterrupt stays prompt.
inline constexpr std::chrono::milliseconds kUnwindLimit{150};

namespace detail {

/// The wait itself: the task's outcome, or the exception a signal handler
/// raised (thrown here once the task has unwound).
template <class T>
runtime::Outcome<T> wait_outcome(runtime::Runtime& rt, runtime::Task<T> task) {
  // Filled under the lock by should_cancel, read once the wait is over.
  auto interrupt = std::make_shared<std::optional<pybind11::error_already_set>>();
  std::function<bool()> should_cancel;
  if (on_interpreter_main_thread()) {
    should_cancel = [interrupt] {
      pybind11::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() == 0) return false;
      // Takes (and clears) the error indicator: it must not stay set while
      // the lock is released again.
      interrupt->emplace();
      return true;
    };
  }
  std::optional<runtime::Outcome<T>> outcome;
  {
    pybind11::gil_scoped_release release;
    outcome.emplace(rt.block_on(std::move(task), std::move(should_cancel), kUnwindLimit));
  }
  if (interrupt->has_value()) throw std::move(**interrupt);
  return std::move(*outcome);
}

}  // namespace detail

/// Runs `task` on `rt` to completion and returns its value.
///
/// The interpreter lock is released while waiting. On the main thread, about
/// every 25 ms the lock is briefly re-taken to run pending signal handlers;
/// if one raises (KeyboardInterrupt from Ctrl-C), the task is cancelled, its
/// unwinding is waited for up to kUnwindLimit, and the handler's exception is
/// raised here. A task still running then finishes in the background and its
/// result is dropped. A task that produced no value for another reason (an
/// escaped exception: a bug; or the Runtime shutting down) raises
/// RuntimeError with the failure's text.
///
/// \pre GIL must be held; the task must not touch Python objects (copy what
/// it needs first) and must own everything it uses (arguments by value, the
/// engine client through a shared copy or runtime::keeping_alive), since it
/// may outlive this call. The runtime must be destroyed before anything the
/// task refers to without owning it.
template <class T>
T wait_for(runtime::Runtime& rt, runtime::Task<T> task) {
  runtime::Outcome<T> outcome = detail::wait_outcome(rt, std::move(task));
  if (!outcome.has_value()) {
    PyErr_SetString(PyExc_RuntimeError, outcome.error().message().c_str());
    throw pybind11::error_already_set();
  }
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return std::move(*outcome);
  }
}

/// The same wait for an engine that reports a task without a value (other
/// than by Ctrl-C) as one of its own results: `on_failure(failure)`.
template <class T, class OnFailure>
T wait_for(runtime::Runtime& rt, runtime::Task<T> task, OnFailure on_failure) {
  runtime::Outcome<T> outcome = detail::wait_outcome(rt, std::move(task));
  if (!outcome.has_value()) return on_failure(outcome.error());
  return std::move(*outcome);
}

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_BLOCKING_H_
