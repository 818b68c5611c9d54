/*
 * Chooses which earlier notebook cells the last cell needs and returns their indices in ascending
 * order, together with the last cell's own index. Each source is analysed once into a report.
 * Edges among the earlier cells are built once, while the anchor's edges are rebuilt on each pass
 * from every name a selected cell needs, until a pass adds no new name. A parse error in any
 * selected cell, or a needed name that no selected cell defines, ends the call with an error
 * message.
 */
#include "notebook/source_selection.h"

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "notebook/notebook_planner.h"

namespace orvik::notebook {

std::expected<std::vector<std::size_t>, std::string> notebook_source_dependencies(
    const std::vector<std::string>& sources) {
  // An empty notebook yields an empty selection rather than an error.
  if (sources.empty()) return std::vector<std::size_t>{};
  const std::size_t count = sources.size();
  const std::size_t anchor = count - 1;

  std::vector<CellInput> cells(count);
  std::vector<CellReport> reports;
  reports.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Ids are decimal indices, so adjacency and index are keyed by each cell's position written as
    // a string.
    cells[i].id = std::to_string(i);
    cells[i].source = sources[i];
    reports.push_back(analyze_cell(cells[i]));
  }

  // Between passes only the anchor's requirements change, and the anchor is
  // the last cell: nothing resolves against it, so every edge among the
  // earlier cells stays as it is. Link those once; each pass re-resolves only
  // the anchor's own requirements against the latest definers before it.
  const std::span<const CellReport> earlier(reports.data(), anchor);
  CellAdjacency adjacency = build_adjacency(link_cells(earlier), PlanScope::kDependencies);
  std::unordered_map<std::string_view, std::size_t> last_definer;
  for (std::size_t i = 0; i < anchor; ++i) {
    // Later cells overwrite earlier ones, so each name maps to the last cell before the anchor
    // that defines it.
    for (const auto& name : reports[i].defines) last_definer[name] = i;
  }
  CellIndex index;
  for (std::size_t i = 0; i < count; ++i) index.emplace(cells[i].id, i);

  const CellReport anchor_base = reports[anchor];
  const std::set<std::string> anchor_defines(anchor_base.defines.begin(),
                                             anchor_base.defines.end());
  // needed only grows and is bounded by the names the reports mention, so the loop ends.
  std::set<std::string> needed;  // every name a selected cell needs, accumulated
  std::set<std::size_t> selected;
  while (true) {
    std::set<std::string> anchor_requirements(anchor_base.requirements.begin(),
                                              anchor_base.requirements.end());
    for (const auto& name : needed) {
      // Names the anchor defines itself are kept out; otherwise they would link the anchor to an
      // earlier cell that defines the same name.
      if (!anchor_defines.contains(name)) anchor_requirements.insert(name);
    }
    reports[anchor].requirements.assign(anchor_requirements.begin(), anchor_requirements.end());

    std::vector<std::string>& anchor_neighbours = adjacency[cells[anchor].id];
    anchor_neighbours.clear();
    std::set<std::size_t> definers;
    for (const auto& name : reports[anchor].requirements) {
      auto found = last_definer.find(name);
      // Repeats are dropped, so two names from the same cell add only one edge.
      if (found != last_definer.end() && definers.insert(found->second).second) {
        anchor_neighbours.push_back(cells[found->second].id);
      }
    }
    // Selection restarts from the anchor on every pass, so it follows the newest anchor edges.
    selected = {anchor};
    visit_related(cells[anchor].id, adjacency, index, selected);

    bool grew = false;
    for (std::size_t i : selected) {
      // Errors are reported only for selected cells, and the lowest index comes first. A broken
      // cell that nothing needs is ignored.
      if (reports[i].error) return std::unexpected(*reports[i].error);
      for (const auto& name : reports[i].requirements) grew |= needed.insert(name).second;
    }
    // Take cells 0 `a = 1`, 1 `b = a` and 2 `print(b)`. Pass one links the anchor to cell 1 for b.
    // Once cell 1 is selected, its a enters needed, so pass two links cell 0 directly, and the
    // next pass adds no new name.
    if (!grew) break;
  }

  std::set<std::string_view> defined;
  for (std::size_t i : selected) defined.insert(reports[i].defines.begin(), reports[i].defines.end());
  std::string missing;
  // needed is ordered, so the missing names come out sorted and comma-separated, as in "a, b".
  for (const auto& name : needed) {
    if (defined.contains(name)) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (!missing.empty()) {
    return std::unexpected("Notebook deployment cannot find source for: " + missing +
                           ". Define these names in earlier cells, or pass runtime values as "
                           "function arguments.");
  }
  // Iterating the set gives ascending indices, with the anchor last.
  return std::vector<std::size_t>(selected.begin(), selected.end());
}

}  // namespace orvik::notebook
