#ifndef ORVIK_PYTHON_REMOTE_CALL_ERRORS_H_
#define ORVIK_PYTHON_REMOTE_CALL_ERRORS_H_

#include <pybind11/pybind11.h>

#include "remote_call/error.h"

namespace orvik::python {

// The three exception classes of the remote-call client (base RuntimeError,
// no docstring), each created once per process on first use and shared by
// both modules.
// \pre GIL must be held.
pybind11::handle remote_call_status_error_type();
pybind11::handle remote_call_unavailable_error_type();
pybind11::handle remote_call_transport_error_type();

/// Raises the Python exception for an engine error (as a C++ exception that
/// pybind11 turns back into the Python one):
///  Transport             -> RemoteCallTransportError(text)
///  Status UNAVAILABLE    -> RemoteCallUnavailableError(text)
///  Status, other code    -> RemoteCallStatusError(code, status message)
///  every other kind      -> RuntimeError(text)
/// \pre GIL must be held.
[[noreturn]] void raise_remote_call_error(const remote_call::RemoteCallError& error);

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_REMOTE_CALL_ERRORS_H_
