#ifndef ORVIK_NOTEBOOK_MODULE_NAME_ANALYZER_H_
#define ORVIK_NOTEBOOK_MODULE_NAME_ANALYZER_H_

#include "notebook/python_object.h"  // Python.h first

#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "notebook/ast_node_types.h"

namespace orvik::notebook {

/// An ordered set of names. The views point into the str objects of the tree
/// being walked, so a set lives no longer than its tree.
using NameSet = std::set<std::string_view>;

/// Adds the plain names an assignment target binds: starred targets are
/// unwrapped, tuples and lists are searched recursively, attribute and
/// subscript targets bind nothing. \pre GIL held.
void collect_target_names(AstNodeTypes& types, PyObject* target, NameSet& into);

/// Shared by the analyzers of one tree: where the walk must stop descending.
struct WalkLimit {
  /// The walk stops before the thread's stack would run below this address;
  /// 0 means no limit is known.
  std::uintptr_t stack_floor = 0;
  /// Set once the tree turned out deeper than the stack allows; the walk's
  /// result is then meaningless and the caller reports the source as invalid.
  bool exceeded = false;

  /// A floor leaving a safety margin on the calling thread's stack.
  static WalkLimit for_current_thread();
};

/// Walks one scope of a Python `ast` tree and collects the names it binds and
/// the names it reads without binding them. Nested functions, lambdas and
/// classes are walked by child analyzers and folded back in with `include`.
class ModuleNameAnalyzer {
 public:
  enum class Scope { kModule, kFunction, kClass };

  ModuleNameAnalyzer(AstNodeTypes& types, WalkLimit& limit, Scope scope);

  /// Walks `value`: a node, a list of nodes, or anything else (ignored).
  /// \pre GIL held.
  void walk(PyObject* value);

  void require(std::string_view name);
  void define(std::string_view name) { defined_.insert(name); }
  /// Settles this scope's sets once its whole body has been walked.
  void finish();
  /// Finishes `child` and folds what it needs into this scope.
  void include(ModuleNameAnalyzer& child);

  [[nodiscard]] const NameSet& defined() const { return defined_; }
  [[nodiscard]] const NameSet& required() const { return required_; }
  [[nodiscard]] const NameSet& global_reads() const { return global_reads_; }

 private:
  void walk_node(PyObject* node);
  void walk_fields(PyObject* node, const NodeType& type);
  void walk_attr(PyObject* node, PyObject* field);
  void walk_function(PyObject* node);
  void walk_lambda(PyObject* node);
  void walk_class(PyObject* node);
  void walk_parameters(PyObject* arguments, ModuleNameAnalyzer& child);
  void walk_comprehension(PyObject* node, bool dict);
  void walk_imports(PyObject* node, bool split_dotted);
  void add_names(PyObject* node, NameSet& into);
  void define_attr(PyObject* node, PyObject* field);
  [[nodiscard]] bool in_comprehension(std::string_view name) const;

  AstNodeTypes& types_;
  WalkLimit& limit_;
  Scope scope_;
  std::vector<NameSet> comprehension_scopes_;
  NameSet defined_;
  NameSet required_;
  NameSet globals_;
  NameSet nonlocals_;
  NameSet global_reads_;
  NameSet class_deferred_;
};

/// The UTF-8 view of a str, empty when `obj` is not a str. \pre GIL held.
std::string_view str_view(PyObject* obj);

}  // namespace orvik::notebook

#endif  // ORVIK_NOTEBOOK_MODULE_NAME_ANALYZER_H_
