"""Remote function calls with service authentication: the client exchanges an
exchange token for a working token before it connects, sends it on every
call and renews it in the background until the client is dropped.

Starts the local runtime service with its authentication service in a child
process (the constructor keeps the interpreter lock while it exchanges the
first token, so the services must not need this interpreter), and stops it
at the end.
"""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pyarrow as pa

LOCAL = Path(__file__).resolve().parent.parent / "local"
sys.path.insert(0, str(LOCAL))

from orvik_local.auth_service import DEFAULT_EXCHANGE_TOKEN  # noqa: E402
from orvik_local.runtime_service import ipc_to_table, table_to_ipc  # noqa: E402
from orvikcompute._native import RemoteCallClient, RemoteCallStatusError  # noqa: E402


def start_services(token_lifetime):
    """The runtime and authentication services in a child process; returns the
    process and the two endpoints it announces."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(LOCAL), os.environ.get("PYTHONPATH")])))
    process = subprocess.Popen(
        [sys.executable, "-m", "orvik_local", "runtime", "--with-auth", "--token-lifetime", str(token_lifetime)],
        stdout=subprocess.PIPE, text=True, env=env)
    endpoints = {}
    while len(endpoints) < 2:
        line = process.stdout.readline()
        if not line:
            raise RuntimeError("the local services did not start")
        name, _, endpoint = line.strip().partition(" listening on ")
        endpoints[name] = endpoint
    return process, endpoints["runtime"], endpoints["auth"]


def main():
    table = pa.table({"city": ["Oslo", "Lima"], "population_k": [709, 10092]})
    # Tokens live just over five minutes, so the first renewal is due about
    # a second after the client is built.
    process, runtime, auth = start_services(token_lifetime=301)
    try:
        print(f"runtime service at {runtime}, authentication service at {auth}")
        client = RemoteCallClient(runtime, auth_endpoint=auth, exchange_token=DEFAULT_EXCHANGE_TOKEN,
                                  requested_permissions=[1, 2], auth_retry_interval_ms=500)
        print("client built: a working token was obtained before connecting")
        chunks = client.get_result_chunks(client.enqueue("add_one", table_to_ipc(table)))
        print(f"get_result_chunks(add_one): {ipc_to_table(chunks[0]).to_pylist()}")

        time.sleep(1.5)  # the background renewal happens meanwhile
        chunks = client.call_ipc("row_count", table_to_ipc(table))
        print(f"call_ipc(row_count) after the renewal: {ipc_to_table(chunks[0]).to_pylist()}")

        # A per-call "authorization" pair replaces the working token.
        try:
            client.enqueue("echo", table_to_ipc(table), metadata=[("authorization", "Bearer forged")])
        except RemoteCallStatusError as error:
            print(f"per-call forged token -> RemoteCallStatusError{error.args}")

        # Without authentication the runtime service refuses every call.
        try:
            RemoteCallClient(runtime).enqueue("echo", table_to_ipc(table))
        except RemoteCallStatusError as error:
            print(f"no authentication -> RemoteCallStatusError{error.args}")

        # Failures while building a client.
        for options in (
            {"auth_endpoint": auth, "exchange_token": "wrong-token"},
            {"auth_endpoint": "http://127.0.0.1:9", "exchange_token": DEFAULT_EXCHANGE_TOKEN,
             "auth_rpc_timeout_ms": 2000},
            {"auth_endpoint": "not a uri", "exchange_token": DEFAULT_EXCHANGE_TOKEN},
            {"auth_endpoint": auth, "exchange_token": "line\nfeed"},
            {"auth_endpoint": auth},
        ):
            try:
                RemoteCallClient(runtime, **options)
            except RuntimeError as error:
                print(f"RemoteCallClient({options!r}) -> {type(error).__name__}: {error}")

        del client  # stops the background renewal
        print("client dropped: its refresh task is stopped")
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=10)


if __name__ == "__main__":
    main()
