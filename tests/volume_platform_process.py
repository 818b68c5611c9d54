"""The local volume platform in a child process, for tests that count this
process's threads and descriptors or need the store to answer slowly.

Run as a script (argv[1]: the directory holding orvik_local), it prints
"{base_url} {token}" once the volume service and the fault-proxied object
store are up, then answers one line per command read from stdin:

  delay_put COUNT SECONDS   -> "ok"; the next COUNT object PUTs wait SECONDS
  delay_get COUNT SECONDS   -> "ok"; the next COUNT object GETs wait SECONDS
  delay_rpc METHOD SECONDS  -> "ok"; the next call of METHOD waits SECONDS
  clear                     -> "ok"; pending faults are dropped
It exits when stdin closes.
"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path


class PlatformProcess:
    """The child process and its command channel."""

    def __init__(self) -> None:
        local = Path(__file__).resolve().parent.parent / "local"
        self._proc = subprocess.Popen([sys.executable, __file__, str(local)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        line = self._proc.stdout.readline().split()
        if len(line) != 2:
            self.stop()
            raise RuntimeError("the volume platform process did not start")
        self.base_url, self.token = line

    def command(self, *words: object) -> None:
        self._proc.stdin.write(" ".join(str(w) for w in words) + "\n")
        self._proc.stdin.flush()
        answer = self._proc.stdout.readline().strip()
        if answer != "ok":
            raise RuntimeError(f"platform command {words} answered {answer!r}")

    def stop(self) -> None:
        if self._proc.stdin:
            self._proc.stdin.close()
        try:
            self._proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()


def _serve() -> None:
    sys.path.insert(0, sys.argv[1])
    from orvik_local.volume_service import start_volume_platform

    with start_volume_platform(fault_proxy=True) as platform:
        store = platform.object_store
        print(f"{platform.base_url} {platform.token}", flush=True)
        for line in sys.stdin:
            words = line.split()
            if words[:1] == ["delay_put"]:
                store.delay_next(int(words[1]), float(words[2]), method="PUT")
            elif words[:1] == ["delay_get"]:
                store.delay_next(int(words[1]), float(words[2]), method="GET")
            elif words[:1] == ["delay_rpc"]:
                platform.volume_service.delay_next(words[1], 1, float(words[2]))
            elif words[:1] == ["clear"]:
                store.faults.clear()
            else:
                print("?", flush=True)
                continue
            print("ok", flush=True)


if __name__ == "__main__":
    _serve()
