"""Remote function calls: queue a call, poll it to completion, call a function
synchronously, purge a queue, and see how failures surface.

Starts the local runtime service on 127.0.0.1 (any free port) and stops it at
the end.
"""

import sys
from pathlib import Path

import grpc
import pyarrow as pa

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "local"))

from orvik_local.runtime_service import ipc_to_table, start_runtime_service, table_to_ipc  # noqa: E402
from orvikcompute._native import RemoteCallClient, RemoteCallStatusError  # noqa: E402


def rows(chunks):
    return pa.concat_tables([ipc_to_table(c) for c in chunks]).to_pylist()


def main():
    table = pa.table({"city": ["Oslo", "Lima", "Pune"], "population_k": [709, 10092, 3124]})
    with start_runtime_service() as service:
        print(f"runtime service at {service.endpoint}")
        client = RemoteCallClient(service.endpoint, metadata=[("x-team", "demo")],
                                  initial_poll_delay_ms=20, max_poll_delay_ms=500)

        # Queue a call and poll it: the back-off grows while the call has
        # nothing to show and starts again at 0 once it does.
        call_id = client.enqueue("slow_split_rows", table_to_ipc(table))
        print(f"enqueued slow_split_rows: call id {call_id}")
        cursor, poll_count, chunks = None, 0, []
        while True:
            result = client.poll_next(call_id, cursor, poll_count)
            print(f"  poll: {result['status_name']:<9} chunks={len(result['chunks'])} "
                  f"next poll_count={result['poll_count']}")
            chunks += result["chunks"]
            cursor, poll_count = result["cursor"], result["poll_count"]
            if result["status_name"] in ("completed", "failed"):
                break
        print(f"  result rows: {rows(chunks)}")

        # The same in one call: get_result_chunks polls inside the engine.
        chunks = client.get_result_chunks(client.enqueue("add_one", table_to_ipc(table)))
        print(f"get_result_chunks(add_one): {rows(chunks)}")

        # A synchronous call over the bidirectional stream.
        chunks = client.call_ipc("row_count", table_to_ipc(table))
        print(f"call_ipc(row_count): {rows(chunks)}")

        # Purging: queued calls of a paused function are removed.
        service.pause("echo")
        for _ in range(3):
            client.enqueue("echo", table_to_ipc(table))
        print(f"purge_function(echo): removed {client.purge_function('echo')}")
        print(f"purge_all(): {client.purge_all()}")
        service.resume("echo")

        # Failures: a failed call, an error status, an unknown function.
        try:
            client.get_result_chunks(client.enqueue("fail", table_to_ipc(table)))
        except RuntimeError as error:
            print(f"failed call -> {type(error).__name__}: {error}")
        service.fail_next("PurgeQueue", grpc.StatusCode.PERMISSION_DENIED, "not your queue")
        try:
            client.purge_all()
        except RemoteCallStatusError as error:
            print(f"PERMISSION_DENIED -> RemoteCallStatusError{error.args}")
        try:
            client.call_ipc("no_such_function", table_to_ipc(table))
        except RemoteCallStatusError as error:
            print(f"unknown function -> RemoteCallStatusError{error.args}")


if __name__ == "__main__":
    main()
