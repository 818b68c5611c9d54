/*
 * Tests notebook_source_dependencies in two ways: against a table of expected selections, and
 * against a reference implementation that runs a full plan_notebook on every pass. The reference
 * turns each source into a CellInput whose id is its index and anchors the plan on the last cell.
 * It keeps copying the requirements of every planned cell into the last cell's own requirements
 * until no new name appears. Then it returns the first syntax error among planned cells, or the
 * needed names that no planned cell defines. A fixed-seed random generator builds many small
 * notebooks so the two implementations can be compared on varied shapes.
 */
#include "notebook/source_selection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "notebook/notebook_planner.h"

namespace orvik::notebook {
namespace {

using Sources = std::vector<std::string>;
using Indices = std::vector<std::size_t>;
using Selection = std::expected<Indices, std::string>;

// The fixed tail of the missing-names error, so each expected message only has to spell out the
// names.
constexpr std::string_view kMissingSuffix =
    ". Define these names in earlier cells, or pass runtime values as function arguments.";

// Builds the whole expected error from an already joined list, e.g. missing("alpha, beta").
std::string missing(std::string_view names) {
  return "Notebook deployment cannot find source for: " + std::string(names) +
         std::string(kMissingSuffix);
}

// The selection spelled out pass by pass: a full plan each time, re-analysing
// every cell. The cached implementation must agree with it.
Selection select_by_full_replanning(const Sources& sources) {
  // An empty notebook selects nothing. It also has no last cell to anchor on, so cells.back()
  // below would be undefined without this return.
  if (sources.empty()) return Indices{};
  std::vector<CellInput> cells(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Ids are the decimal indices, so the final selection can be read back with stoul.
    cells[i].id = std::to_string(i);
    cells[i].source = sources[i];
  }
  // The last cell stays the only anchor. Each pass widens what that cell requires instead of
  // adding anchors.
  const std::string anchor = cells.back().id;
  // Every name required by any planned cell so far. The std::set drops duplicates and keeps the
  // names sorted, which the error message relies on.
  std::set<std::string> needed;
  ExecutionPlan plan;
  // Each pass plans from scratch. The loop ends because needed only grows and can hold no more
  // than the finite set of names the cells require.
  while (true) {
    plan = plan_notebook({.cells = cells, .anchors = {anchor}, .scope = PlanScope::kDependencies});
    const std::set<std::string> ids(plan.cell_ids.begin(), plan.cell_ids.end());
    bool grew = false;
    for (const auto& report : plan.analysis.cells) {
      if (!ids.contains(report.id)) continue;
      // The first planned cell with a syntax error, in report order, ends the selection with that
      // error. Broken cells outside the plan are ignored.
      if (report.error) return std::unexpected(*report.error);
      // With `|=`, grew stays true once any insert adds a new name; a later duplicate insert
      // cannot reset it.
      for (const auto& name : report.requirements) grew |= needed.insert(name).second;
    }
    if (!grew) break;
    // The accumulated names become the last cell's own requirements. The next plan resolves each
    // of them against the latest definition before the last cell, which is how a redefinition
    // placed after a function gets selected.
    cells.back().requirements.assign(needed.begin(), needed.end());
  }
  std::set<std::string> defined;
  Indices selected;
  // selected keeps the order of plan.analysis.cells and skips reports whose id is not in the plan.
  for (const auto& report : plan.analysis.cells) {
    if (std::find(plan.cell_ids.begin(), plan.cell_ids.end(), report.id) == plan.cell_ids.end()) {
      continue;
    }
    // Names defined by any planned cell, the last cell included.
    defined.insert(report.defines.begin(), report.defines.end());
    selected.push_back(std::stoul(report.id));
  }
  std::string names;
  // needed is sorted, so the missing names come out sorted. For example, needs {zeta, alpha, a,
  // beta} with only a defined give "alpha, beta, zeta".
  for (const auto& name : needed) {
    if (defined.contains(name)) continue;
    names += names.empty() ? name : ", " + name;
  }
  if (!names.empty()) return std::unexpected(missing(names));
  return selected;
}

// One table row: a label for failure output, the cell sources, and the exact expected indices or
// error string.
struct Case {
  const char* what;
  Sources sources;
  Selection expected;
};

// The syntax-error row pins the interpreter's message word for word.
TEST(NotebookSourceDependencies, Selection) {
  const Case kCases[] = {
      {"empty notebook", {}, Indices{}},
      {"builtins only", {"print(len('x'))"}, Indices{0}},
      {"chain, unrelated cell left out",
       {"a = 1", "unused = 5", "b = a + 1", "print(b)"},
       Indices{0, 2, 3}},
      {"only the latest definer", {"x = 1", "x = 2", "print(x)"}, Indices{1, 2}},
      {"function reads a global defined earlier",
       {"g = 10", "def f():\n    return g", "f()"},
       Indices{0, 1, 2}},
      {"method reads a global",
       {"factor = 3", "class Scale:\n    def apply(self, v):\n        return v * factor",
        "print(Scale().apply(2))"},
       Indices{0, 1, 2}},
      {"redefinition after the function re-resolves",
       {"g = 1", "def f():\n    return g", "g = 2", "print(f())"},
       Indices{0, 1, 2, 3}},
      {"helper defined after the function that calls it",
       {"def f():\n    return helper()", "def helper():\n    return 1", "f()"},
       Indices{0, 1, 2}},
      {"re-resolution through two functions",
       {"a = 1", "def g():\n    return a", "def f():\n    return g()", "a = 2", "f()"},
       Indices{0, 1, 2, 3, 4}},
      {"the last cell defines what a function needs",
       {"def f():\n    return k", "k = 5\nf()"},
       Indices{0, 1}},
      {"imports", {"import numpy as np", "x = 1", "np.zeros(3)"}, Indices{0, 2}},
      {"syntax error in an unselected cell", {"a = 1", "def (:", "print(a)"}, Indices{0, 2}},
      {"syntax error in the last cell",
       {"a = 1", "print(a"},
       std::unexpected<std::string>("SyntaxError: '(' was never closed (<notebook cell>, line 1)")},
      {"missing name", {"print(undefined_name)"}, std::unexpected(missing("undefined_name"))},
      {"several missing names, sorted",
       {"a = 1", "print(zeta, alpha, a, beta)"},
       std::unexpected(missing("alpha, beta, zeta"))},
      {"missing name needed by a selected function",
       {"def f():\n    return later", "f()"},
       std::unexpected(missing("later"))},
  };
  for (const auto& c : kCases) {
    // Each row is checked against both implementations, so the reference is itself held to the
    // table.
    EXPECT_EQ(notebook_source_dependencies(c.sources), c.expected) << c.what;
    EXPECT_EQ(select_by_full_replanning(c.sources), c.expected) << c.what << " (oracle)";
  }
}

// Small random notebooks over a handful of names, with functions, classes,
// comprehensions, redefinitions and the odd broken cell: the cached fixpoint
// must select exactly what full re-planning selects.
TEST(NotebookSourceDependencies, AgreesWithFullReplanning) {
  // The fixed seed makes every failure reproducible, and the dump printed on a mismatch shows the
  // notebook that caused it.
  std::mt19937 rng(20240601);
  // Returns a value in [0, n) by modulo.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  // Only six variable names and three function names are used, so redefinitions and uses across
  // cells happen often.
  auto var = [&] { return "v" + std::to_string(pick(6)); };
  auto fn = [&] { return "f" + std::to_string(pick(3)); };
  for (int round = 0; round < 300; ++round) {
    Sources sources;
    // Between 1 and 9 cells.
    const int cells = 1 + pick(9);
    for (int i = 0; i < cells; ++i) {
      // Cases 0 to 5 each produce one cell form. The default case 6 produces the broken "def (:"
      // one time in four and otherwise a print.
      switch (pick(7)) {
        case 0: sources.push_back(var() + " = " + std::to_string(i)); break;
        case 1: sources.push_back(var() + " = " + var() + " + " + var()); break;
        case 2: sources.push_back("def " + fn() + "():\n    return " + var()); break;
        case 3: sources.push_back(var() + " = " + fn() + "()"); break;
        case 4:
          // A class whose method reads a global, followed in the same cell by an assignment of an
          // instance.
          sources.push_back("class K:\n    def m(self):\n        return " + var() + "\n" + var() +
                            " = K()");
          break;
        case 5: sources.push_back(var() + " = [x + " + var() + " for x in range(3)]"); break;
        default: sources.push_back(pick(4) == 0 ? "def (:" : "print(" + var() + ")"); break;
      }
    }
    // Joins the cells with separator lines for the failure message.
    std::string dump;
    for (const auto& s : sources) dump += s + "\n---\n";
    EXPECT_EQ(notebook_source_dependencies(sources), select_by_full_replanning(sources)) << dump;
  }
}

}  // namespace
}  // namespace orvik::notebook
