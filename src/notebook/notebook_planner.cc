/*
 * Turns notebook cells into an ordered run list. analyze_cell parses each cell's source and extra
 * expressions through analyze_python and merges in the declared names, giving sorted defines and
 * requirements. link_cells binds each requirement to the latest earlier cell defining it.
 * plan_notebook then expands the anchors along those edges in one direction and lists the selected
 * runnable cells in notebook order. The adjacency is built from the edges, so analysis must come
 * before any expansion; cell ids are the keys that connect edges, adjacency and the index.
 */
#include "notebook/notebook_planner.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "notebook/python_analyzer.h"
#include "notebook/python_identifier.h"

namespace orvik::notebook {
namespace {

// Declared lists may carry anything; entries failing is_python_identifier, such as "not valid", ""
// or "9lives", are dropped.
void add_identifiers(const std::vector<std::string>& names, std::set<std::string>& into) {
  for (const auto& name : names) {
    if (is_python_identifier(name)) into.insert(name);
  }
}

}  // namespace

CellReport analyze_cell(const CellInput& cell) {
  // The common case, plain source: the analyzer's sets are already sorted and
  // disjoint, so they are the report as they are.
  if (cell.source && cell.expressions.empty() && cell.defines.empty() &&
      cell.requirements.empty()) {
    auto names = analyze_python(*cell.source, ParseMode::kModule);
    // A parse failure leaves both name lists empty and carries only the error text.
    if (!names) {
      return CellReport{
          .id = cell.id, .defines = {}, .requirements = {}, .error = std::move(names.error())};
    }
    return CellReport{.id = cell.id,
                      .defines = std::move(names->defined),
                      .requirements = std::move(names->required),
                      .error = std::nullopt};
  }

  // std::set sorts and removes duplicates as the names from all sources arrive.
  std::set<std::string> defines;
  std::set<std::string> requirements;
  add_identifiers(cell.defines, defines);
  add_identifiers(cell.requirements, requirements);
  std::optional<std::string> error;

  if (cell.source) {
    auto names = analyze_python(*cell.source, ParseMode::kModule);
    if (names) {
      defines.insert(names->defined.begin(), names->defined.end());
      requirements.insert(names->required.begin(), names->required.end());
    } else {
      // The source's error is kept, but the expressions below are still analysed so their reads
      // are reported.
      error = std::move(names.error());
    }
  }
  for (const auto& expression : cell.expressions) {
    auto names = analyze_python(expression, ParseMode::kExpression);
    if (names) {
      // Only reads are taken: a binding such as w in `(w := q)` is ignored.
      requirements.insert(names->required.begin(), names->required.end());
    } else if (!error) {
      error = std::move(names.error());
    }
  }
  // Runs after every merge, so a declared need that some source also defines (say y) is removed,
  // keeping the two lists disjoint.
  for (const auto& name : defines) requirements.erase(name);

  return CellReport{
      .id = cell.id,
      .defines = {defines.begin(), defines.end()},
      .requirements = {requirements.begin(), requirements.end()},
      .error = std::move(error),
  };
}

std::vector<DependencyEdge> link_cells(std::span<const CellReport> reports) {
  std::vector<DependencyEdge> edges;
  // Name to the index of the latest cell so far that defines it.
  std::unordered_map<std::string_view, std::size_t> last_definer;
  // Cells are visited in order, so when a cell's requirements are looked up, last_definer holds
  // only earlier cells.
  for (std::size_t needer = 0; needer < reports.size(); ++needer) {
    const CellReport& cell = reports[needer];
    // This cell's incoming edges, by definer index: one edge per pair.
    std::unordered_map<std::size_t, std::size_t> edge_of;
    for (const auto& name : cell.requirements) {
      auto found = last_definer.find(name);
      if (found == last_definer.end()) continue;
      // The new edge's future position in `edges` is recorded. For a cell needing x from b and y
      // from a, x opens edge b→c and y opens a→c, each collecting its names.
      auto [slot, created] = edge_of.try_emplace(found->second, edges.size());
      if (created) {
        edges.push_back(DependencyEdge{.from = reports[found->second].id, .to = cell.id, .names = {}});
      }
      edges[slot->second].names.push_back(name);
    }
    // After the requirements: a cell never satisfies its own needs.
    for (const auto& name : cell.defines) last_definer[name] = needer;
  }
  return edges;
}

NotebookAnalysis analyze_cells(const std::vector<CellInput>& cells) {
  NotebookAnalysis analysis;
  analysis.cells.reserve(cells.size());
  for (const auto& cell : cells) analysis.cells.push_back(analyze_cell(cell));
  analysis.edges = link_cells(analysis.cells);
  return analysis;
}

CellAdjacency build_adjacency(const std::vector<DependencyEdge>& edges, PlanScope scope) {
  CellAdjacency adjacency;
  // An empty map gives visit_related no neighbours, so nothing is expanded beyond the anchor.
  if (scope == PlanScope::kAnchorsOnly) return adjacency;
  const bool towards_definers = scope == PlanScope::kDependencies;
  for (const auto& edge : edges) {
    // For kDependencies, edge 0→1 gives adjacency["1"] = {"0"}; for kDependents it gives
    // adjacency["0"] = {"1"}.
    const std::string& key = towards_definers ? edge.to : edge.from;
    const std::string& neighbour = towards_definers ? edge.from : edge.to;
    adjacency[key].push_back(neighbour);
  }
  return adjacency;
}

void visit_related(const std::string& id, const CellAdjacency& adjacency, const CellIndex& index,
                   std::set<std::size_t>& result) {
  // The start id itself is never added to `result`; callers insert the anchor beforehand, so it is
  // not expanded twice.
  std::vector<const std::string*> pending{&id};
  while (!pending.empty()) {
    const std::string* current = pending.back();
    pending.pop_back();
    auto neighbours = adjacency.find(*current);
    if (neighbours == adjacency.end()) continue;
    for (const auto& neighbour : neighbours->second) {
      auto found = index.find(neighbour);
      // Neighbour ids that no input cell carries are skipped.
      if (found == index.end()) continue;
      // Expanded only when newly selected, so each cell is expanded once.
      if (result.insert(found->second).second) pending.push_back(&neighbour);
    }
  }
}

namespace {

CellIndex index_cells(const std::vector<CellInput>& cells) {
  CellIndex index;
  // try_emplace keeps the first index when an id repeats.
  for (std::size_t i = 0; i < cells.size(); ++i) index.try_emplace(cells[i].id, i);
  return index;
}

}  // namespace

std::set<std::size_t> expand_single_anchor(const std::vector<CellInput>& cells,
                                           const NotebookAnalysis& analysis, std::size_t anchor,
                                           PlanScope scope) {
  std::set<std::size_t> result{anchor};
  // An out-of-range anchor is returned as is, without indexing `cells`.
  if (scope == PlanScope::kAnchorsOnly || anchor >= cells.size()) return result;
  const CellIndex index = index_cells(cells);
  const CellAdjacency adjacency = build_adjacency(analysis.edges, scope);
  visit_related(cells[anchor].id, adjacency, index, result);
  return result;
}

ExecutionPlan plan_notebook(PlanRequest request) {
  ExecutionPlan plan;
  plan.analysis = analyze_cells(request.cells);
  const auto& cells = request.cells;

  std::set<std::size_t> selected;
  // With no anchors every cell is selected, whatever the scope.
  if (request.anchors.empty()) {
    for (std::size_t i = 0; i < cells.size(); ++i) selected.insert(i);
  } else {
    // Anchor ids that match no cell select nothing; when none match, the plan is empty.
    const std::set<std::string_view> anchor_ids(request.anchors.begin(), request.anchors.end());
    std::vector<std::size_t> anchors;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (anchor_ids.contains(cells[i].id)) anchors.push_back(i);
    }
    if (request.scope == PlanScope::kAnchorsOnly) {
      selected.insert(anchors.begin(), anchors.end());
    } else if (!anchors.empty()) {
      // Built once and shared by every anchor's expansion.
      const CellIndex index = index_cells(cells);
      const CellAdjacency adjacency = build_adjacency(plan.analysis.edges, request.scope);
      for (std::size_t anchor : anchors) {
        selected.insert(anchor);
        visit_related(cells[anchor].id, adjacency, index, selected);
      }
    }
  }

  // std::set iterates in ascending index order, which is notebook order. Cells that are not
  // runnable were still expanded through, but they are left out here.
  for (std::size_t i : selected) {
    if (cells[i].runnable) plan.cell_ids.push_back(cells[i].id);
  }
  return plan;
}

}  // namespace orvik::notebook
