#ifndef ORVIK_PYTHON_VOLUME_ERRORS_H_
#define ORVIK_PYTHON_VOLUME_ERRORS_H_

#include <pybind11/pybind11.h>

#include <string_view>

#include "volume/error.h"

namespace orvik::python {

/// The `VolumeRpcError` class (base RuntimeError), created on first use and
/// shared by both modules for the life of the process.
/// \pre GIL must be held.
pybind11::handle volume_rpc_error_type();

/// Raises VolumeRpcError(code, message) as a C++ exception pybind11 turns
/// back into the Python one.
/// \pre GIL must be held.
[[noreturn]] void raise_volume_rpc_error(std::string_view code, std::string_view message);

/// Raises the engine error as VolumeRpcError: (code's wire name, message)
/// for Rpc errors, ("transport" | "encode" | "decode", text) for the others.
/// The one mapping of volume engine errors to Python.
/// \pre GIL must be held.
[[noreturn]] void raise_engine_error(const volume::VolumeClientError& error);

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_VOLUME_ERRORS_H_
