"""The download and prepared-set methods of VolumeNativeClient against the
local volume platform: signatures, configuration parsing, files and whole
versions read back byte for byte, damaged answers that never reach the
destination, Ctrl-C, and prepared sets staged and resolved."""

from __future__ import annotations

import gc
import os
import pathlib
import threading
import time
import uuid

import blake3
import pytest

import _volume_native
import orvikcompute._native as native
from _volume_native import PreparedFiles, StagedFiles, VolumeNativeClient, VolumeRpcError
from orvik_local.volume_service import start_volume_platform
from volume_platform_process import PlatformProcess


@pytest.fixture(scope="module")
def platform():
    before = threading.active_count()
    with start_volume_platform(fault_proxy=True) as p:
        yield p
    # The servers' connection threads end shortly after they stop: leave
    # none behind for later tests that count threads.
    gc.collect()
    deadline = time.monotonic() + 5
    while threading.active_count() > before and time.monotonic() < deadline:
        time.sleep(0.02)


@pytest.fixture
def client(platform):
    platform.object_store.faults.clear()
    return VolumeNativeClient(platform.base_url, platform.token)


@pytest.fixture
def volume(client):
    name = f"v-{uuid.uuid4().hex[:12]}"
    client.create_volume(name)
    return name


@pytest.fixture
def offline():
    return VolumeNativeClient("http://127.0.0.1:1", "token")


SMALL = {"chunk_size": 1024, "max_pack_bytes": 4096}


def write(root, rel, data):
    path = pathlib.Path(root, rel)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def local_tree(root):
    root = pathlib.Path(root)
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in root.rglob("*") if p.is_file()}


def puts(platform):
    return sum(1 for r in platform.object_store.requests() if r.method == "PUT")


# ---- signatures and handles ----


@pytest.mark.parametrize("method, signature, doc", [
    ("prepare_files", "($self, source, ref_name=None)", "Identify files without making an RPC or uploading an object."),
    ("stage_prepared_files", "($self, volume, prepared, config=None)",
     "Stage prepared files and reject source changes made after preparation."),
    ("resolve_prepared_files", "($self, volume, volume_kind, prepared, config=None)",
     "Resolve prepared files to an existing or newly committed version."),
    ("download_bytes", "($self, volume, path, version_id=None, config=None)",
     "Download `path` from `volume` and return its bytes."),
    ("download_to_file", "($self, volume, remote_path, local_path, version_id=None, config=None)",
     "Download `remote_path` from `volume` and write it to `local_path`."),
    ("download_to_directory", "($self, volume, local_dir, version_id=None, config=None)",
     "Download every file in `volume` into `local_dir`, preserving paths."),
])
def test_method_signatures_and_docstrings(method, signature, doc):
    function = getattr(VolumeNativeClient, method)
    assert function.__text_signature__ == signature
    assert function.__doc__.strip() == doc


def test_prepared_files_has_no_constructor_and_reads_only(client, tmp_path):
    assert _volume_native.PreparedFiles is native.PreparedFiles
    assert PreparedFiles.__doc__ == "Files identified before object uploads begin."
    with pytest.raises(TypeError):
        PreparedFiles()
    with pytest.raises(TypeError):
        type("Sub", (PreparedFiles,), {})
    prepared = client.prepare_files([("a", b"x"), ("b/c", b"yz")])
    assert len(prepared) == 2 and prepared.ref_name == "main" and len(prepared.commit_id) == 64
    with pytest.raises(AttributeError):
        prepared.commit_id = "other"


@pytest.mark.parametrize("call, error, text", [
    (lambda c: c.download_bytes("v", "p", config={"chunk_concurrency": -1}), OverflowError, None),
    (lambda c: c.download_bytes("v", "p", config={"max_chunk_retries": None}), TypeError, None),
    (lambda c: c.download_bytes("v", "p", version_id=-1), OverflowError, None),
    (lambda c: c.download_to_file("v", "p", 3), TypeError, None),
    (lambda c: c.download_to_directory("v", None), TypeError, None),
    (lambda c: c.stage_prepared_files("v", StagedFiles()), TypeError, "PreparedFiles"),
    (lambda c: c.resolve_prepared_files("v", "source_code", c.prepare_files([]), {"upload": []}), TypeError,
     "upload config must be a dict"),
    (lambda c: c.resolve_prepared_files("v", "source_code", c.prepare_files([]), {"timeout": 1}), ValueError,
     'unknown resolve config key "timeout"'),
    (lambda c: c.resolve_prepared_files("v", "source_code", c.prepare_files([]), {"upload": {"chunk": 1}}),
     ValueError, 'unknown upload config key "chunk"'),
    (lambda c: c.resolve_prepared_files("v", "other", c.prepare_files([])), ValueError, None),
])
def test_argument_errors_come_before_any_request(offline, call, error, text):
    with pytest.raises(error) as caught:
        call(offline)
    if text:
        assert text in str(caught.value)


def test_a_download_config_ignores_unknown_keys(client, volume):
    client.upload(volume, [("f", b"bytes")])
    assert client.download_bytes(volume, "f", config={"chunk_concurrency": 4, "unknown": "x"}) == b"bytes"


# ---- downloads ----


def test_a_tree_comes_back_byte_for_byte(client, volume, tmp_path):
    src = tmp_path / "src"
    files = {f"small/{i % 4}/f{i}": os.urandom(30 + 17 * i) for i in range(150)}
    files["big/chunked.bin"] = os.urandom(9 * 1024 + 5)
    files["empty"] = b""
    for rel, data in files.items():
        write(src, rel, data)
    os.chmod(src / "big/chunked.bin", 0o751)
    os.utime(src / "empty", ns=(1_600_000_000_123_000_000, 1_600_000_000_123_000_000))
    client.upload(volume, src, config=SMALL)

    first = client.list_volume_versions(volume)["versions"][0]["version_id"]
    assert client.download_bytes(volume, "big/chunked.bin", config={"chunk_concurrency": 3}) == files["big/chunked.bin"]
    assert client.download_bytes(volume, "small/1/f5", version_id=first) == files["small/1/f5"]

    target = tmp_path / "one" / "file.bin"
    assert client.download_to_file(volume, "big/chunked.bin", target) is None
    assert target.read_bytes() == files["big/chunked.bin"]
    assert target.stat().st_mode & 0o7777 == 0o751

    assert client.download_to_directory(volume, str(tmp_path / "back")) is None
    assert local_tree(tmp_path / "back") == files
    assert (tmp_path / "back" / "empty").stat().st_mtime_ns == 1_600_000_000_123_000_000

    with pytest.raises(VolumeRpcError) as caught:
        client.download_bytes(volume, "missing")
    assert caught.value.args[0] == "not_found"


@pytest.mark.parametrize("spoil, code", [
    (lambda store, key: store.corrupt_next(1, key=key), "data_loss"),
    (lambda store, key: store.short_answer_next(1, key=key), "transport"),
    (lambda store, key: store.reset_body_next(10, key=key), "transport"),
])
def test_damaged_answers_never_reach_the_destination(client, volume, platform, tmp_path, spoil, code):
    data = os.urandom(6 * 1024)
    client.upload(volume, [("f", data)], config=SMALL)
    target = write(tmp_path, "mine", b"the user's own file")
    # The first chunk's object: requests an earlier test abandoned cannot
    # take the fault.
    digest = blake3.blake3(data[:1024]).hexdigest()
    spoil(platform.object_store, f"{digest[:2]}/{digest}")
    with pytest.raises(VolumeRpcError) as caught:
        client.download_to_file(volume, "f", target, config={"max_chunk_retries": 2})
    assert caught.value.args[0] == code
    assert target.read_bytes() == b"the user's own file"
    assert sorted(os.listdir(tmp_path)) == ["mine"]
    platform.object_store.faults.clear()
    client.download_to_file(volume, "f", target)
    assert target.read_bytes() == data


def test_an_expired_link_is_renewed(client, volume, platform):
    data = os.urandom(3000)
    client.upload(volume, [("f", data)], config=SMALL)
    platform.volume_service.expire_next_urls(1)
    assert client.download_bytes(volume, "f") == data


@pytest.fixture(scope="module")
def slow_platform():
    proc = PlatformProcess()
    try:
        yield proc
    finally:
        proc.stop()


def test_ctrl_c_leaves_the_destination_as_it_was(slow_platform, ctrl_c, tmp_path):
    client = VolumeNativeClient(slow_platform.base_url, slow_platform.token)
    volume = f"v-{uuid.uuid4().hex[:12]}"
    client.create_volume(volume)
    client.upload(volume, [("f", os.urandom(8 * 1024))], config={"chunk_size": 1024})
    target = write(tmp_path, "mine", b"the user's own file")
    slow_platform.command("delay_get", 100, 1.0)
    try:
        delay = ctrl_c.expect_prompt(lambda: client.download_to_file(volume, "f", target), after=0.4)
        assert delay < ctrl_c.REACTION_LIMIT
    finally:
        slow_platform.command("clear")
    # Whatever was still in flight has ended by now.
    time.sleep(1.5)
    assert target.read_bytes() == b"the user's own file"
    assert sorted(os.listdir(tmp_path)) == ["mine"]


# ---- prepared sets ----


def test_prepared_identity_is_deterministic(client, tmp_path):
    write(tmp_path / "src", "a.py", b"print(1)\n")
    write(tmp_path / "src", "pkg/b.py", b"x = 2\n")
    first = client.prepare_files(tmp_path / "src")
    assert first.ref_name == "main" and len(first) == 2
    assert client.prepare_files(str(tmp_path / "src")).commit_id == first.commit_id
    assert client.prepare_files(tmp_path / "src", ref_name="dev").commit_id != first.commit_id
    same_bytes = [("a.py", b"print(1)\n", {"mode": 0o644}), ("pkg/b.py", b"x = 2\n", {"mode": 0o644})]
    os.chmod(tmp_path / "src" / "a.py", 0o644)
    os.chmod(tmp_path / "src" / "pkg" / "b.py", 0o644)
    assert client.prepare_files(same_bytes).commit_id == client.prepare_files(tmp_path / "src").commit_id


def test_files_changed_after_preparation_are_refused(client, volume, tmp_path):
    src = tmp_path / "src"
    write(src, "a.py", b"print(1)\n")
    prepared = client.prepare_files(src)
    staged = client.stage_prepared_files(volume, prepared)
    assert isinstance(staged, StagedFiles) and len(staged) == 1
    write(src, "a.py", b"print(2)\n")
    with pytest.raises(VolumeRpcError) as caught:
        client.stage_prepared_files(volume, prepared)
    assert caught.value.args == ("failed_precondition", "files changed after preparation")


def test_resolving_twice_uploads_nothing_the_second_time(client, platform, tmp_path):
    volume = f"v-{uuid.uuid4().hex[:12]}"  # resolution creates it
    src = tmp_path / "src"
    files = {"main.py": b"print('hi')\n", "lib/data.bin": os.urandom(5000)}
    for rel, data in files.items():
        write(src, rel, data)
    prepared = client.prepare_files(src)
    first = client.resolve_prepared_files(volume, "source_code", prepared, {"upload": SMALL, "poll_interval_ms": 50})
    assert first["commit_id"] == prepared.commit_id
    before = puts(platform)
    second = client.resolve_prepared_files(volume, "source_code", client.prepare_files(src))
    assert second == first
    assert puts(platform) == before
    client.download_to_directory(volume, tmp_path / "back", version_id=first["version_id"])
    assert local_tree(tmp_path / "back") == files

    with pytest.raises(VolumeRpcError) as caught:
        client.resolve_prepared_files(volume, "source_code", prepared, {"timeout_ms": 0})
    assert caught.value.args == ("deadline_exceeded", f'timed out resolving prepared files for volume "{volume}"')
