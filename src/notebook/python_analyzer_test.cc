/*
 * Table-driven tests for the notebook name analysis. Each row feeds one source string through
 * analyze_python and compares the sorted defined and required lists, or checks a prefix of the
 * error text. Separate tests cover the parse-mode switch, grammar that depends on the interpreter
 * version, embedded NULs, trees too deep for the interpreter's tree builder, and trees too deep
 * for a small thread stack. The last three tests cover the helpers imported_name,
 * is_python_builtin and is_python_identifier. Every analyze_python call here relies on its stated
 * precondition, an initialised interpreter with the GIL held, and the stack test hands the GIL to
 * its worker thread and takes it back afterwards.
 */
#include "notebook/python_object.h"  // Python.h first

#include "notebook/python_analyzer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "notebook/python_builtins.h"
#include "notebook/python_identifier.h"

namespace orvik::notebook {
namespace {

using Names = std::vector<std::string>;

// One expectation row. The defined and required lists must be written sorted in byte order and
// without duplicates, because they are compared whole against the vectors analyze_python returns.
struct Case {
  const char* source;
  Names defined;
  Names required;
};

// A parse failure stops only this row, after printing the source and the error, so the two
// EXPECT_EQs never dereference an empty result. ASSERT_TRUE returns from this helper, not from the
// calling test, so later rows in the caller's loop still run.
void expect_names(const Case& c, ParseMode mode) {
  auto result = analyze_python(c.source, mode);
  ASSERT_TRUE(result.has_value()) << c.source << "\n-> " << result.error();
  EXPECT_EQ(result->defined, c.defined) << c.source;
  EXPECT_EQ(result->required, c.required) << c.source;
}

TEST(AnalyzePython, ScopeRules) {
  // Some rows are best read together. At module level `total += 1` only defines total, while in a
  // class body it also requires total. `[x for x in x]` requires the outer x because the first
  // iterable is read outside the comprehension. A walrus inside a comprehension binds y at module
  // level. A name declared global inside a function becomes required only when the function reads
  // it and no module statement binds it.
  const Case kCases[] = {
      // Module bodies are order-insensitive; builtins are never required.
      {"x = 1\nprint(x)", {"x"}, {}},
      {"print(y)\ny = 1", {"y"}, {}},
      {"print(len([]), None, __name__)", {}, {}},
      {"total += 1", {"total"}, {}},
      // Class bodies are order-sensitive; targets are walked before values.
      {"class A:\n    a = b\n    b = 1", {"A"}, {"b"}},
      {"class A:\n    b = 1\n    a = b", {"A"}, {}},
      {"class A:\n    x = x + 1", {"A"}, {}},
      {"class A:\n    total += 1", {"A"}, {"total"}},
      // Methods never see the class body; __class__ is implicit.
      {"class A:\n    k = 1\n    def f(self):\n        return k", {"A"}, {"k"}},
      {"class A:\n    def f(self):\n        super().f()\n        return __class__", {"A"}, {}},
      {"class A:\n    def m(self):\n        return helper()\ndef helper():\n    pass",
       {"A", "helper"}, {}},
      {"class A:\n    size = 3\n    def f(self, n=size):\n        return n", {"A"}, {}},
      {"class M(Base, metaclass=Meta):\n    pass", {"M"}, {"Base", "Meta"}},
      {"def f():\n    local = 1\n    class Inner:\n        val = local\n    return Inner",
       {"f"}, {}},
      // Functions: parameters bind inside; decorators, defaults and annotations
      // are evaluated outside; the body is order-insensitive.
      {"def f(a=b):\n    return a + c", {"f"}, {"b", "c"}},
      {"@deco\ndef f(x: T = d, /, *args: A, k: K = kd, **kw: W) -> R:\n    return x, args, k, kw",
       {"f"}, {"A", "K", "R", "T", "W", "d", "deco", "kd"}},
      {"def f():\n    print(v)\n    v = 1", {"f"}, {}},
      {"async def main():\n    async with lock:\n        async for item in source():\n"
       "            await handle(item)",
       {"main"}, {"handle", "lock", "source"}},
      {"f = lambda a, b=c: a + b + e", {"f"}, {"c", "e"}},
      // Comprehensions: targets are local, the first iterable is outside.
      {"[i for i in range(n)]", {}, {"n"}},
      {"[x for x in x]", {}, {"x"}},
      {"[y for x in a for y in x]", {}, {"a"}},
      {"{k: v for k, v in pairs.items() if v > lim}", {}, {"lim", "pairs"}},
      {"total = sum(x for row in grid for x in row)", {"total"}, {"grid"}},
      {"[[c for c in row] for row in m]", {}, {"m"}},
      {"fs = [lambda: i for i in range(3)]", {"fs"}, {}},
      {"[y for x in data if (y := x)]", {"y"}, {"data"}},
      {"class A:\n    n = 3\n    v = [i for i in range(n)]", {"A"}, {}},
      {"class A:\n    n = 3\n    v = [n for _ in range(2)]", {"A"}, {"n"}},
      // Imports.
      {"import a.b.c as d", {"d"}, {}},
      {"import a.b.c", {"a"}, {}},
      {"from m import *", {}, {}},
      {"from os import path as p, sep\nfrom . import sibling", {"p", "sep", "sibling"}, {}},
      // global and nonlocal.
      {"def g():\n    global z\n    z = 1", {"g"}, {}},
      {"def g():\n    global z\n    return z", {"g"}, {"z"}},
      {"def g():\n    global z\n    return z\nz = 0", {"g", "z"}, {}},
      {"def outer():\n    v = 1\n    def inner():\n        global v\n        return v\n"
       "    return inner",
       {"outer"}, {"v"}},
      {"def outer():\n    x = 1\n    def inner():\n        nonlocal x\n        x += 1\n"
       "    return inner",
       {"outer"}, {}},
      {"global x\nx = 1", {"x"}, {}},
      // Handlers, with, match, targets.
      {"try:\n    pass\nexcept E as err:\n    pass", {"err"}, {"E"}},
      {"with open(p) as fh:\n    data = fh.read()", {"data", "fh"}, {"p"}},
      {"match cmd:\n    case [Point(x=0, y=yy), *rest]:\n        pass\n"
       "    case {'k': v, **others}:\n        pass\n"
       "    case str() as s if s == limit:\n        pass\n"
       "    case Color.RED | None:\n        pass",
       {"others", "rest", "s", "v", "yy"}, {"Color", "Point", "cmd", "limit"}},
      {"del x", {"x"}, {}},
      {"obj.attr = 1\nitems[k] = 2", {}, {"items", "k", "obj"}},
      {"a, *b, (c, [d]) = seq", {"a", "b", "c", "d"}, {"seq"}},
      {"x: Alias = value", {"x"}, {"Alias", "value"}},
      {"msg = f'{greeting}, {name!r:>{width}}'", {"msg"}, {"greeting", "name", "width"}},
      {"try:\n    run()\nexcept* (OSError, Custom) as group:\n    log(group)",
       {"group"}, {"Custom", "log", "run"}},
      {"if (n := compute()) > 3:\n    pass", {"n"}, {"compute"}},
      {"for i in items:\n    acc.append(i)\nelse:\n    done = True", {"done", "i"},
       {"acc", "items"}},
      // Byte order: non-ASCII names sort after ASCII ones.
      {"caf\xc3\xa9 = 1\nprint(na\xc3\xafve, Zed)", {"caf\xc3\xa9"}, {"Zed", "na\xc3\xafve"}},
      // The source is already text: a coding cookie must not re-decode it.
      {"# -*- coding: latin-1 -*-\nna\xc3\xafve = 1", {"na\xc3\xafve"}, {}},
  };
  // Module mode is needed here because most rows are statement lists. Expression mode rejects
  // statements as syntax errors, as the `x = 1` row in SyntaxErrors shows.
  for (const auto& c : kCases) expect_names(c, ParseMode::kModule);
}

// Expression mode accepts exactly one expression. Even so, a walrus still defines its target, and
// a lambda's parameter q stays local while its free name r is required.
TEST(AnalyzePython, ExpressionMode) {
  const Case kCases[] = {
      {"a + b.c(d)", {}, {"a", "b", "d"}},
      {"[x for x in xs]", {}, {"xs"}},
      {"(y := f(z))", {"y"}, {"f", "z"}},
      {"lambda q: q + r", {}, {"r"}},
  };
  for (const auto& c : kCases) expect_names(c, ParseMode::kExpression);
}

TEST(AnalyzePython, NewerGrammar) {
  // Type parameters are walked generically: their names bind nothing, their
  // bounds are read. On an interpreter without that grammar the parser
  // reports a syntax error like for any other invalid source.
  auto result = analyze_python("def first[T: Bound](xs: list[T]) -> T:\n    return xs[0]",
                               ParseMode::kModule);
  // PY_VERSION_HEX is the version of the interpreter headers this test was compiled against, and
  // the branch picks the expectation that matches them.
  if (PY_VERSION_HEX >= 0x030C0000) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->defined, Names{"first"});
    // T shows up as required because its uses in `list[T]` and `-> T` are read like any outside
    // name once the parameter itself binds nothing. Bound is required next to it.
    EXPECT_EQ(result->required, (Names{"Bound", "T"}));
  } else {
    // Here the parse itself fails, so only the prefix shared by every parse failure is checked.
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("SyntaxError: ")) << result.error();
  }
}

// Each expected string is a prefix. The first row checks only the label that analyze_python adds.
// The others pin the parser's message together with the <notebook cell> label and the line number,
// and the last row shows that an assignment is not an expression.
TEST(AnalyzePython, SyntaxErrors) {
  struct ErrorCase {
    const char* source;
    ParseMode mode;
    std::string_view expected;  // a prefix of the error
  };
  const ErrorCase kCases[] = {
      {"def (:", ParseMode::kModule, "SyntaxError: "},
      {"x = (", ParseMode::kModule, "SyntaxError: '(' was never closed (<notebook cell>, line 1)"},
      {"  x = 1", ParseMode::kModule, "SyntaxError: unexpected indent (<notebook cell>, line 1)"},
      {"x = 1", ParseMode::kExpression, "SyntaxError: invalid syntax (<notebook cell>, line 1)"},
  };
  for (const auto& c : kCases) {
    auto result = analyze_python(c.source, c.mode);
    ASSERT_FALSE(result.has_value()) << c.source;
    EXPECT_TRUE(result.error().starts_with(c.expected)) << c.source << "\n-> " << result.error();
  }
  // take_error_description fetches and drops the pending exception after each failure, so none may
  // be left set for the next interpreter call.
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(AnalyzePython, EmbeddedNulIsAnErrorNotATruncation) {
  // The explicit length keeps the NUL and the trailing y inside the view. Built from a plain C
  // string, the view would end at the NUL and parse cleanly as `x = 1`.
  auto result = analyze_python(std::string_view("x = 1\0y", 7), ParseMode::kModule);
  ASSERT_FALSE(result.has_value());
  // This is an exact match because the message comes from analyze_python's own NUL check, which
  // runs before the parser.
  EXPECT_EQ(result.error(), "SyntaxError: source code string cannot contain null bytes");
}

TEST(AnalyzePython, DeepTrees) {
  // As deep as the tree builder allows: walked without trouble.
  std::string deep = "a";
  // 2500 appended `+a` terms build a left-nested chain of 2500 binary operations, which the tree
  // builder accepts.
  for (int i = 0; i < 2500; ++i) deep += "+a";
  auto ok = analyze_python(deep, ParseMode::kModule);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // a is read 2501 times but appears once, because the output holds no duplicates.
  EXPECT_EQ(ok->required, Names{"a"});

  // Deeper: the interpreter refuses to build the tree; that is the cell's error.
  std::string deeper = "a";
  // 50000 levels go past what the interpreter will build, so compilation fails before any walk
  // starts.
  for (int i = 0; i < 50000; ++i) deeper += "+a";
  auto refused = analyze_python(deeper, ParseMode::kModule);
  ASSERT_FALSE(refused.has_value());
  // The RecursionError type name survives because take_error_description prefixes any exception
  // that is not a SyntaxError with its type name.
  EXPECT_TRUE(refused.error().starts_with("SyntaxError: RecursionError: ")) << refused.error();
  EXPECT_FALSE(PyErr_Occurred());
}

// The tree is the same 2500-level one that DeepTrees walks without trouble. Here it fails only
// because of the small stack, so the message must be the walk-limit one rather than a parser
// error.
TEST(AnalyzePython, TreeDeeperThanTheStackIsAnErrorNotACrash) {
  // A tree the interpreter builds within its recursion limit, walked on a
  // thread whose stack cannot hold that many levels.
  std::string deep = "a";
  for (int i = 0; i < 2500; ++i) deep += "+a";
  // The worker thread writes this result. It is read only after pthread_join, which orders that
  // write before the reads below.
  std::expected<PythonNames, std::string> result;
  auto work = [&] { result = analyze_python(deep, ParseMode::kModule); };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The stack must be small enough that the WalkLimit taken for this thread reports exceeded
  // during the 2500-level walk.
  pthread_attr_setstacksize(&attr, 192 * 1024);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create needs. It
  // reaches the capturing closure through arg, cast back with decltype(work).
  auto trampoline = [](void* arg) -> void* {
    // The thread needs the GIL for the interpreter calls.
    PyGILState_STATE gil = PyGILState_Ensure();
    (*static_cast<decltype(work)*>(arg))();
    PyGILState_Release(gil);
    return nullptr;
  };
  // The test thread must release the GIL first. Otherwise PyGILState_Ensure in the worker would
  // wait forever while this thread blocks in pthread_join.
  PyThreadState* saved = PyEval_SaveThread();
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &work), 0);
  pthread_join(thread, nullptr);
  // The GIL is taken back only after the worker has released it and exited.
  PyEval_RestoreThread(saved);
  pthread_attr_destroy(&attr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "SyntaxError: RecursionError: maximum recursion depth exceeded during name analysis");
}

// The rows cover each branch of imported_name. An as-name wins; split_dotted keeps the text before
// the first dot; a name without a dot, or with splitting off, comes back whole.
TEST(ImportedName, Rules) {
  struct NameCase {
    std::string_view name;
    std::optional<std::string_view> as_name;
    bool split;
    std::string_view expected;
  };
  const NameCase kCases[] = {
      {"a.b.c", std::nullopt, true, "a"},
      {"a.b.c", "d", true, "d"},
      {"os", std::nullopt, true, "os"},
      {"path", std::nullopt, false, "path"},
      {"path", "p", false, "p"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(imported_name(c.name, c.as_name, c.split), c.expected) << c.name;
  }
}

TEST(PythonBuiltins, TableAndLookup) {
  const std::set<std::string_view> unique(kPythonBuiltins.begin(), kPythonBuiltins.end());
  // Equal sizes show that the 150 entries are distinct, and the next loop shows the lookup agrees
  // with every entry.
  EXPECT_EQ(unique.size(), kPythonBuiltins.size());
  for (auto name : kPythonBuiltins) EXPECT_TRUE(is_python_builtin(name)) << name;
  // The negatives probe several things: case sensitivity (none, Print), a near miss (lenx), names
  // outside the table (__file__, self), and the empty string. A table with fewer initialisers than
  // its declared size would hold the empty string as a value-initialised entry.
  for (std::string_view name : {"none", "Print", "", "lenx", "__file__", "self"}) {
    EXPECT_FALSE(is_python_builtin(name)) << name;
  }
}

TEST(PythonIdentifier, Rules) {
  const std::pair<std::string_view, bool> kCases[] = {
      {"x", true},
      {"_private", true},
      {"__dunder__", true},
      {"x1", true},
      {"caf\xc3\xa9", true},          // é continues and starts
      {"\xce\xbb", true},             // λ
      {"\xe5\x90\x8d\xe5\x89\x8d", true},  // 名前
      {"", false},
      {"1x", false},
      {"a-b", false},
      {"a b", false},
      {"a.b", false},
      {"\xc2\xb2", false},            // superscript two: not a start
      {"x\xe2\x82\xac", false},       // euro sign: not a continuation
      {"x\xc3", false},               // truncated UTF-8
      {"\xed\xa0\x80", false},        // encoded surrogate
      {"\xc1\x81", false},            // overlong "A"
  };
  // The non-ASCII rows reach the interpreter's Unicode start and continue tables through the
  // strict decoder. Every row after the empty string must be rejected, either by the character
  // rules or by decoding.
  for (const auto& [text, expected] : kCases) {
    EXPECT_EQ(is_python_identifier(text), expected) << text;
  }
}

}  // namespace
}  // namespace orvik::notebook
