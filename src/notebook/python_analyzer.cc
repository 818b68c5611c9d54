// Python.h must come before any standard header.
#include "notebook/python_object.h"

#include "notebook/python_analyzer.h"

#include <string>
#include <string_view>

#include "notebook/ast_node_types.h"
#include "notebook/module_name_analyzer.h"

namespace orvik::notebook {
namespace {

constexpr const char* kSourceLabel = "<notebook cell>";

// Takes the pending Python error and renders its description. A syntax error
// renders as the parser reports it (message, label, line); anything else the
// parser raised (nesting too deep for the tree builder, out of memory) keeps
// its type name so the cause stays visible.
std::string take_error_description() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef type_ref(type), value_ref(value), traceback_ref(traceback);
  std::string text;
  if (value != nullptr) {
    PyRef str(PyObject_Str(value));
    if (str) {
      text = std::string(str_view(str.get()));
    } else {
      PyErr_Clear();
    }
  }
  if (type != nullptr && PyType_Check(type) &&
      !PyErr_GivenExceptionMatches(type, PyExc_SyntaxError)) {
    std::string name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    text = text.empty() ? name : name + ": " + text;
  }
  return text;
}

}  // namespace

std::string_view imported_name(std::string_view name, std::optional<std::string_view> as_name,
                               bool split_dotted) {
  if (as_name && !as_name->empty()) return *as_name;
  if (split_dotted) return name.substr(0, name.find('.'));
  return name;
}

std::expected<PythonNames, std::string> analyze_python(std::string_view source, ParseMode mode) {
  // The parser takes a C string; an embedded NUL would silently cut the
  // source short.
  if (source.find('\0') != std::string_view::npos) {
    return std::unexpected("SyntaxError: source code string cannot contain null bytes");
  }
  AstNodeTypes* types = AstNodeTypes::get();
  if (types == nullptr) return std::unexpected("SyntaxError: " + take_error_description());

  const std::string text(source);
  PyCompilerFlags flags = _PyCompilerFlags_INIT;
  // The text is already decoded: a coding cookie in it must not re-decode it.
  flags.cf_flags = PyCF_ONLY_AST | PyCF_SOURCE_IS_UTF8 | PyCF_IGNORE_COOKIE;
  PyRef tree(Py_CompileStringExFlags(text.c_str(), kSourceLabel,
                                     mode == ParseMode::kModule ? Py_file_input : Py_eval_input,
                                     &flags, -1));
  if (!tree) return std::unexpected("SyntaxError: " + take_error_description());

  WalkLimit limit = WalkLimit::for_current_thread();
  ModuleNameAnalyzer analyzer(*types, limit, ModuleNameAnalyzer::Scope::kModule);
  analyzer.walk(tree.get());
  if (limit.exceeded) {
    return std::unexpected(
        "SyntaxError: RecursionError: maximum recursion depth exceeded during name analysis");
  }
  analyzer.finish();

  // Copied out while the tree, which owns the viewed strings, is still alive.
  PythonNames out;
  out.defined.assign(analyzer.defined().begin(), analyzer.defined().end());
  NameSet required = analyzer.required();
  required.insert(analyzer.global_reads().begin(), analyzer.global_reads().end());
  for (auto name : analyzer.defined()) required.erase(name);
  out.required.assign(required.begin(), required.end());
  return out;
}

}  // namespace orvik::notebook
