"""Benchmark of VolumeNativeClient downloads against curl on the same object store.

The platform (volume service and nginx object store) runs in a child process,
as in volume_upload_bench.py, whose helpers this reuses. The peer's links come
from the service's own GetFile, so both sides read the same objects from the
same nginx.

1. One 2 GiB chunked file: `download_to_file` (chunks in parallel, each
   checked against its BLAKE3 hash, written at its offset into a temporary
   file that is renamed into place) vs `curl --parallel --parallel-max 32`
   (the default chunk concurrency) GETting the same chunk links, each into
   its own file, with no checking. curl cannot write a range into a shared
   file, so it writes the chunks side by side: the same bytes, the same disk.
2. A tree of 10 000 files of 4 KiB (stored in packs): `download_to_directory`
   (four files at a time, each checked) vs curl GETting each file's byte range
   of its pack to its own path, `--parallel-max 4` and 50. The service's
   GetFile time (summed in the service) is printed as a share of the download.
3. `prepare_files` of a 2 GiB file vs `b3sum --num-threads 1` of it.
4. Peak RSS growth (VmHWM after a reset through /proc/self/clear_refs) of a
   4 GiB `download_to_file`, in a fresh process.

Each figure is printed with the load average: other work may share the cores.
Large files go to a temporary directory under build/ (not /tmp, which may be
memory), removed at the end.

Run: PYTHONPATH=<build>/stage:local python bench/volume_download_bench.py   (or `make bench`)
Options: --quick (256 MiB / 512 MiB files, 2 000 small files, one round).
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
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from volume_upload_bench import (CURL, GiB, KiB, LABEL, MiB, REPO, Platform, child_env, vm_status,  # noqa: E402
                                 write_large_file, write_tree)

B3SUM = shutil.which("b3sum")


# --- the platform in a child process ------------------------------------------

def serve(store_root: str) -> None:
    """The volume platform, driven by one JSON command per stdin line."""
    from orvik_local.volume_service import start_volume_platform

    with start_volume_platform(object_store_root=store_root) as platform:
        service = platform.volume_service.service
        print(json.dumps({"base_url": platform.base_url, "token": platform.token}), flush=True)
        request_type, get_file = service.methods["GetFile"]
        spent = {"seconds": 0.0, "calls": 0}
        lock = threading.Lock()

        def timed_get_file(request):
            start = time.perf_counter()
            try:
                return get_file(request)
            finally:
                with lock:
                    spent["seconds"] += time.perf_counter() - start
                    spent["calls"] += 1

        def signed(volume: str, path: str):
            request = request_type()
            request.volume.name = volume
            request.path = path
            return get_file(request)

        for line in sys.stdin:
            command = json.loads(line)
            op = command["op"]
            answer: object = "ok"
            if op == "chunk_config":
                # Each chunk of one file GET to its own output file.
                response = signed(command["volume"], command["path"])
                out = Path(command["out_dir"])
                lines = []
                for i, chunk in enumerate(response.chunked.chunks):
                    lines += [f'url = "{chunk.signed_download_uri}"', f'output = "{out / f"chunk-{i:05d}"}"']
                Path(command["config"]).write_text("\n".join(lines) + "\n")
                answer = len(response.chunked.chunks)
            elif op == "range_config":
                # Each file of a tree GET as its byte range of its pack.
                out = Path(command["out_dir"])
                lines = []
                for path in command["paths"]:
                    pack = signed(command["volume"], path).packed.pack
                    lines += [f'url = "{pack.signed_download_uri}"', f'range = "{pack.offset}-{pack.offset + pack.size - 1}"',
                              f'output = "{out / path}"', "create-dirs"]
                Path(command["config"]).write_text("\n".join(lines) + "\n")
                answer = len(command["paths"])
            elif op == "time_get_file":
                if command["on"]:
                    spent.update(seconds=0.0, calls=0)
                    service.methods["GetFile"] = (request_type, timed_get_file)
                else:
                    service.methods["GetFile"] = (request_type, get_file)
                    answer = dict(spent)
            elif op == "verify":
                service.verify_objects = bool(command["on"])
            else:
                answer = f"unknown op {op!r}"
            print(json.dumps(answer), flush=True)


class DownloadPlatform(Platform):
    def __init__(self, store_root: Path):
        self.process = subprocess.Popen([sys.executable, __file__, "--serve", str(store_root)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, env=child_env())
        line = self.process.stdout.readline()
        if not line:
            self.stop()
            raise RuntimeError("the volume platform did not start")
        first = json.loads(line)
        self.base_url, self.token = first["base_url"], first["token"]


# --- the two sides -------------------------------------------------------------

def load() -> str:
    return "load %.2f" % os.getloadavg()[0]


def curl_config(config: Path, parallel: int) -> float:
    start = time.perf_counter()
    done = subprocess.run([CURL, "-sS", "--fail", "--parallel", "--parallel-max", str(parallel), "-K", str(config)],
                          capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"curl --parallel failed: {done.stderr[-500:]}")
    return elapsed


def timed(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def same_bytes(a: Path, b: Path) -> bool:
    with open(a, "rb") as x, open(b, "rb") as y:
        while True:
            p, q = x.read(8 * MiB), y.read(8 * MiB)
            if p != q:
                return False
            if not p:
                return True


def rss_child(base_url: str, token: str, volume: str, remote: str, local: str) -> None:
    """One download in a fresh process; prints its peak RSS growth and wall time."""
    from _volume_native import VolumeNativeClient

    client = VolumeNativeClient(base_url, token)
    client.list_volumes()  # connection and runtime warmed up
    Path("/proc/self/clear_refs").write_text("5")
    before = vm_status("VmRSS")
    start = time.perf_counter()
    client.download_to_file(volume, remote, local)
    elapsed = time.perf_counter() - start
    print(json.dumps({"growth": vm_status("VmHWM") - before, "seconds": elapsed}), flush=True)


def row(label: str, unit: str, ours: float, theirs: float, note: str, higher_is_better: bool = False) -> str:
    ratio = ours / theirs
    better = ratio if higher_is_better else 1 / ratio
    return f"{label:<{LABEL}} {unit:<6} {ours:9.2f} {theirs:9.2f} {better:7.2f}x   ({note})"


# --- the benchmark ---------------------------------------------------------------

def main(quick: bool) -> None:
    from _volume_native import VolumeNativeClient

    started = time.perf_counter()
    big_size = 256 * MiB if quick else 2 * GiB
    huge_size = 512 * MiB if quick else 4 * GiB
    tree_files = 2_000 if quick else 10_000
    rounds = 1 if quick else 3
    scratch = Path(tempfile.mkdtemp(prefix="volume-download-bench-", dir=REPO / "build"))
    scratch.chmod(0o755)  # nginx's workers may run as another user
    platform = DownloadPlatform(scratch / "store")
    rows: list[str] = []
    try:
        client = VolumeNativeClient(platform.base_url, platform.token)
        platform("verify", on=False)  # uploads are setup here, not measured
        print(f"VolumeNativeClient downloads vs curl "
              f"{subprocess.run([CURL, '--version'], capture_output=True, text=True).stdout.split()[1]} "
              f"on one local nginx; scratch {scratch}", flush=True)

        # 1. One large chunked file.
        big = scratch / "big.bin"
        write_large_file(big, big_size)
        client.create_volume("big")
        client.upload("big", [("big.bin", big)])
        chunks = platform("chunk_config", volume="big", path="big.bin", out_dir=str(scratch / "curl-big"),
                          config=str(scratch / "curl-big.cfg"))
        ours, theirs, loads = [], [], []
        for _ in range(rounds):
            shutil.rmtree(scratch / "curl-big", ignore_errors=True)
            (scratch / "curl-big").mkdir()
            theirs.append(curl_config(scratch / "curl-big.cfg", 32))
            shutil.rmtree(scratch / "curl-big")
            ours.append(timed(lambda: client.download_to_file("big", "big.bin", str(scratch / "got.bin"))))
            loads.append(os.getloadavg()[0])
        if not same_bytes(big, scratch / "got.bin"):
            raise RuntimeError("download_to_file wrote other bytes than were uploaded")
        (scratch / "got.bin").unlink()
        rows.append(row(f"{big_size // MiB} MiB, {chunks} chunks: download_to_file vs curl x32", "MiB/s",
                        big_size / MiB / statistics.median(ours), big_size / MiB / statistics.median(theirs),
                        f"load {statistics.median(loads):.2f}", higher_is_better=True))

        # 3. prepare_files of the same file, against one core of BLAKE3.
        ours, theirs, loads = [], [], []
        for _ in range(rounds):
            if B3SUM:
                theirs.append(timed(lambda: subprocess.run([B3SUM, "--num-threads", "1", str(big)], check=True,
                                                           capture_output=True)))
            else:
                import blake3

                def hash_file():
                    h = blake3.blake3(max_threads=1)
                    with open(big, "rb") as f:
                        while piece := f.read(16 * MiB):
                            h.update(piece)
                theirs.append(timed(hash_file))
            ours.append(timed(lambda: client.prepare_files([("big.bin", big)])))
            loads.append(os.getloadavg()[0])
        peer = "b3sum --num-threads 1" if B3SUM else "blake3 (PyPI) max_threads=1"
        rows.append(row(f"{big_size // MiB} MiB: prepare_files vs {peer}", "MiB/s",
                        big_size / MiB / statistics.median(ours), big_size / MiB / statistics.median(theirs),
                        f"load {statistics.median(loads):.2f}, target 0.70x", higher_is_better=True))
        big.unlink()

        # 2. The small-file tree.
        tree = scratch / "tree"
        write_tree(tree, tree_files, 4 * KiB)
        client.create_volume("tree")
        client.upload("tree", str(tree))
        paths = sorted(p.relative_to(tree).as_posix() for p in tree.rglob("*") if p.is_file())
        platform("range_config", volume="tree", paths=paths, out_dir=str(scratch / "curl-tree"),
                 config=str(scratch / "curl-tree.cfg"))
        ours, shares, loads = [], [], []
        theirs: dict[int, list[float]] = {4: [], 50: []}
        for _ in range(rounds):
            for parallel in theirs:
                shutil.rmtree(scratch / "curl-tree", ignore_errors=True)
                theirs[parallel].append(curl_config(scratch / "curl-tree.cfg", parallel))
            shutil.rmtree(scratch / "got-tree", ignore_errors=True)
            platform("time_get_file", on=True)
            ours.append(timed(lambda: client.download_to_directory("tree", str(scratch / "got-tree"))))
            spent = platform("time_get_file", on=False)
            shares.append(spent["seconds"] / ours[-1])
            loads.append(os.getloadavg()[0])
        for path in paths[:: max(1, len(paths) // 50)]:
            if (scratch / "got-tree" / path).read_bytes() != (tree / path).read_bytes():
                raise RuntimeError(f"download_to_directory wrote other bytes for {path}")
        for parallel, times in theirs.items():
            rows.append(row(f"{tree_files} x 4 KiB: download_to_directory vs curl x{parallel}", "s",
                            statistics.median(ours), statistics.median(times),
                            f"load {statistics.median(loads):.2f}; service GetFile "
                            f"{statistics.median(shares) * 100:.0f}% of ours"))
        shutil.rmtree(tree)
        shutil.rmtree(scratch / "got-tree", ignore_errors=True)
        shutil.rmtree(scratch / "curl-tree", ignore_errors=True)

        # 4. Memory of a huge download, in a fresh process.
        huge = scratch / "huge.bin"
        write_large_file(huge, huge_size)
        client.create_volume("huge")
        client.upload("huge", [("huge.bin", huge)])
        huge.unlink()
        done = subprocess.run([sys.executable, __file__, "--rss-child", platform.base_url, platform.token, "huge",
                               "huge.bin", str(scratch / "huge-got.bin")], capture_output=True, text=True,
                              env=child_env(), timeout=900)
        if done.returncode != 0:
            raise RuntimeError(f"RSS child failed:\n{done.stderr}")
        grown = json.loads(done.stdout.strip().splitlines()[-1])
        rows.append(f"{f'{huge_size // MiB} MiB download_to_file: peak RSS growth':<{LABEL}} {'MiB':<6} "
                    f"{grown['growth'] / MiB:9.1f}   ({huge_size / MiB / grown['seconds']:.0f} MiB/s, {load()}; "
                    f"a 1 MiB staging block per chunk in flight, 32 at most)")
    finally:
        platform.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"{'case':<{LABEL}} {'unit':<6} {'ours':>9} {'curl':>9} {'speed':>8}")
    for line in rows:
        print(line)
    print("speed: ours relative to curl's (above 1 is faster); curl checks nothing, ours checks every BLAKE3 hash")
    print(f"total {time.perf_counter() - started:.1f} s")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve(sys.argv[2])
    elif sys.argv[1:2] == ["--rss-child"]:
        rss_child(*sys.argv[2:7])
    else:
        parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
        parser.add_argument("--quick", action="store_true", help="smaller files, fewer of them, one round")
        args = parser.parse_args()
        main(args.quick)
