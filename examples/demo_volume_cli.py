"""The orvik-volume command: a tree put twice (the second time nothing is
sent) and got back byte for byte, through `python -m orvikcompute.volume`
in a subprocess, as a shell user would run it.
"""

import filecmp
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "local"))

from _volume_native import VolumeNativeClient  # noqa: E402
from orvik_local.volume_service import start_volume_platform  # noqa: E402

MiB = 1024 * 1024


def run(env, *args):
    command = [sys.executable, "-m", "orvikcompute.volume", *map(str, args)]
    print("$ orvik-volume", " ".join(map(str, args)), flush=True)
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    sys.stdout.write(done.stdout)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"orvik-volume {args[0]} exited with {done.returncode}")
    return done.stdout


def main() -> None:
    with start_volume_platform() as platform, tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        src = root / "src"
        for i in range(120):
            path = src / f"pkg{i % 5}" / f"part_{i}.bin"
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(os.urandom(500 + 97 * i))
        (src / "weights.bin").write_bytes(os.urandom(24 * MiB))

        VolumeNativeClient(platform.base_url, platform.token).create_volume("cli-demo")
        env = dict(os.environ, ORVIK_VOLUME_ENDPOINT=platform.base_url, ORVIK_VOLUME_TOKEN=platform.token,
                   PYTHONPATH=os.pathsep.join(sys.path))
        run(env, "put", "cli-demo", src)
        second = json.loads(run(env, "put", "cli-demo", src, "--json"))
        print(f"second put: {second['progress']['bytes_sent']} bytes sent, "
              f"{second['progress']['bytes_skipped']} bytes already stored")
        run(env, "ls", "cli-demo")
        run(env, "get", "cli-demo", root / "out")
        files = sorted(str(p.relative_to(src)) for p in src.rglob("*") if p.is_file())
        _, mismatch, errors = filecmp.cmpfiles(src, root / "out", files, shallow=False)
        print(f"got back {len(files)} files, {len(mismatch) + len(errors)} differ")
        if mismatch or errors:
            raise SystemExit("the downloaded tree differs")


if __name__ == "__main__":
    main()
