"""Pieces shared by the local gRPC stand-ins: a loopback server with raw-byte
handlers, fault injection per method, and a record of every call received.

Handlers see and return raw bytes (no serializers are registered), so a fault
can answer bytes that are not a valid message at all, and the record keeps the
exact request bytes a client put on the wire.
"""

from __future__ import annotations

import collections
import threading
from concurrent import futures
from dataclasses import dataclass, field
from typing import Any, Iterable, Iterator

import grpc

# Eleven 0xff bytes: a varint longer than ten bytes, which no protobuf
# decoder accepts, so every message type fails to decode it.
DEFAULT_GARBAGE = b"\xff" * 11
DEFAULT_MAX_MESSAGE_BYTES = 256 * 1024 * 1024


class ServiceError(Exception):
    """Raised inside a handler to end the call with a gRPC status."""

    def __init__(self, code: grpc.StatusCode, message: str):
        super().__init__(message)
        self.code = code
        self.message = message


@dataclass
class ReceivedCall:
    """One call as the service received it."""

    method: str  # short method name, e.g. "PollRemoteCall"
    metadata: tuple[tuple[str, Any], ...]  # every header, in arrival order
    raw_requests: list[bytes] = field(default_factory=list)  # exact request bytes
    requests: list[Any] = field(default_factory=list)  # decoded request messages
    code: grpc.StatusCode | None = None  # the status the call ended with

    def header(self, key: str) -> Any:
        """The last value received for `key`, or None."""
        found = None
        for k, v in self.metadata:
            if k == key:
                found = v
        return found


@dataclass
class _Fault:
    kind: str  # "status", "garbage", "oversize", "delay"
    remaining: int
    code: grpc.StatusCode | None = None
    message: str = ""
    payload: bytes = b""
    size: int = 0
    seconds: float = 0.0


class FaultPlan:
    """Per-method queues of injected faults; each call of a method consumes one
    use of the fault at the head of that method's queue."""

    def __init__(self, methods: Iterable[str]):
        self._methods = tuple(methods)
        self._lock = threading.Lock()
        self._queues: dict[str, collections.deque[_Fault]] = {
            m: collections.deque() for m in self._methods
        }

    def method_name(self, method: str) -> str:
        short = method.rsplit("/", 1)[-1]
        if short not in self._queues:
            raise ValueError(f"unknown method {method!r}; expected one of {', '.join(self._methods)}")
        return short

    def add(self, method: str, fault: _Fault) -> None:
        if fault.remaining < 1:
            raise ValueError("count must be at least 1")
        with self._lock:
            self._queues[self.method_name(method)].append(fault)

    def take(self, method: str) -> _Fault | None:
        with self._lock:
            queue = self._queues[method]
            if not queue:
                return None
            fault = queue[0]
            fault.remaining -= 1
            if fault.remaining == 0:
                queue.popleft()
            return fault

    def clear(self) -> None:
        with self._lock:
            for queue in self._queues.values():
                queue.clear()


class LoopbackService:
    """Base of a stand-in gRPC service bound to 127.0.0.1.

    Subclasses set `SERVICE_METHODS` ({full path: (kind, request class)} with
    kind "unary" or "bidi"), implement `handle_<Method>` and `oversized`.
    """

    SERVICE_METHODS: dict[str, tuple[str, type]] = {}

    def __init__(self, *, port: int = 0, max_receive_message_bytes: int = DEFAULT_MAX_MESSAGE_BYTES,
                 max_send_message_bytes: int = DEFAULT_MAX_MESSAGE_BYTES, max_workers: int = 32):
        methods = [path.rsplit("/", 1)[-1] for path in self.SERVICE_METHODS]
        self.faults = FaultPlan(methods)
        self._calls: list[ReceivedCall] = []
        self._calls_lock = threading.Lock()
        # Set on stop: every artificial wait watches it so stopping never hangs.
        self.stopping = threading.Event()
        self._executor = futures.ThreadPoolExecutor(max_workers=max_workers, thread_name_prefix=type(self).__name__)
        self._server = grpc.server(
            self._executor,
            handlers=[_Dispatcher(self)],
            options=[
                ("grpc.max_receive_message_length", max_receive_message_bytes),
                ("grpc.max_send_message_length", max_send_message_bytes),
                # Without this a second server could silently share the port.
                ("grpc.so_reuseport", 0),
            ],
        )
        try:
            bound = self._server.add_insecure_port(f"127.0.0.1:{port}")
        except RuntimeError as exc:
            self._executor.shutdown(wait=False)
            raise OSError(f"could not bind 127.0.0.1:{port}: {exc}") from None
        if bound == 0:
            self._executor.shutdown(wait=False)
            raise OSError(f"could not bind 127.0.0.1:{port}")
        self.port = bound
        self.endpoint = f"http://127.0.0.1:{bound}"
        self._stopped = False
        self._server.start()

    # --- fault injection -------------------------------------------------

    def fail_next(self, method: str, code: grpc.StatusCode = grpc.StatusCode.UNAVAILABLE,
                  message: str = "injected failure", count: int = 1) -> None:
        """The next `count` calls of `method` end with `code` and `message`."""
        self.faults.add(method, _Fault("status", count, code=code, message=message))

    def garbage_next(self, method: str, payload: bytes = DEFAULT_GARBAGE, count: int = 1) -> None:
        """The next `count` calls of `method` answer `payload` as the response
        message bytes (by default bytes that no message type decodes)."""
        self.faults.add(method, _Fault("garbage", count, payload=bytes(payload)))

    def answer_next(self, method: str, message: Any, count: int = 1) -> None:
        """The next `count` calls of `method` answer `message` (a protobuf
        message or its bytes) instead of the real answer, e.g. a poll answer
        with a status number no schema names."""
        payload = message if isinstance(message, (bytes, bytearray)) else message.SerializeToString()
        self.faults.add(method, _Fault("garbage", count, payload=bytes(payload)))

    def oversize_next(self, method: str, min_bytes: int, count: int = 1) -> None:
        """The next `count` calls of `method` answer a valid response message
        larger than `min_bytes` bytes."""
        self.faults.add(method, _Fault("oversize", count, size=int(min_bytes)))

    def delay_next(self, method: str, seconds: float, count: int = 1) -> None:
        """The next `count` calls of `method` wait `seconds` before being handled."""
        self.faults.add(method, _Fault("delay", count, seconds=float(seconds)))

    def clear_faults(self) -> None:
        self.faults.clear()

    # --- record of received calls ---------------------------------------

    @property
    def calls(self) -> list[ReceivedCall]:
        """Every call received so far, oldest first (a copy of the list)."""
        with self._calls_lock:
            return list(self._calls)

    def calls_of(self, method: str) -> list[ReceivedCall]:
        short = self.faults.method_name(method)
        return [c for c in self.calls if c.method == short]

    def clear_calls(self) -> None:
        with self._calls_lock:
            self._calls.clear()

    def _record(self, call: ReceivedCall) -> None:
        with self._calls_lock:
            self._calls.append(call)

    # --- lifecycle ---------------------------------------------------------

    def stop(self, grace: float = 0.5) -> None:
        """Stops serving; in-flight calls are cancelled after `grace` seconds."""
        if self._stopped:
            return
        self._stopped = True
        self.stopping.set()
        self._server.stop(grace).wait(grace + 5.0)
        self._executor.shutdown(wait=False, cancel_futures=True)
        self.on_stop()

    def on_stop(self) -> None:
        """Hook for subclasses that run their own threads."""

    def __enter__(self):
        return self

    def __exit__(self, *exc_info) -> None:
        self.stop()

    def wait_stopping(self, seconds: float) -> bool:
        """Sleeps `seconds` unless the service stops first; True when stopping."""
        return self.stopping.wait(seconds) if seconds > 0 else self.stopping.is_set()

    # --- for subclasses -----------------------------------------------------

    def authorize(self, call: ReceivedCall) -> None:
        """Raises ServiceError to refuse a call; accepts everything by default."""

    def oversized(self, method: str, min_bytes: int) -> bytes:
        raise NotImplementedError


class _Dispatcher(grpc.GenericRpcHandler):
    def __init__(self, service: LoopbackService):
        self._service = service

    def service(self, handler_call_details):
        method_entry = self._service.SERVICE_METHODS.get(handler_call_details.method)
        if method_entry is None:
            return None
        kind, request_type = method_entry
        method = handler_call_details.method.rsplit("/", 1)[-1]
        handler = getattr(self._service, f"handle_{method}")
        if kind == "unary":
            return grpc.unary_unary_rpc_method_handler(
                lambda raw, ctx: _run_unary(self._service, method, request_type, handler, raw, ctx))
        return grpc.stream_stream_rpc_method_handler(
            lambda raws, ctx: _run_bidi(self._service, method, request_type, handler, raws, ctx))


def _decode(request_type: type, raw: bytes) -> Any:
    message = request_type()
    try:
        message.ParseFromString(raw)
    except Exception as exc:  # protobuf raises DecodeError, sometimes others
        raise ServiceError(grpc.StatusCode.INVALID_ARGUMENT,
                           f"could not decode {request_type.__name__}: {exc}") from None
    return message


def _receive(service: LoopbackService, method: str, context) -> ReceivedCall:
    call = ReceivedCall(method=method, metadata=tuple((m.key, m.value) for m in context.invocation_metadata()))
    service._record(call)
    return call


def _fault(service: LoopbackService, method: str) -> _Fault | None:
    """The fault this call answers with, if any; raises for an injected status."""
    fault = service.faults.take(method)
    if fault is not None and fault.kind == "delay":
        service.wait_stopping(fault.seconds)
        fault = None
    if fault is not None and fault.kind == "status":
        raise ServiceError(fault.code, fault.message)
    return fault


def _run_unary(service, method, request_type, handler, raw: bytes, context) -> bytes:
    call = _receive(service, method, context)
    call.raw_requests.append(raw)
    try:
        fault = _fault(service, method)
        if fault is not None and fault.kind == "garbage":
            call.code = grpc.StatusCode.OK
            return fault.payload
        if fault is not None and fault.kind == "oversize":
            call.code = grpc.StatusCode.OK
            return service.oversized(method, fault.size)
        request = _decode(request_type, raw)
        call.requests.append(request)
        service.authorize(call)
        answer = handler(request, call).SerializeToString()
        call.code = grpc.StatusCode.OK
        return answer
    except ServiceError as err:
        call.code = err.code
        context.abort(err.code, err.message)


def _run_bidi(service, method, request_type, handler, raws: Iterator[bytes], context) -> Iterator[bytes]:
    call = _receive(service, method, context)
    try:
        fault = _fault(service, method)
        if fault is not None and fault.kind in ("garbage", "oversize"):
            call.code = grpc.StatusCode.OK
            yield fault.payload if fault.kind == "garbage" else service.oversized(method, fault.size)
            return
        service.authorize(call)

        def decoded() -> Iterator[Any]:
            for raw in raws:
                call.raw_requests.append(raw)
                request = _decode(request_type, raw)
                call.requests.append(request)
                yield request

        for response in handler(decoded(), call):
            yield response.SerializeToString()
        call.code = grpc.StatusCode.OK
    except ServiceError as err:
        call.code = err.code
        context.abort(err.code, err.message)
