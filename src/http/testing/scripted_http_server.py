"""A scripted HTTP/1.1 server for the transport tests, on 127.0.0.1.

Prints its port on the first line of stdout, then serves until killed.

  POST /__script/<path>   body: lines "status [retry-after] [body...]"; the next
                          requests to /<path> are answered in that order
  GET  /__log/<path>      one line per request to /<path>:
                          "METHOD unix_ms authorization-or-dash"
  /echo                   200; body: "METHOD", then "name: value" per header
                          in received order, a blank line, then the body
  /bytes/<n>              n bytes (i % 251), honouring "range: bytes=a-b"
  /error-body/<n>         500 with an n-byte body, written in 64 KiB pieces;
                          GET /__sent/error-body gives the bytes written
                          before the client hung up
  /redirect               302 to /elsewhere
  /slow                   waits 30 s before answering
  /inflight...            waits 0.15 s; GET /__maxinflight gives the most
                          such requests seen at once
  anything else           200 "ok" once the script for the path is used up
"""
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

scripts = {}
logs = {}
lock = threading.Lock()
inflight = 0
max_inflight = 0
error_body_sent = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("content-length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _handle(self):
        body = self._body()
        path = self.path
        if path.startswith("/__script/"):
            steps = []
            for line in body.decode().splitlines():
                parts = line.split(" ", 2)
                status = int(parts[0])
                retry = parts[1] if len(parts) > 1 and parts[1] != "-" else None
                text = parts[2] if len(parts) > 2 else ""
                steps.append((status, retry, text))
            with lock:
                scripts["/" + path[len("/__script/"):]] = steps
            return self._send(200, b"scripted")
        if path.startswith("/__log/"):
            with lock:
                entries = list(logs.get("/" + path[len("/__log/"):], []))
            return self._send(200, "".join(f"{m} {t} {a}\n" for m, t, a in entries).encode())
        with lock:
            auth = self.headers.get("authorization", "-")
            logs.setdefault(path, []).append((self.command, int(time.time() * 1000), auth))
            steps = scripts.get(path)
            step = steps.pop(0) if steps else None
        if step is not None:
            status, retry, text = step
            headers = [("retry-after", retry)] if retry is not None else []
            return self._send(status, text.encode(), headers)
        if path == "/echo":
            lines = [self.command] + [f"{k}: {v}" for k, v in self.headers.items()]
            return self._send(200, ("\n".join(lines) + "\n\n").encode() + body)
        if path.startswith("/bytes/"):
            n = int(path[len("/bytes/"):])
            data = bytes(i % 251 for i in range(n))
            rng = self.headers.get("range")
            if rng and rng.startswith("bytes="):
                a, b = rng[len("bytes="):].split("-")
                part = data[int(a):int(b) + 1]
                return self._send(206, part, [("content-range", f"bytes {a}-{b}/{n}")])
            return self._send(200, data)
        if path.startswith("/error-body/"):
            global error_body_sent
            n = int(path[len("/error-body/"):])
            self.send_response(500)
            self.send_header("content-length", str(n))
            self.end_headers()
            piece = b"e" * 65536
            sent = 0
            try:
                while sent < n:
                    self.wfile.write(piece[:min(len(piece), n - sent)])
                    sent += min(len(piece), n - sent)
                    with lock:
                        error_body_sent = sent
            except OSError:
                self.close_connection = True
            return
        if path == "/__sent/error-body":
            with lock:
                return self._send(200, str(error_body_sent).encode())
        if path == "/redirect":
            return self._send(302, b"moved", [("location", "/elsewhere")])
        if path == "/slow":
            time.sleep(30)
        if path.startswith("/inflight"):
            global inflight, max_inflight
            with lock:
                inflight += 1
                max_inflight = max(max_inflight, inflight)
            time.sleep(0.15)
            with lock:
                inflight -= 1
        if path == "/__maxinflight":
            with lock:
                return self._send(200, str(max_inflight).encode())
        return self._send(200, b"ok")

    do_GET = do_PUT = do_POST = do_DELETE = _handle


def exit_with_parent():
    # The test process may die without stopping us: do not outlive it.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


def main():
    threading.Thread(target=exit_with_parent, daemon=True).start()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
