"""notebook_source_dependencies: argument conversion, errors, and agreement
with a plain-Python rendering of the same selection rules."""

import inspect
import random
import sys
from pathlib import Path

import pytest

from orvikcompute import _native

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
import notebook_baseline  # noqa: E402

select = _native.notebook_source_dependencies

MISSING = (
    "Notebook deployment cannot find source for: {}. Define these names in earlier cells, "
    "or pass runtime values as function arguments."
)


def test_signature_and_docstring():
    assert select.__text_signature__ == "(sources)"
    assert select.__doc__ == "Use the notebook kernel/browser planner for deployment source selection too."
    assert list(inspect.signature(select).parameters) == ["sources"]


def test_module_entry_order():
    names = [k for k in vars(_native) if not k.startswith("__")]
    position = names.index("notebook_source_dependencies")
    if "RemoteCallClient" in names:
        assert names.index("RemoteCallClient") == position - 1
    for later in ("RemoteCallStatusError", "resolve_service_auth_context", "VolumeNativeClient"):
        if later in names:
            assert names.index(later) > position


@pytest.mark.parametrize(
    "sources, expected",
    [
        ([], []),
        (["print(1)"], [0]),
        (("a = 1", "unused = 2", "b = a", "print(b)"), [0, 2, 3]),
        (["x = 1", "x = 2", "print(x)"], [1, 2]),
        (["g = 1", "def f():\n    return g", "g = 2", "print(f())"], [0, 1, 2, 3]),
        (["a = 1", "def (:", "print(a)"], [0, 2]),
    ],
)
def test_selection(sources, expected):
    assert select(sources) == expected
    assert select(sources=list(sources)) == expected


def test_accepts_any_sequence_of_str():
    class Cells:
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[i]

    assert select(Cells(["a = 1", "a"])) == [0, 1]


@pytest.mark.parametrize(
    "sources, fragment",
    [
        ("a = 1", "sequence of str, not str"),
        (b"a = 1", "sequence of str, not bytes"),
        ({"a = 1": 0}, "sequence of str, not dict"),
        (None, "sequence of str, not NoneType"),
        (3, "sequence of str, not int"),
        (["a = 1", 2], "sources[1] must be str, not int"),
        ([b"a = 1"], "sources[0] must be str, not bytes"),
        (["a", None], "sources[1] must be str, not NoneType"),
    ],
)
def test_type_errors(sources, fragment):
    with pytest.raises(TypeError, match=fragment.replace("[", r"\[").replace("]", r"\]")):
        select(sources)


def test_syntax_error_of_the_last_cell():
    with pytest.raises(ValueError) as info:
        select(["a = 1", "print(a"])
    assert type(info.value) is ValueError
    assert info.value.args == ("SyntaxError: '(' was never closed (<notebook cell>, line 1)",)


def test_missing_names_sorted():
    with pytest.raises(ValueError) as info:
        select(["a = 1", "print(zeta, alpha, a, beta)"])
    assert info.value.args == (MISSING.format("alpha, beta, zeta"),)


def test_unencodable_source_is_a_value_error():
    with pytest.raises(UnicodeEncodeError):
        select(["x = '\ud800'"])


def test_embedded_nul_is_reported_not_truncated():
    # Cut at the NUL, the last cell would read as `a = 1` and pass.
    with pytest.raises(ValueError) as info:
        select(["x = 1", "a = 1\0 )"])
    assert info.value.args == ("SyntaxError: source code string cannot contain null bytes",)


def _random_notebook(rng):
    names = [f"v{i}" for i in range(6)]
    funcs = [f"f{i}" for i in range(3)]
    cells = []
    for i in range(rng.randint(1, 10)):
        v, w, f = rng.choice(names), rng.choice(names), rng.choice(funcs)
        cells.append(
            rng.choice(
                [
                    f"{v} = {i}",
                    f"{v} = {w} + 1",
                    f"def {f}():\n    return {v}",
                    f"{v} = {f}()",
                    f"class K:\n    def m(self):\n        return {v}\n{w} = K()",
                    f"{v} = [x + {w} for x in range(3)]",
                    f"{v} = {{k: {w} for k in range(2)}}",
                    f"def {f}(a={v}):\n    global {w}\n    {w} = a",
                    f"try:\n    {v} = {w}\nexcept KeyError as {w}:\n    pass",
                    "def (:",
                    f"print({v})",
                ]
            )
        )
    return cells


def _outcome(fn, sources):
    try:
        return fn(sources)
    except ValueError as error:
        return ("ValueError", str(error))


def test_agrees_with_the_plain_python_rules():
    rng = random.Random(7)
    for _ in range(300):
        cells = _random_notebook(rng)
        assert _outcome(select, cells) == _outcome(notebook_baseline.notebook_source_dependencies, cells), cells


def test_tree_deeper_than_the_walk_can_go_is_an_error_not_a_crash():
    # With a raised recursion limit the interpreter builds very deep trees.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(100_000)
    try:
        with pytest.raises(ValueError) as info:
            select(["a = 1", "a" + "+a" * 60_000])
    finally:
        sys.setrecursionlimit(limit)
    assert info.value.args == (
        "SyntaxError: RecursionError: maximum recursion depth exceeded during name analysis",
    )
