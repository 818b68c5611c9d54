#include <pybind11/pybind11.h>

#include "python/volume_args.h"

#include <limits>
#include <string_view>

namespace py = pybind11;

namespace orvik::python {
namespace {

[[noreturn]] void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw py::error_already_set();
}

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

[[noreturn]] void wrong_type(py::handle value, const char* name, std::string_view expected) {
  raise(PyExc_TypeError,
        "argument '" + std::string(name) + "': expected " + std::string(expected) + ", got " + type_name(value));
}

std::string utf8(py::handle value, const char* name) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) {
    // Lone surrogates cannot be sent anywhere; name the argument.
    PyErr_Clear();
    raise(PyExc_ValueError, "argument '" + std::string(name) + "': str is not valid UTF-8");
  }
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::string arg_str(py::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) wrong_type(value, name, "str");
  return utf8(value, name);
}

std::optional<std::string> arg_opt_str(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(value.ptr())) wrong_type(value, name, "str or None");
  return utf8(value, name);
}

std::uint64_t arg_u64(py::handle value, const char* name) {
  if (!PyLong_Check(value.ptr())) wrong_type(value, name, "int");
  const unsigned long long out = PyLong_AsUnsignedLongLong(value.ptr());
  if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyExc_OverflowError,
          "argument '" + std::string(name) + "': int out of range for an unsigned 64-bit integer");
  }
  return static_cast<std::uint64_t>(out);
}

std::optional<std::uint64_t> arg_opt_u64(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PyLong_Check(value.ptr())) wrong_type(value, name, "int or None");
  return arg_u64(value, name);
}

std::optional<std::int32_t> arg_opt_i32(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PyLong_Check(value.ptr())) wrong_type(value, name, "int or None");
  int overflow = 0;
  const long long out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || out < std::numeric_limits<std::int32_t>::min() ||
      out > std::numeric_limits<std::int32_t>::max()) {
    raise(PyExc_OverflowError, "argument '" + std::string(name) + "': int out of range for a signed 32-bit integer");
  }
  return static_cast<std::int32_t>(out);
}

std::vector<std::pair<std::string, std::string>> arg_opt_str_pairs(py::handle value, const char* name) {
  std::vector<std::pair<std::string, std::string>> out;
  if (value.is_none()) return out;
  // A str is a sequence too, but never a sequence of pairs.
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) ||
      PyDict_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
    wrong_type(value, name, "a sequence of (str, str) tuples or None");
  }
  const Py_ssize_t count = PySequence_Size(value.ptr());
  if (count < 0) throw py::error_already_set();
  const std::string item_name = std::string(name) + " item";
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Owned: a sequence may build its items on the fly.
    const py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(value.ptr(), i));
    if (!item) throw py::error_already_set();
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
      wrong_type(item, name, "a sequence of (str, str) tuples or None");
    }
    std::string key = arg_str(PyTuple_GET_ITEM(item.ptr(), 0), item_name.c_str());
    std::string val = arg_str(PyTuple_GET_ITEM(item.ptr(), 1), item_name.c_str());
    out.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

std::int32_t parse_volume_kind(py::handle value, const char* name) {
  if (value.is_none()) return 0;
  const std::string kind = arg_str(value, name);
  if (kind == "source_code") return 1;
  // Written as a double-quoted literal, whatever quotes repr() would pick.
  std::string literal = "\"";
  for (const char c : kind) {
    if (c == '"' || c == '\\') literal.push_back('\\');
    literal.push_back(c);
  }
  literal.push_back('"');
  raise(PyExc_ValueError, "unknown volume_type " + literal);
}

}  // namespace orvik::python
