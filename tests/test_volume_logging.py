"""configure_volume_client_logging and the bridge that carries the volume
engine's records into Python's logging: level names, logger names, the
maximum level, message text, and handler failures.

The bridge is installed once per process; tests that need a fresh process
run a small script in a subprocess, the others use a logger name of their
own so they do not see each other's records."""

from __future__ import annotations

import logging
import os
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

from _volume_native import VolumeNativeClient, VolumeRpcError, configure_volume_client_logging
from orvik_local.volume_service import start_volume_service


class Capture(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records: list[logging.LogRecord] = []

    def emit(self, record):
        self.records.append(record)

    def messages(self, level=None):
        return [r.getMessage() for r in self.records if level is None or r.levelno == level]


@pytest.fixture
def captured():
    """A fresh logger name with a capturing handler; (name, handler)."""
    name = f"test.volume.{uuid.uuid4().hex[:8]}"
    logger = logging.getLogger(name)
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    handler = Capture()
    logger.addHandler(handler)
    yield name, handler
    logger.removeHandler(handler)
    configure_volume_client_logging("off")


@pytest.fixture(scope="module")
def service():
    with start_volume_service() as svc:
        yield svc


@pytest.fixture
def client(service):
    return VolumeNativeClient(service.base_url, service.token)


def run_fresh(script: str) -> str:
    """Runs script in a new interpreter (fresh logging state); its stdout."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                            env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_first_call_installs_and_later_calls_still_apply_level_and_name():
    out = run_fresh("""
        import logging
        from _volume_native import VolumeNativeClient, configure_volume_client_logging
        from orvik_local.volume_service import start_volume_service

        seen = []
        class H(logging.Handler):
            def emit(self, record):
                seen.append((record.name, record.levelname, record.getMessage()))
        for name in ("orvik.volume.client", "other.name"):
            logger = logging.getLogger(name)
            logger.setLevel(logging.DEBUG)
            logger.addHandler(H())
            logger.propagate = False

        with start_volume_service() as svc:
            client = VolumeNativeClient(svc.base_url, svc.token)
            print(configure_volume_client_logging())
            client.list_volumes()  # debug records only: below "info"
            svc.fail_next("ListVolumes", code="internal", message="m")
            try:
                client.list_volumes()
            except Exception:
                pass
            print(configure_volume_client_logging("debug", "other.name"))
            client.list_volumes()
        for entry in seen:
            print(entry)
    """)
    lines = out.splitlines()
    assert lines[0] == "True"
    assert lines[1] == "False"
    assert lines[2:] == [
        "('orvik.volume.client', 'WARNING', 'rpc ListVolumes failed request_bytes=0 error=internal: m')",
        "('other.name', 'DEBUG', 'rpc ListVolumes start request_bytes=0')",
        "('other.name', 'DEBUG', 'rpc ListVolumes ok response_bytes=0')",
    ]


def test_off_on_a_fresh_process_installs_and_suppresses():
    out = run_fresh("""
        import logging
        from _volume_native import VolumeNativeClient, configure_volume_client_logging
        from orvik_local.volume_service import start_volume_service

        seen = []
        class H(logging.Handler):
            def emit(self, record):
                seen.append(record.getMessage())
        logger = logging.getLogger("orvik.volume.client")
        logger.setLevel(logging.DEBUG)
        logger.addHandler(H())
        with start_volume_service() as svc:
            print(configure_volume_client_logging("off"))
            VolumeNativeClient(svc.base_url, svc.token).list_volumes()
        print(len(seen))
    """)
    assert out.splitlines() == ["True", "0"]


@pytest.mark.parametrize("level, forwarded", [
    ("debug", {logging.DEBUG, logging.WARNING}),
    ("trace", {logging.DEBUG, logging.WARNING}),
    (" WARNING ", {logging.WARNING}),
    ("Warn", {logging.WARNING}),
    ("info", {logging.WARNING}),
    ("error", set()),
    ("Disabled", set()),
    ("none", set()),
])
def test_level_names_and_filter(captured, service, client, level, forwarded):
    name, handler = captured
    configure_volume_client_logging(level, name)
    client.list_volumes()
    service.fail_next("ListVolumes", code="internal", message="boom")
    with pytest.raises(VolumeRpcError):
        client.list_volumes()
    assert {r.levelno for r in handler.records} == forwarded
    if logging.DEBUG in forwarded:
        assert "rpc ListVolumes start request_bytes=0" in handler.messages(logging.DEBUG)
    if logging.WARNING in forwarded:
        assert handler.messages(logging.WARNING) == ["rpc ListVolumes failed request_bytes=0 error=internal: boom"]
    assert all(r.name == name for r in handler.records)


@pytest.mark.parametrize("level", ["", "   ", "fatal", "critical", "3", "info!", "debug x", "in\x00fo", "info\x00"])
def test_invalid_level_changes_nothing(captured, service, client, level):
    name, handler = captured
    configure_volume_client_logging("debug", name)
    with pytest.raises(ValueError) as caught:
        configure_volume_client_logging(level, "elsewhere")
    assert str(caught.value) == f"invalid log level: {level}"
    client.list_volumes()
    # Still the old name and the old (debug) level.
    assert handler.messages(logging.DEBUG)[:1] == ["rpc ListVolumes start request_bytes=0"]


@pytest.mark.parametrize("args", [(None,), ("info", None), (b"info",), (3,)])
def test_non_str_arguments(args):
    with pytest.raises(TypeError):
        configure_volume_client_logging(*args)


def test_message_with_percent_signs_reaches_python_unchanged(captured, service, client):
    name, handler = captured
    configure_volume_client_logging("warn", name)
    service.fail_next("ListVolumes", code="internal", message="100% broken %s %d")
    with pytest.raises(VolumeRpcError):
        client.list_volumes()
    (record,) = handler.records
    assert record.getMessage() == "rpc ListVolumes failed request_bytes=0 error=internal: 100% broken %s %d"
    assert not record.args


def test_python_logger_level_still_applies(captured, client):
    name, handler = captured
    logging.getLogger(name).setLevel(logging.WARNING)
    configure_volume_client_logging("debug", name)
    client.list_volumes()
    assert handler.records == []


def test_raising_handler_does_not_disturb_the_call(captured, service, client):
    name, handler = captured

    class Boom(logging.Filter):
        def filter(self, record):
            raise RuntimeError("filter exploded")

    logger = logging.getLogger(name)
    boom = Boom()
    logger.addFilter(boom)
    try:
        configure_volume_client_logging("debug", name)
        client.create_volume("survives")
        assert client.get_volume("survives")["volume"]["name"] == "survives"
    finally:
        logger.removeFilter(boom)
    assert handler.records == []
    # Nothing was left pending: ordinary Python code runs on.
    assert sys.exc_info() == (None, None, None)


def test_ctrl_c_while_a_log_handler_blocks(captured, client, ctrl_c):
    name, _ = captured
    volumes = client.list_volumes()["volumes"]

    class Slow(logging.Handler):
        def emit(self, record):
            time.sleep(1.5)

    slow = Slow(logging.DEBUG)
    logging.getLogger(name).addHandler(slow)
    try:
        configure_volume_client_logging("debug", name)
        reaction = ctrl_c.expect_prompt(client.list_volumes, after=0.3, bound=10.0)
    finally:
        configure_volume_client_logging("off")
        logging.getLogger(name).removeHandler(slow)
    assert reaction < ctrl_c.REACTION_LIMIT
    assert client.list_volumes()["volumes"] == volumes


def test_retry_warnings(captured, service, client):
    name, handler = captured
    configure_volume_client_logging("warn", name)
    service.fail_next("ListVolumes", 1, code="unavailable", message="busy")
    client.list_volumes()
    assert handler.messages(logging.WARNING) == ["rpc unavailable attempt=1/3 error=unavailable: busy"]
