#ifndef ORVIK_PYTHON_REMOTE_CALL_ARGS_H_
#define ORVIK_PYTHON_REMOTE_CALL_ARGS_H_

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/arg_convert.h"
#include "remote_call/config.h"

namespace orvik::python {

// Argument conversions of RemoteCallClient (the plain str and int ones are in
// arg_convert.h). A value of the wrong type raises TypeError naming the
// argument; an int outside the argument's range raises OverflowError.
// Everything is copied out of Python objects, so the engine
// never touches one with the interpreter lock released.
// \pre GIL must be held.

/// Exactly a bytes object (not bytearray or memoryview), copied.
std::string rc_arg_bytes(pybind11::handle value, const char* name);
std::optional<bool> rc_arg_opt_bool(pybind11::handle value, const char* name);
/// A float or an int.
double rc_arg_f64(pybind11::handle value, const char* name);
/// None gives an empty list; otherwise a list or tuple (any sequence but str,
/// bytes, bytearray and dict) of 2-tuples of str.
remote_call::MetadataPairs rc_arg_metadata(pybind11::handle value, const char* name);
/// None gives an empty list; otherwise a sequence of 32-bit ints.
std::vector<std::int32_t> rc_arg_i32_list(pybind11::handle value, const char* name);

/// m milliseconds as a duration, saturating at the largest nanosecond count
/// instead of wrapping around.
std::chrono::nanoseconds millis_to_duration(std::uint64_t millis);

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_REMOTE_CALL_ARGS_H_
