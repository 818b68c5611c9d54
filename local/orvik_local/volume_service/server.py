"""The volume service over HTTP: Connect unary calls and the who-am-i endpoint.

Calls are POSTs to "/orvik.volume.v2.VolumeService/{method}" with a binary
protobuf body ("content-type: application/proto", "connect-protocol-version:
1") and a bearer token. Successes answer 200 with the encoded response;
failures answer the Connect code's HTTP status with a JSON body
{"code": ..., "message": ...}. "GET /v1/who-am-i" answers
{"user": ..., "environment_id": ...} as JSON.

Every request is recorded with its headers in order, and queued faults make
chosen calls fail (see LocalVolumeService).
"""

from __future__ import annotations

import contextlib
import json
import os
import secrets
import shutil
import tempfile
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler
from pathlib import Path
from typing import Any, Iterator

from orvik_local.volume_service.errors import HTTP_STATUS, ConnectError, error_body
from orvik_local.volume_service.faults import Fault, FaultPlan
from orvik_local.volume_service.http_server import LocalHTTPServer, drop_connection, read_request_body
from orvik_local.volume_service.service import VolumeService
from orvik_local.volume_service.store import VolumeStore

SERVICE = "orvik.volume.v2.VolumeService"
WHOAMI_PATH = "/v1/who-am-i"
WHOAMI = "who-am-i"


@dataclass(frozen=True)
class RecordedRequest:
    """One request as the service received it."""

    method: str  # the Connect method name, "who-am-i", or the raw path when unknown
    http_method: str
    path: str
    headers: tuple[tuple[str, str], ...]
    body: bytes
    time: float = field(compare=False)

    def header(self, name: str) -> str | None:
        """The first value of a header, by case-insensitive name."""
        values = self.header_values(name)
        return values[0] if values else None

    def header_values(self, name: str) -> list[str]:
        name = name.lower()
        return [value for key, value in self.headers if key.lower() == name]


class LocalVolumeService:
    """A running volume service. Use ``start_volume_service`` to create one."""

    def __init__(
        self,
        *,
        object_store: Any | None = None,
        token: str = "local-token",
        port: int = 0,
        state_dir: str | os.PathLike | None = None,
        user: str | None = "local-user",
        environment_id: str | None = "local-env",
        url_ttl: float = 3600,
        verify_objects: bool = True,
        inline_max_bytes: int = 0,
    ) -> None:
        if state_dir is None:
            self.state_dir = Path(tempfile.mkdtemp(prefix="orvik-volumes-"))
            self._remove_state = True
        else:
            self.state_dir = Path(state_dir)
            self.state_dir.mkdir(parents=True, exist_ok=True)
            self._remove_state = False
        self.store = VolumeStore(str(self.state_dir / "volumes.sqlite3"))
        self.object_store = object_store
        self.service = VolumeService(self.store, object_store, url_ttl=url_ttl, verify_objects=verify_objects,
                                     inline_max_bytes=inline_max_bytes)
        self.faults = FaultPlan()
        self.user = user
        self.environment_id = environment_id
        self._lock = threading.Lock()
        self._tokens = {token}
        self._token = token
        self._requests: list[RecordedRequest] = []
        self.unauthenticated_count = 0
        self._server = _Server(port, self)
        self._server.start("volume-service")

    # ---- addresses ----

    SERVICE_LABEL = "volume service"

    @property
    def endpoint(self) -> str:
        return self._server.base_url

    @property
    def base_url(self) -> str:
        return self._server.base_url

    @property
    def port(self) -> int:
        return self._server.port

    # ---- tokens ----

    @property
    def token(self) -> str:
        """The token the service accepts now (after rotate_token, the new one)."""
        with self._lock:
            return self._token

    def rotate_token(self, new_token: str | None = None) -> str:
        """Makes new_token (a fresh random one when None) the only valid token."""
        new_token = new_token or "tok-" + secrets.token_hex(12)
        with self._lock:
            self._token = new_token
            self._tokens = {new_token}
        return new_token

    def accept_token(self, token: str) -> None:
        """Accepts token as well as the current ones."""
        with self._lock:
            self._tokens.add(token)

    def _token_valid(self, authorization: str | None) -> bool:
        if authorization is None or not authorization.startswith("Bearer "):
            return False
        with self._lock:
            return authorization[len("Bearer "):] in self._tokens

    # ---- recorded requests ----

    def _record(self, request: RecordedRequest) -> None:
        with self._lock:
            self._requests.append(request)

    def requests(self, method: str | None = None) -> list[RecordedRequest]:
        """Requests received so far, oldest first; only one method's when given."""
        with self._lock:
            return [r for r in self._requests if method is None or r.method == method]

    def call_count(self, method: str) -> int:
        return len(self.requests(method))

    def clear_requests(self) -> None:
        with self._lock:
            self._requests.clear()

    # ---- faults ----

    def fail_next(self, method: str, count: int = 1, *, code: str | None = "unavailable",
                  status: int | None = None, message: str = "injected fault",
                  retry_after: str | int | None = None, body: bytes | None = None,
                  delay: float = 0.0) -> Fault:
        """The next count calls of method ("*" for any, "who-am-i" for the
        who-am-i endpoint) answer status, by default the Connect code's, with
        a Connect JSON error body (a message-only body when code is None, or
        exactly body when given), after an optional delay."""
        if status is None:
            if code is None:
                raise ValueError("give a status when code is None")
            status = HTTP_STATUS[code]
        if body is None:
            body = error_body(code, message)
        return self.faults.add(Fault("status", count, match=method, status=status, code=code, message=message,
                                     retry_after=None if retry_after is None else str(retry_after), body=body,
                                     delay=delay))

    def drop_next(self, method: str, count: int = 1, *, truncate: bool = False) -> Fault:
        """The next count calls of method lose their connection: closed before
        any answer byte, or (truncate) after the head of a 200 answer."""
        return self.faults.add(Fault("truncate" if truncate else "close", count, match=method))

    def delay_next(self, method: str, count: int = 1, seconds: float = 1.0) -> Fault:
        """The next count calls of method are answered normally after seconds."""
        return self.faults.add(Fault("delay", count, match=method, delay=seconds))

    def volume_id(self, name: str) -> str | None:
        """The id the volume answers to now, None when there is no such volume."""
        with self.store.transaction() as st:
            volume = st.volume_by_name(name)
        return volume.volume_id if volume is not None else None

    def forget_volume_id(self, name: str) -> str:
        """The volume's id changes: a cached id answers not_found, the name
        resolves to the returned new id."""
        return self.service.forget_volume_id(name)

    def expire_next_urls(self, count: int = 1) -> None:
        """The next count signed links the service hands out have already expired."""
        self.service.expire_next_urls(count)

    def inject_commit_results(self, result: int, count: int = 1, pending_polls: int | None = 0) -> None:
        """The next count new commits answer result (1 pending, 3 rebase
        required, 4 aborted, 0 unspecified) instead of landing. A pending
        commit answers pending to the next pending_polls status queries of its
        id (None: forever) and lands at the query after them."""
        self.service.inject_commit_results(result, count, pending_polls)

    def race_next_commits(self, count: int = 1) -> None:
        """The next count commits that name a base version find that another
        writer's commit (no file changes, id "race-{n}") has just landed on
        their ref, and answer RebaseRequired."""
        self.service.race_next_commits(count)

    # ---- lifecycle ----

    def stop(self) -> None:
        self._server.stop()
        self.store.close()
        if self._remove_state:
            shutil.rmtree(self.state_dir, ignore_errors=True)

    def __enter__(self) -> "LocalVolumeService":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


class _Server(LocalHTTPServer):
    def __init__(self, port: int, owner: LocalVolumeService) -> None:
        self.owner = owner
        super().__init__(port, _Handler)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # An answer goes out as two writes (head, then body). With Nagle's
    # algorithm the body waits for the ACK of the head, which the client
    # delays by up to 40 ms: every call on a kept-alive connection paid it.
    disable_nagle_algorithm = True
    server: _Server

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002
        pass

    # ---- answers ----

    def _answer(self, status: int, content_type: str, body: bytes,
                extra: list[tuple[str, str]] | None = None) -> None:
        self.send_response(status)
        self.send_header("content-type", content_type)
        for name, value in extra or []:
            self.send_header(name, value)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _error(self, error: ConnectError) -> None:
        self._answer(error.http_status, "application/json", error.body())

    def _authorized(self) -> bool:
        """Checks the bearer token; answers and counts a rejected one."""
        owner = self.server.owner
        if owner._token_valid(self.headers.get("authorization")):
            return True
        with owner._lock:
            owner.unauthenticated_count += 1
        self._error(ConnectError("unauthenticated", "invalid or expired bearer token"))
        return False

    # ---- dispatch ----

    def _handle(self) -> None:
        owner = self.server.owner
        try:
            body = read_request_body(self)
        except (ConnectionError, ValueError):
            self.close_connection = True
            return
        path = self.path.split("?", 1)[0]
        method = self._method_name(path)
        owner._record(RecordedRequest(method, self.command, self.path, tuple(self.headers.items()), body,
                                      time.time()))
        fault = owner.faults.take(method)
        if fault is not None and self._apply_fault(fault):
            return
        if path == WHOAMI_PATH:
            self._who_am_i()
            return
        if method not in owner.service.methods:
            # Like a Connect router: an unknown procedure is a plain 404.
            self._answer(404, "application/json", error_body("unimplemented", f"unknown path {path}"))
            return
        if self.command != "POST":
            self._answer(405, "application/json", error_body("unimplemented", f"{self.command} is not allowed"),
                         [("allow", "POST")])
            return
        content_type = self.headers.get("content-type", "").split(";", 1)[0].strip().lower()
        if content_type != "application/proto":
            self._answer(415, "application/json",
                         error_body("invalid_argument", f"unsupported content-type {content_type!r}"))
            return
        if self.headers.get("connect-protocol-version") != "1":
            self._error(ConnectError("invalid_argument", 'missing header "connect-protocol-version: 1"'))
            return
        if not self._authorized():
            return
        request_type, call = owner.service.methods[method]
        try:
            request = request_type.FromString(body)
        except Exception as error:  # the protobuf runtime's DecodeError
            self._error(ConnectError("invalid_argument", f"malformed {request_type.__name__}: {error}"))
            return
        try:
            response = call(request)
        except ConnectError as error:
            self._error(error)
            return
        except Exception as error:  # a bug here must reach the caller as a Connect error
            self._error(ConnectError("internal", f"{type(error).__name__}: {error}"))
            return
        self._answer(200, "application/proto", response.SerializeToString())

    @staticmethod
    def _method_name(path: str) -> str:
        if path == WHOAMI_PATH:
            return WHOAMI
        prefix = f"/{SERVICE}/"
        if path.startswith(prefix) and "/" not in path[len(prefix):]:
            return path[len(prefix):]
        return path

    def _apply_fault(self, fault: Fault) -> bool:
        """Acts on a fault; True when the request has been dealt with."""
        if fault.delay and self.server.stopping.wait(fault.delay):
            self.close_connection = True
            return True
        if fault.action in ("close", "truncate"):
            drop_connection(self, truncate=fault.action == "truncate")
            return True
        if fault.action == "status":
            extra = [("retry-after", fault.retry_after)] if fault.retry_after is not None else []
            content_type = "application/json" if fault.code is not None else "text/plain"
            self._answer(fault.status, content_type, fault.body or b"", extra)
            return True
        return False

    def _who_am_i(self) -> None:
        owner = self.server.owner
        if self.command != "GET":
            self._answer(405, "application/json", error_body("unimplemented", f"{self.command} is not allowed"),
                         [("allow", "GET")])
            return
        if not self._authorized():
            return
        document = {}
        if owner.user is not None:
            document["user"] = owner.user
        if owner.environment_id is not None:
            document["environment_id"] = owner.environment_id
        self._answer(200, "application/json", json.dumps(document).encode())

    do_POST = do_GET = do_PUT = do_DELETE = do_HEAD = _handle


@contextlib.contextmanager
def start_volume_service(object_store: Any | None = None, token: str = "local-token", **options: Any
                         ) -> Iterator[LocalVolumeService]:
    """Starts the volume service on 127.0.0.1 and stops it on exit.

    object_store: a running ObjectStore (start_object_store) whose links the
    service signs; without one, RequestUploadURLs and the transfer side of
    GetFile and CommitVersion answer failed_precondition. Options: port (0
    picks a free one), state_dir (the SQLite database's folder; a temporary
    one, removed afterwards, when None), user and environment_id (the
    who-am-i answer's members, left out when None), url_ttl (seconds a
    signed link lives), verify_objects (check stored objects' BLAKE3
    digests), inline_max_bytes (GetFile answers inline for stored files up
    to this size; 0 never).
    """
    service = LocalVolumeService(object_store=object_store, token=token, **options)
    try:
        yield service
    finally:
        service.stop()
