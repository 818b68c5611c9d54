#ifndef ORVIK_NOTEBOOK_PYTHON_ANALYZER_H_
#define ORVIK_NOTEBOOK_PYTHON_ANALYZER_H_

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::notebook {

enum class ParseMode {
  kModule,      // a statement list
  kExpression,  // one expression
};

/// The module-level names one source binds and the ones it reads from
/// elsewhere, each sorted in byte order without duplicates.
struct PythonNames {
  std::vector<std::string> defined;
  std::vector<std::string> required;

  friend bool operator==(const PythonNames&, const PythonNames&) = default;
};

/// Parses `source` with the interpreter's own parser (label "<notebook cell>")
/// and collects its names. The only failure is a source that does not parse:
/// the error is "SyntaxError: " followed by the parser's description.
/// \pre The interpreter is initialised and the GIL is held.
[[nodiscard]] std::expected<PythonNames, std::string> analyze_python(std::string_view source,
                                                                     ParseMode mode);

/// The name an import alias binds: the as-name when given; otherwise, for a
/// plain `import` (`split_dotted`), the dotted name up to its first "."; for a
/// from-import, the whole name.
[[nodiscard]] std::string_view imported_name(std::string_view name,
                                             std::optional<std::string_view> as_name,
                                             bool split_dotted);

}  // namespace orvik::notebook

#endif  // ORVIK_NOTEBOOK_PYTHON_ANALYZER_H_
