#ifndef ORVIK_PYTHON_REMOTE_CALL_WAIT_H_
#define ORVIK_PYTHON_REMOTE_CALL_WAIT_H_

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "remote_call/blocking.h"

namespace orvik::python {

/// Keeps the Python exception that a signal handler raised while an engine
/// operation was blocked, to re-raise once the operation has unwound.
class PendingInterrupt {
 public:
  PendingInterrupt() = default;
  PendingInterrupt(const PendingInterrupt&) = delete;
  PendingInterrupt& operator=(const PendingInterrupt&) = delete;
  ~PendingInterrupt();

  /// \pre GIL must be held. Runs pending signal handlers; true when one raised
  /// (the exception is kept here, the error indicator cleared).
  bool check_signals();
  /// \pre GIL must be held. Raises the kept exception, if any.
  void raise_if_set();

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

/// True on the interpreter's main thread, the only one that runs signal
/// handlers. \pre GIL must be held.
bool on_main_thread();

/// Runs `op(should_cancel)` with the interpreter lock released and returns its
/// result. On the main thread `should_cancel` briefly takes the lock to run
/// signal handlers; if one raises (Ctrl-C), the operation is cancelled, waited
/// for, and the exception is raised here instead of returning the result.
/// \pre GIL must be held.
template <class Op>
auto run_released(Op&& op) {
  using R = std::invoke_result_t<Op&, const remote_call::ShouldCancel&>;
  auto pending = std::make_shared<PendingInterrupt>();
  remote_call::ShouldCancel should_cancel;
  if (on_main_thread()) {
    should_cancel = [pending] {
      pybind11::gil_scoped_acquire gil;
      return pending->check_signals();
    };
  }
  std::optional<R> result;
  {
    pybind11::gil_scoped_release release;
    result.emplace(op(should_cancel));
  }
  pending->raise_if_set();
  return std::move(*result);
}

/// The same check for an operation that runs while the lock stays held (the
/// constructor's connect): `check` and `raise_if_set` on the returned state.
/// \pre GIL must be held.
class HeldInterruptCheck {
 public:
  HeldInterruptCheck() : pending_(std::make_shared<PendingInterrupt>()) {}
  [[nodiscard]] remote_call::ShouldCancel predicate() const;
  void raise_if_set() { pending_->raise_if_set(); }

 private:
  std::shared_ptr<PendingInterrupt> pending_;
};

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_REMOTE_CALL_WAIT_H_
