"""A straightforward pure-Python selection of notebook cells, for comparison.

Same rules as the native `notebook_source_dependencies`: an `ast.NodeVisitor`
per scope collects the names each cell binds and reads, cells are linked to
the latest earlier definer of each name, and the selection is re-planned until
the names needed stop growing. Written plainly, the way one would without a
performance budget: every pass re-plans from the sources.
"""

from __future__ import annotations

import ast

BUILTINS = frozenset(
    """id abs all any bin chr dir hex int len map max min oct ord pow set str sum zip None
    True bool dict eval exec hash help iter list next open repr type vars False aiter anext
    ascii bytes float input print range round slice super tuple divmod filter format locals
    object sorted IOError OSError Warning __doc__ compile complex delattr getattr globals
    hasattr setattr EOFError Ellipsis KeyError TabError __name__ __spec__ callable property
    reversed Exception NameError TypeError __debug__ bytearray enumerate frozenset IndexError
    SystemExit ValueError __import__ __loader__ breakpoint isinstance issubclass memoryview
    BufferError ImportError LookupError MemoryError SyntaxError SystemError UserWarning
    __package__ classmethod BytesWarning RuntimeError TimeoutError UnicodeError staticmethod
    BaseException FutureWarning GeneratorExit ImportWarning OverflowError StopIteration
    SyntaxWarning AssertionError AttributeError NotImplemented RecursionError ReferenceError
    RuntimeWarning UnicodeWarning ArithmeticError BlockingIOError BrokenPipeError
    ConnectionError EncodingWarning FileExistsError PermissionError ResourceWarning
    __build_class__ EnvironmentError IndentationError InterruptedError ChildProcessError
    FileNotFoundError IsADirectoryError KeyboardInterrupt UnboundLocalError ZeroDivisionError
    DeprecationWarning FloatingPointError NotADirectoryError ProcessLookupError
    StopAsyncIteration UnicodeDecodeError UnicodeEncodeError ModuleNotFoundError
    NotImplementedError ConnectionResetError UnicodeTranslateError ConnectionAbortedError
    ConnectionRefusedError PendingDeprecationWarning""".split()
)
assert len(BUILTINS) == 150

MISSING = (
    "Notebook deployment cannot find source for: {names}. Define these names in earlier "
    "cells, or pass runtime values as function arguments."
)


def collect_target_names(target, into):
    while isinstance(target, ast.Starred):
        target = target.value
    if isinstance(target, ast.Name):
        into.add(target.id)
    elif isinstance(target, (ast.Tuple, ast.List)):
        for elt in target.elts:
            collect_target_names(elt, into)


class ScopeVisitor(ast.NodeVisitor):
    def __init__(self, kind="function"):
        self.kind = kind  # "module", "function" or "class"
        self.comprehensions = []
        self.defined = set()
        self.required = set()
        self.globals = set()
        self.nonlocals = set()
        self.global_reads = set()
        self.class_deferred = set()

    # -- the scope's sets ----------------------------------------------------

    def require(self, name):
        if name in BUILTINS:
            return
        if self.comprehensions:
            if any(name in scope for scope in self.comprehensions):
                return
        elif self.kind == "class" and name in self.defined:
            return
        self.required.add(name)

    def finish(self):
        if self.kind != "module":
            self.defined -= self.globals
        self.defined -= self.nonlocals
        if self.kind != "class":
            self.required -= self.defined
        else:
            self.class_deferred.discard("__class__")
        self.required |= self.class_deferred
        self.class_deferred = set()
        for name in self.globals:
            if name in self.required:
                self.required.discard(name)
                self.global_reads.add(name)

    def include(self, child):
        child.finish()
        if self.kind == "class":
            for name in child.required:
                if not any(name in scope for scope in self.comprehensions):
                    self.class_deferred.add(name)
        else:
            for name in child.required:
                self.require(name)
        self.global_reads |= child.global_reads

    def walk(self, value):
        if isinstance(value, list):
            for item in value:
                if isinstance(item, ast.AST):
                    self.visit(item)
        elif isinstance(value, ast.AST):
            self.visit(value)

    # -- node kinds --------------------------------------------------------

    def visit_Name(self, node):
        if isinstance(node.ctx, ast.Load):
            self.require(node.id)
        else:
            self.defined.add(node.id)

    def _parameters(self, arguments, child):
        for field in arguments._fields:
            value = getattr(arguments, field, None)
            for item in value if isinstance(value, list) else [value]:
                if isinstance(item, ast.arg):
                    child.defined.add(item.arg)
                    self.walk(item.annotation)
                elif isinstance(item, ast.AST):
                    self.visit(item)

    def visit_FunctionDef(self, node):
        self.defined.add(node.name)
        self.walk(node.decorator_list)
        child = ScopeVisitor()
        self._parameters(node.args, child)
        self.walk(node.returns)
        self.walk(getattr(node, "type_params", None))
        child.walk(node.body)
        self.include(child)

    visit_AsyncFunctionDef = visit_FunctionDef

    def visit_Lambda(self, node):
        child = ScopeVisitor()
        self._parameters(node.args, child)
        child.walk(node.body)
        self.include(child)

    def visit_ClassDef(self, node):
        self.defined.add(node.name)
        self.walk(node.decorator_list)
        self.walk(node.bases)
        self.walk(node.keywords)
        self.walk(getattr(node, "type_params", None))
        child = ScopeVisitor("class")
        child.walk(node.body)
        self.include(child)

    def _comprehension(self, generators, elements):
        if generators:
            self.walk(generators[0].iter)
        self.comprehensions.append(set())
        for i, generator in enumerate(generators):
            if i > 0:
                self.walk(generator.iter)
            collect_target_names(generator.target, self.comprehensions[-1])
            self.walk(generator.ifs)
        for element in elements:
            self.walk(element)
        self.comprehensions.pop()

    def visit_ListComp(self, node):
        self._comprehension(node.generators, [node.elt])

    visit_SetComp = visit_GeneratorExp = visit_ListComp

    def visit_DictComp(self, node):
        self._comprehension(node.generators, [node.key, node.value])

    def visit_AugAssign(self, node):
        if isinstance(node.target, ast.Name):
            self.require(node.target.id)
        self.generic_visit(node)

    def visit_Import(self, node):
        for alias in node.names:
            self.defined.add(alias.asname or alias.name.split(".", 1)[0])

    def visit_ImportFrom(self, node):
        for alias in node.names:
            if alias.name != "*":
                self.defined.add(alias.asname or alias.name)

    def visit_Global(self, node):
        self.globals.update(node.names)

    def visit_Nonlocal(self, node):
        self.nonlocals.update(node.names)

    def visit_ExceptHandler(self, node):
        self.walk(node.type)
        if node.name:
            self.defined.add(node.name)
        self.walk(node.body)

    def visit_MatchAs(self, node):
        self.walk(node.pattern)
        if node.name:
            self.defined.add(node.name)

    def visit_MatchStar(self, node):
        if node.name:
            self.defined.add(node.name)

    def visit_MatchMapping(self, node):
        self.walk(node.keys)
        self.walk(node.patterns)
        if node.rest:
            self.defined.add(node.rest)


def analyze_python(source, mode="exec"):
    """(defined, required) as sorted lists, or the "SyntaxError: ..." string."""
    try:
        tree = ast.parse(source, "<notebook cell>", mode)
    except SyntaxError as error:
        return f"SyntaxError: {error}"
    scope = ScopeVisitor("module")
    scope.visit(tree)
    scope.finish()
    required = (scope.required | scope.global_reads) - scope.defined
    return sorted(scope.defined), sorted(required)


def analyze_cells(cells):
    """cells: (id, source, extra requires). Returns reports and edges."""
    reports = []
    for cell_id, source, extra_requires in cells:
        result = analyze_python(source)
        if isinstance(result, str):
            defines, requires, error = set(), set(extra_requires), result
        else:
            defines, requires, error = set(result[0]), set(result[1]) | set(extra_requires), None
        reports.append((cell_id, sorted(defines), sorted(requires - defines), error))
    edges = {}
    last_definer = {}
    for cell_id, defines, requires, _ in reports:
        for name in requires:
            if name in last_definer:
                edges.setdefault((last_definer[name], cell_id), []).append(name)
        for name in defines:
            last_definer[name] = cell_id
    return reports, edges


def notebook_source_dependencies(sources):
    if not sources:
        return []
    cells = [[str(i), source, []] for i, source in enumerate(sources)]
    anchor = cells[-1][0]
    needed = set()
    while True:
        reports, edges = analyze_cells(cells)
        definers = {}
        for frm, to in edges:
            definers.setdefault(to, []).append(frm)
        selected = {anchor}
        stack = [anchor]
        while stack:
            for frm in definers.get(stack.pop(), ()):
                if frm not in selected:
                    selected.add(frm)
                    stack.append(frm)
        before = len(needed)
        for cell_id, _, requires, error in reports:
            if cell_id in selected:
                if error is not None:
                    raise ValueError(error)
                needed.update(requires)
        if len(needed) == before:
            break
        cells[-1][2] = sorted(needed)
    defined = set()
    for cell_id, defines, _, _ in reports:
        if cell_id in selected:
            defined.update(defines)
    missing = sorted(needed - defined)
    if missing:
        raise ValueError(MISSING.format(names=", ".join(missing)))
    return sorted(int(cell_id) for cell_id in selected)
