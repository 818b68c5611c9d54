/*
 * Maps volume engine errors onto one Python exception class, VolumeRpcError, created lazily and
 * kept for the life of the process. Every raise path builds a (code, message) tuple, sets it as
 * the pending Python error, and throws error_already_set so pybind11 hands it back to Python.
 */
#include <pybind11/pybind11.h>

#include "python/volume_errors.h"

namespace py = pybind11;

namespace orvik::python {

py::handle volume_rpc_error_type() {
  // The reference is never released, so the type stays valid for both modules.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    // Guarded by the interpreter lock; a failed attempt may be retried later.
    type = PyErr_NewExceptionWithDoc("_volume_native.VolumeRpcError",
                                     "Raised on a volume RPC failure. `e.args == (code, message)`.",
                                     PyExc_RuntimeError, nullptr);
    if (type == nullptr) {
      PyErr_Clear();
      throw py::import_error("Failed to initialize new exception type.");
    }
  }
  return type;
}

void raise_volume_rpc_error(std::string_view code, std::string_view message) {
  const py::handle type = volume_rpc_error_type();
  const py::str py_code(code.data(), code.size());
  // Messages come from the network; never fail on bytes that are not UTF-8.
  const py::object py_message = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!py_message) throw py::error_already_set();
  // When the value is a tuple, PyErr_SetObject uses it as the exception's args, so e.args ==
  // (code, message).
  PyErr_SetObject(type.ptr(), py::make_tuple(py_code, py_message).ptr());
  throw py::error_already_set();
}

void raise_engine_error(const volume::VolumeClientError& error) {
  switch (error.kind()) {
    case volume::VolumeClientError::Kind::kRpc:
      raise_volume_rpc_error(volume::wire_name(error.connect_error().code), error.connect_error().message);
    case volume::VolumeClientError::Kind::kTransport:
      raise_volume_rpc_error("transport", error.message());
    case volume::VolumeClientError::Kind::kEncode:
      raise_volume_rpc_error("encode", error.message());
    case volume::VolumeClientError::Kind::kDecode:
      raise_volume_rpc_error("decode", error.message());
  }
  // Reached only for a kind outside the four cases above, since each case calls a noreturn
  // function. Such a kind is reported as "transport".
  raise_volume_rpc_error("transport", error.message());
}

}  // namespace orvik::python
