import sys
from pathlib import Path

# Load the native library before anything that bundles its own protobuf
# runtime (grpc_tools): under the sanitizers the other order aborts at start-up.
import orvikcompute._native  # noqa: F401

# The local stand-in services live beside the tests, not in the installed package.
_LOCAL = Path(__file__).resolve().parent.parent / "local"
if str(_LOCAL) not in sys.path:
    sys.path.insert(0, str(_LOCAL))


import os
import signal
import threading
import time

import pytest


class CtrlC:
    """Sends SIGINT to this process at a chosen moment and measures how soon
    the blocked call raises KeyboardInterrupt."""

    # A call must raise this soon after the signal.
    REACTION_LIMIT = 0.5

    def __init__(self):
        self._timers = []

    def expect_prompt(self, run, *, after, release=None, bound=3.0):
        """Runs `run()` and sends SIGINT `after` seconds into it; returns the
        delay between the signal and KeyboardInterrupt. Should no
        KeyboardInterrupt come within `bound` seconds of the signal,
        `release()` ends whatever the call waits for, and the test fails with
        a clear message instead of hanging."""
        sent, done = {}, threading.Event()
        returned = False

        def fire():
            sent["at"] = time.monotonic()
            os.kill(os.getpid(), signal.SIGINT)

        def rescue():
            if not done.is_set() and release is not None:
                release()

        timer = threading.Timer(after, fire)
        watchdog = threading.Timer(after + bound, rescue)
        self._timers += [timer, watchdog]
        try:
            watchdog.start()
            timer.start()
            run()
            returned = True
            # Absorb the signal still on its way, so it cannot escape the test.
            timer.join()
            time.sleep(0.05)
        except KeyboardInterrupt:
            if not returned:
                return time.monotonic() - sent["at"]
        finally:
            done.set()
            watchdog.cancel()
        pytest.fail(f"no KeyboardInterrupt: the call returned although SIGINT was sent {after} s into it")

    def cancel(self):
        for timer in self._timers:
            timer.cancel()
            if timer.is_alive() and timer is not threading.current_thread():
                timer.join()


@pytest.fixture
def ctrl_c():
    """Ctrl-C for one test. SIGINT raises KeyboardInterrupt for the test's
    duration whatever disposition the run inherited: a background job of a
    non-interactive shell starts with SIGINT ignored, and Python keeps that."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    sender = CtrlC()
    try:
        yield sender
    finally:
        sender.cancel()
        signal.signal(signal.SIGINT, previous)
