/*
 * Builds and caches, for each Python AST class, its node kind and interned field names. get
 * creates the one table lazily. init imports _ast, requires its AST and Load classes, registers
 * each listed class that exists with its kind, and interns the attribute names in attr. lookup
 * adds any other class as kGeneric the first time it sees it. References taken here are kept for
 * the life of the process.
 */
#include "notebook/ast_node_types.h"

#include <utility>

namespace orvik::notebook {
namespace {

AstNodeTypes* g_types = nullptr;

}  // namespace

AstNodeTypes* AstNodeTypes::get() {
  // A plain pointer rather than a function-local static: building the table
  // imports `_ast`, which may release the GIL, and a C++ static guard held
  // across that would deadlock a second thread waiting on the GIL.
  if (g_types != nullptr) return g_types;
  // Built with no lock held, since init may release the GIL while importing and let another thread
  // build a table too.
  auto* types = new AstNodeTypes();
  // Every failure path in init leaves a Python error set; nothing is cached, so a later call
  // retries.
  if (!types->init()) {
    delete types;
    return nullptr;
  }
  // The first table stored wins and a later one is deleted, so all callers get the same pointer.
  if (g_types == nullptr) {
    g_types = types;
  } else {
    delete types;  // another thread won the race while the import ran
  }
  return g_types;
}

NodeType AstNodeTypes::describe(PyTypeObject* type, NodeKind kind) {
  NodeType out;
  out.kind = kind;
  PyRef fields(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "_fields"));
  // A class without a tuple _fields is described with no fields, and the lookup error is cleared.
  if (!fields || !PyTuple_Check(fields.get())) {
    PyErr_Clear();
    return out;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.get()); ++i) {
    PyObject* name = PyTuple_GET_ITEM(fields.get(), i);
    if (!PyUnicode_Check(name)) continue;
    // The borrowed tuple item gets its own reference first, because PyUnicode_InternInPlace may
    // replace name with an already interned string and drop the old reference.
    Py_INCREF(name);
    PyUnicode_InternInPlace(&name);
    out.fields.push_back(name);  // kept for the life of the process
  }
  return out;
}

const NodeType& AstNodeTypes::lookup(PyTypeObject* type) {
  auto it = types_.find(type);
  if (it != types_.end()) return it->second;
  Py_INCREF(type);  // pin the class the cache is keyed on
  return types_.emplace(type, describe(type, NodeKind::kGeneric)).first->second;
}

bool AstNodeTypes::init() {
  PyRef module(PyImport_ImportModule("_ast"));
  if (!module) return false;

  // Gives a new reference to the named class, or null with no error set when the name is missing
  // or not a type.
  auto cls = [&](const char* name) -> PyTypeObject* {
    PyObject* obj = PyObject_GetAttrString(module.get(), name);
    if (obj == nullptr) {
      PyErr_Clear();  // a kind this interpreter's grammar lacks
      return nullptr;
    }
    if (!PyType_Check(obj)) {
      Py_DECREF(obj);
      return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(obj);  // owned for the life of the process
  };

  ast_base_ = cls("AST");
  load_ = cls("Load");
  if (ast_base_ == nullptr || load_ == nullptr) {
    PyErr_SetString(PyExc_ImportError, "_ast lacks the AST and Load classes");
    return false;
  }

  // Several classes share a kind: the list, set and generator comprehensions are all
  // kComprehension, and Tuple and List are both kSequence.
  static const std::pair<const char*, NodeKind> kKinds[] = {
      {"Name", NodeKind::kName},
      {"FunctionDef", NodeKind::kFunctionDef},
      {"AsyncFunctionDef", NodeKind::kFunctionDef},
      {"Lambda", NodeKind::kLambda},
      {"ClassDef", NodeKind::kClassDef},
      {"ListComp", NodeKind::kComprehension},
      {"SetComp", NodeKind::kComprehension},
      {"GeneratorExp", NodeKind::kComprehension},
      {"DictComp", NodeKind::kDictComprehension},
      {"AugAssign", NodeKind::kAugAssign},
      {"Import", NodeKind::kImport},
      {"ImportFrom", NodeKind::kImportFrom},
      {"Global", NodeKind::kGlobal},
      {"Nonlocal", NodeKind::kNonlocal},
      {"ExceptHandler", NodeKind::kExceptHandler},
      {"MatchAs", NodeKind::kMatchAs},
      {"MatchStar", NodeKind::kMatchStar},
      {"MatchMapping", NodeKind::kMatchMapping},
      {"arg", NodeKind::kArg},
      {"Starred", NodeKind::kStarred},
      {"Tuple", NodeKind::kSequence},
      {"List", NodeKind::kSequence},
  };
  for (const auto& [name, kind] : kKinds) {
    PyTypeObject* type = cls(name);
    if (type != nullptr) types_.emplace(type, describe(type, kind));
  }

  auto intern = [](const char* s) { return PyUnicode_InternFromString(s); };
  attr = Fields{
      .id = intern("id"),
      .ctx = intern("ctx"),
      .name = intern("name"),
      .asname = intern("asname"),
      .names = intern("names"),
      .args = intern("args"),
      .arg = intern("arg"),
      .annotation = intern("annotation"),
      .body = intern("body"),
      .decorator_list = intern("decorator_list"),
      .returns = intern("returns"),
      .type_params = intern("type_params"),
      .bases = intern("bases"),
      .keywords = intern("keywords"),
      .elt = intern("elt"),
      .key = intern("key"),
      .value = intern("value"),
      .generators = intern("generators"),
      .target = intern("target"),
      .iter = intern("iter"),
      .ifs = intern("ifs"),
      .type = intern("type"),
      .pattern = intern("pattern"),
      .patterns = intern("patterns"),
      .keys = intern("keys"),
      .rest = intern("rest"),
      .elts = intern("elts"),
  };
  // PyUnicode_InternFromString returns null with an error set on failure, so any failed intern
  // makes init fail here.
  return PyErr_Occurred() == nullptr;
}

}  // namespace orvik::notebook
