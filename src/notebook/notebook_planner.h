#ifndef ORVIK_NOTEBOOK_NOTEBOOK_PLANNER_H_
#define ORVIK_NOTEBOOK_NOTEBOOK_PLANNER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvik::notebook {

/// One notebook cell handed to the planner.
struct CellInput {
  std::string id;  // unique within a request
  /// Extra expressions attributed to the cell: what they read counts as the
  /// cell's requirement; what they bind is ignored.
  std::vector<std::string> expressions;
  /// Extra names the cell is declared to define (invalid identifiers ignored).
  std::vector<std::string> defines;
  /// Extra names the cell is declared to need (invalid identifiers ignored).
  std::vector<std::string> requirements;
  std::optional<std::string> source;  // absent for cells without code
  bool runnable = true;               // whether a plan may list the cell
};

/// The analysis of one cell.
struct CellReport {
  std::string id;
  std::vector<std::string> defines;       // sorted
  std::vector<std::string> requirements;  // sorted; never one of `defines`
  std::optional<std::string> error;       // the first "SyntaxError: ..." met

  friend bool operator==(const CellReport&, const CellReport&) = default;
};

/// Names flowing from the cell that defines them to a later cell needing them.
struct DependencyEdge {
  std::string from;
  std::string to;
  std::vector<std::string> names;  // in the order they were found

  friend bool operator==(const DependencyEdge&, const DependencyEdge&) = default;
};

struct NotebookAnalysis {
  std::vector<CellReport> cells;     // in cell order
  std::vector<DependencyEdge> edges;  // in creation order
};

enum class PlanScope : std::uint8_t {
  kDependents = 0,    // the anchor and every cell depending on it, transitively
  kAnchorsOnly = 1,   // the anchors alone
  kDependencies = 2,  // the anchor and every cell it depends on, transitively
};

struct PlanRequest {
  std::vector<CellInput> cells;  // notebook order
  std::vector<std::string> anchors;
  PlanScope scope = PlanScope::kDependencies;
};

struct ExecutionPlan {
  std::vector<std::string> cell_ids;  // selected runnable cells, notebook order
  NotebookAnalysis analysis;
};

/// Cell id to its cell neighbours, in edge order.
using CellAdjacency = std::unordered_map<std::string, std::vector<std::string>>;
/// Cell id to its index in the request (the first cell carrying that id).
using CellIndex = std::unordered_map<std::string, std::size_t>;

/// Analyses one cell: its source in module mode, then each extra expression in
/// expression mode, merged with the declared names.
/// \pre The GIL is held when the cell has source or expressions.
[[nodiscard]] CellReport analyze_cell(const CellInput& cell);

/// Links reports into edges: each requirement binds to the latest earlier
/// cell defining the name; one edge per (definer, needer) pair.
[[nodiscard]] std::vector<DependencyEdge> link_cells(std::span<const CellReport> reports);

/// Analyses every cell and links them. \pre as for `analyze_cell`.
[[nodiscard]] NotebookAnalysis analyze_cells(const std::vector<CellInput>& cells);

/// Selects the cells to run for the request's anchors and scope: every cell
/// when the anchor list is empty; anchors naming no cell are ignored; cells
/// that are not runnable are never listed. \pre as for `analyze_cell`.
[[nodiscard]] ExecutionPlan plan_notebook(PlanRequest request);

/// The adjacency `expand_single_anchor` follows for `scope`: for
/// `kDependencies` each needing cell lists its definers, for `kDependents`
/// each definer lists the cells needing it.
[[nodiscard]] CellAdjacency build_adjacency(const std::vector<DependencyEdge>& edges,
                                            PlanScope scope);

/// Adds to `result` the index of every cell reachable from `id`, expanding
/// each cell once. Iterative, so long chains cannot exhaust the stack.
void visit_related(const std::string& id, const CellAdjacency& adjacency, const CellIndex& index,
                   std::set<std::size_t>& result);

/// The anchor and, for `kDependencies` or `kDependents`, every cell reachable
/// from it along the analysis' edges (for `kAnchorsOnly`, the anchor alone).
[[nodiscard]] std::set<std::size_t> expand_single_anchor(const std::vector<CellInput>& cells,
                                                         const NotebookAnalysis& analysis,
                                                         std::size_t anchor, PlanScope scope);

}  // namespace orvik::notebook

#endif  // ORVIK_NOTEBOOK_NOTEBOOK_PLANNER_H_
