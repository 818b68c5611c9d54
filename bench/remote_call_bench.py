"""Benchmark of RemoteCallClient against a plain grpcio client.

The peer is the client a Python developer would write without the native
library: grpcio with the generated runtime messages and stubs, the same poll
loop and the same back-off settings in Python. Both talk to ONE local runtime
service, which this script runs in a child process on 127.0.0.1 (so neither
client shares an interpreter lock with the server), and stops at the end.

1. enqueue + poll to completion of a small table ("add_one"), one thread:
   native `get_result_chunks`, native `poll_next` loop in Python, and the peer;
   and, for scale, the same table through `call_ipc`.
2. `call_ipc` over the bidirectional stream with 8 MiB and 32 MiB of IPC input
   ("row_count": large in, small out): time and throughput; the peak RSS growth
   of one such call is measured in a fresh child process per side.
3. Four threads sharing one client: enqueue + poll round trips, and enqueue
   alone (the function paused, so the server does no work but the RPC).

Times are medians; the sides are run in alternating rounds so that load on the
machine falls on both alike. The service runs with a 0.5 ms interpreter switch
interval (see serve()), so round trips measure the clients more than the
service's own lock hand-offs. "client CPU" is the CPU time of this process (all
its threads) per operation: the server's work is not in it.

Run: PYTHONPATH=<build>/stage:local python bench/remote_call_bench.py   (or `make bench`)
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
if str(REPO / "local") not in sys.path:
    sys.path.append(str(REPO / "local"))

# The native library first: it must not come after grpcio's bundled protobuf
# runtime under sanitizer builds, and the order costs nothing otherwise.
from orvikcompute._native import RemoteCallClient  # noqa: E402

import grpc  # noqa: E402
import pyarrow as pa  # noqa: E402

from orvik_local import protos  # noqa: E402

runtime_pb2 = protos.load("orvik/runtime/v1/runtime_pb2")
runtime_pb2_grpc = protos.load("orvik/runtime/v1/runtime_pb2_grpc")

MiB = 1024 * 1024
MAX_MESSAGE = 64 * MiB
# The same back-off on both sides: 1 ms, times 1.7 per empty poll, at most 50 ms.
INITIAL_DELAY_MS, MAX_DELAY_MS, MULTIPLIER = 1, 50, 1.7
PENDING, RUNNING, COMPLETED, FAILED = 1, 2, 3, 4
# Rounds per side of each multi-threaded row.
THREADED_ROUNDS = 9


# --- the peer: grpcio with the generated stubs -------------------------------

class GrpcioClient:
    """What the native client does, written plainly on grpcio."""

    def __init__(self, endpoint: str):
        target = endpoint.removeprefix("http://")
        self.channel = grpc.insecure_channel(target, options=[
            ("grpc.max_receive_message_length", MAX_MESSAGE),
            ("grpc.max_send_message_length", MAX_MESSAGE),
        ])
        grpc.channel_ready_future(self.channel).result(timeout=10)
        self.queue = runtime_pb2_grpc.AsyncRemoteCallServiceStub(self.channel)
        self.sync = runtime_pb2_grpc.RemoteCallServiceStub(self.channel)

    def close(self) -> None:
        self.channel.close()

    def enqueue(self, name: str, input_ipc: bytes) -> str:
        request = runtime_pb2.EnqueueRemoteCallRequest(
            function_name=name, input=runtime_pb2.RemoteCallInput(input_ipc=input_ipc))
        return self.queue.EnqueueRemoteCall(request).call_id

    def get_result_chunks(self, call_id: str) -> list[bytes]:
        chunks: list[bytes] = []
        cursor, poll_count = "", 0
        while True:
            response = self.queue.PollRemoteCall(runtime_pb2.PollRemoteCallRequest(call_id=call_id, cursor=cursor))
            cursor = response.cursor
            chunks.extend(result.feather_stream for result in response.results)
            if response.status == COMPLETED:
                return chunks
            if response.status == FAILED:
                raise RuntimeError(response.errors[0].message if response.errors else "Remote call failed")
            if response.status in (PENDING, RUNNING):
                if response.results:
                    poll_count = 0
                else:
                    time.sleep(backoff_seconds(poll_count))
                    poll_count += 1

    def call_ipc(self, name: str, input_ipc: bytes) -> list[bytes]:
        request = runtime_pb2.CallFunctionRequest(function_name=name, input_ipc=input_ipc)
        return [response.feather_stream for response in self.sync.CallFunction(iter([request]))]


def backoff_seconds(poll_count: int) -> float:
    return min(INITIAL_DELAY_MS * MULTIPLIER ** min(poll_count, 64), MAX_DELAY_MS) / 1000.0


def native_client(endpoint: str) -> RemoteCallClient:
    return RemoteCallClient(endpoint, initial_poll_delay_ms=INITIAL_DELAY_MS, max_poll_delay_ms=MAX_DELAY_MS,
                            poll_backoff_multiplier=MULTIPLIER, max_message_size=MAX_MESSAGE)


def native_poll_loop(client: RemoteCallClient, call_id: str) -> list[bytes]:
    """The loop of the README, in Python over poll_next."""
    chunks: list[bytes] = []
    cursor, count = None, 0
    while True:
        result = client.poll_next(call_id, cursor, count)
        cursor, count = result["cursor"], result["poll_count"]
        chunks.extend(result["chunks"])
        if result["status_name"] == "completed":
            return chunks
        if result["status_name"] == "failed":
            raise RuntimeError(result["error_message"])


# --- helpers ---------------------------------------------------------------

def to_ipc(table: pa.Table) -> bytes:
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write(table)
    return sink.getvalue().to_pybytes()


def from_ipc(data: bytes) -> pa.Table:
    return pa.ipc.open_stream(data).read_all()


def large_input(size: int) -> tuple[bytes, int]:
    """About `size` bytes of IPC: one int64 column; returns the bytes and the row count."""
    rows = size // 8
    return to_ipc(pa.table({"v": pa.array(range(rows), type=pa.int64())})), rows


def vm_hwm_bytes() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


class Timed:
    """Wall time of every operation, and CPU time per operation of each batch,
    gathered over several rounds."""

    def __init__(self):
        self.wall: list[float] = []
        self.cpu: list[float] = []

    def run(self, operation, count: int) -> None:
        cpu = time.process_time()
        for _ in range(count):
            start = time.perf_counter()
            operation()
            self.wall.append(time.perf_counter() - start)
        self.cpu.append((time.process_time() - cpu) / count)

    @property
    def wall_ms(self) -> float:
        return statistics.median(self.wall) * 1e3

    @property
    def cpu_ms(self) -> float:
        return statistics.median(self.cpu) * 1e3


def in_threads(operation, threads: int, per_thread: int) -> None:
    errors: list[BaseException] = []
    start = threading.Barrier(threads)

    def worker() -> None:
        try:
            start.wait(timeout=30)
            for _ in range(per_thread):
                operation()
        except BaseException as exc:  # reported by the caller
            errors.append(exc)

    pool = [threading.Thread(target=worker) for _ in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join(timeout=60)
    if errors:
        raise errors[0]
    if any(thread.is_alive() for thread in pool):
        raise RuntimeError("a benchmark thread did not finish within 60 s")


# --- the runtime service in a child process -----------------------------------

class ServiceProcess:
    """This script in --serve mode: the local runtime service, driven over stdin."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, env=child_env())
        line = self.process.stdout.readline().strip()
        if not line.startswith("http://127.0.0.1:"):
            self.stop()
            raise RuntimeError(f"runtime service did not start: {line!r}")
        self.endpoint = line

    def command(self, text: str) -> None:
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        if self.process.stdout.readline().strip() != "ok":
            raise RuntimeError(f"runtime service did not take {text!r}")

    def stop(self) -> None:
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def threaded_row(label: str, operations: dict, threads: int, per_thread: int, unit: str) -> tuple:
    """Each side's operation run from `threads` threads at once, in alternating
    rounds; the table row of the time and CPU per operation. A round's time
    swings with the server's thread scheduling more than a single call's, so
    the median is taken over as many rounds as the one-thread rows use."""
    pair = {"native": Timed(), "peer": Timed()}
    for _ in range(THREADED_ROUNDS):
        for side, operation in operations.items():
            pair[side].run(lambda: in_threads(operation, threads, per_thread), 1)
    n = threads * per_thread
    return (label, pair["native"].wall_ms / n, pair["peer"].wall_ms / n,
            pair["native"].cpu_ms / n, pair["peer"].cpu_ms / n, unit)


def serve() -> None:
    from orvik_local.runtime_service import start_runtime_service
    # The function's worker thread and the gRPC handlers share the service's
    # interpreter lock: with the default 5 ms switch interval a poll that
    # lands while a function runs waits behind it, which swamps client
    # differences of a fraction of a millisecond.
    sys.setswitchinterval(0.0005)

    with start_runtime_service() as service:
        print(service.endpoint, flush=True)
        for line in sys.stdin:
            word, _, argument = line.strip().partition(" ")
            if word == "clear":  # the service keeps every request it received
                service.clear_calls()
            elif word == "pause":
                service.pause(argument)
            elif word == "resume":
                service.resume(argument)
            else:
                print(f"unknown command {word!r}", flush=True)
                continue
            print("ok", flush=True)


def child_env() -> dict[str, str]:
    env = dict(os.environ)
    paths = [p for p in sys.path if p and Path(p, "orvikcompute").is_dir()] + [str(REPO / "local")]
    env["PYTHONPATH"] = os.pathsep.join(paths + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    return env


def rss_child(side: str, endpoint: str, path: str, rows: int) -> None:
    """One large call_ipc in a fresh process; prints the growth of its peak RSS."""
    client = native_client(endpoint) if side == "native" else GrpcioClient(endpoint)
    client.call_ipc("row_count", to_ipc(pa.table({"v": [1]})))  # channel and call path warmed up
    data = Path(path).read_bytes()
    before = vm_hwm_bytes()
    chunks = client.call_ipc("row_count", data)
    growth = vm_hwm_bytes() - before
    assert from_ipc(chunks[0]).column("rows")[0].as_py() == rows
    print(growth, flush=True)


def rss_growth_mib(side: str, endpoint: str, path: str, rows: int) -> float:
    done = subprocess.run([sys.executable, __file__, "--rss-child", side, endpoint, path, str(rows)],
                          capture_output=True, text=True, env=child_env(), timeout=120)
    if done.returncode != 0:
        raise RuntimeError(f"{side} RSS child failed:\n{done.stderr}")
    return int(done.stdout.strip().splitlines()[-1]) / MiB


# --- the benchmark -----------------------------------------------------------

def main() -> None:
    started = time.perf_counter()
    print(f"RemoteCallClient (native) vs peer = plain grpcio {grpc.__version__} client with the generated "
          f"stubs and the same poll loop in Python; back-off {INITIAL_DELAY_MS} ms x{MULTIPLIER} up to "
          f"{MAX_DELAY_MS} ms on both; one local runtime service in a child process on 127.0.0.1; "
          f"medians; n/p < 1 means native is faster / cheaper", flush=True)
    service = ServiceProcess()
    rows: list[tuple[str, float, float, float, float, str]] = []
    rss_rows: list[tuple[str, float, float]] = []
    try:
        native = native_client(service.endpoint)
        peer = GrpcioClient(service.endpoint)
        small = to_ipc(pa.table({"a": pa.array(range(16), type=pa.int64()), "b": [float(i) for i in range(16)]}))

        def check(chunks: list[bytes]) -> None:
            assert from_ipc(chunks[0]).column("a").to_pylist() == list(range(1, 17)), "wrong add_one result"

        # Every side answers correctly before anything is timed.
        check(native.get_result_chunks(native.enqueue("add_one", small)))
        check(native_poll_loop(native, native.enqueue("add_one", small)))
        check(peer.get_result_chunks(peer.enqueue("add_one", small)))
        check(native.call_ipc("add_one", small))
        check(peer.call_ipc("add_one", small))

        # 1. enqueue + poll to completion, one thread.
        sides = {
            "native get_result_chunks": lambda: native.get_result_chunks(native.enqueue("add_one", small)),
            "native poll_next loop": lambda: native_poll_loop(native, native.enqueue("add_one", small)),
            "peer": lambda: peer.get_result_chunks(peer.enqueue("add_one", small)),
        }
        timed = {name: Timed() for name in sides}
        for _ in range(10):
            for name, operation in sides.items():
                timed[name].run(operation, 30)
        base = timed["peer"]
        for name in ("native get_result_chunks", "native poll_next loop"):
            rows.append((f"enqueue+poll, 1 thread ({name.removeprefix('native ')})", timed[name].wall_ms,
                         base.wall_ms, timed[name].cpu_ms, base.cpu_ms, "ms/round trip"))

        # The same small table over the bidirectional stream, for scale.
        pair = {"native": Timed(), "peer": Timed()}
        for _ in range(6):
            pair["native"].run(lambda: native.call_ipc("add_one", small), 30)
            pair["peer"].run(lambda: peer.call_ipc("add_one", small), 30)
        rows.append(("call_ipc, small table, 1 thread", pair["native"].wall_ms, pair["peer"].wall_ms,
                     pair["native"].cpu_ms, pair["peer"].cpu_ms, "ms/call"))
        service.command("clear")

        # 2. call_ipc with a large input.
        with tempfile.TemporaryDirectory(prefix="orvik-bench-") as scratch:
            for size_mib, rounds in ((8, 4), (32, 3)):
                data, count = large_input(size_mib * MiB)
                for client in (native, peer):
                    assert from_ipc(client.call_ipc("row_count", data)[0]).column("rows")[0].as_py() == count
                pair = {"native": Timed(), "peer": Timed()}
                for _ in range(rounds):
                    pair["native"].run(lambda: native.call_ipc("row_count", data), 1)
                    pair["peer"].run(lambda: peer.call_ipc("row_count", data), 1)
                    service.command("clear")
                label = f"call_ipc {len(data) / MiB:.0f} MiB in ({len(data) / MiB / (pair['native'].wall_ms / 1e3):.0f}"
                label += f" vs {len(data) / MiB / (pair['peer'].wall_ms / 1e3):.0f} MiB/s)"
                rows.append((label, pair["native"].wall_ms, pair["peer"].wall_ms,
                             pair["native"].cpu_ms, pair["peer"].cpu_ms, "ms/call"))
                path = str(Path(scratch) / f"input-{size_mib}.ipc")
                Path(path).write_bytes(data)
                del data
                growth = {side: rss_growth_mib(side, service.endpoint, path, count) for side in ("native", "peer")}
                service.command("clear")
                rss_rows.append((f"call_ipc {size_mib} MiB in", growth["native"], growth["peer"]))

        # 3. Four threads sharing one client.
        threads, per_thread = 4, 30
        shared = {"native": lambda: native.get_result_chunks(native.enqueue("add_one", small)),
                  "peer": lambda: peer.get_result_chunks(peer.enqueue("add_one", small))}
        rows.append(threaded_row(f"enqueue+poll, {threads} threads, one client", shared, threads, per_thread,
                                 "ms/round trip"))

        # Enqueue alone: the function is paused, so the server only queues.
        service.command("pause add_one")
        try:
            enqueue_only = {"native": lambda: native.enqueue("add_one", small),
                            "peer": lambda: peer.enqueue("add_one", small)}
            rows.append(threaded_row(f"enqueue only, {threads} threads, one client", enqueue_only, threads, 100,
                                     "ms/enqueue"))
            native.purge_function("add_one")
        finally:
            service.command("resume add_one")
        peer.close()
    finally:
        service.stop()

    print(f"{'case':<52} {'unit':<14} {'native':>8} {'peer':>8} {'n/p':>6}   "
          f"{'client CPU native':>17} {'peer':>7} {'n/p':>6}")
    for label, native_ms, peer_ms, native_cpu, peer_cpu, unit in rows:
        print(f"{label:<52} {unit:<14} {native_ms:8.2f} {peer_ms:8.2f} {native_ms / peer_ms:6.2f}   "
              f"{native_cpu:17.2f} {peer_cpu:7.2f} {native_cpu / peer_cpu:6.2f}")
    for label, native_mib, peer_mib in rss_rows:
        ratio = f"{native_mib / peer_mib:6.2f}" if peer_mib > 0 else "     -"
        print(f"{label + ', peak RSS growth (own process)':<52} {'MiB':<14} {native_mib:8.1f} {peer_mib:8.1f} {ratio}")
    print(f"total {time.perf_counter() - started:.1f} s")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve()
    elif sys.argv[1:2] == ["--rss-child"]:
        rss_child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    else:
        main()
