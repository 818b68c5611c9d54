"""Notebook source selection: which cells a deployment ships so the last cell runs.

Needs no service: the analysis parses each cell with the interpreter's own
parser, links every name a cell reads to the latest earlier cell defining it,
and follows those links back from the last cell.
"""

from orvikcompute._native import notebook_source_dependencies

NOTEBOOK = [
    "import math",                                                  # 0
    "rate = 0.05",                                                  # 1
    "scratch = [x * x for x in range(10)]  # exploration only",    # 2
    "def grow(amount, years):\n    return amount * math.exp(rate * years)",  # 3
    "rate = 0.07  # revised after the exploration",                 # 4
    "class Account:\n    def __init__(self, balance):\n        self.balance = balance\n"
    "    def project(self, years):\n        return grow(self.balance, years)",  # 5
    "print(Account(100).project(10))",                              # 6
]


def show(title, sources):
    print(f"-- {title}")
    try:
        selected = notebook_source_dependencies(sources)
    except ValueError as error:
        print(f"   ValueError: {error}")
        return
    for index in selected:
        first_line = sources[index].splitlines()[0]
        print(f"   ship cell {index}: {first_line}")
    skipped = sorted(set(range(len(sources))) - set(selected))
    print(f"   left out: {skipped}")


if __name__ == "__main__":
    # Cell 2 is left out; cell 4 is shipped too, because grow() reads `rate`
    # and the last definition before the final cell is the revised one.
    show("a small notebook", NOTEBOOK)
    show("a name no cell defines", NOTEBOOK[:-1] + ["print(Account(principal).project(5))"])
    show("a syntax error in the last cell", NOTEBOOK[:-1] + ["print(Account(100).project(10)"])
    show("a syntax error in a cell that is not needed", ["x = 1", "def broken(:", "print(x)"])
