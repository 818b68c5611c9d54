#include <pybind11/pybind11.h>

#include "python/remote_call_args.h"

#include <limits>
#include <string_view>

namespace py = pybind11;

namespace orvik::python {
namespace {

[[noreturn]] void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw py::error_already_set();
}

[[noreturn]] void wrong_type(py::handle value, const char* name, std::string_view expected) {
  raise(PyExc_TypeError, "argument '" + std::string(name) + "': expected " + std::string(expected) +
                             ", got " + Py_TYPE(value.ptr())->tp_name);
}

std::string utf8(py::handle value, const char* name) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) {
    // Lone surrogates have no UTF-8 form; say which argument held one.
    PyErr_Clear();
    raise(PyExc_ValueError, "argument '" + std::string(name) + "': str is not valid UTF-8");
  }
  return std::string(data, static_cast<std::size_t>(size));
}

bool is_pair_sequence_candidate(py::handle value) {
  PyObject* p = value.ptr();
  // A str is a sequence too, but never one of pairs; a dict is not a sequence.
  return !PyUnicode_Check(p) && !PyBytes_Check(p) && !PyByteArray_Check(p) && !PyDict_Check(p) &&
         PySequence_Check(p);
}

}  // namespace

std::string rc_arg_str(py::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) wrong_type(value, name, "str");
  return utf8(value, name);
}

std::optional<std::string> rc_arg_opt_str(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(value.ptr())) wrong_type(value, name, "str or None");
  return utf8(value, name);
}

std::string rc_arg_bytes(py::handle value, const char* name) {
  if (!PyBytes_Check(value.ptr())) wrong_type(value, name, "bytes");
  return std::string(PyBytes_AS_STRING(value.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
}

std::optional<bool> rc_arg_opt_bool(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PyBool_Check(value.ptr())) wrong_type(value, name, "bool or None");
  return value.ptr() == Py_True;
}

std::uint64_t rc_arg_u64(py::handle value, const char* name) {
  if (!PyLong_Check(value.ptr())) wrong_type(value, name, "int");
  const unsigned long long out = PyLong_AsUnsignedLongLong(value.ptr());
  if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyExc_OverflowError,
          "argument '" + std::string(name) + "': int out of range for an unsigned 64-bit integer");
  }
  return static_cast<std::uint64_t>(out);
}

std::optional<std::uint64_t> rc_arg_opt_u64(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PyLong_Check(value.ptr())) wrong_type(value, name, "int or None");
  return rc_arg_u64(value, name);
}

double rc_arg_f64(py::handle value, const char* name) {
  if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr())) wrong_type(value, name, "float");
  const double out = PyFloat_AsDouble(value.ptr());
  if (out == -1.0 && PyErr_Occurred()) {
    // Only an int too large for a double gets here.
    PyErr_Clear();
    raise(PyExc_OverflowError, "argument '" + std::string(name) + "': int too large to convert to float");
  }
  return out;
}

remote_call::MetadataPairs rc_arg_metadata(py::handle value, const char* name) {
  remote_call::MetadataPairs out;
  if (value.is_none()) return out;
  constexpr std::string_view kExpected = "a list or tuple of (str, str) tuples, or None";
  if (!is_pair_sequence_candidate(value)) wrong_type(value, name, kExpected);
  const auto items = py::reinterpret_borrow<py::sequence>(value);
  for (const py::handle item : items) {
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
      raise(PyExc_TypeError, "argument '" + std::string(name) + "': expected (str, str) tuples, got an item of type " +
                                 Py_TYPE(item.ptr())->tp_name + (PyTuple_Check(item.ptr()) ? " of another length" : ""));
    }
    const py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
    const py::handle val = PyTuple_GET_ITEM(item.ptr(), 1);
    if (!PyUnicode_Check(key.ptr()) || !PyUnicode_Check(val.ptr())) {
      raise(PyExc_TypeError, "argument '" + std::string(name) + "': expected (str, str) tuples, got (" +
                                 Py_TYPE(key.ptr())->tp_name + ", " + Py_TYPE(val.ptr())->tp_name + ")");
    }
    out.emplace_back(utf8(key, name), utf8(val, name));
  }
  return out;
}

std::vector<std::int32_t> rc_arg_i32_list(py::handle value, const char* name) {
  std::vector<std::int32_t> out;
  if (value.is_none()) return out;
  if (!is_pair_sequence_candidate(value)) wrong_type(value, name, "a list or tuple of int, or None");
  const auto items = py::reinterpret_borrow<py::sequence>(value);
  for (const py::handle item : items) {
    if (!PyLong_Check(item.ptr())) {
      raise(PyExc_TypeError, "argument '" + std::string(name) + "': expected int items, got " +
                                 Py_TYPE(item.ptr())->tp_name);
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
      raise(PyExc_OverflowError,
            "argument '" + std::string(name) + "': int out of range for a signed 32-bit integer");
    }
    out.push_back(static_cast<std::int32_t>(v));
  }
  return out;
}

std::chrono::nanoseconds millis_to_duration(std::uint64_t millis) {
  constexpr auto kMaxMillis = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  if (millis > kMaxMillis) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(millis / 1000) + std::chrono::milliseconds(millis % 1000);
}

}  // namespace orvik::python
