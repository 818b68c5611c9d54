/*
 * Maps remote-call engine errors onto three Python exception classes, each a subclass of
 * RuntimeError and created on first use. Each accessor keeps its class in a function-local static
 * pointer that exception_type fills, so module registration and later raises share one class
 * object. raise_remote_call_error picks the class from the error kind and, for status errors, from
 * the code. It builds the argument tuple from text decoded with replacement, sets the Python error
 * and throws error_already_set so pybind11 passes the exception back to Python.
 */
#include <pybind11/pybind11.h>

#include "python/remote_call_errors.h"
#include "python/registration.h"

#include <string>
#include <string_view>

namespace py = pybind11;

namespace orvik::python {
namespace {

// The slot keeps the single reference PyErr_NewException returns for the life of the process and
// never releases it, so the returned handle is borrowed.
py::handle exception_type(PyObject*& slot, const char* qualified_name) {
  if (slot == nullptr) {
    // Guarded by the interpreter lock; a failed attempt may be retried later.
    slot = PyErr_NewException(qualified_name, PyExc_RuntimeError, nullptr);
    if (slot == nullptr) throw py::error_already_set();
  }
  return slot;
}

// Texts come from the network; never fail on bytes that are not UTF-8.
py::object decode(std::string_view text) {
  auto out = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!out) throw py::error_already_set();
  return out;
}

[[noreturn]] void raise_with(py::handle type, const py::tuple& args) {
  PyErr_SetObject(type.ptr(), args.ptr());
  throw py::error_already_set();
}

}  // namespace

py::handle remote_call_status_error_type() {
  static PyObject* type = nullptr;
  return exception_type(type, "orvikcompute._native.RemoteCallStatusError");
}

py::handle remote_call_unavailable_error_type() {
  static PyObject* type = nullptr;
  return exception_type(type, "orvikcompute._native.RemoteCallUnavailableError");
}

py::handle remote_call_transport_error_type() {
  static PyObject* type = nullptr;
  return exception_type(type, "orvikcompute._native.RemoteCallTransportError");
}

void register_remote_call_errors(py::module_& m) {
  m.add_object("RemoteCallStatusError", remote_call_status_error_type());
  m.add_object("RemoteCallUnavailableError", remote_call_unavailable_error_type());
  m.add_object("RemoteCallTransportError", remote_call_transport_error_type());
}

void raise_remote_call_error(const remote_call::RemoteCallError& error) {
  using Kind = remote_call::RemoteCallError::Kind;
  switch (error.kind()) {
    case Kind::kTransport:
      raise_with(remote_call_transport_error_type(), py::make_tuple(decode(error.to_string())));
    case Kind::kStatus: {
      const remote_call::CallStatus& status = *error.call_status();
      // UNAVAILABLE gets its own class with the full error text instead of the (code, message)
      // pair, so Python callers can catch it apart from other status failures.
      if (status.code == static_cast<int>(remote_call::StatusCode::kUnavailable)) {
        raise_with(remote_call_unavailable_error_type(), py::make_tuple(decode(error.to_string())));
      }
      raise_with(remote_call_status_error_type(),
                 py::make_tuple(py::int_(status.code), decode(status.message)));
    }
    default:
      raise_with(PyExc_RuntimeError, py::make_tuple(decode(error.to_string())));
  }
}

}  // namespace orvik::python
