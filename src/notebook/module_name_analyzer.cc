#include "notebook/module_name_analyzer.h"

#include <pthread.h>

#include <algorithm>
#include <string_view>

#include "notebook/python_analyzer.h"
#include "notebook/python_builtins.h"

namespace orvik::notebook {
namespace {

// A missing attribute reads as "absent": the walker never fails on a tree
// shape it does not expect.
PyRef get_attr(PyObject* node, PyObject* field) {
#if PY_VERSION_HEX < 0x030C0000
  // The parser stores every field in the node's instance dict; reading it
  // there skips the generic attribute protocol, a large share of the walk.
  if (PyObject** dict = _PyObject_GetDictPtr(node); dict != nullptr && *dict != nullptr) {
    if (PyObject* value = PyDict_GetItemWithError(*dict, field); value != nullptr) {
      Py_INCREF(value);
      return PyRef(value);
    }
    PyErr_Clear();
  }
#endif
  PyObject* value = PyObject_GetAttr(node, field);
  if (value == nullptr) PyErr_Clear();
  return PyRef(value);
}

}  // namespace

std::string_view str_view(PyObject* obj) {
  if (obj == nullptr || !PyUnicode_Check(obj)) return {};
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    PyErr_Clear();  // lone surrogates: not a name the parser can produce
    return {};
  }
  return {data, static_cast<std::size_t>(size)};
}

void collect_target_names(AstNodeTypes& types, PyObject* target, NameSet& into) {
  if (target == nullptr || !types.is_node(target)) return;
  switch (types.lookup(Py_TYPE(target)).kind) {
    case NodeKind::kStarred: {
      PyRef value = get_attr(target, types.attr.value);
      collect_target_names(types, value.get(), into);
      return;
    }
    case NodeKind::kName: {
      PyRef id = get_attr(target, types.attr.id);
      if (auto name = str_view(id.get()); !name.empty()) into.insert(name);
      return;
    }
    case NodeKind::kSequence: {
      PyRef elts = get_attr(target, types.attr.elts);
      if (!elts || !PyList_Check(elts.get())) return;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elts.get()); ++i) {
        collect_target_names(types, PyList_GET_ITEM(elts.get(), i), into);
      }
      return;
    }
    default:
      return;  // attribute and subscript targets bind no plain name
  }
}

namespace {

std::uintptr_t current_stack_floor() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::uintptr_t floor = 0;
  void* base = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &base, &size) == 0 && base != nullptr) {
    // The stack grows down from base + size. Keep a margin for the frames of
    // one more level and the interpreter calls made from it.
    const std::size_t margin = std::min<std::size_t>(256 * 1024, size / 4);
    floor = reinterpret_cast<std::uintptr_t>(base) + margin;
  }
  pthread_attr_destroy(&attr);
  return floor;
}

}  // namespace

WalkLimit WalkLimit::for_current_thread() {
  // Once per thread: for the main thread the C library finds the stack by
  // reading /proc/self/maps, far too slow to repeat for every cell.
  thread_local const std::uintptr_t floor = current_stack_floor();
  return WalkLimit{.stack_floor = floor, .exceeded = false};
}

ModuleNameAnalyzer::ModuleNameAnalyzer(AstNodeTypes& types, WalkLimit& limit, Scope scope)
    : types_(types), limit_(limit), scope_(scope) {}

bool ModuleNameAnalyzer::in_comprehension(std::string_view name) const {
  for (const NameSet& s : comprehension_scopes_) {
    if (s.contains(name)) return true;
  }
  return false;
}

void ModuleNameAnalyzer::require(std::string_view name) {
  if (is_python_builtin(name)) return;
  if (!comprehension_scopes_.empty()) {
    // Class attributes are not visible inside a comprehension, so only its
    // own targets can satisfy the read there.
    if (in_comprehension(name)) return;
  } else if (scope_ == Scope::kClass && defined_.contains(name)) {
    return;
  }
  required_.insert(name);
}

void ModuleNameAnalyzer::finish() {
  // At module level a `global` statement changes nothing: the names it lists
  // are module names already, and a cell that declares and assigns one still
  // defines it.
  if (scope_ != Scope::kModule) {
    for (auto name : globals_) defined_.erase(name);
  }
  for (auto name : nonlocals_) defined_.erase(name);
  if (scope_ != Scope::kClass) {
    for (auto name : defined_) required_.erase(name);
  } else {
    class_deferred_.erase("__class__");
  }
  required_.insert(class_deferred_.begin(), class_deferred_.end());
  class_deferred_.clear();
  for (auto name : globals_) {
    if (required_.erase(name) != 0) global_reads_.insert(name);
  }
}

void ModuleNameAnalyzer::include(ModuleNameAnalyzer& child) {
  child.finish();
  if (scope_ == Scope::kClass) {
    // Names used inside methods never resolve against the class body.
    for (auto name : child.required_) {
      if (!in_comprehension(name)) class_deferred_.insert(name);
    }
  } else {
    for (auto name : child.required_) require(name);
  }
  global_reads_.insert(child.global_reads_.begin(), child.global_reads_.end());
}

void ModuleNameAnalyzer::walk(PyObject* value) {
  if (value == nullptr || value == Py_None) return;
  if (PyList_Check(value)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      PyObject* item = PyList_GET_ITEM(value, i);
      if (types_.is_node(item)) walk_node(item);
    }
  } else if (types_.is_node(value)) {
    walk_node(value);
  }
}

void ModuleNameAnalyzer::walk_attr(PyObject* node, PyObject* field) {
  PyRef value = get_attr(node, field);
  walk(value.get());
}

void ModuleNameAnalyzer::define_attr(PyObject* node, PyObject* field) {
  PyRef value = get_attr(node, field);
  if (auto name = str_view(value.get()); !name.empty()) define(name);
}

void ModuleNameAnalyzer::add_names(PyObject* node, NameSet& into) {
  PyRef names = get_attr(node, types_.attr.names);
  if (!names || !PyList_Check(names.get())) return;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
    if (auto name = str_view(PyList_GET_ITEM(names.get(), i)); !name.empty()) into.insert(name);
  }
}

void ModuleNameAnalyzer::walk_fields(PyObject* node, const NodeType& type) {
  for (PyObject* field : type.fields) walk_attr(node, field);
}

void ModuleNameAnalyzer::walk_node(PyObject* node) {
  // The interpreter builds trees as deep as its recursion limit allows, which
  // a program may raise far beyond what this thread's stack can walk.
  if (limit_.exceeded) return;
  if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < limit_.stack_floor) {
    limit_.exceeded = true;
    return;
  }
  const NodeType& type = types_.lookup(Py_TYPE(node));
  const auto& f = types_.attr;
  switch (type.kind) {
    case NodeKind::kName: {
      PyRef id = get_attr(node, f.id);
      auto name = str_view(id.get());
      if (name.empty()) return;
      PyRef ctx = get_attr(node, f.ctx);
      if (ctx && types_.is_load(ctx.get())) {
        require(name);
      } else {
        define(name);  // store and delete both bind the name in this scope
      }
      return;
    }
    case NodeKind::kFunctionDef:
      walk_function(node);
      return;
    case NodeKind::kLambda:
      walk_lambda(node);
      return;
    case NodeKind::kClassDef:
      walk_class(node);
      return;
    case NodeKind::kComprehension:
      walk_comprehension(node, false);
      return;
    case NodeKind::kDictComprehension:
      walk_comprehension(node, true);
      return;
    case NodeKind::kAugAssign: {
      PyRef target = get_attr(node, f.target);
      // `x += 1` reads x before it binds it.
      if (target && types_.lookup(Py_TYPE(target.get())).kind == NodeKind::kName) {
        PyRef id = get_attr(target.get(), f.id);
        if (auto name = str_view(id.get()); !name.empty()) require(name);
      }
      walk_fields(node, type);
      return;
    }
    case NodeKind::kImport:
      walk_imports(node, true);
      return;
    case NodeKind::kImportFrom:
      walk_imports(node, false);
      return;
    case NodeKind::kGlobal:
      add_names(node, globals_);
      return;
    case NodeKind::kNonlocal:
      add_names(node, nonlocals_);
      return;
    case NodeKind::kExceptHandler:
      walk_attr(node, f.type);
      define_attr(node, f.name);
      walk_attr(node, f.body);
      return;
    case NodeKind::kMatchAs:
      walk_attr(node, f.pattern);
      define_attr(node, f.name);
      return;
    case NodeKind::kMatchStar:
      define_attr(node, f.name);
      return;
    case NodeKind::kMatchMapping:
      walk_attr(node, f.keys);
      walk_attr(node, f.patterns);
      define_attr(node, f.rest);
      return;
    default:
      walk_fields(node, type);
      return;
  }
}

void ModuleNameAnalyzer::walk_parameters(PyObject* arguments, ModuleNameAnalyzer& child) {
  if (arguments == nullptr || !types_.is_node(arguments)) return;
  // Every field of `arguments` in order: parameters bind in the child, while
  // their annotations and the default values are evaluated here.
  auto visit = [&](PyObject* item) {
    if (!types_.is_node(item)) return;
    if (types_.lookup(Py_TYPE(item)).kind == NodeKind::kArg) {
      child.define_attr(item, types_.attr.arg);
      walk_attr(item, types_.attr.annotation);
    } else {
      walk_node(item);
    }
  };
  for (PyObject* field : types_.lookup(Py_TYPE(arguments)).fields) {
    PyRef value = get_attr(arguments, field);
    if (!value) continue;
    if (PyList_Check(value.get())) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.get()); ++i) {
        visit(PyList_GET_ITEM(value.get(), i));
      }
    } else {
      visit(value.get());
    }
  }
}

void ModuleNameAnalyzer::walk_function(PyObject* node) {
  const auto& f = types_.attr;
  define_attr(node, f.name);
  walk_attr(node, f.decorator_list);
  ModuleNameAnalyzer child(types_, limit_, Scope::kFunction);
  PyRef arguments = get_attr(node, f.args);
  walk_parameters(arguments.get(), child);
  walk_attr(node, f.returns);
  walk_attr(node, f.type_params);  // their names are not bound; only expressions matter
  PyRef body = get_attr(node, f.body);
  child.walk(body.get());
  include(child);
}

void ModuleNameAnalyzer::walk_lambda(PyObject* node) {
  ModuleNameAnalyzer child(types_, limit_, Scope::kFunction);
  PyRef arguments = get_attr(node, types_.attr.args);
  walk_parameters(arguments.get(), child);
  PyRef body = get_attr(node, types_.attr.body);
  child.walk(body.get());
  include(child);
}

void ModuleNameAnalyzer::walk_class(PyObject* node) {
  const auto& f = types_.attr;
  define_attr(node, f.name);
  walk_attr(node, f.decorator_list);
  walk_attr(node, f.bases);
  walk_attr(node, f.keywords);
  walk_attr(node, f.type_params);
  ModuleNameAnalyzer child(types_, limit_, Scope::kClass);
  PyRef body = get_attr(node, f.body);
  child.walk(body.get());
  include(child);
}

void ModuleNameAnalyzer::walk_comprehension(PyObject* node, bool dict) {
  const auto& f = types_.attr;
  PyRef generators = get_attr(node, f.generators);
  const Py_ssize_t count =
      generators && PyList_Check(generators.get()) ? PyList_GET_SIZE(generators.get()) : 0;
  // The first iterable is evaluated in the enclosing scope, before the
  // comprehension's own targets exist.
  if (count > 0) walk_attr(PyList_GET_ITEM(generators.get(), 0), f.iter);
  const std::size_t depth = comprehension_scopes_.size();
  comprehension_scopes_.emplace_back();
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* generator = PyList_GET_ITEM(generators.get(), i);
    if (i > 0) walk_attr(generator, f.iter);
    PyRef target = get_attr(generator, f.target);
    // Indexed, not held by reference: walking may push nested comprehensions.
    collect_target_names(types_, target.get(), comprehension_scopes_[depth]);
    walk_attr(generator, f.ifs);
  }
  if (dict) {
    walk_attr(node, f.key);
    walk_attr(node, f.value);
  } else {
    walk_attr(node, f.elt);
  }
  comprehension_scopes_.pop_back();
}

void ModuleNameAnalyzer::walk_imports(PyObject* node, bool split_dotted) {
  const auto& f = types_.attr;
  PyRef aliases = get_attr(node, f.names);
  if (!aliases || !PyList_Check(aliases.get())) return;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(aliases.get()); ++i) {
    PyObject* alias = PyList_GET_ITEM(aliases.get(), i);
    PyRef name_obj = get_attr(alias, f.name);
    PyRef as_obj = get_attr(alias, f.asname);
    const auto name = str_view(name_obj.get());
    if (name.empty() || (!split_dotted && name == "*")) continue;  // a star import binds nothing known
    std::optional<std::string_view> as_name;
    if (as_obj && PyUnicode_Check(as_obj.get())) as_name = str_view(as_obj.get());
    define(imported_name(name, as_name, split_dotted));
  }
}

}  // namespace orvik::notebook
