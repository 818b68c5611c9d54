"""Volume downloads and prepared file sets: an uploaded tree comes back into
a fresh directory byte for byte, with its modes and times; a single file
comes back as bytes and as a file; a file set identified locally resolves
to a version once, and resolving it again uploads nothing.
"""

import filecmp
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "local"))

from _volume_native import VolumeNativeClient  # noqa: E402
from orvik_local.volume_service import start_volume_platform  # noqa: E402

MiB = 1024 * 1024
CONFIG = {"chunk_size": 4 * MiB, "max_pack_bytes": 1 * MiB}


def make_tree(root: Path) -> None:
    for i in range(300):
        path = root / "src" / f"pkg{i % 7}" / f"module_{i}.py"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(f"# module {i}\n".encode() + os.urandom(200 + 31 * i))
    (root / "data").mkdir(parents=True, exist_ok=True)
    (root / "data" / "weights.bin").write_bytes(os.urandom(18 * MiB))
    (root / "run.sh").write_bytes(b"#!/bin/sh\necho hi\n")
    (root / "run.sh").chmod(0o755)
    (root / "empty").write_bytes(b"")


def same_tree(a: Path, b: Path) -> bool:
    files_a = sorted(p.relative_to(a) for p in a.rglob("*") if p.is_file())
    files_b = sorted(p.relative_to(b) for p in b.rglob("*") if p.is_file())
    if files_a != files_b:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, [str(p) for p in files_a], shallow=False)
    modes = all((a / p).stat().st_mode == (b / p).stat().st_mode for p in files_a)
    times = all((a / p).stat().st_mtime_ns == (b / p).stat().st_mtime_ns for p in files_a)
    return not mismatch and not errors and modes and times


def puts(platform) -> int:  # noqa: ANN001
    return sum(1 for r in platform.object_store.requests() if r.method == "PUT")


def run(platform, scratch: Path) -> None:  # noqa: ANN001
    tree = scratch / "tree"
    make_tree(tree)
    client = VolumeNativeClient(platform.base_url, platform.token)
    client.create_volume("demo-download")
    [status] = client.upload("demo-download", str(tree), CONFIG)
    version = status["version"]["version_id"]
    print(f"uploaded {tree}: version {version}")

    back = scratch / "back"
    started = time.perf_counter()
    client.download_to_directory("demo-download", back, version_id=version)
    print(f"downloaded version {version} into {back} in {time.perf_counter() - started:.2f}s; "
          f"identical bytes, modes and times: {same_tree(tree, back)}")
    weights = client.download_bytes("demo-download", "data/weights.bin")
    print(f"data/weights.bin as bytes: {len(weights)} bytes, identical: "
          f"{weights == (tree / 'data' / 'weights.bin').read_bytes()}")
    mine = scratch / "mine.sh"
    mine.write_bytes(b"an older copy")
    client.download_to_file("demo-download", "run.sh", mine)
    print(f"run.sh over an older copy: {mine.read_bytes()!r}, mode {oct(mine.stat().st_mode & 0o777)}")

    prepared = client.prepare_files(tree / "src")
    print(f"prepared {len(prepared)} files for ref {prepared.ref_name!r}: commit id {prepared.commit_id[:16]}...")
    before = puts(platform)
    first = client.resolve_prepared_files("demo-sources", "source_code", prepared, {"upload": CONFIG})
    sent = puts(platform) - before
    print(f"first resolve: version {first['version_id']} (commit id matches: "
          f"{first['commit_id'] == prepared.commit_id}), {sent} object PUTs")
    before = puts(platform)
    second = client.resolve_prepared_files("demo-sources", "source_code", client.prepare_files(tree / "src"))
    print(f"second resolve: version {second['version_id']}, same version: {second == first}, "
          f"{puts(platform) - before} object PUTs")


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="orvik-demo-download-") as scratch:
        Path(scratch).chmod(0o755)  # nginx's workers may run as another user
        with start_volume_platform(object_store_root=Path(scratch) / "store") as platform:
            run(platform, Path(scratch))


if __name__ == "__main__":
    main()
