"""Example functions the local runtime service registers by default.

Each takes the call's input as a pyarrow Table (raw bytes for `echo_bytes`)
and returns one or more result chunks.
"""

from __future__ import annotations

import time

import pyarrow as pa
import pyarrow.compute as pc

from orvik_local.runtime_service import raw_ipc


def echo(table: pa.Table) -> pa.Table:
    """The input, unchanged, as one chunk."""
    return table


@raw_ipc
def echo_bytes(data: bytes) -> bytes:
    """The input bytes, unparsed, as one chunk (for clients that send opaque bytes)."""
    return data


def add_one(table: pa.Table) -> pa.Table:
    """Every integer or floating-point column plus one; other columns unchanged."""
    columns = []
    for column in table.columns:
        if pa.types.is_integer(column.type) or pa.types.is_floating(column.type):
            column = pc.add(column, pa.scalar(1, type=column.type))
        columns.append(column)
    return pa.table(columns, names=table.column_names)


def row_count(table: pa.Table) -> pa.Table:
    """One row holding the number of input rows."""
    return pa.table({"rows": pa.array([table.num_rows], type=pa.int64())})


def split_rows(table: pa.Table):
    """One chunk per input row, produced one after the other."""
    for index in range(table.num_rows):
        yield table.slice(index, 1)


def slow_split_rows(table: pa.Table):
    """Like split_rows, with a pause before each chunk, so pollers see the call
    running and chunks arriving over several polls."""
    for index in range(table.num_rows):
        time.sleep(0.2)
        yield table.slice(index, 1)


def fail(table: pa.Table) -> pa.Table:
    """Always raises: the call ends as failed with the error reported."""
    raise ValueError(f"fail was called with {table.num_rows} rows")


def zeros(table: pa.Table) -> pa.Table:
    """A binary column of `bytes` zero bytes, for `bytes` taken from the input's
    first row (large answers on demand)."""
    size = int(table.column("bytes")[0].as_py())
    return pa.table({"zeros": pa.array([b"\0" * size], type=pa.large_binary())})


FUNCTIONS = {
    "echo": echo,
    "echo_bytes": echo_bytes,
    "add_one": add_one,
    "row_count": row_count,
    "split_rows": split_rows,
    "slow_split_rows": slow_split_rows,
    "fail": fail,
    "zeros": zeros,
}
