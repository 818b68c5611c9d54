"""Local runtime service: queues remote calls of registered Python functions and
runs them, and answers synchronous calls over the bidirectional stream.

A function takes the call's input as a pyarrow Table (or the raw bytes, when
decorated with `raw_ipc`) and returns its result as one chunk (a Table,
RecordBatch, dict of columns or IPC bytes), a list of chunks, a generator of
chunks (each yielded chunk is visible to pollers at once), or None (no chunk).

    with start_runtime_service({"echo": lambda t: t}) as svc:
        ...  # point a client at svc.endpoint
"""

from __future__ import annotations

import collections
import threading
import time
import traceback
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Iterator, Mapping

import grpc
import pyarrow as pa

from orvik_local import protos
from orvik_local._grpc_kit import (
    DEFAULT_GARBAGE,
    DEFAULT_MAX_MESSAGE_BYTES,
    LoopbackService,
    ReceivedCall,
    ServiceError,
)

runtime_pb2 = protos.load("orvik/runtime/v1/runtime_pb2")
common_pb2 = protos.load("orvik/common/v1/common_pb2")

UNSPECIFIED, PENDING, RUNNING, COMPLETED, FAILED = range(5)
STATUS_WORDS = {UNSPECIFIED: "unspecified", PENDING: "pending", RUNNING: "running",
                COMPLETED: "completed", FAILED: "failed"}

ASYNC_SERVICE = "/orvik.runtime.v1.AsyncRemoteCallService/"
SYNC_SERVICE = "/orvik.runtime.v1.RemoteCallService/"

Function = Callable[[Any], Any]

__all__ = [
    "RuntimeService", "start_runtime_service", "raw_ipc", "table_to_ipc", "ipc_to_table",
    "PENDING", "RUNNING", "COMPLETED", "FAILED", "STATUS_WORDS", "DEFAULT_GARBAGE",
]


def raw_ipc(function: Function) -> Function:
    """Marks a function that takes the input bytes as they arrived instead of a Table."""
    function.raw_ipc = True
    return function


def table_to_ipc(data: Any) -> bytes:
    """One result chunk as columnar-IPC stream bytes."""
    if isinstance(data, (bytes, bytearray, memoryview)):
        return bytes(data)
    if isinstance(data, Mapping):
        data = pa.table(data)
    if isinstance(data, (pa.Table, pa.RecordBatch)):
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, data.schema) as writer:
            writer.write(data)
        return sink.getvalue().to_pybytes()
    raise TypeError(f"a result chunk must be a pyarrow Table, RecordBatch, dict or bytes, not {type(data).__name__}")


def ipc_to_table(data: bytes) -> pa.Table:
    """Reads an IPC stream or file (feather v2); empty bytes are an empty table."""
    if not data:
        return pa.table({})
    try:
        return pa.ipc.open_stream(data).read_all()
    except pa.ArrowInvalid as stream_error:
        try:
            return pa.ipc.open_file(pa.BufferReader(data)).read_all()
        except pa.ArrowInvalid:
            raise ValueError(f"input is not a columnar-IPC stream: {stream_error}") from None


def _result_chunks(result: Any) -> Iterator[bytes]:
    if result is None:
        return
    if isinstance(result, (bytes, bytearray, memoryview, Mapping, pa.Table, pa.RecordBatch)):
        yield table_to_ipc(result)
        return
    for chunk in result:
        if chunk is not None:
            yield table_to_ipc(chunk)


def _argument(function: Function, input_ipc: bytes) -> Any:
    """The function's argument; raises ValueError when the input does not decode."""
    return input_ipc if getattr(function, "raw_ipc", False) else ipc_to_table(input_ipc)


def _error_record(exc: BaseException) -> Any:
    return common_pb2.OrvikError(
        message=f"{type(exc).__name__}: {exc}",
        exception=common_pb2.OrvikException(
            kind=type(exc).__name__,
            message=str(exc),
            stacktrace="".join(traceback.format_exception(exc)),
        ),
    )


@dataclass
class _Call:
    call_id: str
    function: str
    input_ipc: bytes
    status: int = PENDING
    chunks: list[bytes] = field(default_factory=list)
    errors: list[Any] = field(default_factory=list)


class RuntimeService(LoopbackService):
    """The runtime service on 127.0.0.1; also the handle tests and demos hold.

    Attributes: `endpoint` ("http://127.0.0.1:PORT"), `port`, `calls` (every
    received call with its metadata and requests). Fault hooks (method names
    "EnqueueRemoteCall", "PollRemoteCall", "PurgeQueue", "CallFunction"):
    `fail_next`, `garbage_next`, `answer_next`, `oversize_next`, `delay_next`,
    `clear_faults`.
    """

    SERVICE_LABEL = "runtime"
    SERVICE_METHODS = {
        ASYNC_SERVICE + "EnqueueRemoteCall": ("unary", runtime_pb2.EnqueueRemoteCallRequest),
        ASYNC_SERVICE + "PollRemoteCall": ("unary", runtime_pb2.PollRemoteCallRequest),
        ASYNC_SERVICE + "PurgeQueue": ("unary", runtime_pb2.PurgeQueueRequest),
        SYNC_SERVICE + "CallFunction": ("bidi", runtime_pb2.CallFunctionRequest),
    }

    def __init__(self, functions: Mapping[str, Function] | None = None, *, port: int = 0,
                 delays: Mapping[str, float] | None = None, auth: Any = None,
                 max_receive_message_bytes: int = DEFAULT_MAX_MESSAGE_BYTES,
                 max_send_message_bytes: int = DEFAULT_MAX_MESSAGE_BYTES):
        if functions is None:
            from orvik_local.functions import FUNCTIONS
            functions = FUNCTIONS
        self._lock = threading.Condition()
        self._functions: dict[str, Function] = {}
        self._queues: dict[str, collections.deque[_Call]] = {}
        self._workers: dict[str, threading.Thread] = {}
        self._paused: set[str] = set()
        self._paused_all = False
        self._delays: dict[str, float] = dict(delays or {})
        self._calls_by_id: dict[str, _Call] = {}
        self._validator = _token_validator(auth)
        for name, function in functions.items():
            if not callable(function):
                raise TypeError(f"function {name!r} is not callable")
        super().__init__(port=port, max_receive_message_bytes=max_receive_message_bytes,
                         max_send_message_bytes=max_send_message_bytes)
        for name, function in functions.items():
            self.register(name, function)

    # --- configuration ---------------------------------------------------

    def register(self, name: str, function: Function) -> None:
        """Registers (or replaces) a function; each function has its own queue and worker."""
        if not callable(function):
            raise TypeError(f"function {name!r} is not callable")
        with self._lock:
            self._functions[name] = function
            self._queues.setdefault(name, collections.deque())
            if name not in self._workers:
                worker = threading.Thread(target=self._work, args=(name,), daemon=True,
                                          name=f"orvik-runtime-{name}")
                self._workers[name] = worker
                worker.start()

    def set_delay(self, function: str, seconds: float) -> None:
        """Each run of `function` (queued or synchronous) first waits `seconds`."""
        with self._lock:
            self._delays[function] = float(seconds)

    def require_auth(self, auth: Any) -> None:
        """Requires a working token from now on (None lifts the requirement).

        `auth` is an AuthService (or anything with `validate_working_token`) or
        a callable taking the token and returning whether it is valid."""
        self._validator = _token_validator(auth)

    def pause(self, function: str | None = None) -> None:
        """Queued calls of `function` (of every function when None) stay pending."""
        with self._lock:
            if function is None:
                self._paused_all = True
            else:
                self._paused.add(function)

    def resume(self, function: str | None = None) -> None:
        with self._lock:
            if function is None:
                self._paused_all = False
                self._paused.clear()
            else:
                self._paused.discard(function)
            self._lock.notify_all()

    def call_status(self, call_id: str) -> tuple[int, int]:
        """(status number, number of result chunks so far) of a queued call."""
        with self._lock:
            call = self._calls_by_id[call_id]
            return call.status, len(call.chunks)

    # --- authentication ----------------------------------------------------

    def authorize(self, call: ReceivedCall) -> None:
        validator = self._validator
        if validator is None:
            return
        if call.header("x-orvik-server") != "go-api":
            raise ServiceError(grpc.StatusCode.UNAUTHENTICATED, 'missing header "x-orvik-server: go-api"')
        authorization = call.header("authorization")
        if not isinstance(authorization, str) or not authorization.startswith("Bearer "):
            raise ServiceError(grpc.StatusCode.UNAUTHENTICATED, "missing bearer token")
        if not validator(authorization[len("Bearer "):]):
            raise ServiceError(grpc.StatusCode.UNAUTHENTICATED, "invalid or expired working token")

    # --- AsyncRemoteCallService ------------------------------------------

    def handle_EnqueueRemoteCall(self, request, call: ReceivedCall):
        kind = request.input.WhichOneof("value") if request.HasField("input") else None
        if kind == "input_text":
            raise ServiceError(grpc.StatusCode.INVALID_ARGUMENT, "text input is not supported; send input_ipc")
        queued = _Call(call_id=f"call-{uuid.uuid4().hex}", function=request.function_name,
                       input_ipc=request.input.input_ipc if kind else b"")
        with self._lock:
            if request.function_name not in self._functions:
                raise ServiceError(grpc.StatusCode.NOT_FOUND, f"unknown function: {request.function_name}")
            self._calls_by_id[queued.call_id] = queued
            self._queues[request.function_name].append(queued)
            self._lock.notify_all()
        return runtime_pb2.EnqueueRemoteCallResponse(call_id=queued.call_id)

    def handle_PollRemoteCall(self, request, call: ReceivedCall):
        with self._lock:
            queued = self._calls_by_id.get(request.call_id)
            if queued is None:
                raise ServiceError(grpc.StatusCode.NOT_FOUND, f"unknown call id: {request.call_id}")
            start = _parse_cursor(request.cursor, len(queued.chunks))
            # Status and chunks are read together: a call never reads as
            # finished while some of its chunks are still undelivered.
            status, chunks, errors = queued.status, queued.chunks[start:], list(queued.errors)
            end = len(queued.chunks)
        return runtime_pb2.PollRemoteCallResponse(
            status=status,
            results=[runtime_pb2.CallFunctionResponse(feather_stream=c) for c in chunks],
            cursor=str(end),
            errors=errors,
        )

    def handle_PurgeQueue(self, request, call: ReceivedCall):
        target = request.WhichOneof("target")
        if target is None:
            raise ServiceError(grpc.StatusCode.INVALID_ARGUMENT, "purge request names no target")
        with self._lock:
            if target == "function_name":
                names = [request.function_name]
            else:
                names = list(self._queues) if request.all else []
            removed = {name: self._purge_locked(name) for name in names}
        return runtime_pb2.PurgeQueueResponse(items_removed_by_function=removed)

    def _purge_locked(self, name: str) -> int:
        queue = self._queues.get(name)
        if not queue:
            return 0
        count = len(queue)
        for purged in queue:
            purged.status = FAILED
            purged.errors.append(common_pb2.OrvikError(message=f"call {purged.call_id} was purged from the queue"))
        queue.clear()
        return count

    # --- RemoteCallService -----------------------------------------------

    def handle_CallFunction(self, requests: Iterator[Any], call: ReceivedCall):
        for request in requests:
            with self._lock:
                function = self._functions.get(request.function_name)
                delay = self._delays.get(request.function_name, 0.0)
            if function is None:
                raise ServiceError(grpc.StatusCode.NOT_FOUND, f"unknown function: {request.function_name}")
            if self.wait_stopping(delay):
                raise ServiceError(grpc.StatusCode.UNAVAILABLE, "service is stopping")
            try:
                argument = _argument(function, request.input_ipc)
            except ValueError as exc:
                raise ServiceError(grpc.StatusCode.INVALID_ARGUMENT, str(exc)) from None
            try:
                chunks = _result_chunks(function(argument))
            except Exception as exc:
                raise ServiceError(grpc.StatusCode.INTERNAL,
                                   f"function {request.function_name} failed: {type(exc).__name__}: {exc}") from None
            while True:
                try:
                    chunk = next(chunks)
                except StopIteration:
                    break
                except Exception as exc:
                    raise ServiceError(grpc.StatusCode.INTERNAL,
                                       f"function {request.function_name} failed: {type(exc).__name__}: {exc}") from None
                yield runtime_pb2.CallFunctionResponse(feather_stream=chunk)

    # --- the workers ---------------------------------------------------------

    def _work(self, name: str) -> None:
        while True:
            with self._lock:
                while not self.stopping.is_set() and (
                        not self._queues[name] or self._paused_all or name in self._paused):
                    self._lock.wait()
                if self.stopping.is_set():
                    return
                queued = self._queues[name].popleft()
                queued.status = RUNNING
                function = self._functions[name]
                delay = self._delays.get(name, 0.0)
            if self.wait_stopping(delay):
                return
            self._run(queued, function)

    def _run(self, queued: _Call, function: Function) -> None:
        try:
            argument = _argument(function, queued.input_ipc)
        except ValueError as exc:
            self._finish(queued, FAILED, common_pb2.OrvikError(message=str(exc)))
            return
        try:
            for chunk in _result_chunks(function(argument)):
                with self._lock:
                    queued.chunks.append(chunk)
        except BaseException as exc:  # even SystemExit must not kill the function's worker
            self._finish(queued, FAILED, _error_record(exc))
        else:
            self._finish(queued, COMPLETED, None)

    def _finish(self, queued: _Call, status: int, error: Any) -> None:
        with self._lock:
            queued.status = status
            if error is not None:
                queued.errors.append(error)

    def on_stop(self) -> None:
        with self._lock:
            self._lock.notify_all()
            workers = list(self._workers.values())
        # A worker still inside a user function is a daemon thread: give the
        # workers a moment together, but never let a stuck function block the stop.
        deadline = time.monotonic() + 1.0
        for worker in workers:
            worker.join(timeout=max(0.0, deadline - time.monotonic()))

    # --- oversized answers for the fault hooks -----------------------------

    def oversized(self, method: str, min_bytes: int) -> bytes:
        filler = min_bytes + 1
        if method == "EnqueueRemoteCall":
            message = runtime_pb2.EnqueueRemoteCallResponse(call_id="x" * filler)
        elif method == "PurgeQueue":
            message = runtime_pb2.PurgeQueueResponse(items_removed_by_function={"x" * filler: 1})
        elif method == "PollRemoteCall":
            message = runtime_pb2.PollRemoteCallResponse(
                status=RUNNING, results=[runtime_pb2.CallFunctionResponse(feather_stream=b"\0" * filler)])
        else:
            message = runtime_pb2.CallFunctionResponse(feather_stream=b"\0" * filler)
        return message.SerializeToString()


def _parse_cursor(cursor: str, available: int) -> int:
    if not cursor:
        return 0
    if not cursor.isdigit() or int(cursor) > available:
        raise ServiceError(grpc.StatusCode.INVALID_ARGUMENT, f"invalid cursor: {cursor!r}")
    return int(cursor)


def _token_validator(auth: Any) -> Callable[[str], bool] | None:
    if auth is None:
        return None
    if hasattr(auth, "validate_working_token"):
        return auth.validate_working_token
    if callable(auth):
        return auth
    raise TypeError("auth must be an AuthService, an object with validate_working_token, or a callable")


def start_runtime_service(functions: Mapping[str, Function] | None = None, port: int = 0, *,
                          delays: Mapping[str, float] | None = None, auth: Any = None,
                          max_receive_message_bytes: int = DEFAULT_MAX_MESSAGE_BYTES,
                          max_send_message_bytes: int = DEFAULT_MAX_MESSAGE_BYTES) -> RuntimeService:
    """Starts a runtime service on 127.0.0.1 (port 0: any free port).

    The result is already serving; use it as a context manager or call `.stop()`.
    `functions` maps names to callables (default: the examples of
    orvik_local.functions); `delays` maps names to seconds each run waits first;
    `auth` makes every call require a valid working token (see `require_auth`).
    """
    return RuntimeService(functions, port=port, delays=delays, auth=auth,
                          max_receive_message_bytes=max_receive_message_bytes,
                          max_send_message_bytes=max_send_message_bytes)


# --- command line -----------------------------------------------------------


def cli_arguments(parser) -> None:
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--functions", nargs="*", default=[], metavar="[NAME=]MODULE:ATTR",
                        help="a callable (registered under NAME or its own name) or a dict of "
                             "name -> callable; default: orvik_local.functions:FUNCTIONS")
    parser.add_argument("--delay", action="append", default=[], metavar="NAME=SECONDS",
                        help="artificial delay before each run of a function")
    parser.add_argument("--max-message-bytes", type=int, default=DEFAULT_MAX_MESSAGE_BYTES,
                        help="largest message received or sent")
    parser.add_argument("--with-auth", action="store_true",
                        help="also start an authentication service and require its working tokens")
    parser.add_argument("--auth-port", type=int, default=0, help="port of the authentication service")
    parser.add_argument("--exchange-token", default=None,
                        help="exchange token the authentication service accepts (with --with-auth; "
                             "default 'local-exchange-token')")
    parser.add_argument("--token-lifetime", type=float, default=3600.0,
                        help="lifetime in seconds of issued working tokens (with --with-auth)")


def load_functions(entries: Iterable[str]) -> dict[str, Function]:
    import importlib

    found: dict[str, Function] = {}
    for entry in entries:
        name, _, target = entry.rpartition("=")
        module_name, _, attr = target.partition(":")
        if not module_name or not attr:
            raise SystemExit(f"--functions expects [NAME=]MODULE:ATTR, got {entry!r}")
        value = importlib.import_module(module_name)
        for part in attr.split("."):
            value = getattr(value, part)
        if isinstance(value, Mapping):
            if name:
                raise SystemExit(f"{entry!r}: NAME= applies to one callable, not a dict")
            found.update(value)
        elif callable(value):
            found[name or attr.rsplit(".", 1)[-1]] = value
        else:
            raise SystemExit(f"{entry!r} is neither a callable nor a dict of callables")
    return found


def cli_start(args) -> list[LoopbackService]:
    functions = load_functions(args.functions) if args.functions else None
    delays = {}
    for entry in args.delay:
        name, _, seconds = entry.partition("=")
        try:
            delays[name] = float(seconds)
        except ValueError:
            raise SystemExit(f"--delay expects NAME=SECONDS, got {entry!r}") from None
    started: list[LoopbackService] = []
    auth = None
    if args.with_auth:
        from orvik_local.auth_service import DEFAULT_EXCHANGE_TOKEN, start_auth_service
        auth = start_auth_service(args.auth_port, lifetime=args.token_lifetime,
                                  exchange_token=args.exchange_token or DEFAULT_EXCHANGE_TOKEN)
        started.append(auth)
    try:
        started.append(start_runtime_service(functions, args.port, delays=delays, auth=auth,
                                             max_receive_message_bytes=args.max_message_bytes,
                                             max_send_message_bytes=args.max_message_bytes))
    except BaseException:
        for service in started:
            service.stop()
        raise
    return started
