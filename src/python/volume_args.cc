/*
 * Converts arguments of the Python volume bindings into engine values, raising TypeError or
 * ValueError that name the offending argument before any engine work starts.
 */
#include <pybind11/pybind11.h>

#include "python/volume_args.h"

namespace py = pybind11;

namespace orvik::python {

std::optional<std::int32_t> arg_opt_i32(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PyLong_Check(value.ptr())) raise_wrong_type(value, name, "int or None");
  return arg_i32(value, name);
}

std::vector<std::pair<std::string, std::string>> arg_opt_str_pairs(py::handle value, const char* name) {
  std::vector<std::pair<std::string, std::string>> out;
  if (value.is_none()) return out;
  if (!is_item_sequence(value)) raise_wrong_type(value, name, "a sequence of (str, str) tuples or None");
  const Py_ssize_t count = PySequence_Size(value.ptr());
  if (count < 0) throw py::error_already_set();
  const std::string item_name = std::string(name) + " item";
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Owned: a sequence may build its items on the fly.
    const py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(value.ptr(), i));
    if (!item) throw py::error_already_set();
    // An item of the wrong shape is reported against the whole argument's expected type, while a
    // non-str inside a well-formed pair is reported under "<name> item".
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
      raise_wrong_type(item, name, "a sequence of (str, str) tuples or None");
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
  // Only an exact match is accepted, so "Source_Code" or a padded string falls through to
  // ValueError.
  if (kind == "source_code") return 1;
  // Written as a double-quoted literal, whatever quotes repr() would pick.
  std::string literal = "\"";
  // Each quote and backslash gets one backslash before it. For example, the kind x"y is shown as
  // "x\"y", and a\b is shown as "a\\b".
  for (const char c : kind) {
    if (c == '"' || c == '\\') literal.push_back('\\');
    literal.push_back(c);
  }
  literal.push_back('"');
  raise_error(PyExc_ValueError, "unknown volume_type " + literal);
}

}  // namespace orvik::python
