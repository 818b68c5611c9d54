#ifndef ORVIK_NOTEBOOK_PYTHON_IDENTIFIER_H_
#define ORVIK_NOTEBOOK_PYTHON_IDENTIFIER_H_

#include <string_view>

namespace orvik::notebook {

/// Whether `text` (UTF-8) is a Python identifier: non-empty, starting with "_",
/// an ASCII letter or a non-ASCII Unicode identifier-start character, and
/// continuing with "_", ASCII letters and digits or non-ASCII Unicode
/// identifier-continue characters. Invalid UTF-8 is not an identifier.
/// Reads only the interpreter's static Unicode tables: no interpreter state or
/// lock is needed.
[[nodiscard]] bool is_python_identifier(std::string_view text);

}  // namespace orvik::notebook

#endif  // ORVIK_NOTEBOOK_PYTHON_IDENTIFIER_H_
