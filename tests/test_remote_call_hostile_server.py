"""RemoteCallClient against a server that answers with malformed HTTP/2 and
gRPC: every answer ends as a Python exception (or a failed poll) with a
clear status, the process stays alive, and the client stays usable."""

# First: a protobuf runtime loaded before the native library (grpc_tools
# bundles one) breaks the system protobuf's start-up under AddressSanitizer.
from orvikcompute import _native  # isort: skip

import subprocess
import sys
from pathlib import Path

import pytest

from hostile_h2_server import HostileServer
from orvik_local import protos

runtime_pb2 = protos.load("orvik/runtime/v1/runtime_pb2")
RemoteCallClient = _native.RemoteCallClient

UNKNOWN, CANCELLED, OUT_OF_RANGE, INTERNAL, PERMISSION_DENIED = 2, 1, 11, 13, 7
LIMIT = 4 * 1024 * 1024


def answer(path: str) -> bytes:
    if path.endswith("/EnqueueRemoteCall"):
        return runtime_pb2.EnqueueRemoteCallResponse(call_id="call-1").SerializeToString()
    if path.endswith("/PollRemoteCall"):
        return runtime_pb2.PollRemoteCallResponse(status=3, cursor="c").SerializeToString()
    if path.endswith("/CallFunction"):
        return runtime_pb2.CallFunctionResponse(feather_stream=b"result").SerializeToString()
    return b""


@pytest.fixture
def server():
    with HostileServer(answer) as srv:
        yield srv


@pytest.fixture
def client(server):
    return RemoteCallClient(server.endpoint)


# (script, exception class, status code or None, message); "Unavailable"
# errors carry only their text.
STATUS_CASES = [
    ("headers_only", "RemoteCallStatusError", UNKNOWN, "No status received"),
    ("no_trailers", "RemoteCallStatusError", UNKNOWN, "No status received"),
    ("trailers_without_status", "RemoteCallStatusError", UNKNOWN, "No status received"),
    ("rst_mid_message", "RemoteCallStatusError", INTERNAL, "stream reset by the server with HTTP/2 error INTERNAL_ERROR"),
    ("goaway", "RemoteCallUnavailableError", None, None),
    ("lying_length", "RemoteCallStatusError", INTERNAL, "stream ended in the middle of a message (10 of 100 bytes)"),
    ("endless", "RemoteCallStatusError", OUT_OF_RANGE,
     f"Error, message length too large: found {1 << 30} bytes, the limit is: {LIMIT} bytes"),
    ("unknown_content_type", "RemoteCallStatusError", UNKNOWN, 'invalid content-type "text/html"'),
    ("garbage_status", "RemoteCallStatusError", UNKNOWN, 'invalid grpc-status "banana"'),
    ("proxy_502", "RemoteCallUnavailableError", None, None),
    ("percent_message", "RemoteCallStatusError", PERMISSION_DENIED, "caf\u00e9 100% %zz"),
    ("compressed", "RemoteCallStatusError", INTERNAL, "Compressed message received, but no compression was requested"),
]

OPERATIONS = {
    "enqueue": lambda c: c.enqueue("f", b"in"),
    "call_ipc": lambda c: c.call_ipc("f", b"in"),
    "purge_all": lambda c: c.purge_all(),
}


@pytest.mark.parametrize("operation", sorted(OPERATIONS))
@pytest.mark.parametrize("script, exc_name, code, message", STATUS_CASES, ids=[c[0] for c in STATUS_CASES])
def test_malformed_answers_become_statuses(server, client, operation, script, exc_name, code, message):
    server.script = script
    with pytest.raises(getattr(_native, exc_name)) as info:
        OPERATIONS[operation](client)
    if code is not None:
        assert info.value.args == (code, message)
    else:
        assert info.value.args[0].startswith("gRPC status: status: Unavailable")
    # The same client works again once the server behaves.
    server.script = "good"
    assert client.enqueue("f", b"in") == "call-1"


@pytest.mark.parametrize("script", ["headers_only", "trailers_without_status", "lying_length", "endless"])
def test_poll_next_reports_malformed_answers_as_failed_polls(server, client, script):
    server.script = script
    result = client.poll_next("call-1", "c0", 3)
    assert result["status_name"] == "failed"
    assert result["cursor"] == "c0" and result["poll_count"] == 3 and result["chunks"] == []
    assert result["error_message"].startswith("gRPC status: status: ")


def test_a_slow_drip_of_single_bytes_is_read_whole(server, client):
    server.script = "slow_drip"
    assert client.enqueue("f", b"in") == "call-1"
    assert client.call_ipc("f", b"in") == [b"result"]


@pytest.mark.parametrize("script, status", [
    ("headers_only", 'status: Unknown, message: "No status received"'),
    ("garbage_status", 'status: Unknown, message: "invalid grpc-status \\"banana\\""'),
    ("proxy_502", 'status: Unavailable, message: "Received http2 header with status: 502"'),
])
def test_a_malformed_auth_answer_fails_the_constructor_cleanly(server, script, status):
    # The constructor keeps the interpreter lock during the exchange: the
    # authentication server runs in a process of its own.
    auth = subprocess.Popen([sys.executable, str(Path(__file__).with_name("hostile_h2_server.py")), script],
                            stdout=subprocess.PIPE, text=True)
    try:
        auth_endpoint = auth.stdout.readline().strip()
        with pytest.raises(RuntimeError) as info:
            RemoteCallClient(server.endpoint, auth_endpoint=auth_endpoint, exchange_token="x",
                             auth_rpc_timeout_ms=5000)
        assert str(info.value) == f'service auth error: {status}, details: b"", metadata: {{}}'
    finally:
        auth.kill()
        auth.wait()
