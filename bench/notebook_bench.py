"""Benchmark of notebook_source_dependencies.

1. A synthetic 1000-cell notebook (long dependency chains, classes, functions,
   comprehensions): the native selection against the plain-Python baseline in
   notebook_baseline.py, in the same run, with the ratio.
2. Scaling over a chain of definitions of 250 to 2000 cells.

Run: PYTHONPATH=<build>/stage python bench/notebook_bench.py   (or `make bench`)
"""

from __future__ import annotations

import ast
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import notebook_baseline  # noqa: E402
from orvikcompute._native import notebook_source_dependencies  # noqa: E402

CELL_TEMPLATES = [
    # A step of a processing chain reading the previous step's result.
    """\
import math as m{i}
rows{i} = [r * {k} for r in rows{p} if r % 3 != 1]
total{i} = sum(x for x in rows{p}) + m{i}.floor(total{p} / 7)
lookup{i} = {{key: value for key, value in zip(rows{i}, rows{p})}}
""",
    # A function over earlier globals, called in the same cell.
    """\
def step{i}(values, scale=total{p}, *extra, **options):
    acc = 0
    for index, value in enumerate(values):
        if value > scale:
            acc += value * index
        else:
            acc -= [v for v in extra if v][0] if extra else 0
    return acc + len(lookup{p})

rows{i} = [step{i}(rows{p}[:5]), *rows{p}]
total{i} = step{i}(rows{i}, flag=True)
lookup{i} = dict(lookup{p})
""",
    # A class reading earlier globals from its methods and class body.
    """\
class Model{i}(object):
    factor = total{p}
    limits = [n * 2 for n in range(int(factor))]

    def __init__(self, data=rows{p}):
        self.data = list(data)

    def score(self):
        return sum(self.data) * self.factor + len(lookup{p})

    @property
    def size(self):
        return len(self.data)

rows{i} = Model{i}().data
total{i} = Model{i}().score()
lookup{i} = {{n: Model{i}.limits for n in range(2)}}
""",
    # Exceptions, with and a lambda.
    """\
try:
    ratio{i} = total{p} / len(rows{p})
except ZeroDivisionError as err{i}:
    ratio{i} = 0.0
key{i} = lambda item, weight=ratio{i}: item * weight
rows{i} = sorted(rows{p}, key=key{i})
total{i} = total{p} + ratio{i}
lookup{i} = {{k: v for k, v in lookup{p}.items() if k in rows{i}}}
""",
]


def synthetic_notebook(cells: int) -> list[str]:
    out = ["rows0 = list(range(100))\ntotal0 = 1\nlookup0 = {}\n"]
    for i in range(1, cells - 1):
        out.append(CELL_TEMPLATES[i % len(CELL_TEMPLATES)].format(i=i, p=i - 1, k=i % 7 + 1))
    last = cells - 1
    out.append(f"print(total{last - 1}, len(rows{last - 1}), lookup{last - 1})\n")
    return out


def chain_notebook(cells: int) -> list[str]:
    out = ["v0 = 0"]
    out += [f"v{i} = v{i - 1} + 1" for i in range(1, cells - 1)]
    out.append(f"print(v{cells - 2})")
    return out


def best_of(fn, sources, repeats: int) -> float:
    # CPU time of this (single-threaded) process: the work runs with the GIL
    # held, and other load on the machine does not inflate the figures.
    times = []
    for _ in range(repeats):
        start = time.process_time()
        fn(sources)
        times.append(time.process_time() - start)
    return min(times)


def parse_each(sources: list[str]) -> None:
    for source in sources:
        ast.parse(source, "<notebook cell>")


def main() -> None:
    print("notebook_source_dependencies (best CPU time of several runs)", flush=True)
    notebook = synthetic_notebook(1000)
    lines = sum(cell.count("\n") for cell in notebook)
    native = notebook_source_dependencies(notebook)
    baseline = notebook_baseline.notebook_source_dependencies(notebook)
    assert native == baseline, "native and baseline selections differ"
    native_s = best_of(notebook_source_dependencies, notebook, 7)
    baseline_s = best_of(notebook_baseline.notebook_source_dependencies, notebook, 3)
    # The baseline re-plans on every pass of the fixpoint; this is its cost of
    # analysing every cell once, for a like-for-like view of the analysis alone.
    cells = [[str(i), s, []] for i, s in enumerate(notebook)]
    once_s = best_of(notebook_baseline.analyze_cells, cells, 3)
    # What both sides pay before any walking: CPython parsing every cell into
    # `ast` objects (and freeing them).
    parse_s = best_of(parse_each, notebook, 5)
    print(f"  synthetic notebook: {len(notebook)} cells, {lines} lines, {len(native)} selected")
    print(f"  native     {native_s * 1e3:8.1f} ms")
    print(f"  baseline   {baseline_s * 1e3:8.1f} ms   (ast.NodeVisitor, re-planned every pass)")
    print(f"  speed-up   {baseline_s / native_s:8.1f}x")
    print(f"  baseline, one analysis of every cell {once_s * 1e3:.1f} ms "
          f"({once_s / native_s:.1f}x the native selection)")
    print(f"  CPython parse into ast objects alone {parse_s * 1e3:.1f} ms "
          f"({parse_s / native_s:.0%} of the native selection)")
    # Any selection built on CPython's `ast` objects pays that parse at least
    # once per selected cell, so this bounds the speed-up whatever the walk costs.
    print(f"  ceiling over CPython's ast objects (baseline / parse alone) "
          f"{baseline_s / parse_s:.1f}x")

    print("  chain of definitions (native):")
    per_cell = []
    for size in (250, 500, 1000, 2000):
        chain = chain_notebook(size)
        assert notebook_source_dependencies(chain) == list(range(size))
        seconds = best_of(notebook_source_dependencies, chain, 9)
        per_cell.append(seconds / size)
        print(f"    {size:5d} cells {seconds * 1e3:8.2f} ms   {seconds / size * 1e6:6.2f} us/cell")
    print(f"  per-cell time, 2000 vs 250 cells: {per_cell[-1] / per_cell[0]:.2f}x (1.0 = linear)")


if __name__ == "__main__":
    main()
