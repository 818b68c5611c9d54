#include <pybind11/pybind11.h>

#include "python/volume_wait.h"

#include <atomic>

namespace py = pybind11;

namespace orvik::python {

VolumeInterrupt::~VolumeInterrupt() {
  if (type_ == nullptr && value_ == nullptr && traceback_ == nullptr) return;
  py::gil_scoped_acquire gil;
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

bool VolumeInterrupt::check_signals() {
  if (type_ != nullptr) return true;
  if (PyErr_CheckSignals() == 0) return false;
  PyErr_Fetch(&type_, &value_, &traceback_);
  return true;
}

void VolumeInterrupt::raise_if_set() {
  if (type_ == nullptr) return;
  PyErr_Restore(type_, value_, traceback_);
  type_ = value_ = traceback_ = nullptr;
  throw py::error_already_set();
}

bool volume_on_main_thread() {
  // Not a guarded static: the first evaluation runs Python code, which may
  // hand the interpreter lock to a thread that would then wait on the guard
  // while holding it. Computing it twice is harmless.
  static std::atomic<unsigned long> main_ident{0};
  unsigned long ident = main_ident.load(std::memory_order_relaxed);
  if (ident == 0) {
    ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    main_ident.store(ident, std::memory_order_relaxed);
  }
  return PyThread_get_thread_ident() == ident;
}

void raise_task_failure(const runtime::TaskFailure& failure) {
  throw std::runtime_error(failure.message());
}

}  // namespace orvik::python
