"""RemoteCallClient end to end against the local runtime service: the module
contract, argument conversion, every method, the error mapping, threads and
Ctrl-C."""

import inspect
import math
import os
import shutil
import subprocess
import sys
import textwrap
import threading
import time

# First: a protobuf runtime loaded before the native library (grpc_tools
# bundles one) breaks the system protobuf's start-up under AddressSanitizer.
from orvikcompute import _native  # isort: skip

import grpc
import pyarrow as pa
import pytest

from orvik_local import protos
from orvik_local.runtime_service import FAILED, ipc_to_table, start_runtime_service, table_to_ipc

runtime_pb2 = protos.load("orvik/runtime/v1/runtime_pb2")

RemoteCallClient = _native.RemoteCallClient
# A port nothing listens on: connecting is refused at once.
DEAD = "http://127.0.0.1:1"
TABLE = pa.table({"a": [1, 2, 3]})
DATA = table_to_ipc(TABLE)


@pytest.fixture(scope="module")
def service():
    with start_runtime_service() as svc:
        yield svc


@pytest.fixture
def svc(service):
    service.clear_faults()
    service.clear_calls()
    service.resume()
    yield service
    service.clear_faults()
    service.resume()


@pytest.fixture
def client(svc):
    return RemoteCallClient(svc.endpoint)


def table_of(chunks):
    return pa.concat_tables([ipc_to_table(c) for c in chunks])


# --- the module contract ------------------------------------------------------


def test_module_registers_names_in_contract_order():
    names = [n for n in vars(_native) if not n.startswith("__")]
    remote = ["RemoteCallClient", "RemoteCallStatusError", "RemoteCallUnavailableError", "RemoteCallTransportError"]
    assert names[0] == "RemoteCallClient"
    positions = [names.index(n) for n in remote]
    assert positions == sorted(positions)
    if "notebook_source_dependencies" in names:
        assert names.index("notebook_source_dependencies") == 1
        assert positions[1] == 2
    if "resolve_service_auth_context" in names:
        assert names.index("resolve_service_auth_context") == positions[-1] + 1


def test_class_and_method_signatures():
    assert RemoteCallClient.__module__ == "orvikcompute._native"
    assert RemoteCallClient.__text_signature__ == (
        "(endpoint, metadata=None, use_tls=None, initial_poll_delay_ms=50, max_poll_delay_ms=5000, "
        "poll_backoff_multiplier=1.7, max_message_size=None, auth_endpoint=None, exchange_token=None, "
        "requested_permissions=None, auth_rpc_timeout_ms=None, auth_retry_interval_ms=None)")
    assert RemoteCallClient.__doc__ is None
    assert str(inspect.signature(RemoteCallClient)) == RemoteCallClient.__text_signature__
    methods = {
        "enqueue": "($self, name, input_ipc, metadata=None)",
        "poll_next": "($self, call_id, cursor=None, poll_count=0)",
        "call_ipc": "($self, name, input_ipc, metadata=None)",
        "get_result_chunks": "($self, call_id)",
        "purge_function": "($self, function_name)",
        "purge_all": "($self)",
    }
    for name, signature in methods.items():
        method = getattr(RemoteCallClient, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ is None, name


@pytest.mark.parametrize("name", ["RemoteCallStatusError", "RemoteCallUnavailableError", "RemoteCallTransportError"])
def test_exception_classes(name):
    cls = getattr(_native, name)
    assert cls.__bases__ == (RuntimeError,)
    assert f"{cls.__module__}.{cls.__qualname__}" == f"orvikcompute._native.{name}"
    assert cls.__doc__ is None
    # Created once: importing again hands out the very same object.
    import importlib

    assert getattr(importlib.import_module("orvikcompute._native"), name) is cls


def test_both_modules_are_one_library_instance():
    import _volume_native

    assert _volume_native.__file__ == _native.__file__
    shared = [n for n in vars(_volume_native) if not n.startswith("__")]
    for name in shared:
        assert getattr(_volume_native, name) is getattr(_native, name), name


# --- constructor arguments -------------------------------------------------------

CONSTRUCTOR_ERRORS = [
    # (keyword arguments, exception, text that must appear)
    ({"endpoint": 1}, TypeError, "endpoint"),
    ({"endpoint": b"http://x"}, TypeError, "endpoint"),
    ({"metadata": "ab"}, TypeError, "metadata"),
    ({"metadata": {"a": "b"}}, TypeError, "metadata"),
    ({"metadata": [("a",)]}, TypeError, "metadata"),
    ({"metadata": [("a", "b", "c")]}, TypeError, "metadata"),
    ({"metadata": [["a", "b"]]}, TypeError, "metadata"),
    ({"metadata": [("a", 1)]}, TypeError, "metadata"),
    ({"use_tls": 1}, TypeError, "use_tls"),
    ({"use_tls": "yes"}, TypeError, "use_tls"),
    ({"initial_poll_delay_ms": None}, TypeError, "initial_poll_delay_ms"),
    ({"initial_poll_delay_ms": 1.5}, TypeError, "initial_poll_delay_ms"),
    ({"initial_poll_delay_ms": -1}, OverflowError, "initial_poll_delay_ms"),
    ({"max_poll_delay_ms": "5"}, TypeError, "max_poll_delay_ms"),
    ({"max_poll_delay_ms": 2**64}, OverflowError, "max_poll_delay_ms"),
    ({"poll_backoff_multiplier": None}, TypeError, "poll_backoff_multiplier"),
    ({"poll_backoff_multiplier": "2"}, TypeError, "poll_backoff_multiplier"),
    ({"max_message_size": -1}, OverflowError, "max_message_size"),
    ({"max_message_size": 1.0}, TypeError, "max_message_size"),
    ({"auth_endpoint": 5, "exchange_token": "t"}, TypeError, "auth_endpoint"),
    ({"requested_permissions": "12"}, TypeError, "requested_permissions"),
    ({"requested_permissions": [1, "2"]}, TypeError, "requested_permissions"),
    ({"requested_permissions": [2**31]}, OverflowError, "requested_permissions"),
    ({"auth_rpc_timeout_ms": -5}, OverflowError, "auth_rpc_timeout_ms"),
    ({"auth_retry_interval_ms": "1"}, TypeError, "auth_retry_interval_ms"),
    # Configuration errors, before any connection attempt.
    ({"auth_endpoint": "http://auth"}, RuntimeError, "auth_endpoint and exchange_token must be provided together"),
    ({"exchange_token": "t"}, RuntimeError, "auth_endpoint and exchange_token must be provided together"),
    ({"auth_endpoint": "a", "exchange_token": "t", "requested_permissions": [3, 40, 50]},
     RuntimeError, "unknown permission value: 40"),
    ({"auth_endpoint": "a", "exchange_token": "t", "requested_permissions": (-1,)},
     RuntimeError, "unknown permission value: -1"),
]


@pytest.mark.parametrize("kwargs, error, text", CONSTRUCTOR_ERRORS)
def test_constructor_argument_errors(kwargs, error, text):
    kwargs = {"endpoint": DEAD, **kwargs}
    with pytest.raises(error) as info:
        RemoteCallClient(**kwargs)
    assert type(info.value) is error  # never a subclass raised for a transport failure
    assert text in str(info.value)


def test_auth_arguments_ignored_without_both_auth_values(svc):
    # Permissions and times are not checked when service auth is off.
    RemoteCallClient(svc.endpoint, requested_permissions=[99], auth_rpc_timeout_ms=1, auth_retry_interval_ms=2)


def test_positional_arguments_and_accepted_forms(svc):
    RemoteCallClient(svc.endpoint, [("x-a", "1")], None, 10, 100, 2.0, None)
    RemoteCallClient(svc.endpoint, metadata=(("x-a", "1"),), poll_backoff_multiplier=2, max_message_size=0)


ENDPOINT_CASES = [
    # (endpoint template, use_tls, connects in plain text)
    ("http://127.0.0.1:{port}", None, True),
    ("http://127.0.0.1:{port}", True, True),  # the scheme wins over use_tls
    ("127.0.0.1:{port}", False, True),
    ("127.0.0.1:{port}", None, False),  # no scheme: TLS by default
    ("https://127.0.0.1:{port}", False, False),  # the scheme wins over use_tls
    ("grpc://127.0.0.1:{port}", False, True),  # another scheme: use_tls decides
    ("grpc://127.0.0.1:{port}", True, False),
]


@pytest.mark.parametrize("template, use_tls, plain", ENDPOINT_CASES)
def test_endpoint_scheme_and_use_tls(svc, template, use_tls, plain):
    endpoint = template.format(port=svc.port)
    if plain:
        client = RemoteCallClient(endpoint, use_tls=use_tls)
        assert client.purge_function("echo") == 0
    else:
        # The service speaks plain HTTP/2: a TLS handshake cannot succeed.
        with pytest.raises(_native.RemoteCallTransportError) as info:
            RemoteCallClient(endpoint, use_tls=use_tls)
        assert info.value.args[0].startswith("transport error: ")


def test_connect_failures():
    with pytest.raises(_native.RemoteCallTransportError) as info:
        RemoteCallClient(DEAD)
    assert info.value.args == ("transport error: failed to connect to 127.0.0.1:1",)
    with pytest.raises(RuntimeError) as info:
        RemoteCallClient("http://bad host:1")
    assert type(info.value) is RuntimeError
    assert info.value.args == ("invalid endpoint URI `http://bad host:1`: invalid uri character",)


def test_endpoint_passwords_never_reach_error_texts():
    with pytest.raises(RuntimeError) as info:
        RemoteCallClient("http://user:SECRET@127.0.0.1:1")
    assert info.value.args == ("invalid endpoint URI `http://***@127.0.0.1:1`: invalid authority",)


def test_configured_metadata(svc):
    with pytest.raises(RuntimeError) as info:
        RemoteCallClient(svc.endpoint, metadata=[("bad key", "v")])
    assert info.value.args == ("invalid metadata key `bad key`: invalid gRPC metadata key name",)
    with pytest.raises(RuntimeError) as info:
        RemoteCallClient(svc.endpoint, metadata=[("x-k", "a\nb")])
    assert info.value.args == ("invalid metadata value for `x-k`: failed to parse metadata value",)

    client = RemoteCallClient(svc.endpoint, metadata=[("X-Team", "one"), ("x-env", "dev"), ("x-team", "two")])
    client.enqueue("echo", DATA, metadata=[("x-env", "call")])
    call = svc.calls_of("EnqueueRemoteCall")[-1]
    assert call.header("x-team") == "two"  # the later duplicate wins
    assert call.header("x-env") == "call"  # per-call pairs override configured ones
    assert [k for k, _ in call.metadata].count("x-team") == 1


def test_metadata_that_http2_carries_is_sent(client, svc):
    # A tab inside a value is a valid HTTP/2 header field.
    client.enqueue("echo", DATA, metadata=[("x-tab", "a\tb")])
    assert svc.calls_of("EnqueueRemoteCall")[-1].header("x-tab") == "a\tb"
    # So is every token character in a key: the client sends it; this
    # service's gRPC library refuses it, and that answer is a status.
    with pytest.raises(_native.RemoteCallStatusError) as info:
        client.enqueue("echo", DATA, metadata=[("X-Token!#$%&'*+^`|~", "v")])
    assert info.value.args == (13, "Illegal header key: x-token!#$%&'*+^`|~")


def test_metadata_larger_than_the_server_takes_is_refused_with_a_message(client):
    pairs = [(f"x-k{i}", "v" * 16) for i in range(12500)]
    with pytest.raises(_native.RemoteCallStatusError) as info:
        client.enqueue("echo", DATA, metadata=pairs)
    code, message = info.value.args
    assert code == 8 and message, info.value.args  # RESOURCE_EXHAUSTED, and why


def test_per_call_metadata_errors_send_nothing(client, svc):
    for method, args in [("enqueue", ("echo", DATA)), ("call_ipc", ("echo", DATA))]:
        for bad in ["bad\x01", "nul\x00", "cr\r", "lf\n"]:
            with pytest.raises(RuntimeError) as info:
                getattr(client, method)(*args, metadata=[("x-k", bad)])
            assert info.value.args == ("invalid metadata value for `x-k`: failed to parse metadata value",)
        with pytest.raises(RuntimeError) as info:
            getattr(client, method)(*args, metadata=[("k-bin", "v")])
        assert info.value.args == ("invalid metadata key `k-bin`: invalid gRPC metadata key name",)
    assert svc.calls == []


METHOD_ARGUMENT_ERRORS = [
    ("enqueue", ("echo", bytearray(DATA)), {}, TypeError, "input_ipc"),
    ("enqueue", ("echo", memoryview(DATA)), {}, TypeError, "input_ipc"),
    ("enqueue", ("echo", "text"), {}, TypeError, "input_ipc"),
    ("enqueue", (1, DATA), {}, TypeError, "name"),
    ("enqueue", ("echo", DATA), {"metadata": "ab"}, TypeError, "metadata"),
    ("enqueue", ("echo", DATA), {"metadata": {"a": "b"}}, TypeError, "metadata"),
    ("call_ipc", ("echo", bytearray(DATA)), {}, TypeError, "input_ipc"),
    ("call_ipc", ("echo", DATA), {"metadata": [("a", b"b")]}, TypeError, "metadata"),
    ("poll_next", (None,), {}, TypeError, "call_id"),
    ("poll_next", ("id",), {"cursor": 5}, TypeError, "cursor"),
    ("poll_next", ("id",), {"poll_count": -1}, OverflowError, "poll_count"),
    ("poll_next", ("id",), {"poll_count": 2**64}, OverflowError, "poll_count"),
    ("poll_next", ("id",), {"poll_count": None}, TypeError, "poll_count"),
    ("get_result_chunks", (b"id",), {}, TypeError, "call_id"),
    ("purge_function", (None,), {}, TypeError, "function_name"),
]


@pytest.mark.parametrize("method, args, kwargs, error, text", METHOD_ARGUMENT_ERRORS)
def test_method_argument_errors_send_nothing(client, svc, method, args, kwargs, error, text):
    with pytest.raises(error) as info:
        getattr(client, method)(*args, **kwargs)
    assert text in str(info.value)
    assert svc.calls == []


# --- the operations ------------------------------------------------------------


def test_enqueue_poll_to_completion(client, svc):
    svc.pause("add_one")
    call_id = client.enqueue("add_one", DATA)
    assert isinstance(call_id, str) and call_id

    first = client.poll_next(call_id)
    assert list(first) == ["status", "status_name", "chunks", "cursor", "error_message", "poll_count"]
    assert first["status"] == 1 and first["status_name"] == "pending"
    assert first["chunks"] == [] and first["error_message"] is None
    assert first["poll_count"] == 1
    second = client.poll_next(call_id, first["cursor"], first["poll_count"])
    assert second["poll_count"] == 2

    svc.resume("add_one")
    chunks, cursor, count = [], second["cursor"], second["poll_count"]
    for _ in range(200):
        result = client.poll_next(call_id, cursor, count)
        chunks += result["chunks"]
        cursor, count = result["cursor"], result["poll_count"]
        if result["status_name"] == "completed":
            break
    assert result["poll_count"] == 0
    assert table_of(chunks).column("a").to_pylist() == [2, 3, 4]


def test_poll_next_cursor_none_is_left_out_of_the_request(client, svc):
    call_id = client.enqueue("echo", DATA)
    client.poll_next(call_id, None)
    client.poll_next(call_id, "0")
    first, second = [c.raw_requests[0] for c in svc.calls_of("PollRemoteCall")]
    assert first == runtime_pb2.PollRemoteCallRequest(call_id=call_id).SerializeToString()
    assert runtime_pb2.PollRemoteCallRequest.FromString(second).cursor == "0"


def test_enqueue_empty_input_is_sent_as_present_and_empty(client, svc):
    with pytest.raises(_native.RemoteCallStatusError):
        client.enqueue("nope", b"")
    raw = svc.calls_of("EnqueueRemoteCall")[-1].raw_requests[0]
    assert raw == b"\x0a\x04nope\x12\x02\x0a\x00"


@pytest.mark.parametrize("status, name", [(9, "unknown"), (-3, "unknown"), (0, "unspecified"), (3, "completed")])
def test_poll_next_status_numbers(client, svc, status, name):
    svc.answer_next("PollRemoteCall", runtime_pb2.PollRemoteCallResponse(status=status, cursor="c"))
    result = client.poll_next("any", "c0", 7)
    assert (result["status"], result["status_name"]) == (status, name)
    assert result["poll_count"] == 0  # not pending or running: no back-off
    assert result["cursor"] == "c"


def test_poll_next_reports_failures_as_results(client, svc):
    svc.fail_next("PollRemoteCall", grpc.StatusCode.UNAVAILABLE, "gone")
    result = client.poll_next("id-1", "cur", 5)
    assert result["status"] == 4 and result["status_name"] == "failed"
    assert result["chunks"] == [] and result["cursor"] == "cur" and result["poll_count"] == 5
    assert result["error_message"].startswith("gRPC status: ")
    assert '"gone"' in result["error_message"]

    svc.answer_next("PollRemoteCall", runtime_pb2.PollRemoteCallResponse(status=FAILED, errors=[
        {"message": "first"}, {"message": "second"}]))
    reported = client.poll_next("id-1")
    assert reported["status_name"] == "failed" and reported["error_message"] == "first"


def test_poll_next_with_the_service_down():
    svc = start_runtime_service()
    try:
        client = RemoteCallClient(svc.endpoint)
    finally:
        svc.stop()
    result = client.poll_next("id", "cursor-3", 2)
    assert result["status"] == 4 and result["status_name"] == "failed"
    assert result["chunks"] == [] and result["cursor"] == "cursor-3" and result["poll_count"] == 2
    assert result["error_message"].startswith("gRPC status: status: Unavailable")
    with pytest.raises(_native.RemoteCallUnavailableError) as info:
        client.enqueue("echo", DATA)
    assert info.value.args[0].startswith("gRPC status: ")


def test_the_connection_is_made_again_after_the_service_restarts():
    svc = start_runtime_service()
    port = int(svc.endpoint.rsplit(":", 1)[1])
    client = RemoteCallClient(svc.endpoint)
    assert client.purge_function("f") == 0
    svc.stop()
    with pytest.raises(_native.RemoteCallUnavailableError):
        client.purge_function("f")
    # Failed attempts back off (1 s, growing), so calls right after the
    # restart may still fail fast; a few seconds later the client is back.
    svc = start_runtime_service(port=port)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                assert client.purge_function("f") == 0
                break
            except _native.RemoteCallUnavailableError:
                assert time.monotonic() < deadline, "no reconnect"
                time.sleep(0.1)
        assert time.monotonic() < deadline
    finally:
        svc.stop()


def test_backoff_multiplier_below_one_or_nan_becomes_one(svc):
    svc.pause("echo")
    for multiplier in [0.5, math.nan, math.inf]:
        client = RemoteCallClient(svc.endpoint, initial_poll_delay_ms=60, max_poll_delay_ms=5000,
                                  poll_backoff_multiplier=multiplier)
        call_id = client.enqueue("echo", DATA)
        start = time.monotonic()
        result = client.poll_next(call_id, None, 6)
        elapsed = time.monotonic() - start
        assert result["status_name"] == "pending" and result["poll_count"] == 7
        # 60 ms x 1.0^6; with 0.5 it would be ~1 ms, with NaN or inf the 5 s cap.
        assert 0.055 <= elapsed < 2.5, multiplier


def test_get_result_chunks_collects_every_poll(client):
    chunks = client.get_result_chunks(client.enqueue("slow_split_rows", DATA))
    assert [ipc_to_table(c).column("a").to_pylist() for c in chunks] == [[1], [2], [3]]


def test_get_result_chunks_failures(client, svc):
    with pytest.raises(RuntimeError) as info:
        client.get_result_chunks(client.enqueue("fail", DATA))
    assert type(info.value) is RuntimeError
    assert info.value.args == ("remote call failed: ValueError: fail was called with 3 rows",)

    svc.answer_next("PollRemoteCall", runtime_pb2.PollRemoteCallResponse(status=FAILED))
    with pytest.raises(RuntimeError) as info:
        client.get_result_chunks("whatever")
    assert info.value.args == ("remote call failed: Remote call failed",)


def test_call_ipc(client, svc):
    assert table_of(client.call_ipc("echo", DATA)) == TABLE
    assert len(client.call_ipc("split_rows", DATA, metadata=[("x-call", "1")])) == 3
    assert svc.calls_of("CallFunction")[-1].header("x-call") == "1"
    requests = svc.calls_of("CallFunction")[-1].requests
    assert [(r.function_name, r.input_ipc) for r in requests] == [("split_rows", DATA)]
    # A function with no result chunk: an empty list.
    assert client.call_ipc("split_rows", table_to_ipc(pa.table({"a": pa.array([], pa.int64())}))) == []
    with pytest.raises(_native.RemoteCallStatusError) as info:
        client.call_ipc("nope", DATA)
    assert info.value.args == (5, "unknown function: nope")


def test_purges(client, svc):
    svc.pause("row_count")
    svc.pause("echo")
    for _ in range(2):
        client.enqueue("row_count", DATA)
    client.enqueue("echo", DATA)
    assert client.purge_function("row_count") == 2
    assert client.purge_function("row_count") == 0
    removed = client.purge_all()
    assert removed["echo"] == 1 and all(isinstance(v, int) for v in removed.values())
    svc.answer_next("PurgeQueue", runtime_pb2.PurgeQueueResponse(items_removed_by_function={"other": 4}))
    assert client.purge_function("absent") == 0
    assert runtime_pb2.PurgeQueueRequest.FromString(svc.calls_of("PurgeQueue")[-1].raw_requests[0]).function_name == "absent"


# --- error mapping ---------------------------------------------------------------


def test_status_errors_map_to_exceptions(client, svc):
    svc.fail_next("EnqueueRemoteCall", grpc.StatusCode.PERMISSION_DENIED, "not yours")
    with pytest.raises(_native.RemoteCallStatusError) as info:
        client.enqueue("echo", DATA)
    assert info.value.args == (7, "not yours")

    svc.fail_next("PurgeQueue", grpc.StatusCode.UNAVAILABLE, "later")
    with pytest.raises(_native.RemoteCallUnavailableError) as info:
        client.purge_all()
    assert len(info.value.args) == 1
    assert info.value.args[0].startswith('gRPC status: status: Unavailable, message: "later"')

    svc.fail_next("CallFunction", grpc.StatusCode.INVALID_ARGUMENT, "bad input")
    with pytest.raises(_native.RemoteCallStatusError) as info:
        client.call_ipc("echo", DATA)
    assert info.value.args == (3, "bad input")


@pytest.mark.parametrize("method, call", [
    ("EnqueueRemoteCall", lambda c: c.enqueue("echo", DATA)),
    ("PurgeQueue", lambda c: c.purge_all()),
    ("CallFunction", lambda c: c.call_ipc("echo", DATA)),
    ("PollRemoteCall", lambda c: c.get_result_chunks("x")),
])
def test_garbage_answers_are_internal_errors(client, svc, method, call):
    svc.garbage_next(method)
    with pytest.raises(_native.RemoteCallStatusError) as info:
        call(client)
    code, message = info.value.args
    assert code == 13
    assert message.startswith("failed to decode Protobuf message: ")
    # The client survives and works on.
    assert client.purge_function("echo") == 0


@pytest.mark.parametrize("max_message_size, limit", [(None, 4 * 1024 * 1024), (1000, 1000)])
@pytest.mark.parametrize("method, call", [
    ("EnqueueRemoteCall", lambda c: c.enqueue("echo", DATA)),
    ("CallFunction", lambda c: c.call_ipc("echo", DATA)),
    ("PollRemoteCall", lambda c: c.get_result_chunks("x")),
])
def test_response_size_limit(svc, max_message_size, limit, method, call):
    client = RemoteCallClient(svc.endpoint, max_message_size=max_message_size)
    svc.oversize_next(method, limit)
    with pytest.raises(_native.RemoteCallStatusError) as info:
        call(client)
    code, message = info.value.args
    assert code == 11
    found = int(message.split("found ")[1].split(" bytes")[0])
    assert found > limit
    assert message == f"Error, message length too large: found {found} bytes, the limit is: {limit} bytes"


def test_request_size_limit(svc):
    client = RemoteCallClient(svc.endpoint, max_message_size=100)
    with pytest.raises(_native.RemoteCallStatusError) as info:
        client.call_ipc("echo", b"\0" * 200)
    assert info.value.args[0] == 11
    assert svc.calls_of("CallFunction") == []


# --- threads and signals ---------------------------------------------------------


def test_threads_share_one_client(client):
    errors, results = [], {}

    def work(i):
        try:
            data = table_to_ipc(pa.table({"a": [i]}))
            queued = client.get_result_chunks(client.enqueue("add_one", data))
            direct = client.call_ipc("add_one", data)
            results[i] = (table_of(queued).column("a").to_pylist(), table_of(direct).column("a").to_pylist())
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []
    assert results == {i: ([i + 1], [i + 1]) for i in range(8)}


def test_the_interpreter_lock_is_released_while_waiting(client, svc):
    svc.delay_next("PurgeQueue", 0.5)
    ticks = 0
    done = threading.Event()

    def count():
        nonlocal ticks
        while not done.is_set():
            ticks += 1
            time.sleep(0.01)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        client.purge_all()
    finally:
        done.set()
        counter.join()
    assert ticks >= 10  # the other thread ran throughout the half second


@pytest.mark.parametrize("after", [0.0, 0.02, 0.1, 0.4])
@pytest.mark.parametrize("operation", ["get_result_chunks", "poll_next", "call_ipc"])
def test_ctrl_c_interrupts_a_blocked_call(client, svc, ctrl_c, operation, after):
    svc.pause("echo")
    call_id = client.enqueue("echo", DATA)
    svc.delay_next("CallFunction", 3.0)
    run = {
        "get_result_chunks": lambda: client.get_result_chunks(call_id),
        # Attempt 40 with the defaults waits the full 5 s cap after the poll.
        "poll_next": lambda: client.poll_next(call_id, None, 40),
        "call_ipc": lambda: client.call_ipc("echo", DATA),
    }[operation]
    reaction = ctrl_c.expect_prompt(run, after=after, release=lambda: svc.resume("echo"))
    assert reaction < ctrl_c.REACTION_LIMIT
    # The client is still usable afterwards.
    svc.resume("echo")
    assert table_of(client.get_result_chunks(call_id)) == TABLE


def test_clients_created_used_and_dropped_in_a_loop(svc):
    # Dropping a client right after a call once raced gRPC's teardown of its
    # shared callback queue and aborted the process within a few hundred rounds.
    for _ in range(300):
        RemoteCallClient(svc.endpoint).purge_function("echo")


# --- a misbehaving server (test-only, raw gRPC handlers) ------------------------


@pytest.fixture
def raw_server():
    """A server whose unary methods answer whatever stream `answers[method]` yields."""
    from concurrent import futures

    answers = {}

    class Handler(grpc.GenericRpcHandler):
        def service(self, details):
            name = details.method.rsplit("/", 1)[-1]
            if name not in answers:
                return None
            return grpc.stream_stream_rpc_method_handler(lambda requests, context: iter(answers[name]))

    server = grpc.server(futures.ThreadPoolExecutor(4), handlers=[Handler()])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    try:
        yield f"http://127.0.0.1:{port}", answers
    finally:
        server.stop(0)


def test_unary_answer_without_a_message(raw_server):
    endpoint, answers = raw_server
    answers["PurgeQueue"] = []
    client = RemoteCallClient(endpoint)
    with pytest.raises(_native.RemoteCallStatusError) as info:
        client.purge_all()
    assert info.value.args == (13, "Missing response message.")


def test_unary_answer_with_two_messages_takes_the_first_and_does_not_hang(raw_server):
    endpoint, answers = raw_server
    first = runtime_pb2.EnqueueRemoteCallResponse(call_id="first").SerializeToString()
    second = runtime_pb2.EnqueueRemoteCallResponse(call_id="second").SerializeToString()
    answers["EnqueueRemoteCall"] = [first, second]
    assert RemoteCallClient(endpoint).enqueue("echo", DATA) == "first"


def test_an_unknown_method_is_a_status_error(raw_server):
    endpoint, _ = raw_server
    with pytest.raises(_native.RemoteCallStatusError) as info:
        RemoteCallClient(endpoint).call_ipc("echo", DATA)
    assert info.value.args[0] == 12  # UNIMPLEMENTED


# --- fork ------------------------------------------------------------------------

FORK_SCRIPT = textwrap.dedent("""
    import os, sys
    from orvikcompute._native import RemoteCallClient
    endpoint = sys.argv[1]
    parent = RemoteCallClient(endpoint)
    parent.enqueue("echo", b"")
    pid = os.fork()
    if pid == 0:
        code = 10
        try:
            try:
                parent.enqueue("echo", b"")
                code = 11  # the inherited client must not work (nor hang)
            except RuntimeError as error:
                if "cannot be used after fork()" not in str(error):
                    code = 12
                else:
                    failed = parent.poll_next("id", None, 0)
                    if failed["status_name"] != "failed" or "fork()" not in failed["error_message"]:
                        code = 13
                    else:
                        child = RemoteCallClient(endpoint)  # a client of its own works
                        child.enqueue("echo", b"")
                        code = 0 if child.purge_function("nothing") == 0 else 14
        finally:
            sys.stdout.flush()
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    parent.enqueue("echo", b"")  # the parent's client is untouched
    sys.exit(os.waitstatus_to_exitcode(status))
""")


def test_clients_across_fork(svc):
    env = dict(os.environ)
    done = subprocess.run([sys.executable, "-c", FORK_SCRIPT, svc.endpoint], env=env, timeout=60,
                          capture_output=True, text=True)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])


# --- TLS ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    """A gRPC server with a self-signed certificate for localhost and
    127.0.0.1, answering PurgeQueue; yields (port, path of the certificate)."""
    from concurrent import futures

    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command")
    folder = tmp_path_factory.mktemp("tls")
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                    "-out", str(cert), "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    answer = runtime_pb2.PurgeQueueResponse(items_removed_by_function={"f": 1}).SerializeToString()

    class Handler(grpc.GenericRpcHandler):
        def service(self, details):
            return grpc.unary_unary_rpc_method_handler(lambda request, context: answer)

    server = grpc.server(futures.ThreadPoolExecutor(2), handlers=[Handler()])
    credentials = grpc.ssl_server_credentials([(key.read_bytes(), cert.read_bytes())])
    port = server.add_secure_port("127.0.0.1:0", credentials)
    server.start()
    try:
        yield port, str(cert)
    finally:
        server.stop(0)


@pytest.mark.parametrize("host", ["localhost", "127.0.0.1"])
def test_tls_with_the_systems_trusted_roots(tls_server, monkeypatch, host):
    port, cert = tls_server
    # OpenSSL's default verify paths honour SSL_CERT_FILE: the test's CA
    # stands in for the system's roots.
    monkeypatch.setenv("SSL_CERT_FILE", cert)
    client = RemoteCallClient(f"https://{host}:{port}")
    assert client.purge_all() == {"f": 1}
    assert RemoteCallClient(f"{host}:{port}", use_tls=True).purge_function("f") == 1


def test_tls_refuses_an_untrusted_certificate(tls_server, monkeypatch, tmp_path):
    port, _ = tls_server
    empty = tmp_path / "no-roots.pem"
    empty.write_text("")
    monkeypatch.setenv("SSL_CERT_FILE", str(empty))
    monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path))
    with pytest.raises(_native.RemoteCallTransportError) as info:
        RemoteCallClient(f"https://localhost:{port}")
    assert info.value.args == (f"transport error: failed to connect to localhost:{port} with TLS",)
