"""Runs the local volume platform (volume service and object store) for the
C++ engine tests.

argv[1] is the directory holding the orvik_local package; an optional
argv[2] "faults" puts the object store's fault proxy in front of nginx.
Prints "{base_url} {token}" once both are up, then answers one line per
command read from stdin:

  race COUNT     -> "ok"; the next COUNT based commits meet a moved tip
  expire COUNT   -> "ok"; the next COUNT signed links are already expired
  fault KIND COUNT [status=N] [retry_after=S] [key=K] [relay]
                 -> "ok"; the next COUNT object PUTs meet the fault (needs
                    "faults"). KIND: status (answer N), close, truncate (a
                    200 head, then the close), reset (mid-body, or after the
                    store answered with relay), short (the store keeps half
                    the body and answers success)
  get-fault KIND COUNT [key=K]
                 -> "ok"; the next COUNT object GETs meet the fault (needs
                    "faults"). KIND: corrupt (a byte of the body flipped),
                    short (a complete answer with half the body), reset (a
                    reset after half the body), truncate (a 200 head
                    promising more, then the close), status=N (answer N)
  inline BYTES   -> "ok"; GetFile answers files of 1 to BYTES bytes inline
  pending        -> the number of queued fault uses not met yet
  clear          -> "ok"; forgets the queued faults
  calls METHOD   -> how many requests of a Connect method the service got
  puts           -> how many object PUTs the store answered with success
  wrong          -> "-" when every stored object holds the bytes its key
                    names, else the ";"-joined keys of those that do not
Exits when stdin closes.
"""
import os
import sys
import time

sys.path.insert(0, sys.argv[1])

import blake3  # noqa: E402

from orvik_local.volume_service import start_volume_platform  # noqa: E402


def fault(store, words: list[str]) -> None:
    kind, count = words[0], int(words[1])
    options = dict(word.split("=", 1) for word in words[2:] if "=" in word)
    key = options.get("key")
    relay = "relay" in words[2:]
    if kind == "status":
        store.fail_next(count, int(options["status"]), method="PUT", retry_after=options.get("retry_after"),
                        key=key, relay=relay)
    elif kind in ("close", "truncate"):
        store.drop_next(count, method="PUT", truncate=kind == "truncate", key=key, relay=relay)
    elif kind == "reset":
        store.reset_next(count, method="PUT", key=key, relay=relay)
    elif kind == "short":
        store.shorten_next(count, key=key)
    else:
        raise ValueError(kind)


def get_fault(store, words: list[str]) -> None:
    kind, count = words[0], int(words[1])
    options = dict(word.split("=", 1) for word in words[2:] if "=" in word)
    key = options.get("key")
    if kind == "corrupt":
        store.corrupt_next(count, key=key)
    elif kind == "short":
        store.short_answer_next(count, key=key)
    elif kind == "reset":
        store.reset_body_next(count, key=key)
    elif kind == "truncate":
        store.drop_next(count, method="GET", truncate=True, key=key)
    elif kind.startswith("status="):
        store.fail_next(count, int(kind.split("=", 1)[1]), method="GET", key=key)
    else:
        raise ValueError(kind)


def stored_puts(store) -> int:
    """Successful PUTs in nginx's access log. nginx logs a request just
    after answering it, so the count is read until it holds still."""
    def count() -> int:
        return sum(1 for r in store.requests() if r.method == "PUT" and 200 <= r.status < 300)

    last, deadline = count(), time.monotonic() + 3
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = count()
        if now == last:
            break
        last = now
    return last


def wrong_objects(data_root: str) -> list[str]:
    """Content objects are named by their BLAKE3 digest ("ab/ab12..."): the
    ones whose bytes hash to something else."""
    wrong = []
    for directory, _, names in os.walk(data_root):
        for name in names:
            if len(name) != 64 or os.path.basename(directory) != name[:2]:
                continue  # intent objects are keyed by commit id
            path = os.path.join(directory, name)
            hasher = blake3.blake3()
            hasher.update_mmap(path)
            if hasher.hexdigest() != name:
                wrong.append(os.path.relpath(path, data_root))
    return wrong


def main() -> None:
    with start_volume_platform(fault_proxy=sys.argv[2:3] == ["faults"]) as platform:
        print(f"{platform.base_url} {platform.token}", flush=True)
        service = platform.volume_service
        store = platform.object_store
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            try:
                if words[0] == "race":
                    service.race_next_commits(int(words[1]))
                    answer = "ok"
                elif words[0] == "expire":
                    service.expire_next_urls(int(words[1]))
                    answer = "ok"
                elif words[0] == "fault":
                    fault(store, words[1:])
                    answer = "ok"
                elif words[0] == "inline":
                    service.service.inline_max_bytes = int(words[1])
                    answer = "ok"
                elif words[0] == "get-fault":
                    get_fault(store, words[1:])
                    answer = "ok"
                elif words[0] == "clear":
                    store.faults.clear()
                    answer = "ok"
                elif words[0] == "pending":
                    answer = str(store.faults.pending())
                elif words[0] == "calls":
                    answer = str(service.call_count(words[1]))
                elif words[0] == "puts":
                    answer = str(stored_puts(store))
                elif words[0] == "wrong":
                    answer = ";".join(wrong_objects(str(store.data_root))) or "-"
                else:
                    answer = "?"
            except (ValueError, KeyError, IndexError, RuntimeError) as error:
                answer = f"? {error}"
            print(answer, flush=True)


if __name__ == "__main__":
    main()
