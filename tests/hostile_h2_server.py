"""A scripted HTTP/2 server for clients that must survive any answer.

The server speaks raw HTTP/2 through the sans-IO `h2` package: every request
is answered by the script named in `server.script`, which sends whatever
frames it likes (headers without trailers, resets, lying lengths, ...).
`answer(path)` gives the serialized response message a well-behaved server
would send for the runtime or auth method at `path`.

    with HostileServer(answer) as server:
        server.script = "headers_only"
        client = RemoteCallClient(server.endpoint)

A client that keeps the interpreter lock while it waits (the constructor's
token exchange) needs the server in another process:

    python hostile_h2_server.py headers_only   # prints the endpoint, serves until killed
"""

from __future__ import annotations

import select
import socket
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions

GRPC_HEADERS = [(":status", "200"), ("content-type", "application/grpc")]


def framed(message: bytes, flag: int = 0, length: int | None = None) -> bytes:
    n = len(message) if length is None else length
    return bytes([flag]) + n.to_bytes(4, "big") + message


class Responder:
    """One request being answered: the script's handle on its stream."""

    def __init__(self, server: "HostileServer", conn, sock, stream_id: int, path: str, backlog: list):
        self.server, self.conn, self.sock, self.stream_id, self.path = server, conn, sock, stream_id, path
        self.backlog = backlog  # events of other streams, handled after the script
        self.reset_seen = False

    @property
    def message(self) -> bytes:
        return self.server.answer(self.path)

    def flush(self) -> None:
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def headers(self, headers, end: bool = False) -> None:
        self.conn.send_headers(self.stream_id, headers, end_stream=end)
        self.flush()

    def data(self, payload: bytes, end: bool = False) -> None:
        self.conn.send_data(self.stream_id, payload, end_stream=end)
        self.flush()

    def trailers(self, headers) -> None:
        self.headers(headers, end=True)

    def reset(self, code: int = h2.errors.ErrorCodes.INTERNAL_ERROR) -> None:
        self.conn.reset_stream(self.stream_id, error_code=code)
        self.flush()

    def poll_client(self) -> None:
        """Reads what the client sent meanwhile (window updates, resets)."""
        while select.select([self.sock], [], [], 0)[0]:
            data = self.sock.recv(65536)
            if not data:
                self.reset_seen = True
                return
            for event in self.conn.receive_data(data):
                if isinstance(event, h2.events.StreamReset) and event.stream_id == self.stream_id:
                    self.reset_seen = True
                else:
                    self.backlog.append(event)
            self.flush()


def _headers_only(r: Responder) -> None:
    r.headers(GRPC_HEADERS, end=True)


def _no_trailers(r: Responder) -> None:
    r.headers(GRPC_HEADERS)
    r.data(framed(r.message), end=True)


def _trailers_without_status(r: Responder) -> None:
    r.headers(GRPC_HEADERS)
    r.data(framed(r.message))
    r.trailers([("grpc-message", "where is my status")])


def _rst_mid_message(r: Responder) -> None:
    r.headers(GRPC_HEADERS)
    r.data(framed(b"0123456789", length=100)[:8])
    r.reset(h2.errors.ErrorCodes.INTERNAL_ERROR)


def _goaway(r: Responder) -> None:
    # Refuses every stream the client opened, then hangs up.
    r.conn.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR, last_stream_id=0)
    r.flush()
    raise ConnectionAbortedError


def _lying_length(r: Responder) -> None:
    r.headers(GRPC_HEADERS)
    r.data(framed(b"0123456789", length=100))
    r.trailers([("grpc-status", "0")])


def _endless(r: Responder) -> None:
    # Announces a gigabyte and keeps sending until the client gives up.
    r.headers(GRPC_HEADERS)
    r.data(framed(b"", length=1 << 30))
    deadline = time.monotonic() + 10
    chunk = b"x" * 16384
    while not r.reset_seen and time.monotonic() < deadline:
        if r.conn.local_flow_control_window(r.stream_id) >= len(chunk):
            try:
                r.data(chunk)
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                return
        else:
            time.sleep(0.005)
        r.poll_client()


def _slow_drip(r: Responder) -> None:
    r.headers(GRPC_HEADERS)
    for byte in framed(r.message):
        r.data(bytes([byte]))
        time.sleep(0.005)
    r.trailers([("grpc-status", "0")])


def _unknown_content_type(r: Responder) -> None:
    r.headers([(":status", "200"), ("content-type", "text/html")])
    r.data(b"<html>hello</html>", end=True)


def _garbage_status(r: Responder) -> None:
    r.headers(GRPC_HEADERS)
    r.data(framed(r.message))
    r.trailers([("grpc-status", "banana")])


def _proxy_502(r: Responder) -> None:
    r.headers([(":status", "502"), ("content-type", "text/html")])
    r.data(b"<html>bad gateway</html>", end=True)


def _percent_message(r: Responder) -> None:
    r.headers(GRPC_HEADERS + [("grpc-status", "7"), ("grpc-message", "caf%C3%A9 100%25 %zz")], end=True)


def _compressed(r: Responder) -> None:
    r.headers(GRPC_HEADERS)
    r.data(framed(r.message, flag=1))
    r.trailers([("grpc-status", "0")])


def _good(r: Responder) -> None:
    r.headers(GRPC_HEADERS)
    r.data(framed(r.message))
    r.trailers([("grpc-status", "0")])


SCRIPTS = {
    "headers_only": _headers_only,
    "no_trailers": _no_trailers,
    "trailers_without_status": _trailers_without_status,
    "rst_mid_message": _rst_mid_message,
    "goaway": _goaway,
    "lying_length": _lying_length,
    "endless": _endless,
    "slow_drip": _slow_drip,
    "unknown_content_type": _unknown_content_type,
    "garbage_status": _garbage_status,
    "proxy_502": _proxy_502,
    "percent_message": _percent_message,
    "compressed": _compressed,
    "good": _good,
}


class HostileServer:
    def __init__(self, answer):
        self.answer = answer
        self.script = "good"
        self.requests: list[str] = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.1)  # accept() notices the stop
        self.port = self._listener.getsockname()[1]
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self._stop = threading.Event()
        self._threads: list[threading.Thread] = []
        self._sockets: list[socket.socket] = []

    def __enter__(self) -> "HostileServer":
        thread = threading.Thread(target=self._accept, daemon=True)
        thread.start()
        self._threads.append(thread)
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._listener.close()
        for sock in list(self._sockets):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
        for thread in self._threads:
            thread.join(timeout=5)

    def _accept(self) -> None:
        while not self._stop.is_set():
            try:
                sock, _ = self._listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            sock.settimeout(None)
            self._sockets.append(sock)
            thread = threading.Thread(target=self._serve, args=(sock,), daemon=True)
            thread.start()
            self._threads.append(thread)

    def _serve(self, sock: socket.socket) -> None:
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8",
                                           validate_outbound_headers=False)
        conn = h2.connection.H2Connection(config=config)
        conn.initiate_connection()
        paths: dict[int, str] = {}
        try:
            sock.sendall(conn.data_to_send())
            while not self._stop.is_set():
                data = sock.recv(65536)
                if not data:
                    return
                backlog = list(conn.receive_data(data))
                while backlog:
                    event = backlog.pop(0)
                    if isinstance(event, h2.events.RequestReceived):
                        paths[event.stream_id] = dict(event.headers).get(":path", "")
                    elif isinstance(event, h2.events.StreamEnded) and event.stream_id in paths:
                        path = paths.pop(event.stream_id)
                        self.requests.append(path)
                        SCRIPTS[self.script](Responder(self, conn, sock, event.stream_id, path, backlog))
                data = conn.data_to_send()
                if data:
                    sock.sendall(data)
        except (OSError, ValueError, ConnectionAbortedError, h2.exceptions.ProtocolError):
            # The test ended and closed the socket under us, or the script hung up.
            pass
        finally:
            sock.close()


if __name__ == "__main__":
    import sys

    with HostileServer(lambda path: b"") as running:
        running.script = sys.argv[1]
        print(running.endpoint, flush=True)
        threading.Event().wait()
