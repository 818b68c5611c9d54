"""A threaded HTTP/1.1 server on 127.0.0.1 that stops without hanging.

Keep-alive connections sit in their handler threads waiting for the next
request; stopping shuts their sockets down so that those threads end and
clients see the connection close instead of a server that never answers.
"""

from __future__ import annotations

import socket
import struct
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOOPBACK = "127.0.0.1"


class LocalHTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, port: int, handler: type[BaseHTTPRequestHandler]) -> None:
        super().__init__((LOOPBACK, port), handler)
        self.stopping = threading.Event()
        self._connections: set[socket.socket] = set()
        self._connections_lock = threading.Lock()
        self._thread: threading.Thread | None = None

    @property
    def port(self) -> int:
        return self.server_address[1]

    @property
    def base_url(self) -> str:
        return f"http://{LOOPBACK}:{self.port}"

    def process_request(self, request, client_address):  # noqa: ANN001
        with self._connections_lock:
            self._connections.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):  # noqa: ANN001
        with self._connections_lock:
            self._connections.discard(request)
        super().shutdown_request(request)

    def start(self, name: str) -> None:
        self._thread = threading.Thread(
            target=self.serve_forever, kwargs={"poll_interval": 0.05}, name=name, daemon=True
        )
        self._thread.start()

    def stop(self) -> None:
        if self.stopping.is_set():
            return
        self.stopping.set()
        if self._thread is not None:
            self.shutdown()
            self._thread.join(timeout=5)
        with self._connections_lock:
            open_connections = list(self._connections)
        for conn in open_connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.server_close()


def read_request_body(handler: BaseHTTPRequestHandler) -> bytes:
    """Reads a Content-Length or chunked request body whole."""
    if "chunked" in handler.headers.get("transfer-encoding", "").lower():
        parts = []
        while True:
            size_line = handler.rfile.readline(65537)
            if not size_line:
                raise ConnectionError("request body ended inside a chunk header")
            size = int(size_line.split(b";", 1)[0].strip() or b"0", 16)
            if size == 0:
                # Trailer section ends with an empty line.
                while handler.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(parts)
            parts.append(read_exact(handler, size))
            handler.rfile.readline(3)
    length = int(handler.headers.get("content-length") or 0)
    return read_exact(handler, length)


def read_exact(handler: BaseHTTPRequestHandler, size: int) -> bytes:
    data = handler.rfile.read(size) if size else b""
    if len(data) != size:
        raise ConnectionError(f"request body ended after {len(data)} of {size} bytes")
    return data


def reset_connection(handler: BaseHTTPRequestHandler) -> None:
    """Ends the connection with a TCP reset instead of an orderly close."""
    handler.close_connection = True
    try:
        handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        handler.connection.close()
    except OSError:
        pass


def drop_connection(handler: BaseHTTPRequestHandler, truncate: bool) -> None:
    """Ends the exchange without a complete answer."""
    handler.close_connection = True
    try:
        if truncate:
            handler.wfile.write(
                b"HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\n"
                b"content-length: 1024\r\n\r\npartial"
            )
            handler.wfile.flush()
        handler.connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
