"""Runs the local object store for the C++ signed-URL tests.

argv[1] is the directory holding the orvik_local package. Prints "ready"
once the store is up, then answers one line per command read from stdin:

  sign KEY METHOD EXPIRES_IN LIMITED   -> the signed link (LIMITED 0 or 1)
  fail COUNT STATUS RETRY_AFTER|-      -> "ok"; the next COUNT object requests get STATUS
  drop COUNT                           -> "ok"; the next COUNT object requests get a 200 head
                                          promising a body, then the connection closes
  object KEY                           -> the stored object's bytes in hex, or "-"
  log URI_PREFIX                       -> "unix_time status" of each logged request, ";"-joined
Exits when stdin closes.
"""
import sys

sys.path.insert(0, sys.argv[1])

from orvik_local.object_store import start_object_store  # noqa: E402


def main() -> None:
    with start_object_store(fault_proxy=True, limit_rate="10r/s", limit_retry_after=1) as store:
        print("ready", flush=True)
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            if words[0] == "sign":
                key, method, expires_in, limited = words[1], words[2], float(words[3]), words[4] == "1"
                print(store.sign(key, method, expires_in, limited=limited), flush=True)
            elif words[0] == "fail":
                count, status = int(words[1]), int(words[2])
                retry_after = None if words[3] == "-" else words[3]
                store.fail_next(count, status=status, retry_after=retry_after)
                print("ok", flush=True)
            elif words[0] == "drop":
                store.drop_next(int(words[1]), truncate=True)
                print("ok", flush=True)
            elif words[0] == "object":
                key = words[1]
                print(store.path_of(key).read_bytes().hex() if store.has_object(key) else "-", flush=True)
            elif words[0] == "log":
                records = [r for r in store.requests() if r.uri.startswith(words[1])]
                print(";".join(f"{r.time} {r.status}" for r in records) or "-", flush=True)
            else:
                print("?", flush=True)


if __name__ == "__main__":
    main()
