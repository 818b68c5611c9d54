"""VolumeNativeClient against hostile or unusual HTTP servers: compressed
answers, redirects, huge error bodies, escapes in error messages, requests
libcurl refuses, and bad constructor arguments. Each server is a small
scripted handler on 127.0.0.1."""

from __future__ import annotations

import gzip
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from _volume_native import VolumeNativeClient, VolumeRpcError
from orvik_local import protos

pb = protos.load("orvik/volume/v2/volume_pb2")


class ScriptedServer:
    """Answers every request with `answer(handler, body)`; records the
    requests as (method, path, headers)."""

    def __init__(self, answer):
        self.requests = []
        self.bytes_written = 0
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length) if length else b""
                server.requests.append((self.command, self.path, dict(self.headers.items())))
                answer(self, body)

            do_GET = do_POST

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


def send(handler, status, body=b"", headers=()):
    handler.send_response(status)
    for name, value in headers:
        handler.send_header(name, value)
    handler.send_header("content-length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def listed_volumes():
    answer = pb.ListVolumesResponse(next_cursor="next")
    answer.volumes.add(name="vol")
    return answer.SerializeToString()


def test_gzip_answers_are_decoded_when_asked_for():
    def answer(handler, body):
        if "gzip" in (handler.headers.get("accept-encoding") or ""):
            send(handler, 200, gzip.compress(listed_volumes()), [("content-encoding", "gzip")])
        else:
            send(handler, 200, listed_volumes())

    with ScriptedServer(answer) as server:
        plain = VolumeNativeClient(server.url, "t")
        packed = VolumeNativeClient(server.url, "t", extra_headers=[("accept-encoding", "gzip")])
        expected = plain.list_volumes()
        assert expected["volumes"][0]["name"] == "vol"
        assert packed.list_volumes() == expected
        # Nothing asks for compression unless the caller does.
        assert "accept-encoding" not in {name.lower() for name in server.requests[0][2]}


@pytest.mark.parametrize("encoding, body, expected", [
    ("br", b"\x0b\x02\x80", ("internal", 'cannot decode the answer: unsupported content-encoding "br"')),
    ("gzip", b"not gzip", ("internal", "cannot decode the answer: gzip body is corrupt")),
])
def test_undecodable_answers_are_clear_errors(encoding, body, expected):
    with ScriptedServer(lambda h, _: send(h, 200, body, [("content-encoding", encoding)])) as server:
        with pytest.raises(VolumeRpcError) as caught:
            VolumeNativeClient(server.url, "t").list_volumes()
        assert caught.value.args == expected


def test_compressed_error_bodies_are_decoded():
    error = json.dumps({"code": "permission_denied", "message": "no"}).encode()
    with ScriptedServer(lambda h, _: send(h, 403, gzip.compress(error), [("content-encoding", "gzip")])) as server:
        with pytest.raises(VolumeRpcError) as caught:
            VolumeNativeClient(server.url, "t").list_volumes()
        assert caught.value.args == ("permission_denied", "no")


def test_redirects_report_status_and_location_and_are_not_followed():
    def answer(handler, body):
        if handler.path == "/elsewhere":
            send(handler, 200, b"")
        else:
            send(handler, 307, b"", [("location", "/elsewhere")])

    with ScriptedServer(answer) as server:
        with pytest.raises(VolumeRpcError) as caught:
            VolumeNativeClient(server.url, "secret").list_volumes()
        assert caught.value.args == ("unknown", "HTTP 307 redirect to /elsewhere was not followed")
        assert [path for _, path, _ in server.requests] == ["/orvik.volume.v2.VolumeService/ListVolumes"]


def test_a_huge_error_body_is_cut_and_not_read_to_the_end():
    total = 300 * 1024 * 1024
    sent = []

    def answer(handler, body):
        handler.send_response(500)
        handler.send_header("content-length", str(total))
        handler.end_headers()
        piece = b"x" * (1 << 20)
        written = 0
        try:
            while written < total:
                handler.wfile.write(piece)
                written += len(piece)
        except OSError:
            handler.close_connection = True
        sent.append(written)

    with ScriptedServer(answer) as server:
        with pytest.raises(VolumeRpcError) as caught:
            VolumeNativeClient(server.url, "t").list_volumes()
        assert caught.value.args == ("unknown", "x" * 65536)
        server.httpd.shutdown()
        assert sent and sent[0] < total


@pytest.mark.parametrize("raw, message", [
    (json.dumps({"code": "internal", "message": "pair\U0001F600x"}), "pair\U0001F600x"),
    ('{"code":"internal","message":"lone \\ud83d here"}', "lone \ufffd here"),
    ('{"code":"internal","message":"bad \\u12zz escape"}', "bad \ufffd12zz escape"),
    ('{"code":"internal","message":"low \\ude00 first"}', "low \ufffd first"),
])
def test_escapes_in_error_messages_are_kept(raw, message):
    with ScriptedServer(lambda h, _: send(h, 500, raw.encode())) as server:
        with pytest.raises(VolumeRpcError) as caught:
            VolumeNativeClient(server.url, "t").list_volumes()
        assert caught.value.args == ("internal", message)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("kwargs", [
    {"token": "t" * (2 << 20)},
    {"env_id": "e" * (2 << 20)},
    {"extra_headers": [("x-big", "v" * (2 << 20))]},
    {"extra_headers": [(f"x-h{i}", "v") for i in range(100_000)]},
])
def test_requests_libcurl_refuses_fail_instead_of_hanging(kwargs):
    with ScriptedServer(lambda h, _: send(h, 200, b"")) as server:
        kwargs.setdefault("token", "t")
        client = VolumeNativeClient(server.url, **kwargs)
        with pytest.raises(VolumeRpcError) as caught:
            client.list_volumes()
        code, message = caught.value.args
        assert code == "transport"
        assert message.startswith("ListVolumes could not be delivered, it failed before any response arrived. ")
        assert server.requests == []


@pytest.mark.parametrize("refresher", [True, 1.5, object(), "callable?"])
def test_a_token_refresher_must_be_callable(refresher):
    with pytest.raises(TypeError) as caught:
        VolumeNativeClient("http://127.0.0.1:1", "t", token_refresher=refresher)
    assert "token_refresher" in str(caught.value)


def test_a_nul_in_the_volume_type_is_quoted_whole():
    client = VolumeNativeClient("http://127.0.0.1:1", "t")
    with pytest.raises(ValueError) as caught:
        client.create_volume("v", volume_type="a\x00b")
    assert str(caught.value) == 'unknown volume_type "a\x00b"'
