#ifndef ORVIK_PYTHON_VOLUME_WAIT_H_
#define ORVIK_PYTHON_VOLUME_WAIT_H_

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/runtime.h"
#include "runtime/task.h"

namespace orvik::python {

/// Runs pending signal handlers on behalf of a blocked main thread and keeps
/// the exception one raised (Ctrl-C) until the operation has unwound.
class VolumeInterrupt {
 public:
  VolumeInterrupt() = default;
  VolumeInterrupt(const VolumeInterrupt&) = delete;
  VolumeInterrupt& operator=(const VolumeInterrupt&) = delete;
  ~VolumeInterrupt();
  /// \pre GIL must be held.
  bool check_signals();
  /// \pre GIL must be held. Raises the kept exception, if any.
  void raise_if_set();

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

/// Whether the calling thread is the interpreter's main thread (the only one
/// that runs signal handlers). \pre GIL must be held.
bool volume_on_main_thread();

/// Raises RuntimeError for a task that produced no value (a bug or an
/// interrupted wait). \pre GIL must be held.
[[noreturn]] void raise_task_failure(const runtime::TaskFailure& failure);

/// Blocks the calling thread on `rt` until `task` completes, with the
/// interpreter lock released. On the main thread a signal handler that
/// raises (Ctrl-C) cancels the task; its exception is raised here once the
/// task has ended. \pre GIL must be held.
template <class T>
T wait_released(runtime::Runtime& rt, runtime::Task<T> task) {
  auto interrupt = std::make_shared<VolumeInterrupt>();
  std::function<bool()> should_cancel;
  if (volume_on_main_thread()) {
    should_cancel = [interrupt] {
      pybind11::gil_scoped_acquire gil;
      return interrupt->check_signals();
    };
  }
  std::optional<runtime::Outcome<T>> outcome;
  {
    pybind11::gil_scoped_release release;
    outcome.emplace(rt.block_on(std::move(task), std::move(should_cancel)));
  }
  interrupt->raise_if_set();
  if (!*outcome) raise_task_failure(outcome->error());
  return std::move(**outcome);
}

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_VOLUME_WAIT_H_
