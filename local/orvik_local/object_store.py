"""The local object store: a private nginx instance behind signed links.

Objects are plain files under ``<prefix>/data``. nginx accepts PUT (WebDAV)
and serves GET, ranged or whole, only for links signed with the instance's
secret (``secure_link``): a forged link or an expired one gets 403. A second
URL prefix, ``/limited``, puts the same objects behind a tight request-rate
limit that answers 429; ``ObjectStore.rate_limited`` makes ``sign`` hand out
links under it, so a test can meet real 429 answers on demand.

For tests that need an object request to fail in a chosen way (a status
such as 503 with or without retry-after, 429 or 403, a dropped or reset
connection, a truncated answer, a store that keeps only part of a body, a
delay), ``fault_proxy=True`` puts a small Python HTTP proxy in front of
nginx; signed links then point at the proxy, which relays every request
unchanged unless a queued fault says otherwise. Faults can target one
object key and can let the request land before spoiling the answer.

    with start_object_store(fault_proxy=True) as store:
        url = store.sign("ab/abcd", "PUT", expires_in=60)
        store.fail_next(2, status=503, retry_after="1")
        store.reset_next(1, method="PUT", key="ab/abcd")
"""

from __future__ import annotations

import base64
import contextlib
import grp
import hashlib
import http.client
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler
from pathlib import Path
from typing import Iterator

from orvik_local.volume_service.faults import ANSWER_ACTIONS, Fault, FaultPlan
from orvik_local.volume_service.http_server import (
    LOOPBACK,
    LocalHTTPServer,
    drop_connection,
    read_request_body,
    reset_connection,
)

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
TEMPLATE = Path(__file__).resolve().parent / "nginx" / "object_store.conf.template"
_KEY = re.compile(r"^[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+)*$")


def valid_key(key: str) -> bool:
    """Object keys are relative "/"-separated names of safe characters."""
    return bool(_KEY.match(key)) and all(part not in (".", "..") for part in key.split("/"))


@dataclass(frozen=True)
class AccessRecord:
    """One request as nginx logged it."""

    time: float
    method: str
    uri: str
    status: int
    range: str | None
    request_length: int
    bytes_sent: int


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((LOOPBACK, 0))
        return sock.getsockname()[1]


def _wait_for_port(port: int, proc: subprocess.Popen, timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection((LOOPBACK, port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.02)
    return False


class ObjectStore:
    """A running object store. Use ``start_object_store`` to create one."""

    def __init__(
        self,
        prefix: Path,
        *,
        port: int = 0,
        secret: str | None = None,
        limit_rate: str = "1r/s",
        limit_burst: int = 0,
        limit_retry_after: int | None = None,
        fault_proxy: bool = False,
        remove_prefix: bool = False,
    ) -> None:
        self.prefix = Path(prefix)
        self.data_root = self.prefix / "data"
        self.secret = secret or secrets.token_hex(16)
        self.limit_rate = limit_rate
        self.limit_burst = int(limit_burst)
        self.limit_retry_after = limit_retry_after
        # When set, sign() hands out links under the rate-limited prefix.
        self.rate_limited = False
        self.faults = FaultPlan()
        self._requested_port = port
        self._remove_prefix = remove_prefix
        self._proc: subprocess.Popen | None = None
        self._proxy: LocalHTTPServer | None = None
        self._fault_proxy = fault_proxy
        self.nginx_port = 0

    # ---- lifecycle ----

    def start(self) -> "ObjectStore":
        if not re.fullmatch(r"\d+r/[sm]", self.limit_rate):
            raise ValueError(f"limit_rate must look like '2r/s' or '30r/m', got {self.limit_rate!r}")
        for sub in ("data", "logs", "temp", "conf"):
            (self.prefix / sub).mkdir(parents=True, exist_ok=True)
        attempts = 1 if self._requested_port else 5
        last_error = ""
        for _ in range(attempts):
            port = self._requested_port or _free_port()
            if self._launch(port):
                self.nginx_port = port
                break
            last_error = self._error_log_tail()
        else:
            raise RuntimeError(f"nginx did not start: {last_error}")
        if self._fault_proxy:
            self._proxy = _FaultProxy(self)
            self._proxy.start("object-store-fault-proxy")
        return self

    def _launch(self, port: int) -> bool:
        retry_page = ""
        retry_value = "0"
        if self.limit_retry_after is not None:
            retry_page = "error_page 429 = @rate_limited;"
            retry_value = str(int(self.limit_retry_after))
        as_root = os.geteuid() == 0
        config = (
            TEMPLATE.read_text()
            .replace("@USER_DIRECTIVE@", "user nobody nogroup;" if as_root else "")
            .replace("@PREFIX@", str(self.prefix))
            .replace("@DATA@", str(self.data_root))
            .replace("@PORT@", str(port))
            .replace("@SECRET@", self.secret)
            .replace("@LIMIT_RATE@", self.limit_rate)
            .replace("@LIMIT_BURST@", f" burst={self.limit_burst}" if self.limit_burst > 0 else "")
            .replace("@RETRY_AFTER_PAGE@", retry_page)
            .replace("@RETRY_AFTER@", retry_value)
        )
        conf = self.prefix / "conf" / "nginx.conf"
        conf.write_text(config)
        if as_root:
            self._hand_over_to_worker_user()
        (self.prefix / "logs" / "error.log").touch()
        self._proc = subprocess.Popen(
            [NGINX, "-p", str(self.prefix), "-c", str(conf), "-e", str(self.prefix / "logs" / "error.log"),
             "-g", "daemon off;"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        if _wait_for_port(port, self._proc, timeout=10):
            return True
        self._terminate()
        return False

    def _hand_over_to_worker_user(self) -> None:
        # Workers run as nobody: they must reach the prefix and write objects
        # and request bodies; the master (root) keeps the logs.
        uid = pwd.getpwnam("nobody").pw_uid
        gid = grp.getgrnam("nogroup").gr_gid
        os.chmod(self.prefix, 0o755)
        for sub in ("data", "temp"):
            for root, dirs, files in os.walk(self.prefix / sub):
                os.chown(root, uid, gid)
                for name in dirs + files:
                    os.chown(os.path.join(root, name), uid, gid)

    def _error_log_tail(self) -> str:
        stderr = ""
        if self._proc is not None and self._proc.stderr is not None and self._proc.poll() is not None:
            stderr = self._proc.stderr.read().decode(errors="replace")
        log = self.prefix / "logs" / "error.log"
        tail = log.read_text(errors="replace")[-2000:] if log.exists() else ""
        return (stderr + tail).strip()

    def _terminate(self) -> None:
        proc, self._proc = self._proc, None
        if proc is None:
            return
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=5)
        if proc.stderr is not None:
            proc.stderr.close()

    def stop(self) -> None:
        if self._proxy is not None:
            self._proxy.stop()
            self._proxy = None
        self._terminate()
        if self._remove_prefix:
            shutil.rmtree(self.prefix, ignore_errors=True)

    def __enter__(self) -> "ObjectStore":
        return self

    @classmethod
    def for_cli(cls, root: str | None, **options: object) -> "ObjectStore":
        """A started store for the command line; its prefix is temporary when root is None."""
        prefix = Path(root).resolve() if root else Path(tempfile.mkdtemp(prefix="orvik-objstore-"))
        store = cls(prefix, remove_prefix=root is None, **options)
        try:
            store.start()
        except BaseException:
            store.stop()
            raise
        return store

    SERVICE_LABEL = "object store"

    @property
    def endpoint(self) -> str:
        return self.base_url

    def __exit__(self, *exc: object) -> None:
        self.stop()

    # ---- addresses and signing ----

    @property
    def nginx_url(self) -> str:
        return f"http://{LOOPBACK}:{self.nginx_port}"

    @property
    def base_url(self) -> str:
        """Where signed links point: the fault proxy when there is one, else nginx."""
        return self._proxy.base_url if self._proxy is not None else self.nginx_url

    def path_of(self, key: str) -> Path:
        if not valid_key(key):
            raise ValueError(f"invalid object key {key!r}")
        return self.data_root / key

    def uri_of(self, key: str, limited: bool | None = None) -> str:
        if not valid_key(key):
            raise ValueError(f"invalid object key {key!r}")
        limited = self.rate_limited if limited is None else limited
        return f"{'/limited' if limited else ''}/o/{key}"

    def sign(self, key: str, method: str = "GET", expires_in: float = 3600,
             limited: bool | None = None) -> str:
        """A link for one HTTP method on one object, valid for expires_in seconds
        (a negative value gives a link that has already expired)."""
        return self.sign_with_expiry(key, method, expires_in, limited)[0]

    def sign_with_expiry(self, key: str, method: str = "GET", expires_in: float = 3600,
                         limited: bool | None = None) -> tuple[str, int]:
        """sign(), with the link's expiry in Unix seconds."""
        uri = self.uri_of(key, limited)
        expires = int(time.time() + expires_in)
        return f"{self.base_url}{uri}?md5={self.link_token(uri, method, expires)}&expires={expires}", expires

    def link_token(self, uri: str, method: str, expires: int) -> str:
        digest = hashlib.md5(f"{expires}{uri}{method.upper()} {self.secret}".encode()).digest()
        return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()

    # ---- direct access for tests ----

    def put_object(self, key: str, data: bytes) -> Path:
        """Stores an object directly on disk, as if it had been PUT."""
        path = self.path_of(key)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        if os.geteuid() == 0:
            # Keep the tree writable for nginx's workers (later PUTs beside it).
            uid, gid = pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
            node = path
            while node != self.data_root:
                os.chown(node, uid, gid)
                node = node.parent
        return path

    def has_object(self, key: str) -> bool:
        return valid_key(key) and self.path_of(key).is_file()

    def requests(self, min_count: int = 0, timeout: float = 2.0) -> list[AccessRecord]:
        """Every request nginx has answered so far, from its access log.

        nginx logs a request just after answering it, so a caller that has
        just read an answer may not find it yet: min_count waits (up to
        timeout seconds) until at least that many requests are logged."""
        deadline = time.monotonic() + timeout
        records = self._read_access_log()
        while len(records) < min_count and time.monotonic() < deadline:
            time.sleep(0.01)
            records = self._read_access_log()
        return records

    def _read_access_log(self) -> list[AccessRecord]:
        log = self.prefix / "logs" / "access.log"
        if not log.exists():
            return []
        records = []
        for line in log.read_text(errors="replace").splitlines():
            parts = line.split("\t")
            if len(parts) != 7:
                continue
            records.append(AccessRecord(
                time=float(parts[0]), method=parts[1], uri=parts[2], status=int(parts[3]),
                range=None if parts[4] == "-" else parts[4],
                request_length=int(parts[5]), bytes_sent=int(parts[6]),
            ))
        return records

    # ---- faults (need fault_proxy=True) ----

    def _require_proxy(self) -> None:
        if self._proxy is None:
            raise RuntimeError("object store faults need start_object_store(fault_proxy=True)")

    def _fault(self, action: str, count: int, method: str, key: str | None, **fields: object) -> Fault:
        self._require_proxy()
        return self.faults.add(Fault(action, count, match=method.upper() if method != "*" else "*",
                                     path=None if key is None else f"/{key}", **fields))

    def fail_next(self, count: int = 1, status: int = 503, *, method: str = "*",
                  retry_after: str | None = None, body: bytes = b"", delay: float = 0.0,
                  key: str | None = None, relay: bool = False) -> Fault:
        """The next count object requests (of one HTTP method, or any; of
        objects whose key ends the path with key, or any) get status. With
        relay, the request reaches the store first (a PUT lands) and only
        the answer is replaced."""
        return self._fault("status", count, method, key, status=status, retry_after=retry_after, body=body,
                           delay=delay, relay=relay)

    def drop_next(self, count: int = 1, *, method: str = "*", truncate: bool = False,
                  key: str | None = None, relay: bool = False) -> Fault:
        """The next count object requests lose their connection without a
        full answer: closed before any answer byte, or (truncate) after the
        head of a 200 answer promising more body than follows."""
        return self._fault("truncate" if truncate else "close", count, method, key, relay=relay)

    def reset_next(self, count: int = 1, *, method: str = "*", key: str | None = None,
                   relay: bool = False) -> Fault:
        """The next count object requests meet a TCP reset: while the request
        body is arriving, or (relay) after the store has answered."""
        return self._fault("reset", count, method, key, relay=relay)

    def shorten_next(self, count: int = 1, *, key: str | None = None) -> Fault:
        """The next count PUTs store only the first half of their body and
        answer the store's success: a store that silently lost bytes."""
        return self._fault("short_body", count, "PUT", key)

    def corrupt_next(self, count: int = 1, *, method: str = "GET", key: str | None = None) -> Fault:
        """The next count object requests get the store's answer with one
        byte of its body flipped."""
        return self._fault("corrupt", count, method, key)

    def short_answer_next(self, count: int = 1, *, method: str = "GET", key: str | None = None) -> Fault:
        """The next count object requests get a well-formed answer holding
        only the first half of the store's body."""
        return self._fault("short_answer", count, method, key)

    def reset_body_next(self, count: int = 1, *, method: str = "GET", key: str | None = None) -> Fault:
        """The next count object requests get the head and half the body of
        the store's answer, then a TCP reset."""
        return self._fault("reset_body", count, method, key)

    def delay_next(self, count: int = 1, seconds: float = 1.0, *, method: str = "*",
                   key: str | None = None) -> Fault:
        """The next count object requests wait seconds before nginx sees them."""
        return self._fault("delay", count, method, key, delay=seconds)


_HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te",
               "trailer", "upgrade", "host", "content-length", "expect"}


class _FaultProxy(LocalHTTPServer):
    def __init__(self, store: ObjectStore) -> None:
        self.store = store
        self.local = threading.local()
        super().__init__(0, _ProxyHandler)

    def upstream(self) -> http.client.HTTPConnection:
        conn = getattr(self.local, "conn", None)
        if conn is None:
            conn = http.client.HTTPConnection(LOOPBACK, self.store.nginx_port, timeout=120)
            self.local.conn = conn
        return conn


class _ProxyHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: _FaultProxy

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002
        pass

    def _relay(self) -> None:
        fault = self.server.store.faults.take(self.command, self.path.split("?", 1)[0])
        if fault is not None and fault.action == "reset" and not fault.relay:
            # Take part of the body first, so the reset meets an upload in flight.
            length = int(self.headers.get("content-length") or 0)
            with contextlib.suppress(OSError, ValueError):
                self.rfile.read(length // 2)
            reset_connection(self)
            return
        try:
            body = read_request_body(self)
        except (ConnectionError, ValueError):
            self.close_connection = True
            return
        if fault is not None and fault.delay and self.server.stopping.wait(fault.delay):
            self.close_connection = True
            return
        if fault is not None and fault.action == "short_body":
            body = body[: len(body) // 2]
            fault = None
        if fault is not None and not fault.relay and fault.action not in ("delay", *ANSWER_ACTIONS):
            self._spoil(fault)
            return
        answer = self._forward(body)
        if answer is None:
            self.send_error(502)
            return
        if fault is not None and fault.action in ANSWER_ACTIONS:
            self._spoil_answer(fault, answer)
            return
        if fault is not None and fault.action != "delay":
            self._spoil(fault)
            return
        status, reason, headers, payload = answer
        self.send_response(status, reason)
        for name, value in headers:
            if name.lower() not in _HOP_BY_HOP:
                self.send_header(name, value)
        self.send_header("content-length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            # A client that gave up on the answer (another part of its
            # download failed) is no fault of the proxy.
            with contextlib.suppress(BrokenPipeError, ConnectionResetError):
                self.wfile.write(payload)

    def _forward(self, body: bytes) -> tuple[int, str, list[tuple[str, str]], bytes] | None:
        """nginx's answer to the request with this body; None when nginx
        cannot be reached."""
        headers = {k: v for k, v in self.headers.items() if k.lower() not in _HOP_BY_HOP}
        if body or self.command in ("PUT", "POST"):
            headers["content-length"] = str(len(body))
        for attempt in range(2):
            conn = self.server.upstream()
            try:
                conn.request(self.command, self.path, body=body if body or self.command in ("PUT", "POST") else None,
                             headers=headers)
                resp = conn.getresponse()
                return resp.status, resp.reason, resp.getheaders(), resp.read()
            except (http.client.HTTPException, OSError):
                # A pooled upstream connection nginx closed meanwhile: reconnect once.
                conn.close()
                self.server.local.conn = None
        return None

    def _spoil_answer(self, fault: Fault, answer: tuple[int, str, list[tuple[str, str]], bytes]) -> None:
        """Sends the store's answer damaged as the fault says."""
        status, reason, headers, payload = answer
        if fault.action == "corrupt" and payload:
            middle = len(payload) // 2
            payload = payload[:middle] + bytes([payload[middle] ^ 0xFF]) + payload[middle + 1:]
        elif fault.action == "short_answer":
            payload = payload[: len(payload) // 2]
        self.send_response(status, reason)
        for name, value in headers:
            if name.lower() not in _HOP_BY_HOP and name.lower() != "content-range":
                self.send_header(name, value)
        if fault.action == "reset_body":
            self.send_header("content-length", str(len(payload)))
            self.end_headers()
            with contextlib.suppress(OSError):
                self.wfile.write(payload[: len(payload) // 2])
                self.wfile.flush()
            reset_connection(self)
            return
        self.send_header("content-length", str(len(payload)))
        self.end_headers()
        with contextlib.suppress(BrokenPipeError, ConnectionResetError):
            self.wfile.write(payload)

    def _spoil(self, fault: Fault) -> None:
        """Answers as the fault says instead of with nginx's answer."""
        if fault.action in ("close", "truncate"):
            drop_connection(self, truncate=fault.action == "truncate")
        elif fault.action == "reset":
            reset_connection(self)
        else:
            self.send_response(fault.status)
            if fault.retry_after is not None:
                self.send_header("retry-after", fault.retry_after)
            self.send_header("content-type", "text/plain")
            self.send_header("content-length", str(len(fault.body or b"")))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(fault.body or b"")

    do_GET = do_PUT = do_HEAD = do_POST = do_DELETE = _relay


def cli_arguments(parser) -> None:  # noqa: ANN001
    parser.add_argument("--root", default=None, help="nginx prefix: config, logs, data (default: temporary)")
    parser.add_argument("--port", type=int, default=0, help="port (0: a free one)")
    parser.add_argument("--secret", default=None, help="signing secret (default: random, printed)")
    parser.add_argument("--limit-rate", default="1r/s", help="request rate of the /limited prefix")
    parser.add_argument("--fault-proxy", action="store_true", help="front nginx with the fault proxy")


def cli_start(args) -> list[ObjectStore]:  # noqa: ANN001
    store = ObjectStore.for_cli(args.root, port=args.port, secret=args.secret, limit_rate=args.limit_rate,
                                fault_proxy=args.fault_proxy)
    print(f"object store data: {store.data_root}", flush=True)
    print(f"object store secret: {store.secret}", flush=True)
    return [store]


@contextlib.contextmanager
def start_object_store(
    root: str | os.PathLike | None = None,
    *,
    port: int = 0,
    secret: str | None = None,
    limit_rate: str = "1r/s",
    limit_burst: int = 0,
    limit_retry_after: int | None = None,
    fault_proxy: bool = False,
) -> Iterator[ObjectStore]:
    """Starts a private nginx object store on 127.0.0.1 and stops it on exit.

    root: the nginx prefix (config, logs, temp, data); a fresh temporary
    directory, removed afterwards, when None. port: 0 picks a free one.
    limit_rate/limit_burst/limit_retry_after: the rate limit of the /limited
    prefix (nginx syntax, e.g. "2r/s"), and the Retry-After seconds its 429
    answers carry (none when None). fault_proxy: front nginx with the proxy
    that the fault methods drive.
    """
    if root is None:
        prefix = Path(tempfile.mkdtemp(prefix="orvik-objstore-"))
        remove = True
    else:
        prefix = Path(root).resolve()
        remove = False
    store = ObjectStore(prefix, port=port, secret=secret, limit_rate=limit_rate, limit_burst=limit_burst,
                        limit_retry_after=limit_retry_after, fault_proxy=fault_proxy, remove_prefix=remove)
    try:
        store.start()
        yield store
    finally:
        store.stop()
