#include <pybind11/pybind11.h>

#include "python/remote_call_wait.h"

namespace py = pybind11;

namespace orvik::python {

PendingInterrupt::~PendingInterrupt() {
  if (type_ == nullptr && value_ == nullptr && traceback_ == nullptr) return;
  // An exception nobody re-raised (should not happen); drop it under the lock.
  py::gil_scoped_acquire gil;
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

bool PendingInterrupt::check_signals() {
  if (type_ != nullptr) return true;
  if (PyErr_CheckSignals() == 0) return false;
  PyErr_Fetch(&type_, &value_, &traceback_);
  return true;
}

void PendingInterrupt::raise_if_set() {
  if (type_ == nullptr) return;
  PyErr_Restore(type_, value_, traceback_);
  type_ = value_ = traceback_ = nullptr;
  throw py::error_already_set();
}

bool on_main_thread() {
  static unsigned long main_ident = [] {
    return py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  }();
  return PyThread_get_thread_ident() == main_ident;
}

remote_call::ShouldCancel HeldInterruptCheck::predicate() const {
  // Called on the constructing thread, which holds the lock throughout.
  return [pending = pending_] { return pending->check_signals(); };
}

}  // namespace orvik::python
