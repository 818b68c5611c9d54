"""The local runtime and authentication services, driven by grpcio clients."""

import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import grpc
import pyarrow as pa
import pytest

from orvik_local import protos
from orvik_local.auth_service import start_auth_service, start_authenticated_runtime
from orvik_local.runtime_service import (
    COMPLETED,
    FAILED,
    PENDING,
    RUNNING,
    ipc_to_table,
    raw_ipc,
    start_runtime_service,
    table_to_ipc,
)

runtime_pb2 = protos.load("orvik/runtime/v1/runtime_pb2")
runtime_grpc = protos.load("orvik/runtime/v1/runtime_pb2_grpc")
auth_pb2 = protos.load("orvik/server/v1/auth_pb2")
auth_grpc = protos.load("orvik/server/v1/auth_pb2_grpc")

pytestmark = pytest.mark.timeout(60)

GO_API = ("x-orvik-server", "go-api")


class Clients:
    def __init__(self, endpoint, **options):
        self.channel = grpc.insecure_channel(endpoint.removeprefix("http://"), options=list(options.items()))
        self.runtime = runtime_grpc.AsyncRemoteCallServiceStub(self.channel)
        self.sync = runtime_grpc.RemoteCallServiceStub(self.channel)
        self.auth = auth_grpc.AuthServiceStub(self.channel)

    def enqueue(self, name, data=b"", metadata=(), timeout=10):
        request = runtime_pb2.EnqueueRemoteCallRequest(
            function_name=name, input=runtime_pb2.RemoteCallInput(input_ipc=data))
        return self.runtime.EnqueueRemoteCall(request, metadata=metadata, timeout=timeout).call_id

    def poll(self, call_id, cursor="", timeout=10):
        request = runtime_pb2.PollRemoteCallRequest(call_id=call_id, cursor=cursor)
        return self.runtime.PollRemoteCall(request, timeout=timeout)

    def purge_all(self, timeout=10):
        return self.runtime.PurgeQueue(runtime_pb2.PurgeQueueRequest(all=True), timeout=timeout)

    def poll_until(self, call_id, done, cursor=""):
        deadline = time.monotonic() + 10
        while True:
            answer = self.poll(call_id, cursor)
            if done(answer) or time.monotonic() > deadline:
                return answer
            time.sleep(0.01)

    def call(self, requests, metadata=(), timeout=10):
        items = [runtime_pb2.CallFunctionRequest(function_name=n, input_ipc=d) for n, d in requests]
        return [r.feather_stream for r in self.sync.CallFunction(iter(items), metadata=metadata, timeout=timeout)]

    def exchange(self, permissions=(), metadata=(("authorization", "Bearer local-exchange-token"), GO_API)):
        request = auth_pb2.GetInternalWorkingTokenRequest(requested_permissions=list(permissions))
        return self.auth.GetInternalWorkingToken(request, metadata=metadata, timeout=10)

    def close(self):
        self.channel.close()


def table(**columns):
    return table_to_ipc(pa.table(columns))


def values(chunk, column="x"):
    return ipc_to_table(chunk).column(column).to_pylist()


@pytest.fixture
def gate():
    event = threading.Event()
    yield event
    event.set()  # never leave a worker blocked


@pytest.fixture
def service(gate):
    def stream(t):
        yield t.slice(0, 1)
        gate.wait(10)
        yield t.slice(1)

    def boom(t):
        raise ValueError(f"bad rows: {t.num_rows}")

    def half(t):
        yield t
        raise RuntimeError("lost the second half")

    functions = {"echo": lambda t: t, "stream": stream, "boom": boom, "half": half, "raw": raw_ipc(lambda b: b[::-1])}
    with start_runtime_service(functions) as svc:
        clients = Clients(svc.endpoint)
        yield svc, clients
        clients.close()


def test_queued_call_moves_through_states_and_cursors_deliver_each_chunk_once(service, gate):
    svc, c = service
    svc.pause("stream")
    call_id = c.enqueue("stream", table(x=[1, 2, 3]))
    first = c.poll(call_id)
    assert (first.status, list(first.results), first.cursor) == (PENDING, [], "0")

    svc.resume("stream")
    running = c.poll_until(call_id, lambda a: len(a.results) == 1)
    assert running.status == RUNNING and values(running.results[0].feather_stream) == [1]
    assert svc.call_status(call_id) == (RUNNING, 1)
    again = c.poll(call_id, running.cursor)
    assert (again.status, list(again.results), again.cursor) == (RUNNING, [], running.cursor)

    gate.set()
    done = c.poll_until(call_id, lambda a: a.status != RUNNING, running.cursor)
    assert done.status == COMPLETED and not done.errors
    assert [values(r.feather_stream) for r in done.results] == [[2, 3]]
    # Polling from the start again replays every chunk; the end cursor yields none.
    replay = c.poll(call_id, "")
    assert [values(r.feather_stream) for r in replay.results] == [[1], [2, 3]]
    assert list(c.poll(call_id, done.cursor).results) == []


@pytest.mark.parametrize("name, data, message_start, kind", [
    ("boom", table(x=[1, 2]), "ValueError: bad rows: 2", "ValueError"),
    ("echo", b"not arrow at all", "input is not a columnar-IPC stream", ""),
])
def test_failed_call_reports_an_error_record(service, name, data, message_start, kind):
    _, c = service
    call_id = c.enqueue(name, data)
    answer = c.poll_until(call_id, lambda a: a.status in (COMPLETED, FAILED))
    assert answer.status == FAILED and list(answer.results) == []
    assert len(answer.errors) == 1
    assert answer.errors[0].message.startswith(message_start)
    assert answer.errors[0].exception.kind == kind


def test_raw_function_and_empty_input(service):
    _, c = service
    raw = c.poll_until(c.enqueue("raw", b"abc"), lambda a: a.status == COMPLETED)
    assert [r.feather_stream for r in raw.results] == [b"cba"]
    empty = c.poll_until(c.enqueue("echo", b""), lambda a: a.status == COMPLETED)
    assert ipc_to_table(empty.results[0].feather_stream).num_columns == 0


@pytest.mark.parametrize("rpc, code", [
    (lambda c: c.enqueue("nosuch"), grpc.StatusCode.NOT_FOUND),
    (lambda c: c.poll("call-unknown"), grpc.StatusCode.NOT_FOUND),
    (lambda c: c.poll(c.enqueue("raw"), "x1"), grpc.StatusCode.INVALID_ARGUMENT),
    (lambda c: c.poll(c.enqueue("raw"), "99"), grpc.StatusCode.INVALID_ARGUMENT),
    (lambda c: c.runtime.PurgeQueue(runtime_pb2.PurgeQueueRequest()), grpc.StatusCode.INVALID_ARGUMENT),
    (lambda c: c.call([("nosuch", b"")]), grpc.StatusCode.NOT_FOUND),
    (lambda c: c.call([("boom", table(x=[1]))]), grpc.StatusCode.INTERNAL),
    (lambda c: c.call([("echo", b"garbage")]), grpc.StatusCode.INVALID_ARGUMENT),
])
def test_bad_requests_end_with_a_status(service, rpc, code):
    _, c = service
    with pytest.raises(grpc.RpcError) as caught:
        rpc(c)
    assert caught.value.code() == code


def test_purge_removes_pending_calls_per_function_and_all(service):
    svc, c = service
    svc.pause()
    echo_ids = [c.enqueue("echo", table(x=[i])) for i in range(3)]
    [c.enqueue("raw", b"r") for _ in range(2)]
    purge = c.runtime.PurgeQueue
    assert dict(purge(runtime_pb2.PurgeQueueRequest(function_name="echo")).items_removed_by_function) == {"echo": 3}
    assert dict(purge(runtime_pb2.PurgeQueueRequest(function_name="nosuch")).items_removed_by_function) == {"nosuch": 0}
    purged = c.poll(echo_ids[0])
    assert purged.status == FAILED and "purged" in purged.errors[0].message
    everything = dict(purge(runtime_pb2.PurgeQueueRequest(all=True)).items_removed_by_function)
    assert everything == {"echo": 0, "stream": 0, "boom": 0, "half": 0, "raw": 2}

    svc.resume()
    after = c.poll_until(c.enqueue("echo", table(x=[9])), lambda a: a.status == COMPLETED)
    assert [values(r.feather_stream) for r in after.results] == [[9]]


def test_bidirectional_call_answers_each_request_in_order(service, gate):
    _, c = service
    gate.set()
    chunks = c.call([("echo", table(x=[1])), ("raw", b"xy"), ("stream", table(x=[4, 5]))])
    assert values(chunks[0]) == [1] and chunks[1] == b"yx"
    assert [values(ch) for ch in chunks[2:]] == [[4], [5]]
    assert c.call([]) == []

    # A function failing after its first chunk: the chunk arrives, then the error.
    items = iter([runtime_pb2.CallFunctionRequest(function_name="half", input_ipc=table(x=[7]))])
    stream = c.sync.CallFunction(items, timeout=10)
    assert values(next(stream).feather_stream) == [7]
    with pytest.raises(grpc.RpcError) as caught:
        next(stream)
    assert caught.value.code() == grpc.StatusCode.INTERNAL
    assert caught.value.details() == "function half failed: RuntimeError: lost the second half"


@pytest.mark.parametrize("method, rpc", [
    ("EnqueueRemoteCall", lambda c, timeout: c.enqueue("raw", b"", timeout=timeout)),
    ("PollRemoteCall", lambda c, timeout: c.poll("call-unknown", timeout=timeout)),
    ("PurgeQueue", lambda c, timeout: c.purge_all(timeout=timeout)),
    ("CallFunction", lambda c, timeout: c.call([("raw", b"ab")], timeout=timeout)),
])
def test_fault_hooks_are_used_in_order_then_normal_answers_resume(service, method, rpc):
    svc, c = service
    svc.fail_next(method, grpc.StatusCode.RESOURCE_EXHAUSTED, "slow down", count=2)
    svc.garbage_next(method)
    svc.delay_next(method, 5.0)
    svc.oversize_next(method, 5000)
    small = Clients(svc.endpoint, **{"grpc.max_receive_message_length": 5000})
    expected = [
        (c, grpc.StatusCode.RESOURCE_EXHAUSTED, "slow down"),
        (c, grpc.StatusCode.RESOURCE_EXHAUSTED, "slow down"),
        (c, grpc.StatusCode.INTERNAL, None),  # the answer's bytes do not decode
        (c, grpc.StatusCode.DEADLINE_EXCEEDED, None),  # held past the caller's deadline
        (small, grpc.StatusCode.RESOURCE_EXHAUSTED, None),  # larger than the client accepts
    ]
    for client, code, details in expected:
        with pytest.raises(grpc.RpcError) as caught:
            rpc(client, 0.5)
        assert caught.value.code() == code
        assert details is None or caught.value.details() == details
    small.close()
    if method == "PollRemoteCall":
        with pytest.raises(grpc.RpcError) as caught:
            rpc(c, 10)
        assert caught.value.code() == grpc.StatusCode.NOT_FOUND  # handled normally again
    else:
        rpc(c, 10)
    codes = [call.code for call in svc.calls_of(method)]
    assert codes[:3] == [grpc.StatusCode.RESOURCE_EXHAUSTED] * 2 + [grpc.StatusCode.OK]


def test_answer_hooks_send_exact_messages(service):
    svc, c = service
    svc.oversize_next("PollRemoteCall", 100_000)
    svc.answer_next("PollRemoteCall", runtime_pb2.PollRemoteCallResponse(status=7, cursor="c"), count=2)
    oversized = c.poll("anything")
    assert oversized.ByteSize() > 100_000 and oversized.status == RUNNING
    for _ in range(2):
        answer = c.poll("anything")
        assert (answer.status, answer.cursor) == (7, "c")
    with pytest.raises(grpc.RpcError) as caught:
        c.poll("anything")
    assert caught.value.code() == grpc.StatusCode.NOT_FOUND
    with pytest.raises(ValueError):
        svc.fail_next("NoSuchMethod")


def test_calls_are_recorded_with_metadata_and_exact_request_bytes(service):
    svc, c = service
    c.enqueue("raw", b"", metadata=[("x-trace", "abc"), ("authorization", "Bearer t")])
    c.call([("raw", b"1"), ("raw", b"2")], metadata=[("x-trace", "bidi")])
    enqueue = svc.calls_of("EnqueueRemoteCall")[-1]
    assert enqueue.header("x-trace") == "abc" and enqueue.header("authorization") == "Bearer t"
    # An empty input still travels as a present, empty input_ipc.
    assert enqueue.raw_requests == [b"\x0a\x03raw\x12\x02\x0a\x00"]
    bidi = svc.calls_of("/orvik.runtime.v1.RemoteCallService/CallFunction")[-1]
    assert bidi.header("x-trace") == "bidi"
    assert [(r.function_name, r.input_ipc) for r in bidi.requests] == [("raw", b"1"), ("raw", b"2")]


def test_auth_service_issues_tokens_and_checks_the_exchange_token():
    with start_auth_service(lifetime=600, exchange_token="secret") as auth:
        c = Clients(auth.endpoint)
        good = (("authorization", "Bearer secret"), GO_API)
        before = time.time()
        answer = c.exchange([3, 7], metadata=good)
        assert answer.access_token and auth.validate_working_token(answer.access_token)
        assert before + 599 <= answer.expires_at.seconds <= time.time() + 601
        record = auth.exchanges[-1]
        assert record.requested_permissions == [3, 7] and record.call.header("authorization") == "Bearer secret"

        for metadata in [(("authorization", "Bearer wrong"), GO_API), (("authorization", "Bearer secret"),),
                         (GO_API,), (("authorization", "secret"), GO_API)]:
            with pytest.raises(grpc.RpcError) as caught:
                c.exchange(metadata=metadata)
            assert caught.value.code() == grpc.StatusCode.UNAUTHENTICATED

        auth.fail_next("GetInternalWorkingToken", grpc.StatusCode.UNAVAILABLE, "down")
        with pytest.raises(grpc.RpcError) as caught:
            c.exchange(metadata=good)
        assert caught.value.code() == grpc.StatusCode.UNAVAILABLE

        auth.omit_expires_at_next()
        auth.override_next(access_token="fixed", expires_at=-5)
        assert not c.exchange(metadata=good).HasField("expires_at")
        fixed = c.exchange(metadata=good)
        assert (fixed.access_token, fixed.expires_at.seconds) == ("fixed", -5)
        assert not auth.validate_working_token("fixed")  # already expired
        assert c.exchange(metadata=good).expires_at.seconds > time.time()
        c.close()


def test_runtime_requires_a_valid_working_token_when_auth_is_on():
    with start_authenticated_runtime({"raw": raw_ipc(lambda b: b)}, lifetime=600) as platform:
        auth_client, c = Clients(platform.auth_endpoint), Clients(platform.endpoint)
        token = auth_client.exchange().access_token
        auth_client.exchange()  # a second token keeps the first valid
        ok = (("authorization", f"Bearer {token}"), GO_API)
        assert c.enqueue("raw", b"", metadata=ok)
        assert c.call([("raw", b"z")], metadata=ok) == [b"z"]

        platform.auth.override_next(expires_at=time.time() - 1)
        expired = auth_client.exchange().access_token
        refused = [(), (GO_API,), (("authorization", f"Bearer {token}"),), (("authorization", "Bearer nope"), GO_API),
                   (("authorization", f"Bearer {expired}"), GO_API)]
        for metadata in refused:
            with pytest.raises(grpc.RpcError) as caught:
                c.enqueue("raw", b"", metadata=metadata)
            assert caught.value.code() == grpc.StatusCode.UNAUTHENTICATED
        with pytest.raises(grpc.RpcError) as caught:
            c.call([("raw", b"z")])
        assert caught.value.code() == grpc.StatusCode.UNAUTHENTICATED

        platform.auth.revoke(token)
        with pytest.raises(grpc.RpcError):
            c.enqueue("raw", b"", metadata=ok)
        auth_client.close()
        c.close()


def test_stop_cancels_in_flight_work_without_hanging():
    svc = start_runtime_service({"slow": raw_ipc(lambda b: b)}, delays={"slow": 60})
    c = Clients(svc.endpoint)
    c.enqueue("slow", b"")  # its worker sits in the delay
    outcome = []

    def long_call():
        try:
            c.call([("slow", b"")])
        except grpc.RpcError as exc:
            outcome.append(exc.code())

    caller = threading.Thread(target=long_call)
    caller.start()
    time.sleep(0.2)
    with pytest.raises(OSError):
        start_runtime_service({}, port=svc.port)  # the port is taken, not shared
    started = time.monotonic()
    svc.stop()
    caller.join(10)
    assert time.monotonic() - started < 10 and not caller.is_alive()
    assert outcome and outcome[0] != grpc.StatusCode.OK
    c.close()


def test_command_line_serves_until_interrupted():
    root = Path(__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=str(root / "local"))
    process = subprocess.Popen(
        [sys.executable, "-m", "orvik_local", "runtime", "--port", "0", "--functions",
         "orvik_local.functions:FUNCTIONS", "first=orvik_local.functions:row_count"],
        stdout=subprocess.PIPE, text=True, env=env)
    try:
        line = process.stdout.readline()
        assert line.startswith("runtime listening on http://127.0.0.1:")
        c = Clients(line.split()[-1])
        answer = c.poll_until(c.enqueue("first", table(x=[1, 2])), lambda a: a.status == COMPLETED)
        assert values(answer.results[0].feather_stream, "rows") == [2]
        assert c.call([("add_one", table(x=[1, 2]))]) and values(c.call([("add_one", table(x=[1, 2]))])[0]) == [2, 3]
        c.close()
        process.send_signal(signal.SIGINT)
        assert process.wait(10) == 0
    finally:
        process.kill()
