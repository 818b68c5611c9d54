#ifndef ORVIK_PYTHON_VOLUME_ARGS_H_
#define ORVIK_PYTHON_VOLUME_ARGS_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvik::python {

// Argument conversions of the volume bindings. Each raises the interpreter's
// TypeError / OverflowError naming the argument, before any engine work.
// \pre GIL must be held.

std::string arg_str(pybind11::handle value, const char* name);
std::optional<std::string> arg_opt_str(pybind11::handle value, const char* name);
std::uint64_t arg_u64(pybind11::handle value, const char* name);
std::optional<std::uint64_t> arg_opt_u64(pybind11::handle value, const char* name);
std::optional<std::int32_t> arg_opt_i32(pybind11::handle value, const char* name);

/// None, or a sequence (not str, bytes or dict) of 2-tuples of str.
std::vector<std::pair<std::string, std::string>> arg_opt_str_pairs(pybind11::handle value, const char* name);

/// None gives 0 (no kind); exactly "source_code" gives 1; any other str
/// raises ValueError "unknown volume_type \"...\"".
std::int32_t parse_volume_kind(pybind11::handle value, const char* name);

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_VOLUME_ARGS_H_
