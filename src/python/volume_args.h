#ifndef ORVIK_PYTHON_VOLUME_ARGS_H_
#define ORVIK_PYTHON_VOLUME_ARGS_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/arg_convert.h"

namespace orvik::python {

// Argument conversions of the volume bindings (the plain str and int ones are
// in arg_convert.h). Each raises the interpreter's TypeError / OverflowError
// naming the argument, before any engine work.
// \pre GIL must be held.

std::optional<std::int32_t> arg_opt_i32(pybind11::handle value, const char* name);

/// None, or a sequence (not str, bytes or dict) of 2-tuples of str.
std::vector<std::pair<std::string, std::string>> arg_opt_str_pairs(pybind11::handle value, const char* name);

/// None gives 0 (no kind); exactly "source_code" gives 1; any other str
/// raises ValueError "unknown volume_type \"...\"".
std::int32_t parse_volume_kind(pybind11::handle value, const char* name);

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_VOLUME_ARGS_H_
