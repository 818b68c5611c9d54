"""The orvik-volume command in real subprocesses against the local volume
platform, and transfer_progress() read from another thread during an
upload."""

from __future__ import annotations

import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time
import uuid

import pytest

from _volume_native import VolumeNativeClient
from orvik_local.volume_service import start_volume_platform
from volume_platform_process import PlatformProcess

COUNTERS = ("files_planned", "files_done", "bytes_planned", "bytes_hashed", "bytes_sent", "bytes_skipped",
            "objects_put", "objects_skipped", "retries", "throttle_waits")


@pytest.fixture(scope="module")
def platform():
    with start_volume_platform() as p:
        yield p


@pytest.fixture
def volume(platform):
    name = f"cli-{uuid.uuid4().hex[:12]}"
    VolumeNativeClient(platform.base_url, platform.token).create_volume(name)
    return name


def environment(base_url, token):
    env = dict(os.environ)
    env["ORVIK_VOLUME_ENDPOINT"] = base_url
    env["ORVIK_VOLUME_TOKEN"] = token
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    return env


def cli(platform, *args, token=None, timeout=60):
    return subprocess.run([sys.executable, "-m", "orvikcompute.volume", *map(str, args)],
                          env=environment(platform.base_url, token or platform.token),
                          capture_output=True, text=True, timeout=timeout)


def cli_json(platform, *args):
    done = cli(platform, *args, "--json")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def make_tree(root: pathlib.Path) -> dict[str, bytes]:
    files = {
        "a.txt": b"alpha\n",
        "empty": b"",
        "sub/b.bin": os.urandom(3000),
        "sub/deeper/big.bin": os.urandom(5 << 20),
    }
    for rel, data in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return files


def test_put_ls_get_round_trip_and_second_put_sends_nothing(platform, volume, tmp_path):
    files = make_tree(tmp_path / "src")
    first = cli_json(platform, "put", volume, tmp_path / "src")
    assert first["commit"]["result"] and first["commit"]["commit_id"]
    progress = first["progress"]
    assert set(progress) == set(COUNTERS)
    assert progress["files_planned"] == progress["files_done"] == len(files)
    assert progress["bytes_planned"] == progress["bytes_hashed"] == sum(map(len, files.values()))
    assert progress["bytes_sent"] >= progress["bytes_planned"] and progress["objects_put"] > 0

    listed = cli_json(platform, "ls", volume)
    assert {"a.txt", "empty", "sub"} <= {f["path"] for f in listed["files"]}
    nested = cli_json(platform, "ls", volume, "sub/deeper")
    assert [f["path"] for f in nested["files"]] == ["sub/deeper/big.bin"]
    volumes = cli_json(platform, "ls")
    assert volume in {v["name"] for v in volumes["volumes"]}

    human = cli(platform, "ls", volume, "sub")
    assert human.returncode == 0 and "sub/b.bin" in human.stdout and "3000" in human.stdout

    again = cli_json(platform, "put", volume, tmp_path / "src")
    assert again["progress"]["bytes_sent"] == 0 and again["progress"]["objects_put"] == 0
    assert again["progress"]["bytes_skipped"] >= sum(map(len, files.values()))

    out = tmp_path / "out"
    got = cli_json(platform, "get", volume, out)
    assert got["progress"]["files_done"] == len(files)
    for rel, data in files.items():
        assert (out / rel).read_bytes() == data, rel
    single = cli_json(platform, "get", volume, "sub/b.bin", tmp_path)
    assert pathlib.Path(single["dest"]).read_bytes() == files["sub/b.bin"]


def test_log_refs_status_rm_and_stage_only(platform, volume, tmp_path):
    make_tree(tmp_path / "src")
    put = cli_json(platform, "put", volume, tmp_path / "src" / "a.txt", "--to", "docs")
    commit_id = put["commit"]["commit_id"]
    assert [f["path"] for f in cli_json(platform, "ls", volume, "docs")["files"]] == ["docs/a.txt"]

    status = cli_json(platform, "status", volume, commit_id)
    assert status["commit_id"] == commit_id
    versions = cli_json(platform, "log", volume)["versions"]
    assert commit_id in {v["commit_id"] for v in versions}
    refs = cli_json(platform, "refs", volume)["refs"]
    assert refs and all({"name", "version_id"} <= set(r) for r in refs)

    staged = cli_json(platform, "put", volume, tmp_path / "src" / "sub", "--to", "staged", "--stage-only")
    assert staged["commit"] is None and staged["staged_files"] == 2
    assert len(cli_json(platform, "log", volume)["versions"]) == len(versions)

    cli_json(platform, "rm", volume, "docs", "--recursive")
    paths = {f["path"] for f in cli_json(platform, "ls", volume)["files"]}
    assert not any(p.startswith("docs") for p in paths)

    ref = refs[0]["name"]
    read = cli_json(platform, "get", volume, "--ref", ref, tmp_path / "by-ref")
    assert read["progress"]["files_done"] == 0


@pytest.mark.parametrize("args, token, code, text", [
    (["ls", "missing-volume-x"], None, 1, "not_found"),
    (["ls", "VOLUME"], "wrong-token", 1, ""),
    (["put"], None, 2, "usage"),
    (["frobnicate"], None, 2, "invalid choice"),
    (["log", "VOLUME", "--limit", "many"], None, 2, "invalid int"),
    (["get", "VOLUME", "a", "b", "c"], None, 2, "get takes"),
    (["put", "VOLUME", "/no/such/dir"], None, 2, "no such file"),
])
def test_exit_codes(platform, volume, args, token, code, text):
    done = cli(platform, *[volume if a == "VOLUME" else a for a in args], token=token)
    assert done.returncode == code, (done.stdout, done.stderr)
    assert text in done.stderr
    assert done.stdout == ""


def test_without_an_endpoint_it_is_a_usage_error(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVIK_VOLUME_")}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    done = subprocess.run([sys.executable, "-m", "orvikcompute.volume", "ls"], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 2 and "ORVIK_VOLUME_ENDPOINT" in done.stderr


def test_sigint_mid_put_exits_130_and_commits_nothing(tmp_path):
    proc = PlatformProcess()
    try:
        client = VolumeNativeClient(proc.base_url, proc.token)
        name = f"cli-{uuid.uuid4().hex[:12]}"
        client.create_volume(name)
        versions = client.list_volume_versions(name)["versions"]
        make_tree(tmp_path / "src")
        proc.command("delay_put", 100, 30)
        child = subprocess.Popen(
            [sys.executable, "-m", "orvikcompute.volume", "put", name, str(tmp_path / "src")],
            env=environment(proc.base_url, proc.token), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            # The test runner may start with SIGINT ignored; the command must see it.
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        time.sleep(2.0)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
        assert child.returncode == 130, (out, err)
        proc.command("clear")
        assert client.list_volume_versions(name)["versions"] == versions
        assert client.list_files(name)["files"] == []
    finally:
        proc.stop()


def test_transfer_progress_polled_during_an_upload_only_grows_to_the_totals(platform, volume, tmp_path):
    client = VolumeNativeClient(platform.base_url, platform.token)
    files = make_tree(tmp_path / "src")
    (tmp_path / "src" / "many").mkdir()
    for i in range(40):
        files[f"many/{i}.txt"] = os.urandom(1000 + i)
        (tmp_path / "src" / f"many/{i}.txt").write_bytes(files[f"many/{i}.txt"])
    total = sum(map(len, files.values()))

    samples = []
    stop = threading.Event()

    def poll():
        while not stop.is_set():
            samples.append(client.transfer_progress())
            time.sleep(0.002)

    poller = threading.Thread(target=poll)
    poller.start()
    try:
        client.upload(volume, str(tmp_path / "src"), config={"chunk_size": 1 << 20})
    finally:
        stop.set()
        poller.join()
    final = client.transfer_progress()
    samples.append(final)

    upload_samples = [s for s in samples if s["kind"] == "upload"]
    assert len(upload_samples) > 3
    assert any(s["active"] for s in upload_samples) and not final["active"]
    for before, after in zip(upload_samples, upload_samples[1:]):
        for key in COUNTERS:
            assert after[key] >= before[key], (key, before, after)
    assert final["files_planned"] == final["files_done"] == len(files)
    assert final["bytes_planned"] == final["bytes_hashed"] == total
    assert final["bytes_sent"] + final["bytes_skipped"] >= total
    assert final["retries"] == final["throttle_waits"] == 0
    assert final["started_at"] == pytest.approx(time.time(), abs=120)
    # Taken mid-transfer: some sample saw part of the work.
    assert any(0 < s["bytes_hashed"] < total for s in upload_samples)
