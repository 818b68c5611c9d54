/*
 * Converts RemoteCallClient's Python arguments into C++ values by checking the exact Python type
 * first and throwing through raise_wrong_type or raise_error on a mismatch. The two list
 * converters take None as an empty list and walk any sequence that is_item_sequence allows,
 * passing each str or int item on to arg_str or arg_i32. millis_to_duration stands apart: it turns
 * a millisecond count into nanoseconds without overflowing.
 */
#include <pybind11/pybind11.h>

#include "python/remote_call_args.h"

#include <limits>
#include <string_view>

namespace py = pybind11;

namespace orvik::python {

std::string rc_arg_bytes(py::handle value, const char* name) {
  if (!PyBytes_Check(value.ptr())) raise_wrong_type(value, name, "bytes");
  // The size is passed explicitly, so bytes containing zero bytes are copied whole.
  return std::string(PyBytes_AS_STRING(value.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
}

std::optional<bool> rc_arg_opt_bool(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  // Only True and False pass PyBool_Check, so 1 or 0 is rejected instead of being read as a truth
  // value.
  if (!PyBool_Check(value.ptr())) raise_wrong_type(value, name, "bool or None");
  return value.ptr() == Py_True;
}

double rc_arg_f64(py::handle value, const char* name) {
  // PyLong_Check also admits bool, so True converts to 1.0.
  if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr())) raise_wrong_type(value, name, "float");
  const double out = PyFloat_AsDouble(value.ptr());
  // -1.0 is also a valid result, so PyErr_Occurred decides whether the conversion failed.
  if (out == -1.0 && PyErr_Occurred()) {
    // Only an int too large for a double gets here.
    PyErr_Clear();
    raise_error(PyExc_OverflowError, "argument '" + std::string(name) + "': int too large to convert to float");
  }
  return out;
}

remote_call::MetadataPairs rc_arg_metadata(py::handle value, const char* name) {
  remote_call::MetadataPairs out;
  if (value.is_none()) return out;
  constexpr std::string_view kExpected = "a list or tuple of (str, str) tuples, or None";
  if (!is_item_sequence(value)) raise_wrong_type(value, name, kExpected);
  const auto items = py::reinterpret_borrow<py::sequence>(value);
  for (const py::handle item : items) {
    // Each item must be a tuple of exactly two elements: a list ["k", "v"] fails with "got an item
    // of type list", and ("k",) fails with "tuple of another length".
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
      raise_error(PyExc_TypeError, "argument '" + std::string(name) +
                                       "': expected (str, str) tuples, got an item of type " +
                                       Py_TYPE(item.ptr())->tp_name + (PyTuple_Check(item.ptr()) ? " of another length" : ""));
    }
    const py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
    const py::handle val = PyTuple_GET_ITEM(item.ptr(), 1);
    // Both elements are type-checked before either is converted, so the message names both types.
    // arg_str can still raise ValueError for a str with lone surrogates.
    if (!PyUnicode_Check(key.ptr()) || !PyUnicode_Check(val.ptr())) {
      raise_error(PyExc_TypeError, "argument '" + std::string(name) + "': expected (str, str) tuples, got (" +
                                       Py_TYPE(key.ptr())->tp_name + ", " + Py_TYPE(val.ptr())->tp_name + ")");
    }
    out.emplace_back(arg_str(key, name), arg_str(val, name));
  }
  return out;
}

std::vector<std::int32_t> rc_arg_i32_list(py::handle value, const char* name) {
  std::vector<std::int32_t> out;
  if (value.is_none()) return out;
  if (!is_item_sequence(value)) raise_wrong_type(value, name, "a list or tuple of int, or None");
  const auto items = py::reinterpret_borrow<py::sequence>(value);
  for (const py::handle item : items) {
    // bool passes this check, so True is taken as 1. arg_i32 raises OverflowError outside the
    // 32-bit range.
    if (!PyLong_Check(item.ptr())) {
      raise_error(PyExc_TypeError, "argument '" + std::string(name) + "': expected int items, got " +
                                       Py_TYPE(item.ptr())->tp_name);
    }
    out.push_back(arg_i32(item, name));
  }
  return out;
}

std::chrono::nanoseconds millis_to_duration(std::uint64_t millis) {
  // kMaxMillis is 9223372036854, the largest count whose nanoseconds (9223372036854000000) still
  // fit in int64. Anything above it saturates.
  constexpr auto kMaxMillis = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  if (millis > kMaxMillis) return std::chrono::nanoseconds::max();
  // For example, 1500 gives 1 s plus 500 ms, which is 1500000000 ns.
  return std::chrono::seconds(millis / 1000) + std::chrono::milliseconds(millis % 1000);
}

}  // namespace orvik::python
