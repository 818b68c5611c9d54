/*
 * Tests the planner against real Python source: names are read from the parsed code, declared
 * names and expressions are merged into cell reports, requirements bind to the latest earlier
 * definer, and anchors are expanded per scope. A shared five-cell fixture drives the scope cases.
 * The last test runs a long dependency chain on a thread with a small stack to show that the
 * expansion is iterative.
 */
#include "notebook/notebook_planner.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvik::notebook {
namespace {

using Ids = std::vector<std::string>;
using Names = std::vector<std::string>;

// Leaves expressions and declared lists empty, so analyze_cell takes its source-only path.
CellInput code(std::string id, std::string source, bool runnable = true) {
  CellInput cell;
  cell.id = std::move(id);
  cell.source = std::move(source);
  cell.runnable = runnable;
  return cell;
}

TEST(AnalyzeCell, MergesDeclaredNamesExpressionsAndSource) {
  // Expected: defines are extra plus y from the source, and invalid declared names are dropped.
  // Requirements start as x from the source, declared and y as declared needs, f, y and z from the
  // first expression, and q from the second; y is then removed because the cell defines it, and
  // "a-b" is rejected.
  CellInput cell = code("c", "y = x + 1");
  cell.defines = {"extra", "not valid", "", "9lives"};
  cell.requirements = {"declared", "y", "a-b"};
  cell.expressions = {"f(y, z)", "(w := q)"};
  const CellReport report = analyze_cell(cell);
  EXPECT_EQ(report.id, "c");
  EXPECT_EQ(report.defines, (Names{"extra", "y"}));
  // Expression bindings (w) are dropped; the cell's own names are not needs.
  EXPECT_EQ(report.requirements, (Names{"declared", "f", "q", "x", "z"}));
  EXPECT_EQ(report.error, std::nullopt);
}

TEST(AnalyzeCell, KeepsTheFirstErrorAndTheDeclaredNames) {
  // The source fails to parse and contributes nothing; "ok_name" still adds a requirement, and the
  // later "1 +" error does not replace the source's.
  CellInput cell = code("c", "def (:");
  cell.defines = {"kept"};
  cell.expressions = {"ok_name", "1 +"};
  CellReport report = analyze_cell(cell);
  ASSERT_TRUE(report.error.has_value());
  EXPECT_TRUE(report.error->starts_with("SyntaxError: ")) << *report.error;
  EXPECT_NE(report.error->find("line 1"), std::string::npos);
  EXPECT_EQ(report.defines, Names{"kept"});
  EXPECT_EQ(report.requirements, Names{"ok_name"});

  // Without source, the first failing expression's error is kept.
  CellInput no_source;
  no_source.id = "e";
  // "a +" fails first, yet "b" is still analysed.
  no_source.expressions = {"a +", "b"};
  report = analyze_cell(no_source);
  ASSERT_TRUE(report.error.has_value());
  EXPECT_TRUE(report.error->starts_with("SyntaxError: ")) << *report.error;
  EXPECT_EQ(report.requirements, Names{"b"});
}

TEST(AnalyzeCells, EdgesBindToTheLatestEarlierDefiner) {
  // Trace for c: x maps to b and y to a, giving edges b→c and a→c, while unknown has no definer. d
  // reads and assigns x, so x counts only as defined, and d becomes x's latest definer before e is
  // linked.
  const NotebookAnalysis analysis = analyze_cells({
      code("a", "x = 1\ny = 2"),
      code("b", "x = 3"),
      code("c", "z = x + y + unknown"),  // x from b (latest), y from a
      code("d", "x = x + 1"),            // its own x never satisfies it
      code("e", "print(x, y, z)"),
  });
  ASSERT_EQ(analysis.cells.size(), 5u);
  EXPECT_EQ(analysis.cells[2].requirements, (Names{"unknown", "x", "y"}));
  EXPECT_EQ(analysis.cells[3].requirements, Names{});  // module bodies are order-insensitive
  const std::vector<DependencyEdge> expected = {
      {"b", "c", {"x"}},
      {"a", "c", {"y"}},
      {"d", "e", {"x"}},  // d defines x last
      {"a", "e", {"y"}},
      {"c", "e", {"z"}},
  };
  EXPECT_EQ(analysis.edges, expected);
}

TEST(AnalyzeCells, OneEdgePerPairWithNamesInSortedOrder) {
  // The names follow the sorted requirement order a, b, c, not the order of the print call.
  const NotebookAnalysis analysis = analyze_cells({
      code("a", "b = 1\na = 2\nc = 3"),
      code("use", "print(c, a, b)"),
  });
  ASSERT_EQ(analysis.edges.size(), 1u);
  EXPECT_EQ(analysis.edges[0], (DependencyEdge{"a", "use", {"a", "b", "c"}}));
}

// 0 defines a; 1 defines b from a; 2 defines c from b; 3 reads a; 4 unrelated.
std::vector<CellInput> diamond() {
  // Edges: 0→1 for a, 1→2 for b, and 0→3 for a.
  return {code("0", "a = 1"), code("1", "b = a"), code("2", "c = b"), code("3", "print(a)"),
          code("4", "u = 0")};
}

TEST(PlanNotebook, Scopes) {
  struct ScopeCase {
    Ids anchors;
    PlanScope scope;
    Ids expected;
  };
  const ScopeCase kCases[] = {
      {{"2"}, PlanScope::kDependencies, {"0", "1", "2"}},
      {{"3"}, PlanScope::kDependencies, {"0", "3"}},
      {{"0"}, PlanScope::kDependents, {"0", "1", "2", "3"}},
      {{"1"}, PlanScope::kDependents, {"1", "2"}},
      {{"2", "0"}, PlanScope::kAnchorsOnly, {"0", "2"}},
      {{"3", "1"}, PlanScope::kDependencies, {"0", "1", "3"}},  // union, notebook order
      {{"4"}, PlanScope::kDependencies, {"4"}},
      {{}, PlanScope::kAnchorsOnly, {"0", "1", "2", "3", "4"}},  // no anchors: everything
      {{"nope"}, PlanScope::kDependencies, {}},                  // unknown anchors: nothing
      {{"nope", "4"}, PlanScope::kDependents, {"4"}},
  };
  for (const auto& c : kCases) {
    // Anchors {"3", "1"} with kDependencies each reach 0, giving the union {0, 1, 3}.
    const ExecutionPlan plan = plan_notebook({.cells = diamond(), .anchors = c.anchors, .scope = c.scope});
    EXPECT_EQ(plan.cell_ids, c.expected) << "scope " << static_cast<int>(c.scope);
    // Analysis always covers all five cells, whatever was selected.
    EXPECT_EQ(plan.analysis.cells.size(), 5u);
  }
}

TEST(PlanNotebook, CellsThatAreNotRunnableAreNeverListedButStillLink) {
  std::vector<CellInput> cells = diamond();
  cells[1].runnable = false;  // b = a
  ExecutionPlan plan =
      plan_notebook({.cells = cells, .anchors = {"2"}, .scope = PlanScope::kDependencies});
  // Edges 0→1 and 1→2 survive, so the walk passes through cell 1 but does not list it.
  EXPECT_EQ(plan.cell_ids, (Ids{"0", "2"}));  // 0 is still reached through 1

  plan = plan_notebook({.cells = cells, .anchors = {"1"}, .scope = PlanScope::kAnchorsOnly});
  EXPECT_EQ(plan.cell_ids, Ids{});

  plan = plan_notebook({.cells = cells, .anchors = {}, .scope = PlanScope::kDependents});
  // No anchors: every cell except the non-runnable 1.
  EXPECT_EQ(plan.cell_ids, (Ids{"0", "2", "3", "4"}));
}

TEST(PlanNotebook, DeclaredNamesLinkCellsWithoutSource) {
  CellInput producer;
  producer.id = "widget";
  // This cell has no source; its declared name alone makes it a definer.
  producer.defines = {"slider"};
  CellInput consumer;
  consumer.id = "view";
  consumer.expressions = {"slider.value * scale"};
  CellInput scale = code("scale", "scale = 2");
  const ExecutionPlan plan = plan_notebook(
      {.cells = {producer, scale, consumer}, .anchors = {"view"}, .scope = PlanScope::kDependencies});
  // view needs scale and slider, read from its expression, which link it to the scale and widget
  // cells.
  EXPECT_EQ(plan.cell_ids, (Ids{"widget", "scale", "view"}));
}

TEST(ExpandSingleAnchor, FollowsEdgesEachWay) {
  const std::vector<CellInput> cells = diamond();
  const NotebookAnalysis analysis = analyze_cells(cells);
  // From 2 the walk follows 2→1→0.
  EXPECT_EQ(expand_single_anchor(cells, analysis, 2, PlanScope::kDependencies),
            (std::set<std::size_t>{0, 1, 2}));
  EXPECT_EQ(expand_single_anchor(cells, analysis, 0, PlanScope::kDependents),
            (std::set<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(expand_single_anchor(cells, analysis, 2, PlanScope::kAnchorsOnly),
            (std::set<std::size_t>{2}));
}

// Runs `fn` on a thread with a deliberately small stack.
template <class Fn>
void run_on_small_stack(Fn fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB, far short of one frame per cell for the 30000-cell chain below.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<Fn*>(arg))();
    return nullptr;
  };
  // `fn` lives on this frame and is passed by pointer; join returns before the frame ends.
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(VisitRelated, LongChainsDoNotExhaustTheStack) {
  // Each cell needs the one before: a recursive walk would need one frame per
  // cell, far beyond the small stack. Built from reports, so nothing parses.
  constexpr std::size_t kCells = 30000;
  std::vector<CellReport> reports(kCells);
  std::vector<CellInput> cells(kCells);
  for (std::size_t i = 0; i < kCells; ++i) {
    // Cell i defines v<i> and needs v<i-1>, so link_cells yields the chain of edges i-1 → i.
    reports[i].id = cells[i].id = std::to_string(i);
    reports[i].defines = {"v" + std::to_string(i)};
    if (i > 0) reports[i].requirements = {"v" + std::to_string(i - 1)};
  }
  const NotebookAnalysis analysis{.cells = reports, .edges = link_cells(reports)};
  ASSERT_EQ(analysis.edges.size(), kCells - 1);
  std::size_t towards_definers = 0, towards_dependents = 0;
  run_on_small_stack([&] {
    // From the last cell, kDependencies walks back through all 29999 earlier cells.
    towards_definers =
        expand_single_anchor(cells, analysis, kCells - 1, PlanScope::kDependencies).size();
    towards_dependents = expand_single_anchor(cells, analysis, 0, PlanScope::kDependents).size();
  });
  EXPECT_EQ(towards_definers, kCells);
  EXPECT_EQ(towards_dependents, kCells);
}

}  // namespace
}  // namespace orvik::notebook
