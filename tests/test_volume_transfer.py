"""The transfer methods of VolumeNativeClient against the local volume
platform (volume service and nginx object store): argument parsing, uploads,
staged handles, intents, removals, commit status, refused paths, Ctrl-C and
the released interpreter lock."""

from __future__ import annotations

import gc
import inspect
import os
import pathlib
import threading
import time
import uuid

import blake3
import pytest

import _volume_native
import orvikcompute._native as native
from _volume_native import StagedFiles, VolumeNativeClient, VolumeRpcError
from orvik_local import protos
from orvik_local.volume_service import start_volume_platform
from volume_platform_process import PlatformProcess

pb = protos.load("orvik/volume/v2/volume_pb2")

KIND_DIRECTORY = 2


@pytest.fixture(scope="module")
def platform():
    with start_volume_platform() as p:
        yield p


@pytest.fixture
def client(platform):
    return VolumeNativeClient(platform.base_url, platform.token)


@pytest.fixture
def volume(client):
    name = f"v-{uuid.uuid4().hex[:12]}"
    client.create_volume(name)
    return name


@pytest.fixture
def offline():
    """A client whose every request would fail as "transport": argument
    errors must come before any request."""
    return VolumeNativeClient("http://127.0.0.1:1", "token")


def tree(client, volume, path=""):
    """{path: file dict} of every file of the volume's tip, walking directories."""
    out = {}
    for entry in client.list_files(volume, path=path or None)["files"]:
        if entry["kind"] == KIND_DIRECTORY:
            out.update(tree(client, volume, entry["path"]))
        else:
            out[entry["path"]] = entry
    return out


def version_count(client, volume):
    return len(client.list_volume_versions(volume)["versions"])


def puts(platform):
    # nginx logs a request just after answering it: read until the count
    # holds still, so a late entry of one upload is not taken for the next's.
    count, deadline = None, time.monotonic() + 3
    while True:
        now = sum(1 for r in platform.object_store.requests() if r.method == "PUT")
        if now == count or time.monotonic() > deadline:
            return now
        count = now
        time.sleep(0.1)


def write(root, rel, data):
    path = pathlib.Path(root, rel)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


# ---- module objects ----


def test_staged_files_is_exported_once_by_both_modules():
    assert _volume_native.StagedFiles is native.StagedFiles
    assert StagedFiles.__module__ == "orvikcompute._remote_call_native"
    assert str(inspect.signature(StagedFiles)) == "()"
    assert StagedFiles.__doc__.splitlines()[-2:] == [
        "Staged (uploaded but uncommitted) file refs. Accumulate across `stage`",
        "calls with `extend`, then land one commit with `commit_staged`."]
    assert StagedFiles.extend.__text_signature__ == "($self, other)"
    assert StagedFiles.extend.__doc__.strip() == "Append another handle's staged refs to this one."
    with pytest.raises(TypeError):
        type("Sub", (StagedFiles,), {})


@pytest.mark.parametrize("method, signature, doc_lines", [
    ("upload", "($self, volume, source, config=None, ref_name=None)", 5),
    ("stage", "($self, volume, source, config=None)", 3),
    ("stage_remote", "($self, volume, source, config=None)", 1),
    ("commit_staged", "($self, volume, staged, commit_id=None, max_commit_retries=3, ref_name=None)", 7),
    ("staged_intent", "($self, volume, staged, ref_name=None, removes=None, volume_type=None)", 1),
    ("remove_files", "($self, volume, paths, max_commit_retries=3, ref_name=None)", 1),
    ("get_commit_status", "($self, volume, commit_id)", 0),
])
def test_transfer_method_signatures(method, signature, doc_lines):
    function = getattr(VolumeNativeClient, method)
    assert function.__text_signature__ == signature
    doc = (function.__doc__ or "").strip()
    assert len(doc.splitlines()) == doc_lines


def test_upload_docstring_lines():
    assert VolumeNativeClient.upload.__doc__.strip().splitlines() == [
        "Upload bytes, files, or a directory tree to `volume`.",
        "",
        "`source` is one of:",
        "- `str` or `pathlib.Path` pointing at a local directory: walk and upload every file",
        "- `list[(remote_path: str, content: bytes | str | pathlib.Path)]`: explicit files",
    ]


# ---- argument parsing: every error comes before any request ----


@pytest.mark.parametrize("kwargs, error, text", [
    ({"config": {1: 2}}, ValueError, "upload config keys must be strings"),
    ({"config": {"chunk_sise": 1}}, ValueError, 'unknown upload config key "chunk_sise"'),
    ({"config": {'we"ird\n': 1}}, ValueError, 'unknown upload config key "we\\"ird\\n"'),
    ({"config": {"chunk_size": -1}}, OverflowError, None),
    ({"config": {"batch_size": "5"}}, TypeError, None),
    ({"config": [("chunk_size", 1)]}, TypeError, "config"),
    ({"source": 5}, TypeError,
     "upload source must be a path-like or an iterable of (path, content[, metadata]) tuples"),
    ({"source": [5]}, TypeError, "upload tuple must have a path as first element"),
    ({"source": [("a",)]}, TypeError, "upload tuple must have content as second element"),
    ({"source": [(1, b"x")]}, TypeError, "path"),
    ({"source": [("a", 3.5)]}, TypeError, "upload content must be bytes or a path-like object"),
    ({"source": [("a", [1, 256])]}, TypeError, "upload content must be bytes or a path-like object"),
    ({"source": [("a", b"x", [])]}, TypeError, "upload metadata must be a dict"),
    ({"source": [("a", b"x", {"mode": None})]}, TypeError, "mode"),
    ({"source": [("a", b"x", {"uid": 2**32})]}, OverflowError, "uid"),
    ({"source": [("a", b"x", {"updated_at_ms": 2**63})]}, OverflowError, "updated_at_ms"),
    ({"ref_name": 3}, TypeError, "ref_name"),
])
def test_upload_argument_errors(offline, kwargs, error, text):
    args = {"source": [("a", b"x")], **kwargs}
    source = args.pop("source")
    with pytest.raises(error) as caught:
        offline.upload("v", source, **args)
    if text is not None:
        assert text in str(caught.value)
    if "ref_name" not in args:
        with pytest.raises(error):
            offline.stage("v", source, **args)


@pytest.mark.parametrize("source, error, text", [
    (5, TypeError, "remote upload source must be an iterable of (path, url, size[, metadata]) tuples"),
    ([()], TypeError, "remote upload tuple must have a path"),
    ([("a",)], TypeError, "remote upload tuple must have a URL"),
    ([("a", "http://x/")], TypeError, "remote upload tuple must have a size"),
    ([("a", "http://x/", -1)], OverflowError, "size"),
    ([("a", "http://x/", 3, "meta")], TypeError, "upload metadata must be a dict"),
])
def test_stage_remote_argument_errors(offline, source, error, text):
    with pytest.raises(error) as caught:
        offline.stage_remote("v", source)
    assert text in str(caught.value)


def test_handle_and_removal_argument_errors(offline):
    with pytest.raises(TypeError, match="staged"):
        offline.commit_staged("v", [])
    with pytest.raises(TypeError, match="staged"):
        offline.staged_intent("v", None)
    with pytest.raises(TypeError, match="other"):
        StagedFiles().extend([])
    with pytest.raises(ValueError, match='unknown volume_type "Source_Code"'):
        offline.staged_intent("v", StagedFiles(), volume_type="Source_Code")
    for paths in (None, "a", [("a", 1)], [["a", True]], [("a", True, False)]):
        with pytest.raises(TypeError, match="paths"):
            offline.remove_files("v", paths)
    with pytest.raises(OverflowError):
        offline.remove_files("v", [("a", True)], max_commit_retries=-1)


def test_a_local_file_that_cannot_be_probed_fails_at_parse_time(offline, tmp_path):
    missing = tmp_path / "missing.bin"
    for content in (str(missing), missing):
        with pytest.raises(VolumeRpcError) as caught:
            offline.upload("v", [("a", content)])
        code, message = caught.value.args
        assert code == "transport" and str(missing) in message


def test_parsed_contents_and_metadata_land_as_given(client, volume, tmp_path):
    local = write(tmp_path, "local.txt", b"from a file")
    os.chmod(local, 0o600)
    statuses = client.upload(volume, [
        ("str_is_a_path", str(local)),
        ("pathlike", local),
        ("ints", [0, 1, 255]),
        ("bytearray", bytearray(b"ba")),
        ("memoryview", memoryview(b"mv!")),
        ("no_meta", b"plain", None),
        ("unknown_meta_key", b"plain", {"colour": "blue"}),
        ("meta", b"with meta", {"mode": 0o640, "uid": 7, "gid": 8, "updated_at_ms": -1}),
    ], config={})
    assert [s["result"] for s in statuses] == ["committed"]
    files = tree(client, volume)
    sizes = {path: f["size"] for path, f in files.items()}
    assert sizes == {"str_is_a_path": 11, "pathlike": 11, "ints": 3, "bytearray": 2, "memoryview": 3,
                     "no_meta": 5, "unknown_meta_key": 5, "meta": 9}
    assert files["ints"]["hash"] == blake3.blake3(bytes([0, 1, 255])).hexdigest()
    assert files["str_is_a_path"]["hash"] == blake3.blake3(b"from a file").hexdigest()
    # A local file brings its own mode; bytes without metadata carry none.
    assert files["str_is_a_path"]["mode"] == 0o600
    assert "mode" not in files["no_meta"] and "mode" not in files["unknown_meta_key"]
    meta = files["meta"]
    assert (meta["mode"], meta["uid"], meta["gid"], meta["updated_at_ms"]) == (0o640, 7, 8, -1)


# ---- uploads ----


def test_directory_upload_then_again_sends_no_object(client, volume, platform, tmp_path):
    small = {f"docs/{i}.txt": f"note {i}".encode() for i in range(20)}
    small["same_a"] = small["same_b"] = b"identical"
    large = os.urandom(300_000)
    for rel, data in {**small, "deep/er/large.bin": large, "empty": b""}.items():
        write(tmp_path, rel, data)
    config = {"chunk_size": 64 * 1024, "max_pack_bytes": 128 * 1024, "batch_size": 7}

    before = puts(platform)
    [status] = client.upload(volume, str(tmp_path), config=config)
    assert status["result"] == "committed"
    first_puts = puts(platform) - before
    # 5 chunks of the large file and at least one pack.
    assert first_puts >= 6

    files = tree(client, volume)
    expected = {**{rel: len(data) for rel, data in small.items()}, "deep/er/large.bin": len(large), "empty": 0}
    assert {path: f["size"] for path, f in files.items()} == expected
    assert files["deep/er/large.bin"]["hash"] == blake3.blake3(large).hexdigest()

    # Again, as a pathlib.Path: a new version, and every object already stored.
    before = puts(platform)
    [again] = client.upload(volume, tmp_path, config=config)
    assert again["result"] == "committed"
    assert again["version"]["version_id"] > status["version"]["version_id"]
    assert puts(platform) - before == 0


def test_upload_onto_a_named_ref(client, volume):
    [base] = client.upload(volume, [("a", b"1")])
    client.create_ref(volume, "dev", base["version"]["version_id"])
    [status] = client.upload(volume, [("b", b"2")], ref_name="dev")
    assert status["version"]["ref"] == "dev"
    assert set(tree(client, volume)) == {"a"}
    assert {f["path"] for f in client.list_files(volume, ref_name="dev")["files"]} == {"a", "b"}


def test_an_empty_source_commits_nothing(client, volume, tmp_path):
    versions = version_count(client, volume)
    assert client.upload(volume, []) == []
    assert client.upload(volume, tmp_path) == []
    assert version_count(client, volume) == versions


# ---- staged handles ----


def test_stages_extended_land_as_one_version(client, volume, tmp_path):
    write(tmp_path, "d/one", b"one")
    write(tmp_path, "d/two", b"two")
    write(tmp_path, "three", b"three")
    first = client.stage(volume, tmp_path)
    second = client.stage(volume, [("extra/four", b"four"), ("five", b"five", {"mode": 0o700})])
    assert (len(first), len(second)) == (3, 2)
    versions = version_count(client, volume)
    assert tree(client, volume) == {}  # staging commits nothing

    combined = StagedFiles()
    assert len(combined) == 0
    combined.extend(first)
    combined.extend(second)
    assert (len(combined), len(first), len(second)) == (5, 3, 2)
    status = client.commit_staged(volume, combined)
    assert status["result"] == "committed"
    assert version_count(client, volume) == versions + 1
    files = tree(client, volume)
    assert {p: f["size"] for p, f in files.items()} == {
        "d/one": 3, "d/two": 3, "three": 5, "extra/four": 4, "five": 4}
    assert files["five"]["mode"] == 0o700

    # Duplicates are kept; an exact repeat of the same refs still commits.
    combined.extend(first)
    assert len(combined) == 8
    assert client.commit_staged(volume, combined)["result"] == "committed"


def test_commit_staged_with_a_commit_id_is_idempotent(client, volume):
    staged = client.stage(volume, [("a", b"a")])
    commit_id = f"rev-{uuid.uuid4().hex}"
    first = client.commit_staged(volume, staged, commit_id=commit_id)
    versions = version_count(client, volume)
    again = client.commit_staged(volume, staged, commit_id=commit_id, max_commit_retries=0)
    assert first["result"] == again["result"] == "committed"
    assert first["commit_id"] == commit_id
    assert again["version"] == first["version"]
    assert version_count(client, volume) == versions
    # The handle is not consumed.
    assert len(staged) == 1
    status = client.get_commit_status(volume, commit_id)
    assert status == {"status": status["status"]}
    assert status["status"]["commit_id"] == commit_id
    assert status["status"]["result"] == "committed"
    assert status["status"]["version"] == first["version"]


def test_staged_intent_decodes_with_the_deltas(client, volume):
    staged = client.stage(volume, [("b/c", b"content"), ("a", b"")])
    intent = pb.CommitIntent.FromString(client.staged_intent(volume, staged, ref_name="dev",
                                                             removes=[("old", True), ("x/y", False)]))
    assert intent.volume.name == volume
    assert intent.ref == "dev"
    assert not intent.HasField("base_version_id")
    assert uuid.UUID(intent.commit_id).version == 7
    assert intent.WhichOneof("deltas") == "path_deltas"
    assert sorted(u.path for u in intent.path_deltas.upserts) == ["a", "b/c"]
    assert [(r.path, r.recursive) for r in intent.path_deltas.removes] == [("old", True), ("x/y", False)]
    contents = {u.path: u.node.regular.content for u in intent.path_deltas.upserts}
    assert contents["a"].WhichOneof("content") == "empty"
    packed = contents["b/c"].packed
    assert (packed.size, packed.hash) == (7, blake3.blake3(b"content").hexdigest())
    assert len(intent.uploaded_object_references) == 1

    # Replacing the whole volume of a kind gives the file set's own identity,
    # the same for the same files.
    whole = [("/", True)]
    ids = {pb.CommitIntent.FromString(client.staged_intent(volume, staged, removes=whole,
                                                           volume_type="source_code")).commit_id
           for _ in range(2)}
    assert len(ids) == 1 and len(ids.pop()) == 64


def test_remove_files_and_commit_status(client, volume):
    client.upload(volume, [("keep", b"k"), ("dir/a", b"a"), ("dir/b", b"b"), ("single", b"s")])
    status = client.remove_files(volume, [("dir", True), ("single", False)])
    assert status["result"] == "committed"
    assert set(tree(client, volume)) == {"keep"}
    looked_up = client.get_commit_status(volume, status["commit_id"])["status"]
    assert looked_up["version"] == status["version"]
    with pytest.raises(VolumeRpcError) as caught:
        client.get_commit_status(volume, "no-such-commit")
    assert caught.value.args[0] == "not_found"


def test_stage_remote_reads_signed_urls(client, volume, platform):
    store = platform.object_store
    big, small = os.urandom(200_000), b"small remote bytes"
    store.put_object("remote/big.bin", big)
    store.put_object("remote/small.txt", small)
    staged = client.stage_remote(volume, [
        ("r/big.bin", store.sign("remote/big.bin"), len(big)),
        ("r/small.txt", store.sign("remote/small.txt"), len(small), {"mode": 0o644}),
    ], config={"chunk_size": 64 * 1024, "chunk_concurrency": 2})
    assert len(staged) == 2
    client.commit_staged(volume, staged)
    files = tree(client, volume)
    assert files["r/big.bin"]["hash"] == blake3.blake3(big).hexdigest()
    assert files["r/small.txt"]["hash"] == blake3.blake3(small).hexdigest()
    assert files["r/small.txt"]["mode"] == 0o644
    ranged = [r for r in store.requests() if r.method == "GET" and r.uri.endswith("/remote/big.bin")]
    assert ranged and all(r.range for r in ranged)


def test_a_remote_source_that_is_gone_fails_and_stages_nothing(client, volume, platform):
    url = platform.object_store.sign("remote/never-stored")
    with pytest.raises(VolumeRpcError) as caught:
        client.stage_remote(volume, [("gone", url, 10)])
    assert "404" in caught.value.args[1]


def test_a_remote_object_larger_than_declared_is_not_staged_cut_short(client, volume, platform):
    store = platform.object_store
    store.put_object("remote/longer.bin", b"x" * 1000)
    with pytest.raises(VolumeRpcError) as caught:
        client.stage_remote(volume, [("longer.bin", store.sign("remote/longer.bin"), 600)],
                            config={"chunk_size": 256})
    assert caught.value.args == ("transport", "remote object is 1000 bytes, declared 600")


# ---- refused paths ----


@pytest.mark.parametrize("files, message", [
    ([("/abs", b"1")], 'invalid file path "/abs"'),
    ([("a/../b", b"1")], 'invalid file path "a/../b"'),
    ([("", b"1")], 'invalid file path ""'),
    ([("a", b"1"), ("a", b"2")], 'duplicate file path "a"'),
    ([("a/b", b"1"), ("a", b"2")], 'file path "a/b" contains another file'),
])
def test_bad_paths_are_refused_before_anything_is_sent(client, volume, platform, files, message):
    versions, before = version_count(client, volume), puts(platform)
    for call in (lambda: client.upload(volume, files), lambda: client.stage(volume, files)):
        with pytest.raises(VolumeRpcError) as caught:
            call()
        assert caught.value.args == ("invalid_argument", message)
    assert puts(platform) == before
    assert version_count(client, volume) == versions


def test_staged_handles_that_collide_are_refused_at_commit(client, volume):
    one = client.stage(volume, [("a", b"first")])
    other = client.stage(volume, [("a", b"second")])
    nested = client.stage(volume, [("a/b", b"below")])
    versions = version_count(client, volume)
    for second, message in ((other, 'duplicate file path "a"'), (nested, 'file path "a/b" contains another file')):
        combined = StagedFiles()
        combined.extend(one)
        combined.extend(second)
        with pytest.raises(VolumeRpcError) as caught:
            client.commit_staged(volume, combined)
        assert caught.value.args == ("invalid_argument", message)
    assert version_count(client, volume) == versions


# ---- against a slow store in a child process ----


@pytest.fixture(scope="module")
def slow_platform():
    proc = PlatformProcess()
    try:
        yield proc
    finally:
        proc.stop()


@pytest.fixture
def slow(slow_platform):
    slow_platform.command("clear")
    yield slow_platform
    slow_platform.command("clear")


def test_a_file_that_vanishes_after_parsing_fails_naming_it(slow, tmp_path):
    client = VolumeNativeClient(slow.base_url, slow.token)
    volume = f"v-{uuid.uuid4().hex[:12]}"
    client.create_volume(volume)
    first = write(tmp_path, "first", b"1" * 1000)
    doomed = write(tmp_path, "doomed", b"2" * 1000)
    # One file per batch: the second is read only after the first batch's
    # PUT, which the store holds for a second.
    slow.command("delay_put", 1, 1.0)
    threading.Timer(0.3, doomed.unlink).start()
    with pytest.raises(VolumeRpcError) as caught:
        client.upload(volume, [("first", first), ("doomed", doomed)], config={"batch_size": 1})
    assert str(doomed) in caught.value.args[1]
    assert version_count(client, volume) == 1


def _resources():
    """Descriptors, OS threads and Python threads of this process, by identity."""
    return (set(os.listdir("/proc/self/fd")), set(os.listdir("/proc/self/task")),
            {t.ident for t in threading.enumerate()})


def _left_behind(before):
    # Only what is new counts: a thread of an earlier test may end meanwhile.
    return [now - then for now, then in zip(_resources(), before)]


def test_ctrl_c_cancels_an_upload_in_flight_and_commits_nothing(slow, ctrl_c):
    gc.collect()
    before = _resources()
    client = VolumeNativeClient(slow.base_url, slow.token)
    volume = f"v-{uuid.uuid4().hex[:12]}"
    client.create_volume(volume)
    files = [(f"f{i}", os.urandom(50_000)) for i in range(8)]
    slow.command("delay_put", 100, 1.0)

    delay = ctrl_c.expect_prompt(lambda: client.upload(volume, files), after=0.4)
    assert delay < ctrl_c.REACTION_LIMIT
    # Long enough for the held PUTs to be answered: a commit that survived
    # the cancellation would land now.
    time.sleep(1.5)
    slow.command("clear")
    assert version_count(client, volume) == 1
    assert tree(client, volume) == {}
    # The client stays usable.
    assert client.upload(volume, files[:1])[0]["result"] == "committed"

    del client
    gc.collect()
    deadline = time.monotonic() + 5
    while any(_left_behind(before)) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert _left_behind(before) == [set(), set(), set()]


def test_the_interpreter_lock_is_released_while_uploading(slow):
    client = VolumeNativeClient(slow.base_url, slow.token)
    volume = f"v-{uuid.uuid4().hex[:12]}"
    client.create_volume(volume)
    slow.command("delay_put", 1, 1.0)
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        started = time.monotonic()
        client.upload(volume, [("a", b"held by the store")])
        ended = time.monotonic()
    finally:
        stop.set()
        ticker.join()
    assert ended - started >= 0.9
    during = [t for t in ticks if started < t < ended]
    assert len(during) >= 30, f"the other thread ran {len(during)} times in {ended - started:.2f} s"


def test_a_handle_read_by_a_running_commit_cannot_be_extended(slow):
    client = VolumeNativeClient(slow.base_url, slow.token)
    volume = f"v-{uuid.uuid4().hex[:12]}"
    client.create_volume(volume)
    staged = client.stage(volume, [("a", b"a"), ("b", b"b")])
    other = client.stage(volume, [("c", b"c")])
    with pytest.raises(RuntimeError, match="StagedFiles handle is in use"):
        staged.extend(staged)
    assert len(staged) == 2

    slow.command("delay_rpc", "CommitVersion", 1.0)
    outcome = {}
    committer = threading.Thread(target=lambda: outcome.update(status=client.commit_staged(volume, staged)))
    committer.start()
    time.sleep(0.3)
    try:
        with pytest.raises(RuntimeError, match="StagedFiles handle is in use"):
            staged.extend(other)
        other.extend(staged)  # shared access to the running call's handle is fine
    finally:
        committer.join()
    # The commit took the refs as they were when it started.
    assert outcome["status"]["result"] == "committed"
    assert set(tree(client, volume)) == {"a", "b"}
    staged.extend(other)
    assert (len(staged), len(other)) == (5, 3)
