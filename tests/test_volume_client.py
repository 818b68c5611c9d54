"""VolumeNativeClient against the local volume service: the module objects,
argument conversion, result dictionaries, errors, and the retry, token
refresh and stale volume-id rules through the real transport."""

from __future__ import annotations

import inspect
import threading
import time
import urllib.request

import blake3

import pytest

import _volume_native
import orvikcompute._native as native
from _volume_native import VolumeNativeClient, VolumeRpcError
from orvik_local import protos
from orvik_local.volume_service import start_volume_service

pb = protos.load("orvik/volume/v2/volume_pb2")


@pytest.fixture
def service():
    with start_volume_service() as svc:
        yield svc


@pytest.fixture
def client(service):
    return VolumeNativeClient(service.base_url, service.token)


def sent_refs(service, method):
    """(volume_id, name) of the VolumeRef each recorded call of method carried."""
    request_type = {
        "GetVolume": pb.GetVolumeRequest, "CreateRef": pb.CreateRefRequest, "ListRefs": pb.ListRefsRequest,
        "DeleteVolume": pb.DeleteVolumeRequest, "ListFiles": pb.ListFilesRequest,
    }[method]
    out = []
    for request in service.requests(method):
        volume = request_type.FromString(request.body).volume
        out.append((volume.volume_id, volume.name))
    return out


# ---- the module objects ----


def test_both_modules_share_the_same_objects():
    for name in ("VolumeRpcError", "VolumeNativeClient", "StagedFiles", "PreparedFiles", "configure_volume_client_logging"):
        assert getattr(_volume_native, name) is getattr(native, name), name


def test_registration_order():
    volume_names = ["VolumeRpcError", "VolumeNativeClient", "StagedFiles", "PreparedFiles",
                    "configure_volume_client_logging"]
    assert [n for n in vars(_volume_native) if not n.startswith("__")] == volume_names
    # In _native they come last, after the remote-call entries.
    assert [n for n in vars(native) if not n.startswith("__")][-5:] == volume_names


def test_exception_class():
    assert issubclass(VolumeRpcError, RuntimeError)
    assert VolumeRpcError.__module__ == "_volume_native"
    assert VolumeRpcError.__qualname__ == "VolumeRpcError"
    assert VolumeRpcError.__doc__ == "Raised on a volume RPC failure. `e.args == (code, message)`."


def test_client_class_module_signature_and_finality():
    assert VolumeNativeClient.__module__ == "orvikcompute._remote_call_native"
    assert "orvikcompute._remote_call_native.VolumeNativeClient" in repr(VolumeNativeClient)
    assert str(inspect.signature(VolumeNativeClient)) == (
        "(endpoint, token, env_id=None, commit_author=None, extra_headers=None, orvik_server=None, "
        "token_refresher=None)")
    assert VolumeNativeClient.__doc__.strip()
    with pytest.raises(TypeError):
        type("Sub", (VolumeNativeClient,), {})


@pytest.mark.parametrize("method, signature, doc", [
    ("create_volume", "($self, name, volume_type=None)", ""),
    ("get_volume", "($self, name, version_id=None, ref_name=None)", ""),
    ("list_volumes", "($self, limit=None, cursor=None, name_prefix=None, volume_kind=None)", ""),
    ("delete_volume", "($self, name)", ""),
    ("list_volume_versions", "($self, name, limit=None, cursor=None, ref_name=None)", ""),
    ("list_files", "($self, volume, path=None, version_id=None, ref_name=None, limit=None, cursor=None)", ""),
    ("create_ref", "($self, volume, name, from_version_id)", "Fork: create `name` at `from_version_id`."),
    ("list_refs", "($self, volume)", "List all refs (forks) of `volume`."),
    ("delete_ref", "($self, volume, name)", "Delete the ref `name`. Versions stay; only the pointer is dropped."),
])
def test_method_text_signatures_and_docstrings(method, signature, doc):
    function = getattr(VolumeNativeClient, method)
    assert function.__text_signature__ == signature
    assert (function.__doc__ or "").strip() == doc


# ---- construction and arguments ----


def test_construction_needs_no_network_and_a_bad_endpoint_fails_as_transport():
    client = VolumeNativeClient("http://127.0.0.1:1", "token")  # port 1: nothing listens
    with pytest.raises(VolumeRpcError) as caught:
        client.list_volumes()
    code, message = caught.value.args
    assert code == "transport"
    assert message.startswith("ListVolumes could not be delivered, it failed before any response arrived. "
                              "Request body was 0 bytes. Original error: ")


@pytest.mark.parametrize("kwargs", [
    {"extra_headers": "x-a: b"},
    {"extra_headers": [["x-a", "b"]]},
    {"extra_headers": [("x-a", "b", "c")]},
    {"extra_headers": {"x-a": "b"}},
    {"env_id": 3},
    {"orvik_server": b"bytes"},
])
def test_constructor_argument_errors(kwargs):
    with pytest.raises(TypeError):
        VolumeNativeClient("http://127.0.0.1:1", "token", **kwargs)


def test_headers_sent_with_every_call(service):
    VolumeNativeClient(service.base_url, service.token).list_volumes()
    VolumeNativeClient(service.base_url, service.token, orvik_server=None).list_volumes()
    VolumeNativeClient(service.base_url, service.token, env_id="env-7", orvik_server="custom",
                       extra_headers=[("x-one", "1"), ("x-two", "2"), ("x-one", "3")]).list_volumes()
    first, second, third = service.requests("ListVolumes")
    for request in (first, second):
        assert request.header("x-orvik-server") == "go-api"
        assert request.header("x-orvik-env-id") is None
        assert request.header("authorization") == f"Bearer {service.token}"
        assert request.header("content-type") == "application/proto"
        assert request.header("connect-protocol-version") == "1"
    assert third.header("x-orvik-env-id") == "env-7"
    assert third.header("x-orvik-server") == "custom"
    assert third.header_values("x-one") == ["1", "3"]
    names = [name.lower() for name, _ in third.headers]
    assert names.index("authorization") < names.index("x-orvik-env-id") < names.index("x-orvik-server") \
        < names.index("x-one") < names.index("x-two")


@pytest.mark.parametrize("call, error", [
    (lambda c: c.get_volume("v", version_id=-1), OverflowError),
    (lambda c: c.get_volume("v", version_id=2**64), OverflowError),
    (lambda c: c.list_volumes(limit=2**31), OverflowError),
    (lambda c: c.list_volumes(limit="10"), TypeError),
    (lambda c: c.get_volume(7), TypeError),
    (lambda c: c.create_ref("v", "r"), TypeError),
    (lambda c: c.create_ref("v", "r", None), TypeError),
    (lambda c: c.create_volume("v", volume_type="Source_Code"), ValueError),
])
def test_method_argument_errors_raise_before_any_call(service, client, call, error):
    with pytest.raises(error):
        call(client)
    assert service.requests() == []


def test_volume_kind_names(service, client):
    with pytest.raises(ValueError) as caught:
        client.create_volume("v", volume_type="Source_Code")
    assert str(caught.value) == 'unknown volume_type "Source_Code"'
    client.create_volume("plain")
    client.create_volume("code", volume_type="source_code")
    kinds = [pb.CreateVolumeRequest.FromString(r.body).volume_kind for r in service.requests("CreateVolume")]
    assert kinds == [0, 1]
    assert [v["name"] for v in client.list_volumes(volume_kind=1)["volumes"]] == ["code"]
    assert [v["name"] for v in client.list_volumes(volume_kind=0)["volumes"]] == ["plain"]


# ---- results ----


def test_management_round_trip_dictionaries(client):
    created = client.create_volume("vol")
    volume = created["volume"]
    assert list(volume) == ["volume_id", "name", "created_at_ms", "access_mode", "ref", "object_store_uri"]
    assert volume["name"] == "vol" and volume["volume_id"] and volume["ref"] == "main"
    assert isinstance(volume["created_at_ms"], int) and volume["created_at_ms"] > 1_600_000_000_000

    got = client.get_volume("vol")
    assert list(got) == ["volume", "version"]
    root = got["version"]
    # The root version has no parent: the key is left out, not None.
    assert list(root) == ["version_id", "sequence_number", "created_at_ms", "ref", "primary_pack_id", "commit_id"]

    listed = client.list_volumes()
    assert listed == {"volumes": [{"name": "vol", "created_at_ms": volume["created_at_ms"]}], "next_cursor": ""}

    ref = client.create_ref("vol", "fork", root["version_id"])["ref"]
    assert list(ref) == ["name", "version_id", "sequence_number", "commit_id", "updated_at_ms", "parent_version_id"]
    assert ref["name"] == "fork" and ref["version_id"] == root["version_id"]
    assert ref["parent_version_id"] is None
    refs = client.list_refs("vol")
    assert sorted(r["name"] for r in refs) == ["fork", "main"]
    assert all(r["parent_version_id"] is None for r in refs)

    versions = client.list_volume_versions("vol")
    assert versions["next_cursor"] == "" and [v["version_id"] for v in versions["versions"]] == [root["version_id"]]
    # Versions are listed per ref they were committed to; nothing was committed to the fork yet.
    assert client.list_volume_versions("vol", ref_name="main")["versions"] == versions["versions"]
    assert client.list_volume_versions("vol", ref_name="fork")["versions"] == []

    files = client.list_files("vol")
    assert files == {"files": [], "next_cursor": "", "version": root}
    assert client.list_files("vol", ref_name="fork")["version"] == root
    assert client.list_files("vol", version_id=root["version_id"])["version"] == root

    assert client.delete_ref("vol", "fork") is None
    assert [r["name"] for r in client.list_refs("vol")] == ["main"]
    assert client.delete_volume("vol") is None
    assert client.list_volumes()["volumes"] == []


def test_paging_cursors(client):
    for name in ("a1", "a2", "a3", "b1"):
        client.create_volume(name)
    page = client.list_volumes(limit=2, name_prefix="a")
    assert [v["name"] for v in page["volumes"]] == ["a1", "a2"] and page["next_cursor"]
    rest = client.list_volumes(limit=2, name_prefix="a", cursor=page["next_cursor"])
    assert [v["name"] for v in rest["volumes"]] == ["a3"] and rest["next_cursor"] == ""


def commit_inline(service, volume_id, files, base):
    """Lands files ({path: (bytes, mode or None)}) as one commit on main through
    the raw protocol, inline content only; the new VersionInfo."""
    upserts = []
    for path, (data, mode) in files.items():
        content = pb.ContentRef(inline=pb.InlineFileContent(data=data, hash=blake3.blake3(data).hexdigest(),
                                                            size=len(data)))
        node = pb.FileNode(regular=pb.RegularFileNode(content=content))
        if mode is not None:
            node.metadata.mode = mode
            node.metadata.updated_at.seconds = 1_700_000_000
            node.metadata.updated_at.nanos = 987_654_321
        upserts.append(pb.PathFileDelta(path=path, node=node, mode=1))
    intent = pb.CommitIntent(volume=pb.VolumeRef(volume_id=volume_id), commit_id=f"c-{base['version_id']}",
                             ref="main", base_version_id=base["version_id"],
                             base_sequence_number=base["sequence_number"],
                             path_deltas=pb.PathDeltaList(upserts=upserts))
    request = urllib.request.Request(
        f"{service.base_url}/orvik.volume.v2.VolumeService/CommitVersion",
        data=pb.CommitVersionRequest(intent=intent).SerializeToString(),
        headers={"content-type": "application/proto", "connect-protocol-version": "1",
                 "authorization": f"Bearer {service.token}"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        status = pb.CommitVersionResponse.FromString(answer.read()).status
    assert status.result == 2, status
    return status.version


def test_file_version_and_ref_dictionaries_with_optional_values(service, client):
    volume_id = client.create_volume("vol")["volume"]["volume_id"]
    root = client.get_volume("vol")["version"]
    landed = commit_inline(service, volume_id, {"a.txt": (b"hello", 0o640), "b.txt": (b"", None)}, root)

    tip = client.get_volume("vol")["version"]
    assert tip["version_id"] == landed.version_id
    assert list(tip) == ["version_id", "sequence_number", "parent_id", "created_at_ms", "ref", "primary_pack_id",
                         "commit_id"]
    assert tip["parent_id"] == root["version_id"] and tip["sequence_number"] == 2
    assert tip["commit_id"] == f"c-{root['version_id']}"

    files = client.list_files("vol")["files"]
    with_mode, without_mode = files
    assert list(with_mode) == ["path", "size", "kind", "hash", "uid", "gid", "nlink", "mode", "updated_at_ms"]
    assert with_mode["path"] == "a.txt" and with_mode["size"] == 5 and with_mode["kind"] == 1
    assert with_mode["hash"] == blake3.blake3(b"hello").hexdigest()
    assert with_mode["mode"] == 0o640
    # Seconds times 1000 plus the whole milliseconds of the nanoseconds.
    assert with_mode["updated_at_ms"] == 1_700_000_000_987
    assert without_mode["path"] == "b.txt" and "mode" not in without_mode and "updated_at_ms" not in without_mode
    assert client.list_files("vol", version_id=root["version_id"])["files"] == []

    # A ref on a version that has a parent carries it.
    ref = client.create_ref("vol", "fork", tip["version_id"])["ref"]
    assert ref["parent_version_id"] == root["version_id"]
    versions = client.list_volume_versions("vol")["versions"]
    assert sorted(v["version_id"] for v in versions) == sorted([root["version_id"], tip["version_id"]])


@pytest.mark.parametrize("seconds, nanos, expected_ms", [
    (1_700_000_000, 999_999_999, 1_700_000_000_999),
    (0, 0, 0),
    (-1, 500_000_000, -500),
    (2**62, 0, 2**63 - 1),  # saturates instead of wrapping
    (-(2**62), 0, -(2**63)),
])
def test_timestamps_become_milliseconds(service, client, seconds, nanos, expected_ms):
    answer = pb.ListVolumesResponse(volumes=[pb.ListedVolume(name="v")])
    answer.volumes[0].created_at.seconds = seconds
    answer.volumes[0].created_at.nanos = nanos
    service.fail_next("ListVolumes", code=None, status=200, body=answer.SerializeToString())
    assert client.list_volumes()["volumes"] == [{"name": "v", "created_at_ms": expected_ms}]


def test_large_unsigned_values_stay_unsigned(service, client):
    version = pb.VersionInfo(version_id=2**64 - 1, sequence_number=2**63, parent_id=0)
    answer = pb.GetVolumeResponse(version=version)
    service.fail_next("GetVolume", code=None, status=200, body=answer.SerializeToString())
    got = client.get_volume("anything")
    # No volume in the answer: only "version"; a parent of 0 is present and kept.
    assert list(got) == ["version"]
    assert got["version"]["version_id"] == 2**64 - 1
    assert got["version"]["sequence_number"] == 2**63
    assert got["version"]["parent_id"] == 0


# ---- errors ----


def test_service_errors_map_to_code_and_message(client):
    client.create_volume("dup")
    with pytest.raises(VolumeRpcError) as caught:
        client.create_volume("dup")
    assert caught.value.args == ("already_exists", 'volume "dup" already exists')
    assert isinstance(caught.value, RuntimeError)
    with pytest.raises(VolumeRpcError) as caught:
        client.get_volume("missing")
    assert caught.value.args[0] == "not_found"
    # The client stays usable after a failure.
    assert client.get_volume("dup")["volume"]["name"] == "dup"


def test_malformed_answer_is_a_decode_error(service, client):
    service.fail_next("ListVolumes", code=None, status=200, body=b"\x08")
    with pytest.raises(VolumeRpcError) as caught:
        client.list_volumes()
    code, message = caught.value.args
    assert code == "decode"
    assert message.startswith("failed to decode Protobuf message: ")
    assert service.call_count("ListVolumes") == 1  # never retried


def test_plain_text_error_body(service, client):
    service.fail_next("ListVolumes", code=None, status=418, body=b"teapot \xff")
    with pytest.raises(VolumeRpcError) as caught:
        client.list_volumes()
    assert caught.value.args == ("unknown", "teapot \ufffd")


# ---- the attempt loop ----


def test_unavailable_is_retried_then_succeeds(service, client):
    service.fail_next("ListVolumes", 1, code="unavailable")
    assert client.list_volumes() == {"volumes": [], "next_cursor": ""}
    assert service.call_count("ListVolumes") == 2


def test_transport_failures_exhaust_three_attempts(service, client):
    service.drop_next("ListVolumes", 3)
    with pytest.raises(VolumeRpcError) as caught:
        client.list_volumes()
    code, message = caught.value.args
    assert code == "transport"
    assert message.startswith("ListVolumes could not be delivered, it failed before any response arrived. "
                              "Request body was 0 bytes. Original error: ")
    assert service.call_count("ListVolumes") == 3


def test_an_already_exists_after_a_resend_says_so(service, client):
    # The service cannot tell a resent create from a second one: the lost
    # first attempt may have been the one that made the volume.
    client.create_volume("made-once")
    service.drop_next("CreateVolume", 1)
    # A fresh client: libcurl itself resends a request lost on a reused connection.
    fresh = VolumeNativeClient(service.base_url, service.token)
    with pytest.raises(VolumeRpcError) as caught:
        fresh.create_volume("made-once")
    assert caught.value.args == (
        "already_exists",
        'volume "made-once" already exists (the request was sent again after a transport failure; '
        "an earlier attempt may have been applied)")
    assert service.call_count("CreateVolume") == 3


def test_other_codes_are_not_retried(service, client):
    service.fail_next("ListVolumes", 1, code="internal", message="boom")
    with pytest.raises(VolumeRpcError) as caught:
        client.list_volumes()
    assert caught.value.args == ("internal", "boom")
    assert service.call_count("ListVolumes") == 1


# ---- token refresh ----


def test_rejected_token_is_refreshed_once_and_resent(service):
    calls = []

    def refresher():
        calls.append(threading.current_thread().name)
        return service.token

    client = VolumeNativeClient(service.base_url, "stale", token_refresher=refresher)
    assert client.list_volumes()["volumes"] == []
    assert len(calls) == 1
    first, second = service.requests("ListVolumes")
    assert first.header("authorization") == "Bearer stale"
    assert second.header("authorization") == f"Bearer {service.token}"
    # The new token stays in place for later calls.
    client.list_volumes()
    assert len(calls) == 1


def test_without_refresher_unauthenticated_is_returned(service):
    client = VolumeNativeClient(service.base_url, "stale")
    with pytest.raises(VolumeRpcError) as caught:
        client.list_volumes()
    assert caught.value.args == ("unauthenticated", "invalid or expired bearer token")
    assert service.call_count("ListVolumes") == 1


def test_refresher_still_rejected_gives_unauthenticated(service):
    client = VolumeNativeClient(service.base_url, "stale", token_refresher=lambda: "also-stale")
    with pytest.raises(VolumeRpcError) as caught:
        client.list_volumes()
    assert caught.value.args[0] == "unauthenticated"
    assert service.call_count("ListVolumes") == 2  # one resend, no retry of unauthenticated


def test_refresher_that_raises(service):
    def refresher():
        raise ValueError("no token for you")

    client = VolumeNativeClient(service.base_url, "stale", token_refresher=refresher)
    with pytest.raises(VolumeRpcError) as caught:
        client.list_volumes()
    # The refresher's own failure, not a delivery failure.
    assert caught.value.args == ("transport", "token refresher failed: ValueError: no token for you")


@pytest.mark.parametrize("returned, message", [
    (5, "token refresher failed: TypeError: token refresher returned int, not str"),
    ("", "token refresher returned an empty token"),
])
def test_refresher_with_an_unusable_answer(service, returned, message):
    client = VolumeNativeClient(service.base_url, "stale", token_refresher=lambda: returned)
    with pytest.raises(VolumeRpcError) as caught:
        client.list_volumes()
    assert caught.value.args == ("transport", message)
    # Refused tokens never replace the old one.
    assert {r.header("authorization") for r in service.requests("ListVolumes")} == {"Bearer stale"}


def test_concurrent_rejections_share_one_refresh(service):
    # Both calls are in flight with the old token when the service rotates it.
    new_token = service.rotate_token()
    calls = []
    lock = threading.Lock()

    def refresher():
        with lock:
            calls.append(1)
        return new_token

    client = VolumeNativeClient(service.base_url, "local-token", token_refresher=refresher)
    service.delay_next("ListVolumes", 2, seconds=0.3)
    results, errors = [], []

    def call():
        try:
            results.append(client.list_volumes())
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=call) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(results) == 2
    assert len(calls) == 1
    assert service.unauthenticated_count == 2
    assert service.call_count("ListVolumes") == 4


# ---- the volume-id cache ----


def test_stale_volume_id_is_evicted_and_retried_by_name(service, client):
    volume_id = client.create_volume("vol")["volume"]["volume_id"]
    new_id = service.forget_volume_id("vol")
    got = client.get_volume("vol")
    assert got["volume"]["volume_id"] == new_id
    assert sent_refs(service, "GetVolume") == [(volume_id, "vol"), ("", "vol")]
    # The answer refilled the cache.
    client.list_refs("vol")
    assert sent_refs(service, "ListRefs") == [(new_id, "vol")]


def test_stale_volume_id_without_retry_by_name(service, client):
    volume_id = client.create_volume("vol")["volume"]["volume_id"]
    service.forget_volume_id("vol")
    with pytest.raises(VolumeRpcError) as caught:
        client.create_ref("vol", "fork", 0)
    assert caught.value.args[0] == "not_found"
    client.create_ref("vol", "fork", 0)
    assert sent_refs(service, "CreateRef") == [(volume_id, "vol"), ("", "vol")]


def test_delete_volume_forgets_the_id_even_on_failure(service, client):
    client.create_volume("vol")
    service.fail_next("DeleteVolume", 1, code="internal")
    with pytest.raises(VolumeRpcError):
        client.delete_volume("vol")
    client.list_refs("vol")
    assert sent_refs(service, "ListRefs") == [("", "vol")]


# ---- threads ----


def test_many_threads_share_one_client(service, client):
    for i in range(4):
        client.create_volume(f"v{i}")
    failures = []

    def work(n):
        try:
            for _ in range(5):
                assert client.get_volume(f"v{n % 4}")["volume"]["name"] == f"v{n % 4}"
                assert len(client.list_volumes()["volumes"]) == 4
        except Exception as error:  # pragma: no cover - reported below
            failures.append(error)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# ---- blocking discipline ----


def test_a_slow_call_blocks_only_its_own_thread(service, client):
    service.delay_next("ListVolumes", 1, seconds=1.0)
    done = threading.Event()

    def slow():
        client.list_volumes()
        done.set()

    worker = threading.Thread(target=slow)
    worker.start()
    spins = 0
    while not done.is_set():
        spins += 1  # the interpreter lock is free while the call waits
    worker.join()
    assert spins > 1000


@pytest.mark.parametrize("after", [0.0, 0.05, 0.3])
def test_ctrl_c_interrupts_a_blocked_call(service, client, ctrl_c, after):
    # Long enough to tell an interrupt from a wait, short enough to end a
    # test whose interrupt never came.
    service.delay_next("ListVolumes", 1, seconds=4.0)
    reaction = ctrl_c.expect_prompt(client.list_volumes, after=after)
    assert reaction < ctrl_c.REACTION_LIMIT
    # The client is still usable afterwards.
    assert client.list_volumes()["volumes"] == []


def test_ctrl_c_while_the_token_refresher_blocks(service, ctrl_c):
    calls = []

    def refresher():
        calls.append(time.monotonic())
        time.sleep(1.5)
        return service.token

    client = VolumeNativeClient(service.base_url, "stale", token_refresher=refresher)
    # The signal lands while the refresher sleeps on a runtime thread.
    reaction = ctrl_c.expect_prompt(client.list_volumes, after=0.5, bound=5.0)
    assert reaction < ctrl_c.REACTION_LIMIT
    assert len(calls) == 1
    # The refresh finishes in the background and its token is kept: the next
    # call waits for it instead of asking the refresher again.
    assert client.list_volumes()["volumes"] == []
    assert len(calls) == 1
    assert service.requests("ListVolumes")[-1].header("authorization") == f"Bearer {service.token}"
