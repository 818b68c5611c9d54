"""Queued faults for the local services: the next N matching requests fail.

A fault matches a key (a Connect method name, "who-am-i", or an HTTP verb
for the object store; "*" matches every request), optionally only requests
whose path contains a given text (an object key), and is consumed one
request at a time, in the order the faults were queued.
"""

from __future__ import annotations

import threading
from dataclasses import dataclass

# What a matching request meets:
#   "status"   an answer with the fault's status (and Connect error body),
#   "close"    the connection closes after the request was read, before any
#              answer byte (note: libcurl resends once by itself when this
#              happens on a reused keep-alive connection),
#   "truncate" the head of a 200 answer promising a body, then the close,
#   "delay"    a pause, then the ordinary answer,
#   "reset"    the connection is reset (TCP RST) once about half of the
#              request body has arrived,
#   "short_body" (object store) only the first half of the body is stored,
#              and the store's own answer comes back: a store that lost bytes.
# Faults on the object store's answer (GETs): the store answers first, then
#   "corrupt"      one byte of the answer's body is flipped,
#   "short_answer" a complete answer whose body is the first half of the
#                  store's (its length header says so too),
#   "reset_body"   the head and half the body are sent, then a TCP reset.
# With relay=True (object store) the request first reaches the store
# unchanged, so the object lands, and the fault then spoils the answer.
ACTIONS = ("status", "close", "truncate", "delay", "reset", "short_body", "corrupt", "short_answer", "reset_body")
ANSWER_ACTIONS = ("corrupt", "short_answer", "reset_body")


@dataclass
class Fault:
    action: str
    remaining: int
    match: str = "*"
    status: int = 0
    code: str | None = None
    message: str = ""
    retry_after: str | None = None
    body: bytes | None = None
    delay: float = 0.0
    path: str | None = None
    relay: bool = False


class FaultPlan:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._faults: list[Fault] = []
        self.triggered: list[tuple[str, str]] = []

    def add(self, fault: Fault) -> Fault:
        if fault.action not in ACTIONS:
            raise ValueError(f"unknown fault action {fault.action!r}")
        if fault.remaining < 1:
            raise ValueError("a fault needs a count of at least 1")
        with self._lock:
            self._faults.append(fault)
        return fault

    def take(self, key: str, path: str = "") -> Fault | None:
        """Consumes one use of the first queued fault matching key (and path)."""
        with self._lock:
            for fault in self._faults:
                if fault.match in ("*", key) and (fault.path is None or fault.path in path):
                    fault.remaining -= 1
                    if fault.remaining == 0:
                        self._faults.remove(fault)
                    self.triggered.append((key, fault.action))
                    return fault
        return None

    def pending(self) -> int:
        with self._lock:
            return sum(f.remaining for f in self._faults)

    def clear(self) -> None:
        with self._lock:
            self._faults.clear()
