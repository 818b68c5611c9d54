"""Benchmark of VolumeNativeClient uploads against curl on the same object store.

One local volume platform (volume service and nginx object store) runs in a
child process (this script in --serve mode), so the service's interpreter
does not share a lock with the client's. Both sides PUT to the same nginx;
the peer's links are signed by the store itself, like the service's.

1. One 2 GiB file: `upload` end to end (read, hash, PUT in 16 MiB chunks,
   commit) vs `curl --upload-file` PUTting the same bytes, unhashed, to one
   signed link. Throughput, alternating rounds, each on a fresh volume.
2. 10 000 files of 4 KiB: `upload` of the directory (packs, one commit of
   10 000 files) vs `curl --parallel --parallel-max 50` PUTting the files one
   by one to signed links.
3. The same tree again on the same volume: every object is already stored,
   so no PUT should be sent; the store's access log counts them.
4. Peak RSS growth (VmHWM after a reset through /proc/self/clear_refs) of a
   4 GiB single-file upload and of tree uploads of 2 500 and 10 000 files,
   each in a fresh process.

The service hashes every stored object it is asked about (verify_objects):
the figures say whether it did. Large files go to a temporary directory
beside the repository (not /tmp, which may be memory), removed at the end.

Run: PYTHONPATH=<build>/stage:local python bench/volume_upload_bench.py   (or `make bench`)
Options: --quick (smaller large files, one round), --profile (cProfile of the
service's CommitVersion and RequestUploadURLs during the tree upload).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
if str(REPO / "local") not in sys.path:
    sys.path.append(str(REPO / "local"))

KiB, MiB, GiB = 1024, 1024 * 1024, 1024 * 1024 * 1024
CURL = shutil.which("curl") or "/usr/bin/curl"
LABEL = 64


# --- the platform in a child process ------------------------------------------

def serve(store_root: str) -> None:
    """The volume platform, driven by one JSON command per stdin line."""
    import cProfile
    import io
    import pstats

    from orvik_local.volume_service import start_volume_platform

    with start_volume_platform(object_store_root=store_root) as platform:
        service = platform.volume_service.service
        store = platform.object_store
        print(json.dumps({"base_url": platform.base_url, "token": platform.token}), flush=True)
        profiles: dict[str, cProfile.Profile] = {}
        originals = dict(service.methods)

        def profiled(name: str):
            request_type, call = originals[name]
            profile = profiles.setdefault(name, cProfile.Profile())

            def run(request):
                return profile.runcall(call, request)
            return request_type, run

        for line in sys.stdin:
            command = json.loads(line)
            op = command["op"]
            answer: object = "ok"
            if op == "sign_tree":
                # A curl config: each file of root PUT to its own signed link.
                root, prefix = Path(command["root"]), command["prefix"]
                lines = []
                for path in sorted(p for p in root.rglob("*") if p.is_file()):
                    url = store.sign(f"{prefix}/{path.relative_to(root).as_posix()}", "PUT", 3600)
                    lines += [f'upload-file = "{path}"', f'url = "{url}"', 'output = "/dev/null"']
                Path(command["out"]).write_text("\n".join(lines) + "\n")
                answer = len(lines) // 3
            elif op == "sign":
                answer = store.sign(command["key"], "PUT", 3600)
            elif op == "puts":
                # nginx logs a request just after answering it.
                time.sleep(0.3)
                answer = [r.uri for r in store.requests()
                          if r.method == "PUT" and 200 <= r.status < 300 and r.uri.startswith(command["prefix"])]
            elif op == "verify":
                service.verify_objects = bool(command["on"])
            elif op == "purge":
                for child in store.data_root.iterdir():
                    shutil.rmtree(child, ignore_errors=True)
            elif op == "profile":
                if command["on"]:
                    profiles.clear()
                    for name in command["methods"]:
                        service.methods[name] = profiled(name)
                else:
                    service.methods.update(originals)
                    out = io.StringIO()
                    for name, profile in profiles.items():
                        out.write(f"--- {name}\n")
                        pstats.Stats(profile, stream=out).sort_stats("cumulative").print_stats(18)
                    answer = out.getvalue()
            else:
                answer = f"unknown op {op!r}"
            print(json.dumps(answer), flush=True)


class Platform:
    def __init__(self, store_root: Path):
        self.process = subprocess.Popen([sys.executable, __file__, "--serve", str(store_root)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, env=child_env())
        line = self.process.stdout.readline()
        if not line:
            self.stop()
            raise RuntimeError("the volume platform did not start")
        first = json.loads(line)
        self.base_url, self.token = first["base_url"], first["token"]

    def __call__(self, op: str, **fields: object) -> object:
        self.process.stdin.write(json.dumps({"op": op, **fields}) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def stop(self) -> None:
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def child_env() -> dict[str, str]:
    env = dict(os.environ)
    paths = [p for p in sys.path if p and Path(p, "orvikcompute").is_dir()] + [str(REPO / "local")]
    env["PYTHONPATH"] = os.pathsep.join(paths + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    return env


# --- inputs --------------------------------------------------------------------

def write_large_file(path: Path, size: int) -> None:
    """Random bytes, so that no two chunks are alike."""
    with open(path, "wb") as out:
        left = size
        while left:
            piece = min(left, 8 * MiB)
            out.write(os.urandom(piece))
            left -= piece


def write_tree(root: Path, files: int, size: int) -> None:
    for i in range(files):
        directory = root / f"d{i // 100:03d}"
        if i % 100 == 0:
            directory.mkdir(parents=True, exist_ok=True)
        (directory / f"f{i % 100:03d}.bin").write_bytes(os.urandom(size))


# --- the two sides -------------------------------------------------------------

def curl_put_file(platform: Platform, path: Path, key: str) -> float:
    url = platform("sign", key=key)
    start = time.perf_counter()
    done = subprocess.run([CURL, "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--upload-file", str(path), url],
                          capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0 or done.stdout not in ("201", "204"):
        raise RuntimeError(f"curl PUT failed: {done.stdout} {done.stderr}")
    return elapsed


def curl_put_tree(platform: Platform, root: Path, prefix: str, config: Path) -> float:
    count = platform("sign_tree", root=str(root), prefix=prefix, out=str(config))
    start = time.perf_counter()
    done = subprocess.run([CURL, "-sS", "--parallel", "--parallel-max", "50", "-K", str(config)],
                          capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    stored = len(platform("puts", prefix=f"/o/{prefix}/"))
    if done.returncode != 0 or stored != count:
        raise RuntimeError(f"curl --parallel stored {stored} of {count} files: {done.stderr[-500:]}")
    return elapsed


def upload_timed(client, volume: str, source) -> tuple[float, list]:
    start = time.perf_counter()
    result = client.upload(volume, source)
    elapsed = time.perf_counter() - start
    if len(result) != 1 or result[0]["result"] != "committed":
        raise RuntimeError(f"upload did not commit: {result}")
    return elapsed, result


def object_puts(platform: Platform) -> tuple[int, int]:
    """Successful object PUTs of the client so far (its volumes live under
    /o/vo-...): content objects (chunks and packs, keyed "ab/ab12...") and
    intent objects (keyed by commit id, one per commit of 10 000 files or more)."""
    uris = platform("puts", prefix="/o/vo-")
    content = sum(1 for uri in uris if len(uri.rsplit("/", 1)[-1]) == 64)
    return content, len(uris) - content


# --- memory in a fresh process ---------------------------------------------------

def vm_status(key: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1]) * KiB
    raise RuntimeError(f"no {key} in /proc/self/status")


def rss_child(base_url: str, token: str, volume: str, source: str, as_file: bool) -> None:
    """One upload in a fresh process; prints the growth of its peak RSS over
    its resident size just before, and the upload's wall time."""
    from _volume_native import VolumeNativeClient

    client = VolumeNativeClient(base_url, token)
    client.create_volume(volume)
    client.list_volumes()  # connection and runtime warmed up
    Path("/proc/self/clear_refs").write_text("5")  # the peak restarts from the present size
    before = vm_status("VmRSS")
    start = time.perf_counter()
    upload_source = [(Path(source).name, Path(source))] if as_file else source
    result = client.upload(volume, upload_source)
    elapsed = time.perf_counter() - start
    assert result[0]["result"] == "committed", result
    print(json.dumps({"growth": vm_status("VmHWM") - before, "seconds": elapsed}), flush=True)


def rss_growth(platform: Platform, volume: str, source: Path, as_file: bool) -> dict:
    done = subprocess.run([sys.executable, __file__, "--rss-child", platform.base_url, platform.token, volume,
                           str(source), "1" if as_file else "0"], capture_output=True, text=True, env=child_env(),
                          timeout=900)
    if done.returncode != 0:
        raise RuntimeError(f"RSS child failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


# --- the benchmark ---------------------------------------------------------------

def main(quick: bool, profile: bool) -> None:
    from _volume_native import VolumeNativeClient

    started = time.perf_counter()
    big_size = 256 * MiB if quick else 2 * GiB
    huge_size = 512 * MiB if quick else 4 * GiB
    rounds = 1 if quick else 2
    tree_rounds = 1 if quick else 3
    scratch = Path(tempfile.mkdtemp(prefix="volume-bench-", dir=REPO / "build"))
    scratch.chmod(0o755)  # nginx's workers may run as another user
    platform = Platform(scratch / "store")
    rows: list[str] = []
    try:
        client = VolumeNativeClient(platform.base_url, platform.token)
        print(f"VolumeNativeClient.upload vs {subprocess.run([CURL, '--version'], capture_output=True, text=True).stdout.split()[1]} "
              f"curl on one local nginx; scratch {scratch}", flush=True)

        # 1. One large file; the service checks every stored object's digest
        # at commit (a second read and hash of the whole file on the same
        # cores), so the upload is timed with that check and without it.
        big = scratch / "big.bin"
        write_large_file(big, big_size)
        times: dict[str, list[float]] = {"curl": [], "checked": [], "unchecked": []}
        for n in range(rounds):
            times["curl"].append(curl_put_file(platform, big, f"curl/big-{n}"))
            for side, verify in (("checked", True), ("unchecked", False)):
                platform("verify", on=verify)
                client.create_volume(f"big-{side}-{n}")
                times[side].append(upload_timed(client, f"big-{side}-{n}", [("big.bin", big)])[0])
            platform("verify", on=True)
            platform("purge")
        theirs_s = statistics.median(times["curl"])
        for side, what in (("checked", "checked"), ("unchecked", "trusted")):
            rows.append(row(f"{big_size // MiB} MiB file: upload, commit {what} vs curl --upload-file",
                            "MiB/s", big_size / MiB / statistics.median(times[side]), big_size / MiB / theirs_s,
                            higher_is_better=True))
        big.unlink()

        # 2. and 3. The small-file tree, twice.
        tree = scratch / "tree"
        write_tree(tree, 10_000, 4 * KiB)
        ours, theirs = [], []
        for n in range(tree_rounds):
            theirs.append(curl_put_tree(platform, tree, f"curl/tree-{n}", scratch / "curl-tree.cfg"))
            client.create_volume(f"tree-{n}")
            content_before, _ = object_puts(platform)
            if profile and n == 0:
                platform("profile", on=True, methods=["CommitVersion", "RequestUploadURLs"])
            ours.append(upload_timed(client, f"tree-{n}", str(tree))[0])
            if profile and n == 0:
                print(platform("profile", on=False), flush=True)
        content_first, intents_first = object_puts(platform)
        theirs_s = statistics.median(theirs)
        rows.append(row(f"10 000 x 4 KiB: upload+commit ({content_first - content_before} packs) vs curl --parallel",
                        "s", statistics.median(ours), theirs_s))
        again = [upload_timed(client, f"tree-{tree_rounds - 1}", str(tree))[0] for _ in range(tree_rounds)]
        content_again, intents_again = object_puts(platform)
        rows.append(row(f"same tree again: {(content_again - content_first) / tree_rounds:g} content, "
                        f"{(intents_again - intents_first) / tree_rounds:g} intent PUT; vs curl", "s",
                        statistics.median(again), theirs_s))

        # 4. Memory.
        huge = scratch / "huge.bin"
        write_large_file(huge, huge_size)
        platform("purge")
        platform("verify", on=False)
        grown = rss_growth(platform, "huge", huge, as_file=True)
        platform("verify", on=True)
        huge.unlink()
        platform("purge")
        rows.append(f"{f'{huge_size // MiB} MiB file: peak RSS growth (target 320 MiB)':<{LABEL}} {'MiB':<6} "
                    f"{grown['growth'] / MiB:9.1f}   ({huge_size / MiB / grown['seconds']:.0f} MiB/s, commit trusted)")
        small_tree = scratch / "tree-2500"
        write_tree(small_tree, 2_500, 4 * KiB)
        small = rss_growth(platform, "tree-2500", small_tree, as_file=False)
        large = rss_growth(platform, "tree-10000", tree, as_file=False)
        per_file = (large["growth"] - small["growth"]) / 7_500
        rows.append(f"{'2 500 / 10 000 x 4 KiB: peak RSS growth':<{LABEL}} {'MiB':<6} "
                    f"{small['growth'] / MiB:9.1f} {large['growth'] / MiB:9.1f}   ({per_file:.0f} bytes per extra file)")
    finally:
        platform.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"{'case':<{LABEL}} {'unit':<6} {'ours':>9} {'curl':>9} {'ours/curl':>9}")
    for line in rows:
        print(line)
    print("checked: the service hashes every stored object at commit (verify_objects); trusted: it does not")
    print(f"total {time.perf_counter() - started:.1f} s")


def row(label: str, unit: str, ours: float, theirs: float, higher_is_better: bool = False) -> str:
    ratio = ours / theirs
    better = ratio if higher_is_better else 1 / ratio
    return f"{label:<{LABEL}} {unit:<6} {ours:9.2f} {theirs:9.2f} {ratio:9.2f}   ({better:.2f}x curl's speed)"


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve(sys.argv[2])
    elif sys.argv[1:2] == ["--rss-child"]:
        rss_child(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6] == "1")
    else:
        parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
        parser.add_argument("--quick", action="store_true", help="smaller large files, one round")
        parser.add_argument("--profile", action="store_true", help="profile the service during the tree upload")
        args = parser.parse_args()
        main(args.quick, args.profile)
