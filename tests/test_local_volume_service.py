"""The local volume platform: the nginx object store and the volume service,
driven over plain HTTP with the generated messages."""

from __future__ import annotations

import http.client
import json
import threading
import time
import urllib.parse
import urllib.request

import blake3
import pytest

from orvik_local import protos
from orvik_local.object_store import start_object_store
from orvik_local.volume_service.data_pack import PackError, build_data_pack, read_pack_head
from orvik_local.volume_service.intent_frames import encode_intent_frames
from orvik_local.volume_service import (
    ABORTED,
    PENDING,
    REBASE_REQUIRED,
    LocalVolumeService,
    start_volume_platform,
)

pb = protos.load("orvik/volume/v2/volume_pb2")

RESPONSES = {
    "CreateVolume": pb.CreateVolumeResponse, "DeleteVolume": pb.DeleteVolumeResponse,
    "GetVolume": pb.GetVolumeResponse, "ListVolumes": pb.ListVolumesResponse,
    "ListVolumeVersions": pb.ListVolumeVersionsResponse, "ListFiles": pb.ListFilesResponse,
    "GetFile": pb.GetFileResponse, "CreateRef": pb.CreateRefResponse, "DeleteRef": pb.DeleteRefResponse,
    "ListRefs": pb.ListRefsResponse, "RequestUploadURLs": pb.RequestUploadUrLsResponse,
    "CommitVersion": pb.CommitVersionResponse, "GetCommitStatus": pb.GetCommitStatusResponse,
}


def http_request(url, method="GET", body=None, headers=()):
    """(status, body, headers) of one request; headers go out in order, duplicates kept."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    try:
        conn.putrequest(method, parts.path + (f"?{parts.query}" if parts.query else ""))
        for name, value in headers:
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("content-length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        return resp.status, resp.read(), resp.headers
    finally:
        conn.close()


def raw_call(base, method, body, headers):
    return http_request(f"{base}/orvik.volume.v2.VolumeService/{method}", "POST", body, headers)


def connect_headers(token, extra=()):
    return [("content-type", "application/proto"), ("connect-protocol-version", "1"),
            ("authorization", f"Bearer {token}"), *extra]


class Rpc:
    """Calls the service as the native client does: Connect unary, binary bodies."""

    def __init__(self, service):
        self.service = service

    def raw(self, method, message, token=None, extra=()):
        return raw_call(self.service.base_url, method, message.SerializeToString(),
                        connect_headers(token or self.service.token, extra))

    def ok(self, method, message, **kwargs):
        status, body, _ = self.raw(method, message, **kwargs)
        assert status == 200, (status, body)
        return RESPONSES[method].FromString(body)

    def error(self, method, message, **kwargs):
        """(HTTP status, Connect code, message) of a call that must fail."""
        status, body, _ = self.raw(method, message, **kwargs)
        assert status != 200, f"{method} succeeded"
        document = json.loads(body)
        return status, document.get("code"), document.get("message")


def vref(name, volume_id=""):
    return pb.VolumeRef(name=name, volume_id=volume_id)


def digest(data: bytes) -> str:
    return blake3.blake3(data).hexdigest()


def key_of(data: bytes) -> str:
    h = digest(data)
    return f"{h[:2]}/{h}"


@pytest.fixture
def platform():
    with start_volume_platform() as running:
        yield running


@pytest.fixture
def rpc(platform):
    return Rpc(platform.volume_service)


# ---------------------------------------------------------------- object store


def test_object_store_put_ranged_get_and_signed_link_rejections():
    with start_object_store() as store:
        put = store.sign("ab/object", "PUT", expires_in=60)
        assert http_request(put, "PUT", b"0123456789")[0] == 201
        assert http_request(put, "PUT", b"abcdefghij")[0] == 204  # overwrite
        assert store.path_of("ab/object").read_bytes() == b"abcdefghij"

        get = store.sign("ab/object", "GET", expires_in=60)
        status, body, headers = http_request(get, headers=[("range", "bytes=2-5")])
        assert (status, body, headers["content-range"]) == (206, b"cdef", "bytes 2-5/10")
        assert http_request(get)[:2] == (200, b"abcdefghij")

        parts = urllib.parse.urlsplit(get)
        query = dict(urllib.parse.parse_qsl(parts.query))
        forged = get.replace(query["md5"], store.link_token(parts.path, "GET", int(query["expires"]) + 1))
        rejected = {
            "expired": store.sign("ab/object", "GET", expires_in=-5),
            "forged token": forged,
            "signed for PUT": put,
            "signed for another key": get.replace("/o/ab/object", "/o/ab/other"),
            "unsigned": f"{store.base_url}/o/ab/object",
            "put with a GET link": get,
        }
        for case, url in rejected.items():
            method = "PUT" if case == "put with a GET link" else "GET"
            status = http_request(url, method, b"x" if method == "PUT" else None)[0]
            assert status == 403, case
        assert store.path_of("ab/object").read_bytes() == b"abcdefghij"
        assert [r.status for r in store.requests(min_count=10)][-6:] == [403] * 6


def test_object_store_rate_limited_prefix_answers_429_with_retry_after():
    # 2r/s admits one request per 500 ms: back-to-back requests meet 429 even on a busy machine.
    with start_object_store(limit_rate="2r/s", limit_retry_after=3) as store:
        store.put_object("ab/object", b"payload")
        assert http_request(store.sign("ab/object"))[0] == 200  # the plain prefix has no limit
        store.rate_limited = True
        assert "/limited/o/ab/object" in store.sign("ab/object")
        statuses = []
        for _ in range(3):
            status, _, headers = http_request(store.sign("ab/object"))
            statuses.append((status, headers.get("retry-after")))
        assert statuses[0] == (200, None)
        assert statuses[1:] == [(429, "3"), (429, "3")]
        time.sleep(0.6)
        assert http_request(store.sign("ab/object"))[:2] == (200, b"payload")
        # PUT is limited the same way and a 429 writes nothing.
        time.sleep(0.6)
        put = store.sign("ab/new", "PUT")
        assert http_request(put, "PUT", b"new")[0] == 201
        assert http_request(store.sign("ab/newer", "PUT"), "PUT", b"x")[0] == 429
        assert not store.has_object("ab/newer")


def test_object_store_fault_proxy_injects_then_relays():
    with start_object_store(fault_proxy=True) as store:
        store.put_object("ab/object", b"0123456789")
        url = store.sign("ab/object")
        assert url.startswith(store.base_url) and store.base_url != store.nginx_url

        store.fail_next(2, 503, retry_after="7", body=b"busy")
        for _ in range(2):
            status, body, headers = http_request(url)
            assert (status, body, headers["retry-after"]) == (503, b"busy", "7")
        status, body, _ = http_request(url, headers=[("range", "bytes=8-9")])
        assert (status, body) == (206, b"89")

        store.fail_next(1, 500, method="PUT")
        assert http_request(url)[0] == 200  # a GET does not consume a PUT fault
        assert http_request(store.sign("ab/new", "PUT"), "PUT", b"data")[0] == 500
        assert http_request(store.sign("ab/new", "PUT"), "PUT", b"data")[0] == 201

        store.drop_next(1)
        with pytest.raises(http.client.RemoteDisconnected):
            urllib.request.urlopen(url, timeout=10).read()
        store.drop_next(1, truncate=True)
        with pytest.raises(http.client.IncompleteRead):
            urllib.request.urlopen(url, timeout=10).read()

        store.delay_next(1, 0.3)
        started = time.monotonic()
        assert http_request(url)[:2] == (200, b"0123456789")
        assert time.monotonic() - started >= 0.3
        assert store.faults.pending() == 0
        # nginx saw only what the proxy relayed.
        assert [(r.method, r.status) for r in store.requests(min_count=4)] == [
            ("GET", 206), ("GET", 200), ("PUT", 201), ("GET", 200)]


def test_object_store_spoils_answers_of_gets():
    with start_object_store(fault_proxy=True) as store:
        store.put_object("ab/object", b"0123456789")
        url = store.sign("ab/object")
        store.corrupt_next(1)
        status, body, _ = http_request(url)
        assert status == 200 and len(body) == 10 and body != b"0123456789"
        assert [a == b for a, b in zip(body, b"0123456789")].count(False) == 1
        store.short_answer_next(1)
        assert http_request(url, headers=[("range", "bytes=2-9")])[:2] == (206, b"2345")
        store.reset_body_next(1)
        with pytest.raises((ConnectionResetError, http.client.IncompleteRead)):
            urllib.request.urlopen(url, timeout=10).read()
        store.corrupt_next(1, key="ab/other")
        assert http_request(url)[:2] == (200, b"0123456789")  # another key's fault waits
        assert store.faults.pending() == 1


# ------------------------------------------------------------ volume service


def test_volume_management_calls(rpc):
    created = rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="docs", volume_kind=1)).volume
    assert created.name == "docs" and created.volume_id and created.ref == "main"
    assert created.object_store_uri.startswith(rpc.service.object_store.base_url)
    rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="data"))
    assert rpc.error("CreateVolume", pb.CreateVolumeRequest(name="docs")) == (
        409, "already_exists", 'volume "docs" already exists')

    tip = rpc.ok("GetVolume", pb.GetVolumeRequest(volume=vref("docs")))
    assert tip.volume == created
    assert tip.version.sequence_number == 1 and not tip.version.HasField("parent_id")
    by_id = rpc.ok("GetVolume", pb.GetVolumeRequest(volume=vref("docs", created.volume_id),
                                                    version=pb.VersionSelector(version_id=tip.version.version_id)))
    assert by_id.version == tip.version

    listed = rpc.ok("ListVolumes", pb.ListVolumesRequest())
    assert [v.name for v in listed.volumes] == ["data", "docs"] and listed.next_cursor == ""
    page = rpc.ok("ListVolumes", pb.ListVolumesRequest(limit=1))
    assert [v.name for v in page.volumes] == ["data"] and page.next_cursor
    rest = rpc.ok("ListVolumes", pb.ListVolumesRequest(limit=1, cursor=page.next_cursor))
    assert [v.name for v in rest.volumes] == ["docs"] and rest.next_cursor == ""
    assert [v.name for v in rpc.ok("ListVolumes", pb.ListVolumesRequest(volume_kind=1)).volumes] == ["docs"]
    assert [v.name for v in rpc.ok("ListVolumes", pb.ListVolumesRequest(volume_kind=0)).volumes] == ["data"]
    assert [v.name for v in rpc.ok("ListVolumes", pb.ListVolumesRequest(name_prefix="da")).volumes] == ["data"]

    fork = rpc.ok("CreateRef", pb.CreateRefRequest(volume=vref("docs"), name="fork",
                                                   from_version_id=tip.version.version_id)).ref
    assert (fork.name, fork.version_id, fork.sequence_number) == ("fork", tip.version.version_id, 1)
    assert not fork.HasField("parent_version_id")
    assert rpc.error("CreateRef", pb.CreateRefRequest(volume=vref("docs"), name="fork"))[1] == "already_exists"
    assert rpc.error("CreateRef", pb.CreateRefRequest(volume=vref("docs"), name="x", from_version_id=999))[1] \
        == "not_found"
    refs = rpc.ok("ListRefs", pb.ListRefsRequest(volume=vref("docs"))).refs
    assert [r.name for r in refs] == ["fork", "main"]
    versions = rpc.ok("ListVolumeVersions", pb.ListVolumeVersionsRequest(volume=vref("docs"), ref_name="main"))
    assert [v.version_id for v in versions.versions] == [tip.version.version_id]
    assert rpc.error("ListVolumeVersions", pb.ListVolumeVersionsRequest(volume=vref("docs"), ref_name="nope"))[1] \
        == "not_found"
    rpc.ok("DeleteRef", pb.DeleteRefRequest(volume=vref("docs"), name="fork"))
    assert rpc.error("DeleteRef", pb.DeleteRefRequest(volume=vref("docs"), name="fork"))[1] == "not_found"
    assert rpc.error("DeleteRef", pb.DeleteRefRequest(volume=vref("docs"), name="main"))[1] == "failed_precondition"

    files = rpc.ok("ListFiles", pb.ListFilesRequest(volume=vref("docs")))
    assert list(files.files) == [] and files.version == tip.version
    assert rpc.error("GetFile", pb.GetFileRequest(volume=vref("docs"), path="a.txt"))[:2] == (404, "not_found")
    assert rpc.error("GetCommitStatus", pb.GetCommitStatusRequest(volume=vref("docs"), commit_id="c1"))[1] \
        == "not_found"

    rpc.ok("DeleteVolume", pb.DeleteVolumeRequest(volume=vref("docs")))
    assert rpc.error("GetVolume", pb.GetVolumeRequest(volume=vref("docs"))) == (
        404, "not_found", 'volume "docs" not found')
    assert rpc.error("GetVolume", pb.GetVolumeRequest(volume=vref("docs", created.volume_id)))[1] == "not_found"
    assert [v.name for v in rpc.ok("ListVolumes", pb.ListVolumesRequest()).volumes] == ["data"]


def test_connect_protocol_errors(platform):
    service = platform.volume_service
    good = pb.ListVolumesRequest().SerializeToString()
    cases = [
        # (what, method, body, headers, status, code)
        ("wrong content type", "ListVolumes", good,
         [("content-type", "application/json"), ("connect-protocol-version", "1"),
          ("authorization", "Bearer local-token")], 415, "invalid_argument"),
        ("no protocol version", "ListVolumes", good,
         [("content-type", "application/proto"), ("authorization", "Bearer local-token")], 400, "invalid_argument"),
        ("unknown method", "NoSuchMethod", good, connect_headers("local-token"), 404, "unimplemented"),
        ("malformed body", "ListVolumes", b"\x0a\x05ab", connect_headers("local-token"), 400, "invalid_argument"),
        ("unknown token", "ListVolumes", good, connect_headers("other"), 401, "unauthenticated"),
        ("no token", "ListVolumes", good,
         [("content-type", "application/proto"), ("connect-protocol-version", "1")], 401, "unauthenticated"),
        ("no volume named", "GetVolume", pb.GetVolumeRequest().SerializeToString(), connect_headers("local-token"),
         400, "invalid_argument"),
        ("bad cursor", "ListVolumes", pb.ListVolumesRequest(cursor="zz").SerializeToString(),
         connect_headers("local-token"), 400, "invalid_argument"),
    ]
    for what, method, body, headers, status, code in cases:
        got_status, got_body, got_headers = raw_call(service.base_url, method, body, headers)
        assert (got_status, json.loads(got_body)["code"]) == (status, code), what
        assert got_headers["content-type"] == "application/json", what
    assert service.unauthenticated_count == 2


def test_token_rotation_and_who_am_i(platform):
    service = platform.volume_service
    rpc = Rpc(service)
    old = service.token
    rpc.ok("ListVolumes", pb.ListVolumesRequest())
    new = service.rotate_token()
    assert new != old and service.token == new
    assert rpc.error("ListVolumes", pb.ListVolumesRequest(), token=old)[:2] == (401, "unauthenticated")
    rpc.ok("ListVolumes", pb.ListVolumesRequest(), token=new)

    whoami = f"{service.base_url}/v1/who-am-i"
    status, body, _ = http_request(whoami, headers=[("authorization", f"Bearer {new}")])
    assert (status, json.loads(body)) == (200, {"user": "local-user", "environment_id": "local-env"})
    status, body, _ = http_request(whoami, headers=[("authorization", f"Bearer {old}")])
    assert (status, json.loads(body)["code"]) == (401, "unauthenticated")
    service.fail_next("who-am-i", code=None, status=404, message="no such page")
    assert http_request(whoami, headers=[("authorization", f"Bearer {new}")])[:2] == (404, b'{"message": "no such page"}')

    service.user = None
    assert json.loads(http_request(whoami, headers=[("authorization", f"Bearer {new}")])[1]) == {
        "environment_id": "local-env"}


def test_requests_are_recorded_with_their_headers(rpc):
    extra = [("x-orvik-env-id", "env-7"), ("x-orvik-server", "go-api"), ("x-extra", "a"), ("x-extra", "b")]
    rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="v"), extra=extra)
    (recorded,) = rpc.service.requests("CreateVolume")
    assert recorded.header("x-orvik-env-id") == "env-7"
    assert recorded.header("x-orvik-server") == "go-api"
    assert recorded.header_values("x-extra") == ["a", "b"]
    assert recorded.header("authorization") == "Bearer local-token"
    assert pb.CreateVolumeRequest.FromString(recorded.body).name == "v"
    assert [name.lower() for name, _ in recorded.headers if name.lower().startswith("x-")] == [
        "x-orvik-env-id", "x-orvik-server", "x-extra", "x-extra"]


def test_fault_injection_per_method(rpc):
    service = rpc.service
    request = pb.ListVolumesRequest()
    service.fail_next("ListVolumes", 2, code="unavailable", retry_after=3, message="try later")
    for _ in range(2):
        status, body, headers = rpc.raw("ListVolumes", request)
        assert (status, headers["retry-after"], json.loads(body)) == (
            503, "3", {"code": "unavailable", "message": "try later"})
    rpc.ok("ListVolumes", request)

    # A 401 storm hits even a valid token; other methods are untouched.
    service.fail_next("ListVolumes", 2, code="unauthenticated")
    rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="v"))
    assert [rpc.raw("ListVolumes", request)[0] for _ in range(3)] == [401, 401, 200]

    service.fail_next("*", 1, code=None, status=503, body=b"upstream busy")
    status, body, headers = rpc.raw("GetVolume", pb.GetVolumeRequest(volume=vref("v")))
    assert (status, body, headers["content-type"]) == (503, b"upstream busy", "text/plain")

    def send_raw():
        conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
        conn.request("POST", "/orvik.volume.v2.VolumeService/ListVolumes", request.SerializeToString(),
                     dict(connect_headers(service.token)))
        try:
            return conn.getresponse().read()
        finally:
            conn.close()

    service.drop_next("ListVolumes")
    with pytest.raises(http.client.RemoteDisconnected):
        send_raw()
    service.drop_next("ListVolumes", truncate=True)
    with pytest.raises(http.client.IncompleteRead):
        send_raw()
    service.delay_next("ListVolumes", 1, 0.3)
    started = time.monotonic()
    rpc.ok("ListVolumes", request)
    assert time.monotonic() - started >= 0.3
    assert service.faults.pending() == 0


def test_forgotten_volume_id_is_not_found_while_the_name_resolves(rpc):
    old_id = rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="v")).volume.volume_id
    new_id = rpc.service.forget_volume_id("v")
    assert new_id != old_id and rpc.service.volume_id("v") == new_id
    assert rpc.error("GetVolume", pb.GetVolumeRequest(volume=vref("v", old_id)))[:2] == (404, "not_found")
    assert rpc.error("CreateRef", pb.CreateRefRequest(volume=vref("v", old_id), name="r"))[1] == "not_found"
    assert rpc.ok("GetVolume", pb.GetVolumeRequest(volume=vref("v"))).volume.volume_id == new_id
    assert rpc.ok("GetVolume", pb.GetVolumeRequest(volume=vref("v", new_id))).volume.volume_id == new_id


# ------------------------------------------------ uploads, commits, downloads


def object_ref(data: bytes, kind: int, key: str | None = None):
    return pb.UploadedObjectReference(object_key=key or key_of(data), hash=digest(data), content_size=len(data),
                                      kind=kind)


def upload(rpc, volume, objects):
    """Lands objects ({bytes: UploadedObjectReference}) through signed links;
    returns the already_exists flags the service answered."""
    refs = list(objects.values())
    items = rpc.ok("RequestUploadURLs", pb.RequestUploadUrLsRequest(volume=vref(volume), objects=refs)).urls
    assert [item.object_key for item in items] == [ref.object_key for ref in refs]
    for data, item in zip(objects, items):
        if not item.already_exists:
            assert item.expires_at.seconds > time.time()
            assert http_request(item.signed_upload_uri, "PUT", data)[0] == 201
    return [item.already_exists for item in items]


def chunked_upsert(path, chunks, mode=None):
    whole = b"".join(chunks)
    content = pb.ContentRef(chunked=pb.ChunkedContentRef(hash=digest(whole), size=len(whole)))
    offset = 0
    for chunk in chunks:
        content.chunked.chunks.add(object_key=key_of(chunk), hash=digest(chunk), size=len(chunk), offset=offset)
        offset += len(chunk)
    return upsert(path, content, mode)


def packed_upsert(path, pack, offset, size, mode=None):
    data = pack[offset:offset + size]
    content = pb.ContentRef(packed=pb.PackedContentRef(hash=digest(data), size=size, pack=pb.PackEntryRef(
        object_key=key_of(pack), pack_id=digest(pack), offset=offset, size=size)))
    return upsert(path, content, mode)


def upsert(path, content, mode=None):
    node = pb.FileNode(regular=pb.RegularFileNode(content=content))
    if mode is not None:
        node.metadata.mode = mode
        node.metadata.updated_at.seconds = 1_700_000_000
        node.metadata.updated_at.nanos = 5
    return pb.PathFileDelta(path=path, node=node, mode=1)


def download(rpc, volume, path, **selector):
    """The bytes of a file, fetched the way the client does: inline, a pack
    range, or chunk by chunk through signed links."""
    request = pb.GetFileRequest(volume=vref(volume), path=path)
    if selector:
        request.version.CopyFrom(pb.VersionSelector(**selector))
    answer = rpc.ok("GetFile", request)
    which = answer.WhichOneof("content")
    if which == "inline":
        return answer.inline
    if which == "packed":
        pack = answer.packed.pack
        status, body, _ = http_request(pack.signed_download_uri,
                                       headers=[("range", f"bytes={pack.offset}-{pack.offset + pack.size - 1}")])
        assert status == 206
        return body
    assert which == "chunked"
    parts = []
    for chunk in answer.chunked.chunks:
        status, body, _ = http_request(chunk.signed_download_uri)
        assert status == 200 and digest(body) == chunk.hash and sum(len(p) for p in parts) == chunk.offset
        parts.append(body)
    return b"".join(parts)


def commit(rpc, volume, commit_id, upserts=(), removes=(), refs=(), base=None):
    intent = pb.CommitIntent(volume=vref(volume), commit_id=commit_id, ref="main",
                             uploaded_object_references=list(refs),
                             path_deltas=pb.PathDeltaList(upserts=list(upserts), removes=list(removes)))
    if base is not None:
        intent.base_version_id = base.version_id
        intent.base_sequence_number = base.sequence_number
    return rpc.ok("CommitVersion", pb.CommitVersionRequest(intent=intent)).status


def test_upload_commit_download_round_trip(rpc, platform):
    rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="v"))
    chunk1, chunk2 = b"A" * 1000, b"B" * 500
    pack, members = build_data_pack([b"first file", b"second!"])
    first, second = members[b"first file"], members[b"second!"]
    objects = {chunk1: object_ref(chunk1, 1), chunk2: object_ref(chunk2, 1), pack: object_ref(pack, 2)}
    assert upload(rpc, "v", objects) == [False, False, False]
    assert upload(rpc, "v", objects) == [True, True, True]  # stored objects are never sent twice
    bad_key = pb.UploadedObjectReference(object_key="ab/cd", hash=digest(b"x"), content_size=1, kind=1)
    assert rpc.error("RequestUploadURLs", pb.RequestUploadUrLsRequest(volume=vref("v"), objects=[bad_key]))[1] \
        == "invalid_argument"

    root = rpc.ok("GetVolume", pb.GetVolumeRequest(volume=vref("v"))).version
    upserts = [chunked_upsert("big.bin", [chunk1, chunk2], mode=0o644), packed_upsert("dir/a.txt", pack, first.offset, 10),
               packed_upsert("dir/b.txt", pack, second.offset, 7), upsert("empty", pb.ContentRef(empty=pb.EmptyContent()))]
    status = commit(rpc, "v", "c-1", upserts, refs=objects.values(), base=root)
    assert status.result == 2 and status.commit_id == "c-1"
    assert (status.version.sequence_number, status.version.parent_id) == (2, root.version_id)
    assert status.version.primary_pack_id == digest(pack) and status.latest_version == status.version
    assert status.volume.name == "v" and status.intent.commit_id == "c-1"
    # A repeated commit id answers its first landing and makes no version.
    again = commit(rpc, "v", "c-1", upserts, refs=objects.values(), base=root)
    assert again.version == status.version
    # A base that is no longer the tip asks for a rebase.
    stale = commit(rpc, "v", "c-2", upserts, refs=objects.values(), base=root)
    assert stale.result == REBASE_REQUIRED and not stale.HasField("version")
    assert stale.latest_version == status.version

    listing = rpc.ok("ListFiles", pb.ListFilesRequest(volume=vref("v"))).files
    assert [(f.path, f.kind) for f in listing] == [("big.bin", 1), ("dir", 2), ("empty", 1)]
    recursive = rpc.ok("ListFiles", pb.ListFilesRequest(volume=vref("v"), recursive=True)).files
    assert [(f.path, f.size) for f in recursive] == [("big.bin", 1500), ("dir/a.txt", 10), ("dir/b.txt", 7),
                                                     ("empty", 0)]
    big = recursive[0]
    assert (big.mode, big.updated_at.seconds, big.updated_at.nanos) == (0o644, 1_700_000_000, 5)
    assert big.hash == digest(chunk1 + chunk2) and not recursive[1].HasField("mode")
    assert [f.path for f in rpc.ok("ListFiles", pb.ListFilesRequest(volume=vref("v"), path="dir")).files] == [
        "dir/a.txt", "dir/b.txt"]

    assert download(rpc, "v", "big.bin") == chunk1 + chunk2
    assert download(rpc, "v", "dir/a.txt") == b"first file"
    assert download(rpc, "v", "dir/b.txt") == b"second!"
    empty = rpc.ok("GetFile", pb.GetFileRequest(volume=vref("v"), path="empty"))
    assert empty.HasField("inline") and empty.inline == b"" and empty.file.hash == digest(b"")
    assert rpc.error("GetFile", pb.GetFileRequest(volume=vref("v"), path="big.bin",
                                                  version=pb.VersionSelector(version_id=root.version_id)))[1] \
        == "not_found"

    rpc.service.expire_next_urls(1)
    expired = rpc.ok("GetFile", pb.GetFileRequest(volume=vref("v"), path="dir/a.txt")).packed.pack
    assert http_request(expired.signed_download_uri)[0] == 403
    assert download(rpc, "v", "dir/a.txt") == b"first file"

    removed = commit(rpc, "v", "c-3", removes=[pb.PathRemoveDelta(path="dir", recursive=True)])
    assert removed.result == 2 and removed.version.parent_id == status.version.version_id
    diff = rpc.ok("GetCommitStatus", pb.GetCommitStatusRequest(volume=vref("v"), commit_id="c-3",
                                                               include_diff=True)).diff
    assert (list(diff.added), list(diff.modified), list(diff.removed)) == ([], [], ["dir/a.txt", "dir/b.txt"])
    assert download(rpc, "v", "dir/a.txt", version_id=status.version.version_id) == b"first file"
    versions = rpc.ok("ListVolumeVersions", pb.ListVolumeVersionsRequest(volume=vref("v"))).versions
    assert [v.sequence_number for v in versions] == [3, 2, 1]


def test_commits_refuse_missing_or_lying_objects(rpc):
    rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="v"))
    stored, never_uploaded = b"stored chunk", b"never uploaded"
    upload(rpc, "v", {stored: object_ref(stored, 1)})
    store = rpc.service.object_store
    prefix = rpc.ok("GetVolume", pb.GetVolumeRequest(volume=vref("v"))).volume.volume_id
    lying = b"bytes that differ"
    store.put_object(f"{prefix}/{key_of(b'what the key claims')}", lying)
    cases = {
        "missing chunk": ([chunked_upsert("a", [never_uploaded])], []),
        "missing listed object": ([chunked_upsert("a", [stored])], [object_ref(never_uploaded, 1)]),
        "object bytes differ from their hash": ([chunked_upsert("a", [b"what the key claims"])], []),
        "pack missing": ([packed_upsert("a", never_uploaded, 0, 4)], []),
    }
    for case, (upserts, refs) in cases.items():
        intent = pb.CommitIntent(volume=vref("v"), commit_id=case, path_deltas=pb.PathDeltaList(upserts=upserts),
                                 uploaded_object_references=refs)
        assert rpc.error("CommitVersion", pb.CommitVersionRequest(intent=intent))[1] == "failed_precondition", case
    invalid_cases = {
        "path escapes": [chunked_upsert("../a", [stored])],
        "chunks leave a gap": [pb.PathFileDelta(path="a", node=pb.FileNode(regular=pb.RegularFileNode(
            content=pb.ContentRef(chunked=pb.ChunkedContentRef(hash=digest(stored), size=len(stored) + 1, chunks=[
                pb.ChunkRef(object_key=key_of(stored), hash=digest(stored), size=len(stored), offset=1)])))))],
        "no content": [pb.PathFileDelta(path="a", node=pb.FileNode(regular=pb.RegularFileNode()))],
    }
    for case, upserts in invalid_cases.items():
        intent = pb.CommitIntent(volume=vref("v"), commit_id=case, path_deltas=pb.PathDeltaList(upserts=upserts))
        assert rpc.error("CommitVersion", pb.CommitVersionRequest(intent=intent))[1] == "invalid_argument", case
    assert [v.sequence_number for v in rpc.ok(
        "ListVolumeVersions", pb.ListVolumeVersionsRequest(volume=vref("v"))).versions] == [1]
    # A file cannot sit below another file.
    commit(rpc, "v", "ok", [chunked_upsert("a", [stored])])
    intent = pb.CommitIntent(volume=vref("v"), commit_id="below", path_deltas=pb.PathDeltaList(
        upserts=[chunked_upsert("a/b", [stored])]))
    assert rpc.error("CommitVersion", pb.CommitVersionRequest(intent=intent))[1] == "failed_precondition"


def frames(*lists):
    out = b""
    for item in lists:
        data = item.SerializeToString()
        length = len(data)
        while True:
            byte = length & 0x7F
            length >>= 7
            out += bytes([byte | (0x80 if length else 0)])
            if not length:
                break
        out += data
    return out


def test_uploaded_intent_and_injected_commit_results(rpc):
    rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="v", volume_kind=1))
    chunk = b"x" * 300
    upload(rpc, "v", {chunk: object_ref(chunk, 1)})
    commit(rpc, "v", "before", [chunked_upsert("old.txt", [chunk])])

    # Frames hold the upserts first and the whole-tree removal last; the
    # removal still applies before the upserts, so the new tree is exactly them.
    upserts = [chunked_upsert(f"f{i:03}.txt", [chunk]) for i in range(150)]
    body = frames(pb.PathDeltaList(upserts=upserts[:100]), pb.PathDeltaList(upserts=upserts[100:]),
                  pb.PathDeltaList(removes=[pb.PathRemoveDelta(path="/", recursive=True)]))
    commit_id = "0190a5e4-0000-7000-8000-000000000001"
    intent_ref = object_ref(body, 3, key=commit_id)
    assert upload(rpc, "v", {body: intent_ref}) == [False]
    intent = pb.CommitIntent(volume=vref("v"), commit_id=commit_id, ref="main", deltas_object=intent_ref,
                             uploaded_object_references=[object_ref(chunk, 1)])
    status = rpc.ok("CommitVersion", pb.CommitVersionRequest(intent=intent)).status
    assert status.result == 2
    files = rpc.ok("ListFiles", pb.ListFilesRequest(volume=vref("v"), recursive=True, limit=1000)).files
    assert [f.path for f in files] == [f"f{i:03}.txt" for i in range(150)]
    pages, cursor = [], ""
    while True:
        page = rpc.ok("ListFiles", pb.ListFilesRequest(volume=vref("v"), recursive=True, limit=64, cursor=cursor))
        pages.append(len(page.files))
        cursor = page.next_cursor
        if not cursor:
            break
    assert pages == [64, 64, 22]

    rpc.service.inject_commit_results(PENDING, pending_polls=1)
    pending = commit(rpc, "v", "later", removes=[pb.PathRemoveDelta(path="f000.txt")])
    assert pending.result == PENDING and not pending.HasField("version")
    query = pb.GetCommitStatusRequest(volume=vref("v"), commit_id="later")
    assert rpc.ok("GetCommitStatus", query).status.result == PENDING
    landed = rpc.ok("GetCommitStatus", query).status
    assert landed.result == 2 and landed.version.commit_id == "later"
    remaining = rpc.ok("ListFiles", pb.ListFilesRequest(volume=vref("v"), limit=1000)).files
    assert [f.path for f in remaining][:2] == ["f001.txt", "f002.txt"] and len(remaining) == 149
    assert commit(rpc, "v", "later").version == landed.version

    tip = rpc.ok("GetVolume", pb.GetVolumeRequest(volume=vref("v"))).version
    rpc.service.inject_commit_results(REBASE_REQUIRED)
    assert commit(rpc, "v", "retried", removes=[pb.PathRemoveDelta(path="f001.txt")], base=tip).result \
        == REBASE_REQUIRED
    # The same id sent again lands: only a landing is final.
    assert commit(rpc, "v", "retried", removes=[pb.PathRemoveDelta(path="f001.txt")], base=tip).result == 2


def test_stop_ends_idle_and_delayed_connections():
    service = LocalVolumeService()
    idle = http.client.HTTPConnection("127.0.0.1", service.port, timeout=30)
    idle.request("GET", "/v1/who-am-i", headers={"authorization": f"Bearer {service.token}"})
    assert idle.getresponse().read()  # the connection stays open, kept alive
    service.delay_next("ListVolumes", 1, 60)
    outcome = []

    def delayed_call():
        try:
            outcome.append(Rpc(service).raw("ListVolumes", pb.ListVolumesRequest())[0])
        except (OSError, http.client.HTTPException) as error:
            outcome.append(type(error).__name__)

    caller = threading.Thread(target=delayed_call)
    caller.start()
    while not service.requests("ListVolumes"):
        time.sleep(0.01)
    started = time.monotonic()
    service.stop()
    caller.join(timeout=10)
    assert time.monotonic() - started < 5 and not caller.is_alive()
    assert outcome and outcome[0] != 200
    with pytest.raises((OSError, http.client.HTTPException)):
        idle.request("GET", "/v1/who-am-i")
        idle.getresponse()


# ------------------------------------------------------------- data packs


def test_data_pack_layout_matches_the_format():
    # One member, hello: an 82-byte head, 95 bytes in all, the member at 90.
    pack, members = build_data_pack([b"hello"])
    assert len(pack) == 95 and pack[:8] == b"ODP1\x52\x00\x00\x00"
    assert members[b"hello"].offset == 90 and pack[90:] == b"hello"
    assert read_pack_head(pack, len(pack)) == [members[b"hello"]]
    empty, _ = build_data_pack([])
    assert empty.hex() == "4f4450311a000000a267656e7472696573806e746f74616c5f626f64795f6c656e00"
    # Identical contents are stored once; entries come sorted by hash.
    pack, members = build_data_pack([b"b" * 30, b"a" * 300, b"b" * 30])
    entries = read_pack_head(pack, len(pack))
    assert len(entries) == 2 and entries == sorted(entries, key=lambda e: e.hash)
    assert pack[members[b"a" * 300].offset:][:300] == b"a" * 300


@pytest.mark.parametrize("damage, message", [
    (lambda p: b"ODP2" + p[4:], "no ODP1 magic"),
    (lambda p: p[:4] + b"\xff\xff\x00\x00" + p[8:], "head of 65535 bytes runs past the object"),
    (lambda p: p[:8] + b"\xa3" + p[9:], "head map does not have two entries"),
    (lambda p: p + b"!", "total_body_len differs from the body"),
    (lambda p: p[:17] + b"\x99\xff\xff" + p[20:], "entry count 65535 exceeds the head"),
    (lambda p: p[:4] + (int.from_bytes(p[4:8], "little") + 1).to_bytes(4, "little") + p[8:-5] + b"\x00" + p[-5:],
     "1 bytes after the head map"),
    (lambda p: p[:65] + b"\x18\x05" + p[66:], "non-shortest CBOR head"),  # the length value of the entry
])
def test_data_pack_reader_refuses_damaged_heads(damage, message):
    pack, _ = build_data_pack([b"hello"])
    damaged = damage(pack)
    with pytest.raises(PackError, match=message):
        read_pack_head(damaged, len(damaged))


# ----------------------------------------------- uploads against the store


def request_urls(rpc, volume, refs):
    return rpc.ok("RequestUploadURLs", pb.RequestUploadUrLsRequest(volume=vref(volume), objects=list(refs))).urls


def test_already_exists_reflects_what_the_store_really_holds(rpc, platform):
    rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="v"))
    rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="other"))
    prefix = rpc.ok("GetVolume", pb.GetVolumeRequest(volume=vref("v"))).volume.volume_id
    intact, damaged, missing = b"intact object", b"object the store damaged", b"never sent"
    upload(rpc, "v", {intact: object_ref(intact, 1)})
    platform.object_store.put_object(f"{prefix}/{key_of(damaged)}", damaged[:-3])
    cases = [
        # (what, reference, already_exists)
        ("stored with its digest", object_ref(intact, 1), True),
        ("stored with other bytes", object_ref(damaged, 1), False),
        ("never stored", object_ref(missing, 1), False),
        ("stored, but claimed with another size",
         pb.UploadedObjectReference(object_key=key_of(intact), hash=digest(intact), content_size=1, kind=1), False),
    ]
    items = request_urls(rpc, "v", [ref for _, ref, _ in cases])
    for (what, ref, exists), item in zip(cases, items):
        assert item.object_key == ref.object_key, what
        assert item.already_exists == exists, what
        assert bool(item.signed_upload_uri) != exists, what
    # Another volume's objects are not this volume's.
    assert [i.already_exists for i in request_urls(rpc, "other", [object_ref(intact, 1)])] == [False]
    # A new PUT repairs the damaged object, and from then on it counts as stored.
    assert http_request(items[1].signed_upload_uri, "PUT", damaged)[0] == 204
    assert [i.already_exists for i in request_urls(rpc, "v", [object_ref(damaged, 1)])] == [True]


@pytest.mark.parametrize("field, value, message", [
    ("object_key", "ab/../cd", "invalid object key"),
    ("object_key", "ff/" + "f" * 64, "does not match its hash"),
    ("hash", "ABC", "invalid BLAKE3 hash"),
    ("kind", 9, "unknown kind 9"),
])
def test_request_upload_urls_refuses_malformed_references(rpc, field, value, message):
    rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="v"))
    ref = object_ref(b"data", 1)
    setattr(ref, field, value)
    status, code, text = rpc.error("RequestUploadURLs", pb.RequestUploadUrLsRequest(volume=vref("v"), objects=[ref]))
    assert (status, code) == (400, "invalid_argument") and message in text


# --------------------------------------------------- commits: strictness


def packed_file_setup(rpc, files):
    """Uploads one real pack of files; returns (pack bytes, entries by content)."""
    pack, members = build_data_pack(list(files))
    upload(rpc, "v", {pack: object_ref(pack, 2)})
    return pack, members


def send_intent(rpc, commit_id, upserts=(), removes=(), refs=(), **fields):
    intent = pb.CommitIntent(volume=vref("v"), commit_id=commit_id, ref="main", uploaded_object_references=list(refs),
                             path_deltas=pb.PathDeltaList(upserts=list(upserts), removes=list(removes)), **fields)
    return rpc.raw("CommitVersion", pb.CommitVersionRequest(intent=intent))


def test_commit_refuses_packed_files_the_pack_does_not_hold(rpc, platform):
    rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="v"))
    pack, members = packed_file_setup(rpc, [b"alpha", b"beta!"])
    alpha = members[b"alpha"]
    not_a_pack = b"plain bytes, no pack head"
    upload(rpc, "v", {not_a_pack: object_ref(not_a_pack, 2)})

    def packed(path, data, pack_bytes=pack, offset=None, size=None, key=None, pack_id=None):
        delta = packed_upsert(path, pack_bytes, alpha.offset if offset is None else offset,
                              len(data) if size is None else size)
        delta.node.regular.content.packed.hash = digest(data)
        if key is not None:
            delta.node.regular.content.packed.pack.object_key = key
        if pack_id is not None:
            delta.node.regular.content.packed.pack.pack_id = pack_id
        return delta

    cases = [
        # (what, upsert, code, message part)
        ("the object is no data pack", packed("a", b"plain", not_a_pack, 0), "failed_precondition",
         "is not a data pack: no ODP1 magic"),
        ("content the pack does not hold", packed("a", b"gamma"), "failed_precondition", "holds no member"),
        ("a member at another offset", packed("a", b"alpha", offset=alpha.offset + 1), "invalid_argument",
         "differs from the pack's member"),
        ("pack id and key disagree", packed("a", b"alpha", key=key_of(not_a_pack)), "invalid_argument",
         "under the key"),
        ("pack id of other bytes", packed("a", b"alpha", pack_id=digest(not_a_pack), key=key_of(not_a_pack)),
         "failed_precondition", "is not a data pack"),
    ]
    for what, delta, code, part in cases:
        status, body, _ = send_intent(rpc, what, [delta])
        document = json.loads(body)
        assert (status, document["code"]) == ({"invalid_argument": 400}.get(code, 400), code), what
        assert part in document["message"], (what, document["message"])
    good = packed_upsert("a", pack, alpha.offset, alpha.length)
    assert commit(rpc, "v", "good", [good], refs=[object_ref(pack, 2)]).result == 2
    assert download(rpc, "v", "a") == b"alpha"


def test_commit_refuses_a_pack_whose_member_bytes_were_altered(rpc, platform):
    rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="v"))
    pack, members = build_data_pack([b"original"])
    entry = members[b"original"]
    # Same head, other body bytes: the head's hash no longer describes them,
    # and the pack is stored under the digest of what was really sent.
    altered = pack[:entry.offset] + b"ORIGINAL"
    upload(rpc, "v", {altered: object_ref(altered, 2)})
    delta = packed_upsert("a", altered, entry.offset, entry.length)
    delta.node.regular.content.packed.hash = digest(b"original")
    status, body, _ = send_intent(rpc, "c", [delta])
    assert status == 400 and "holds a member that does not match its hash" in json.loads(body)["message"]


def test_uploaded_intent_objects_are_checked(rpc):
    rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="v"))
    chunk = b"chunk of an intent test"
    upload(rpc, "v", {chunk: object_ref(chunk, 1)})
    good = encode_intent_frames([chunked_upsert("a", [chunk])], [])
    damaged = good[:-2]
    commit_id = "0190a5e4-0000-7000-8000-0000000000aa"
    cases = [
        # (what, intent object bytes, key, uploaded, code, message part)
        ("not uploaded", good, commit_id, False, "failed_precondition", "was not uploaded"),
        ("keyed by another id", good, "0190a5e4-0000-7000-8000-0000000000bb", True, "invalid_argument",
         "is not keyed by the commit id"),
        ("damaged frames", damaged, commit_id, True, "invalid_argument", "has a truncated frame at offset 0"),
    ]
    for what, body, key, uploaded, code, part in cases:
        ref = object_ref(body, 3, key=key)
        if uploaded:
            upload(rpc, "v", {body: ref})
        intent = pb.CommitIntent(volume=vref("v"), commit_id=commit_id, ref="main", deltas_object=ref)
        _, got_code, message = rpc.error("CommitVersion", pb.CommitVersionRequest(intent=intent))
        assert got_code == code and part in message, (what, message)
        # The refused object is replaced for the next case.
        rpc.service.object_store.path_of(f"{rpc.service.volume_id('v')}/{commit_id}").unlink(missing_ok=True)
    ref = object_ref(good, 3, key=commit_id)
    upload(rpc, "v", {good: ref})
    intent = pb.CommitIntent(volume=vref("v"), commit_id=commit_id, ref="main", deltas_object=ref)
    assert rpc.ok("CommitVersion", pb.CommitVersionRequest(intent=intent)).status.result == 2


def test_ten_thousand_deltas_land_from_one_intent_object(rpc):
    rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="v"))
    contents = [f"file number {i}\n".encode() * 3 for i in range(10_000)]
    pack, members = packed_file_setup(rpc, contents)
    pack_id = digest(pack)

    def member(path, data):
        entry = members[data]
        return upsert(path, pb.ContentRef(packed=pb.PackedContentRef(hash=entry.hash.hex(), size=entry.length, pack=(
            pb.PackEntryRef(object_key=f"{pack_id[:2]}/{pack_id}", pack_id=pack_id, offset=entry.offset,
                            size=entry.length)))),
            mode=0o640)

    upserts = [member(f"d{i % 97}/f{i:05}", data) for i, data in enumerate(contents)]
    # Frames of 1000; the last frame removes what an earlier commit left.
    commit(rpc, "v", "before", [upsert("stale.txt", pb.ContentRef(empty=pb.EmptyContent()))])
    body = encode_intent_frames(upserts, [pb.PathRemoveDelta(path="stale.txt")])
    commit_id = "0190a5e4-0000-7000-8000-00000000c0de"
    ref = object_ref(body, 3, key=commit_id)
    assert upload(rpc, "v", {body: ref}) == [False]
    intent = pb.CommitIntent(volume=vref("v"), commit_id=commit_id, ref="main", deltas_object=ref,
                             uploaded_object_references=[object_ref(pack, 2)])
    status = rpc.ok("CommitVersion", pb.CommitVersionRequest(intent=intent)).status
    assert status.result == 2 and status.version.primary_pack_id == digest(pack)
    paths, cursor = [], ""
    while True:
        page = rpc.ok("ListFiles", pb.ListFilesRequest(volume=vref("v"), recursive=True, limit=1000, cursor=cursor))
        paths += [f.path for f in page.files if f.kind == 1]
        cursor = page.next_cursor
        if not cursor:
            break
    assert len(paths) == 10_000 and "stale.txt" not in paths
    assert download(rpc, "v", "d5/f00005") == contents[5]
    # The intent object is stored under the commit id: a retry finds it.
    assert upload(rpc, "v", {body: ref}) == [True]


# ---------------------------------------------- commits: bases and identity


def test_base_versions_identities_and_status(rpc):
    rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="v"))
    empty = pb.ContentRef(empty=pb.EmptyContent())
    root = rpc.ok("GetVolume", pb.GetVolumeRequest(volume=vref("v"))).version
    first = commit(rpc, "v", "first", [upsert("a", empty)], base=root)
    assert first.result == 2

    # A base that is no longer the tip: rebase required, nothing lands, and
    # the answer names the tip to rebase on.
    stale = commit(rpc, "v", "second", [upsert("b", empty)], base=root)
    assert stale.result == REBASE_REQUIRED and stale.latest_version == first.version
    assert rpc.ok("GetCommitStatus", pb.GetCommitStatusRequest(volume=vref("v"), commit_id="second")).status.result \
        == REBASE_REQUIRED
    rebased = commit(rpc, "v", "second", [upsert("b", empty)], base=first.version)
    assert rebased.result == 2 and rebased.version.parent_id == first.version.version_id

    # Without a base the commit applies over the current tip.
    loose = commit(rpc, "v", "loose", [upsert("c", empty)])
    assert loose.result == 2 and loose.version.parent_id == rebased.version.version_id

    # A landed id answers its first landing, whatever the repeat carries.
    repeat = commit(rpc, "v", "first", [upsert("zzz", empty)], base=root)
    assert repeat.version == first.version and repeat.result == 2
    assert len(rpc.ok("ListVolumeVersions", pb.ListVolumeVersionsRequest(volume=vref("v"))).versions) == 4
    files = rpc.ok("ListFiles", pb.ListFilesRequest(volume=vref("v"))).files
    assert [f.path for f in files] == ["a", "b", "c"]

    status = rpc.ok("GetCommitStatus", pb.GetCommitStatusRequest(volume=vref("v"), commit_id="loose")).status
    assert (status.result, status.version, status.latest_version) == (2, loose.version, loose.version)
    assert status.intent.commit_id == "loose" and status.created_at.seconds > 0
    assert rpc.error("GetCommitStatus", pb.GetCommitStatusRequest(volume=vref("v"), commit_id="nope"))[1] \
        == "not_found"


@pytest.mark.parametrize("result, polls, answers", [
    # (injected result, pending polls, GetCommitStatus answers in order)
    (ABORTED, 0, [ABORTED, ABORTED]),
    (PENDING, 0, [2, 2]),
    (PENDING, 2, [PENDING, PENDING, 2]),
    (0, 0, [0]),
])
def test_injected_commit_results(rpc, result, polls, answers):
    rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="v"))
    rpc.service.inject_commit_results(result, pending_polls=polls)
    first = commit(rpc, "v", "c", [upsert("a", pb.ContentRef(empty=pb.EmptyContent()))])
    assert first.result == result and not first.HasField("version")
    query = pb.GetCommitStatusRequest(volume=vref("v"), commit_id="c")
    assert [rpc.ok("GetCommitStatus", query).status.result for _ in answers] == answers
    if result != PENDING:
        # Only a landing is final: the same id sent again lands.
        assert commit(rpc, "v", "c", [upsert("a", pb.ContentRef(empty=pb.EmptyContent()))]).result == 2


# ------------------------------------------------ object PUT fault injection


def put_raw(url, body, timeout=10):
    """(status, headers) of a PUT, or the exception type's name when the
    exchange broke."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        conn.request("PUT", f"{parts.path}?{parts.query}", body=body)
        resp = conn.getresponse()
        resp.read()
        return resp.status, resp.headers
    except (OSError, http.client.HTTPException) as error:
        return type(error).__name__, None
    finally:
        conn.close()


BROKEN = {"ConnectionResetError", "BrokenPipeError", "RemoteDisconnected", "IncompleteRead"}


@pytest.mark.parametrize("inject, outcome, retry_after, lands", [
    # (fault, status or broken exchange, retry-after header, object stored afterwards)
    (lambda s, k: s.fail_next(1, 503, method="PUT", retry_after="2"), 503, "2", False),
    (lambda s, k: s.fail_next(1, 503, method="PUT"), 503, None, False),
    (lambda s, k: s.fail_next(1, 429, method="PUT", retry_after="1"), 429, "1", False),
    (lambda s, k: s.fail_next(1, 403, method="PUT"), 403, None, False),
    (lambda s, k: s.fail_next(1, 503, method="PUT", relay=True), 503, None, True),
    (lambda s, k: s.reset_next(1, method="PUT"), "broken", None, False),
    (lambda s, k: s.reset_next(1, method="PUT", relay=True), "broken", None, True),
    (lambda s, k: s.drop_next(1, method="PUT"), "broken", None, False),
    (lambda s, k: s.drop_next(1, method="PUT", truncate=True, relay=True), "broken", None, True),
    (lambda s, k: s.fail_next(1, 503, method="PUT", key="ab/" + "0" * 62), 201, None, True),  # another key
])
def test_object_put_faults(inject, outcome, retry_after, lands):
    with start_volume_platform(fault_proxy=True) as platform:
        rpc = Rpc(platform.volume_service)
        rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="v"))
        data = b"payload " * 4096
        ref = object_ref(data, 1)
        (item,) = request_urls(rpc, "v", [ref])
        inject(platform.object_store, ref.object_key)
        status, headers = put_raw(item.signed_upload_uri, data)
        if outcome == "broken":
            assert status in BROKEN, status
        else:
            assert status == outcome
            assert (headers.get("retry-after") if headers else None) == retry_after
        assert platform.object_store.faults.pending() == (1 if outcome == 201 else 0)
        assert [i.already_exists for i in request_urls(rpc, "v", [ref])] == [lands]
        # A second PUT through a fresh link always succeeds.
        if not lands:
            (again,) = request_urls(rpc, "v", [ref])
            assert put_raw(again.signed_upload_uri, data)[0] == 201


def test_an_expired_put_link_is_refused_by_the_store_itself(rpc, platform):
    rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="v"))
    data = b"object bytes"
    ref = object_ref(data, 1)
    rpc.service.expire_next_urls(1)
    (expired,) = request_urls(rpc, "v", [ref])
    assert put_raw(expired.signed_upload_uri, data)[0] == 403  # nginx itself refuses the link
    (fresh,) = request_urls(rpc, "v", [ref])
    assert put_raw(fresh.signed_upload_uri, data)[0] == 201


def test_a_store_that_keeps_half_a_body_is_caught():
    with start_volume_platform(fault_proxy=True) as platform:
        rpc = Rpc(platform.volume_service)
        rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="v"))
        chunk = b"0123456789" * 1000
        ref = object_ref(chunk, 1)
        (item,) = request_urls(rpc, "v", [ref])
        platform.object_store.shorten_next(1, key=ref.object_key)
        assert put_raw(item.signed_upload_uri, chunk)[0] == 201  # the store claims success
        # The service sees what is stored: not the object, so not there.
        assert [i.already_exists for i in request_urls(rpc, "v", [ref])] == [False]
        status, body, _ = send_intent(rpc, "c", [chunked_upsert("f", [chunk])], refs=[ref])
        assert status == 400 and json.loads(body)["code"] == "failed_precondition"


def test_a_racing_writer_makes_a_based_commit_rebase(rpc):
    rpc.ok("CreateVolume", pb.CreateVolumeRequest(name="v"))
    empty = pb.ContentRef(empty=pb.EmptyContent())
    commit(rpc, "v", "seed", [upsert("kept", empty)])
    rpc.service.race_next_commits(2)
    # A commit without base is not affected and does not use up a race.
    assert commit(rpc, "v", "no-base", [upsert("a", empty)]).result == 2
    answers = []
    for attempt in range(3):
        tip = rpc.ok("GetVolume", pb.GetVolumeRequest(volume=vref("v"))).version
        status = commit(rpc, "v", "based", [upsert("b", empty)], base=tip)
        answers.append(status.result)
        if status.result == REBASE_REQUIRED:
            assert status.latest_version.commit_id == f"race-{attempt + 1}"
            assert status.latest_version.parent_id == tip.version_id
    assert answers == [REBASE_REQUIRED, REBASE_REQUIRED, 2]
    files = rpc.ok("ListFiles", pb.ListFilesRequest(volume=vref("v"))).files
    assert [f.path for f in files] == ["a", "b", "kept"]
