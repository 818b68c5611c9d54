#ifndef ORVIK_NOTEBOOK_PYTHON_BUILTINS_H_
#define ORVIK_NOTEBOOK_PYTHON_BUILTINS_H_

#include <array>
#include <string_view>

namespace orvik::notebook {

/// The names a cell may read without any cell defining them.
extern const std::array<std::string_view, 150> kPythonBuiltins;

/// Constant-time membership test in `kPythonBuiltins` (case-sensitive).
[[nodiscard]] bool is_python_builtin(std::string_view name);

}  // namespace orvik::notebook

#endif  // ORVIK_NOTEBOOK_PYTHON_BUILTINS_H_
