"""Runs the local volume platform (volume service and object store) for the
C++ engine tests.

argv[1] is the directory holding the orvik_local package. Prints
"{base_url} {token}" once both are up, then answers one line per command
read from stdin:

  race COUNT     -> "ok"; the next COUNT based commits meet a moved tip
  expire COUNT   -> "ok"; the next COUNT signed links are already expired
Exits when stdin closes.
"""
import sys

sys.path.insert(0, sys.argv[1])

from orvik_local.volume_service import start_volume_platform  # noqa: E402


def main() -> None:
    with start_volume_platform() as platform:
        print(f"{platform.base_url} {platform.token}", flush=True)
        service = platform.volume_service
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            if words[0] == "race":
                service.race_next_commits(int(words[1]))
                print("ok", flush=True)
            elif words[0] == "expire":
                service.expire_next_urls(int(words[1]))
                print("ok", flush=True)
            else:
                print("?", flush=True)


if __name__ == "__main__":
    main()
