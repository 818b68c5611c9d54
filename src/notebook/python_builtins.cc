/*
 * Holds the fixed list of names the notebook treats as available without any cell defining them,
 * plus a lookup over that list. The declared size of 150 appears in both the header and here, so
 * adding a name means raising both counts. The tests check that the entries stay distinct and that
 * the empty string is not among them. is_python_builtin builds a hash set over the same views once
 * and answers every later call from it.
 */
#include "notebook/python_builtins.h"

#include <string_view>
#include <unordered_set>

namespace orvik::notebook {

// Each view refers to a string literal with static storage, so the views stay valid for the whole
// program. The order of the table does not affect lookup.
const std::array<std::string_view, 150> kPythonBuiltins = {
    "id", "abs", "all", "any", "bin", "chr", "dir", "hex", "int", "len", "map", "max", "min",
    "oct", "ord", "pow", "set", "str", "sum", "zip", "None", "True", "bool", "dict", "eval",
    "exec", "hash", "help", "iter", "list", "next", "open", "repr", "type", "vars", "False",
    "aiter", "anext", "ascii", "bytes", "float", "input", "print", "range", "round", "slice",
    "super", "tuple", "divmod", "filter", "format", "locals", "object", "sorted", "IOError",
    "OSError", "Warning", "__doc__", "compile", "complex", "delattr", "getattr", "globals",
    "hasattr", "setattr", "EOFError", "Ellipsis", "KeyError", "TabError", "__name__",
    "__spec__", "callable", "property", "reversed", "Exception", "NameError", "TypeError",
    "__debug__", "bytearray", "enumerate", "frozenset", "IndexError", "SystemExit",
    "ValueError", "__import__", "__loader__", "breakpoint", "isinstance", "issubclass",
    "memoryview", "BufferError", "ImportError", "LookupError", "MemoryError", "SyntaxError",
    "SystemError", "UserWarning", "__package__", "classmethod", "BytesWarning", "RuntimeError",
    "TimeoutError", "UnicodeError", "staticmethod", "BaseException", "FutureWarning",
    "GeneratorExit", "ImportWarning", "OverflowError", "StopIteration", "SyntaxWarning",
    "AssertionError", "AttributeError", "NotImplemented", "RecursionError", "ReferenceError",
    "RuntimeWarning", "UnicodeWarning", "ArithmeticError", "BlockingIOError", "BrokenPipeError",
    "ConnectionError", "EncodingWarning", "FileExistsError", "PermissionError",
    "ResourceWarning", "__build_class__", "EnvironmentError", "IndentationError",
    "InterruptedError", "ChildProcessError", "FileNotFoundError", "IsADirectoryError",
    "KeyboardInterrupt", "UnboundLocalError", "ZeroDivisionError", "DeprecationWarning",
    "FloatingPointError", "NotADirectoryError", "ProcessLookupError", "StopAsyncIteration",
    "UnicodeDecodeError", "UnicodeEncodeError", "ModuleNotFoundError", "NotImplementedError",
    "ConnectionResetError", "UnicodeTranslateError", "ConnectionAbortedError",
    "ConnectionRefusedError", "PendingDeprecationWarning",
};

// The function-local static is initialised once, on the first call, and C++ makes that
// initialisation race-free when threads call at the same time. After that, each call is an average
// constant-time hash lookup.
bool is_python_builtin(std::string_view name) {
  // Built on first use; the views point into the static table above.
  static const std::unordered_set<std::string_view> kSet(kPythonBuiltins.begin(),
                                                         kPythonBuiltins.end());
  // The comparison is exact byte equality, so case and any surrounding whitespace count.
  return kSet.contains(name);
}

}  // namespace orvik::notebook
