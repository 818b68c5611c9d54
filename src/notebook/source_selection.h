#ifndef ORVIK_NOTEBOOK_SOURCE_SELECTION_H_
#define ORVIK_NOTEBOOK_SOURCE_SELECTION_H_

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace orvik::notebook {

/// The indices (ascending) of the cells whose source must be shipped so that
/// the last cell can run. Every name the selected cells need is re-resolved as
/// a need of the last cell, against the latest definition before it, until the
/// selection stops growing. Errors: the "SyntaxError: ..." of a selected cell,
/// or "Notebook deployment cannot find source for: {names}. ..." listing, sorted,
/// the names no selected cell defines.
/// Each cell is parsed once, however many passes the selection takes.
/// \pre The interpreter is initialised and the GIL is held.
[[nodiscard]] std::expected<std::vector<std::size_t>, std::string> notebook_source_dependencies(
    const std::vector<std::string>& sources);

}  // namespace orvik::notebook

#endif  // ORVIK_NOTEBOOK_SOURCE_SELECTION_H_
