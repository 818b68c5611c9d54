/*
 * Converts Python argument objects into C++ strings and integers, raising Python exceptions whose
 * messages name the argument. Each arg_ function checks the Python type first, raising TypeError
 * through raise_wrong_type, then converts. The optional variants map None to nullopt before any
 * check. raise_error sets the Python error and throws py::error_already_set, so callers never
 * continue past it. Errors from the C API are cleared before a clearer one is raised.
 */
#include <pybind11/pybind11.h>

#include "python/arg_convert.h"

#include <limits>

namespace py = pybind11;

namespace orvik::python {
namespace {

// Copies the bytes using the explicit size, so embedded NULs survive; the buffer itself belongs to
// the str object.
std::string utf8(py::handle value, const char* name) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) {
    // Lone surrogates have no UTF-8 form; say which argument held one.
    PyErr_Clear();
    raise_error(PyExc_ValueError, "argument '" + std::string(name) + "': str is not valid UTF-8");
  }
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// Never returns: both paths throw. If building the message fails, that pending error is what
// propagates.
void raise_error(PyObject* type, const std::string& text) {
  // Set with its length: a value quoted in the text may hold a NUL, which
  // would cut a C string short.
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message == nullptr) throw py::error_already_set();
  PyErr_SetObject(type, message);
  Py_DECREF(message);
  throw py::error_already_set();
}

void raise_wrong_type(py::handle value, const char* name, std::string_view expected) {
  raise_error(PyExc_TypeError, "argument '" + std::string(name) + "': expected " + std::string(expected) +
                                   ", got " + Py_TYPE(value.ptr())->tp_name);
}

std::string arg_str(py::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) raise_wrong_type(value, name, "str");
  return utf8(value, name);
}

std::optional<std::string> arg_opt_str(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(value.ptr())) raise_wrong_type(value, name, "str or None");
  return utf8(value, name);
}

std::uint64_t arg_u64(py::handle value, const char* name) {
  if (!PyLong_Check(value.ptr())) raise_wrong_type(value, name, "int");
  const unsigned long long out = PyLong_AsUnsignedLongLong(value.ptr());
  // -1 is also a real return value, so PyErr_Occurred tells failure apart; negative ints and
  // values above 2^64-1 land here.
  if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise_error(PyExc_OverflowError,
                "argument '" + std::string(name) + "': int out of range for an unsigned 64-bit integer");
  }
  return static_cast<std::uint64_t>(out);
}

std::optional<std::uint64_t> arg_opt_u64(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PyLong_Check(value.ptr())) raise_wrong_type(value, name, "int or None");
  // arg_u64 checks the type again, but checking here gives a message that mentions None.
  return arg_u64(value, name);
}

std::int32_t arg_i32(py::handle value, const char* name) {
  if (!PyLong_Check(value.ptr())) raise_wrong_type(value, name, "int");
  int overflow = 0;
  const long long out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // Overflow comes back through the flag rather than as an error, so any error here is some other
  // failure and propagates unchanged.
  if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
  // 2**31 fits in long long but exceeds 2147483647, so it is rejected here, like values the
  // overflow flag reports.
  if (overflow != 0 || out < std::numeric_limits<std::int32_t>::min() ||
      out > std::numeric_limits<std::int32_t>::max()) {
    raise_error(PyExc_OverflowError,
                "argument '" + std::string(name) + "': int out of range for a signed 32-bit integer");
  }
  return static_cast<std::int32_t>(out);
}

// True only for sequences other than str, bytes, bytearray and dict, so text and binary values are
// not treated as item lists.
bool is_item_sequence(py::handle value) {
  PyObject* p = value.ptr();
  return !PyUnicode_Check(p) && !PyBytes_Check(p) && !PyByteArray_Check(p) && !PyDict_Check(p) &&
         PySequence_Check(p);
}

}  // namespace orvik::python
