#ifndef ORVIK_PYTHON_ARG_CONVERT_H_
#define ORVIK_PYTHON_ARG_CONVERT_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::python {

// Argument conversions both bindings share. A value of the wrong type raises
// TypeError "argument '<name>': expected <what>, got <type>"; an int outside
// the argument's range raises OverflowError; a str with lone surrogates raises
// ValueError. Everything is copied out of the Python object.
// \pre GIL must be held.

/// Sets `type` with `text` as the pending Python error and throws it.
[[noreturn]] void raise_error(PyObject* type, const std::string& text);
/// TypeError naming the argument, what it expects and the type it got.
[[noreturn]] void raise_wrong_type(pybind11::handle value, const char* name, std::string_view expected);

std::string arg_str(pybind11::handle value, const char* name);
std::optional<std::string> arg_opt_str(pybind11::handle value, const char* name);
std::uint64_t arg_u64(pybind11::handle value, const char* name);
std::optional<std::uint64_t> arg_opt_u64(pybind11::handle value, const char* name);
std::int32_t arg_i32(pybind11::handle value, const char* name);

/// A sequence that can hold pairs or numbers: not str, bytes, bytearray or
/// dict (a str is a sequence too, a dict is not one).
bool is_item_sequence(pybind11::handle value);

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_ARG_CONVERT_H_
