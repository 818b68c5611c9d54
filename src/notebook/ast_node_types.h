#ifndef ORVIK_NOTEBOOK_AST_NODE_TYPES_H_
#define ORVIK_NOTEBOOK_AST_NODE_TYPES_H_

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "notebook/python_object.h"

namespace orvik::notebook {

/// The node kinds the name analysis treats specially; every other kind is
/// walked through its `_fields` in order.
enum class NodeKind : std::uint8_t {
  kGeneric,
  kName,
  kFunctionDef,
  kLambda,
  kClassDef,
  kComprehension,      // ListComp, SetComp, GeneratorExp
  kDictComprehension,  // DictComp
  kAugAssign,
  kImport,
  kImportFrom,
  kGlobal,
  kNonlocal,
  kExceptHandler,
  kMatchAs,
  kMatchStar,
  kMatchMapping,
  kArg,
  kStarred,
  kSequence,  // Tuple, List
};

struct NodeType {
  NodeKind kind = NodeKind::kGeneric;
  /// The type's `_fields`, as interned str objects (owned).
  std::vector<PyObject*> fields;
};

/// The `ast` node classes of the running interpreter and interned field names,
/// resolved once. Node kinds are matched by exact type, which is what the
/// parser produces; classes the table does not know (newer grammar) are looked
/// up by their `_fields` on first sight and cached.
class AstNodeTypes {
 public:
  /// The process-wide table, built on first use.
  /// \pre GIL held. Returns nullptr with a Python error set when `_ast` cannot
  /// be loaded.
  static AstNodeTypes* get();

  /// \pre GIL held.
  const NodeType& lookup(PyTypeObject* type);

  [[nodiscard]] bool is_node(PyObject* obj) const {
    return PyObject_TypeCheck(obj, ast_base_) != 0;
  }
  [[nodiscard]] bool is_load(PyObject* ctx) const { return Py_TYPE(ctx) == load_; }

  // Interned attribute names.
  struct Fields {
    PyObject* id;
    PyObject* ctx;
    PyObject* name;
    PyObject* asname;
    PyObject* names;
    PyObject* args;
    PyObject* arg;
    PyObject* annotation;
    PyObject* body;
    PyObject* decorator_list;
    PyObject* returns;
    PyObject* type_params;
    PyObject* bases;
    PyObject* keywords;
    PyObject* elt;
    PyObject* key;
    PyObject* value;
    PyObject* generators;
    PyObject* target;
    PyObject* iter;
    PyObject* ifs;
    PyObject* type;
    PyObject* pattern;
    PyObject* patterns;
    PyObject* keys;
    PyObject* rest;
    PyObject* elts;
  };
  Fields attr{};

 private:
  AstNodeTypes() = default;
  bool init();
  NodeType describe(PyTypeObject* type, NodeKind kind);

  PyTypeObject* ast_base_ = nullptr;
  PyTypeObject* load_ = nullptr;
  std::unordered_map<PyTypeObject*, NodeType> types_;
};

}  // namespace orvik::notebook

#endif  // ORVIK_NOTEBOOK_AST_NODE_TYPES_H_
