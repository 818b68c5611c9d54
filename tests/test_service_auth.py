"""RemoteCallClient with service authentication, end to end against the local
authentication and runtime services: the first exchange while constructing,
the working token on every call, the background refresh and its faults.

The constructor keeps the interpreter lock while it exchanges the first
token, so the services run in a helper process (an in-process Python service
could not answer until the exchange timed out); tests drive them through a
multiprocessing manager.
"""

import gc
import multiprocessing
import os
import socket
import threading
import time
from multiprocessing.managers import BaseManager

# The native module goes first: with the sanitizer runtimes preloaded, loading
# it after grpcio's own copy of gRPC core now and then fails at start-up.
from orvikcompute._native import RemoteCallClient, RemoteCallStatusError  # isort: skip

import grpc  # noqa: E402
import pytest  # noqa: E402

from orvik_local.auth_service import DEFAULT_EXCHANGE_TOKEN, start_authenticated_runtime  # noqa: E402

pytestmark = pytest.mark.timeout(120)

EXCHANGE = "GetInternalWorkingToken"
UNAUTHENTICATED = grpc.StatusCode.UNAUTHENTICATED.value[0]


class Exchange:
    def __init__(self, permissions, token, expires_at, authorization, server):
        self.requested_permissions = permissions
        self.access_token = token
        self.expires_at = expires_at
        self.authorization = authorization
        self.server = server


class Call:
    def __init__(self, method, authorization, server):
        self.method = method
        self.authorization = authorization
        self.server = server


class PlatformControl:
    """Runs in the helper process: fresh services per test, and what they saw
    as plain values."""

    def __init__(self):
        self._services = None

    def restart(self):
        if self._services is not None:
            self._services.stop()
        self._services = start_authenticated_runtime()
        return self._services.endpoint, self._services.auth_endpoint

    def stop(self):
        if self._services is not None:
            self._services.stop()
            self._services = None

    def set_lifetime(self, seconds):
        self._services.auth.lifetime = seconds

    def auth_hook(self, name, *args, **kwargs):
        getattr(self._services.auth, name)(*args, **kwargs)

    def exchanges(self):
        return [(e.requested_permissions, e.access_token, e.expires_at, e.call.header("authorization"),
                 e.call.header("x-orvik-server")) for e in self._services.auth.exchanges]

    def exchange_calls(self):
        return len(self._services.auth.calls_of(EXCHANGE))

    def auth_calls(self):
        return len(self._services.auth.calls)

    def runtime_calls(self):
        return [(c.method, c.header("authorization"), c.header("x-orvik-server"))
                for c in self._services.runtime.calls]


class _Manager(BaseManager):
    pass


_Manager.register("PlatformControl", PlatformControl)


class Platform:
    """The tests' handle on the services in the helper process."""

    def __init__(self, control):
        self._control = control
        self.endpoint, self.auth_endpoint = control.restart()

    def set_lifetime(self, seconds):
        self._control.set_lifetime(seconds)

    def fail_next(self, *args, **kwargs):
        self._control.auth_hook("fail_next", EXCHANGE, *args, **kwargs)

    def auth_hook(self, name, *args, **kwargs):
        self._control.auth_hook(name, *args, **kwargs)

    @property
    def exchanges(self):
        return [Exchange(*e) for e in self._control.exchanges()]

    def exchange_calls(self):
        return self._control.exchange_calls()

    def auth_calls(self):
        return self._control.auth_calls()

    def runtime_calls(self, method=None):
        calls = [Call(*c) for c in self._control.runtime_calls()]
        return [c for c in calls if method is None or c.method == method]


@pytest.fixture(scope="module")
def control():
    # "spawn": forking a process that runs gRPC threads is unsafe.
    manager = _Manager(ctx=multiprocessing.get_context("spawn"))
    manager.start()
    control = manager.PlatformControl()
    try:
        yield control
    finally:
        control.stop()
        manager.shutdown()


@pytest.fixture
def platform(control):
    return Platform(control)


def authed_client(platform, **options):
    options.setdefault("exchange_token", DEFAULT_EXCHANGE_TOKEN)
    options.setdefault("auth_endpoint", platform.auth_endpoint)
    return RemoteCallClient(platform.endpoint, **options)


def wait_until(predicate, timeout=10.0, interval=0.01):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def bearer(call):
    value = call.authorization
    assert value is not None and value.startswith("Bearer ")
    return value[len("Bearer "):]


def last_bearer(platform, method):
    return bearer(platform.runtime_calls(method)[-1])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- the working token on every call ------------------------------------------


def test_calls_carry_the_working_token_and_server_header(platform):
    client = authed_client(platform, requested_permissions=[3, 0, 36])
    assert len(platform.exchanges) == 1, "the first token is obtained while constructing"
    exchange = platform.exchanges[0]
    assert exchange.requested_permissions == [3, 0, 36]
    assert exchange.authorization == f"Bearer {DEFAULT_EXCHANGE_TOKEN}"
    assert exchange.server == "go-api"

    call_id = client.enqueue("echo_bytes", b"payload")
    assert client.get_result_chunks(call_id) == [b"payload"]
    assert client.call_ipc("echo_bytes", b"sync") == [b"sync"]
    runtime_calls = platform.runtime_calls()
    assert {c.method for c in runtime_calls} >= {"EnqueueRemoteCall", "PollRemoteCall", "CallFunction"}
    for call in runtime_calls:
        assert bearer(call) == exchange.access_token, call.method
        assert call.server == "go-api", call.method


def test_the_runtime_refuses_a_client_without_authentication(platform):
    # The check the authenticated client passes is a real one.
    client = RemoteCallClient(platform.endpoint)
    with pytest.raises(RemoteCallStatusError) as info:
        client.enqueue("echo_bytes", b"x")
    assert info.value.args[0] == UNAUTHENTICATED


def test_a_per_call_authorization_pair_overrides_the_working_token(platform):
    client = authed_client(platform, metadata=[("authorization", "Bearer from-base")])
    # The working token replaces the configured one...
    client.enqueue("echo_bytes", b"x")
    assert bearer(platform.runtime_calls("EnqueueRemoteCall")[-1]) == platform.exchanges[0].access_token
    # ...and a per-call pair replaces the working token.
    with pytest.raises(RemoteCallStatusError) as info:
        client.enqueue("echo_bytes", b"x", metadata=[("authorization", "Bearer per-call")])
    assert info.value.args[0] == UNAUTHENTICATED
    assert bearer(platform.runtime_calls("EnqueueRemoteCall")[-1]) == "per-call"
    with pytest.raises(RemoteCallStatusError):
        client.call_ipc("echo_bytes", b"x", metadata=[("authorization", "Bearer per-call")])
    assert bearer(platform.runtime_calls("CallFunction")[-1]) == "per-call"


# --- refresh timing -------------------------------------------------------------


def test_a_token_just_over_five_minutes_is_renewed_about_a_second_later(platform):
    # Expiries travel in whole seconds: 301.5 s leaves 300.5 to 301.5 s, so the
    # renewal is due 0.5 to 1.5 s after the first exchange.
    platform.set_lifetime(301.5)
    client = authed_client(platform)
    constructed = time.monotonic()
    platform.set_lifetime(3600)
    assert wait_until(lambda: len(platform.exchanges) >= 2, timeout=10)
    renewed_after = time.monotonic() - constructed
    assert 0.3 < renewed_after < 3.0, renewed_after
    time.sleep(0.5)
    assert len(platform.exchanges) == 2, "an hour-long token is not renewed at once"
    client.enqueue("echo_bytes", b"x")
    assert bearer(platform.runtime_calls("EnqueueRemoteCall")[-1]) == platform.exchanges[1].access_token


def test_an_expired_token_is_renewed_after_the_minimum_interval(platform):
    platform.set_lifetime(-30)
    client = authed_client(platform)
    constructed = time.monotonic()
    assert wait_until(lambda: len(platform.exchanges) >= 2, timeout=5)
    assert 0.8 < time.monotonic() - constructed < 3.0
    # Expired tokens keep being renewed, about once a second, until a good one comes.
    platform.set_lifetime(3600)
    assert wait_until(lambda: platform.exchanges[-1].expires_at > time.time() + 1000, timeout=5)

    # The service records the good token before its answer reaches the
    # client, so a call made at once may still carry the expired one.
    def enqueue_accepted():
        try:
            client.enqueue("echo_bytes", b"x")
        except RemoteCallStatusError as error:
            assert error.args[0] == 16, error.args
            return False
        return True

    assert wait_until(enqueue_accepted, timeout=5, interval=0.05)
    assert bearer(platform.runtime_calls("EnqueueRemoteCall")[-1]) == platform.exchanges[-1].access_token


def test_the_old_token_stays_in_use_across_failed_refreshes(platform):
    # The first renewal is due 0.6 to 1.6 s after construction.
    platform.set_lifetime(301.6)
    client = authed_client(platform, auth_retry_interval_ms=200)
    platform.fail_next(grpc.StatusCode.UNAVAILABLE, "refresh refused", count=3)
    platform.set_lifetime(3600)
    first_token = platform.exchanges[0].access_token

    assert wait_until(lambda: platform.exchange_calls() >= 3, timeout=10)
    assert len(platform.exchanges) == 1
    client.enqueue("echo_bytes", b"during")
    assert bearer(platform.runtime_calls("EnqueueRemoteCall")[-1]) == first_token

    assert wait_until(lambda: len(platform.exchanges) >= 2, timeout=10)
    time.sleep(0.3)
    assert platform.exchange_calls() == 5, "the first exchange, three failures, one success, then quiet"
    client.enqueue("echo_bytes", b"after")
    assert bearer(platform.runtime_calls("EnqueueRemoteCall")[-1]) == platform.exchanges[1].access_token


def test_failed_refreshes_are_retried_every_retry_interval(platform):
    # A one-second token is due for renewal a second after construction;
    # while the service fails, the attempts come every 0.3 s.
    platform.set_lifetime(1.0)
    client = authed_client(platform, auth_retry_interval_ms=300)
    platform.fail_next(count=1000)
    failing_from = platform.exchange_calls()
    time.sleep(2.6)
    attempts = platform.exchange_calls() - failing_from
    # At 1.0, 1.3, ... 2.5 s: never back to back.
    assert 4 <= attempts <= 8, attempts
    del client


@pytest.mark.parametrize("lifetime, window, most", [
    (1.0, 3.0, 5),    # renewed about once a second (the minimum interval)
    (120.0, 2.0, 1),  # renewed after 60 s: nothing but the first exchange here
])
def test_short_lived_tokens_are_not_renewed_back_to_back(platform, lifetime, window, most):
    platform.set_lifetime(lifetime)
    client = authed_client(platform)
    time.sleep(window)
    assert 1 <= platform.exchange_calls() <= most, platform.exchange_calls()
    del client


def test_no_exchange_after_the_client_is_dropped(platform):
    # The renewal would be due 0.9 to 1.9 s after construction.
    platform.set_lifetime(301.9)
    client = authed_client(platform)
    del client
    gc.collect()
    time.sleep(2.5)
    assert platform.exchange_calls() == 1


# --- the first exchange fails the constructor ----------------------------------


@pytest.mark.parametrize(
    "fault, message",
    [
        (lambda platform: platform.auth_hook("omit_expires_at_next"),
         "service auth error: GetInternalWorkingToken: missing expires_at"),
        (lambda platform: platform.fail_next(grpc.StatusCode.PERMISSION_DENIED, "nope"),
         'service auth error: status: PermissionDenied, message: "nope"'),
        (lambda platform: platform.auth_hook("override_next", access_token="bad\ntoken"),
         "service auth error: working token contains invalid header characters"),
        (lambda platform: platform.auth_hook("garbage_next", EXCHANGE),
         'service auth error: status: Internal, message: "failed to decode Protobuf message'),
    ],
    ids=["missing-expires-at", "status", "bad-token", "garbage"],
)
def test_a_failed_first_exchange_fails_the_constructor(platform, fault, message):
    fault(platform)
    with pytest.raises(RuntimeError) as info:
        authed_client(platform)
    assert type(info.value) is RuntimeError
    assert str(info.value).startswith(message), str(info.value)
    assert platform.runtime_calls() == [], "nothing reaches the runtime service"


def test_a_wrong_exchange_token_fails_the_constructor(platform):
    with pytest.raises(RuntimeError, match=r'^service auth error: status: Unauthenticated, message: "invalid exchange token"'):
        authed_client(platform, exchange_token="not-the-token")


@pytest.mark.parametrize(
    "options, message",
    [
        ({"auth_endpoint": "not a uri"}, "invalid endpoint URI"),
        ({"auth_endpoint": "http://"}, "invalid endpoint URI"),
        ({"exchange_token": "line\nfeed"}, "exchange token contains invalid header characters"),
        ({"exchange_token": "del\x7f"}, "exchange token contains invalid header characters"),
    ],
)
def test_construction_aborts_carry_their_message(platform, options, message):
    options = {"auth_endpoint": platform.auth_endpoint, "exchange_token": DEFAULT_EXCHANGE_TOKEN, **options}
    with pytest.raises(RuntimeError) as info:
        RemoteCallClient(platform.endpoint, **options)
    assert str(info.value) == message
    assert platform.auth_calls() == 0


# --- an unhealthy authentication service ----------------------------------------


def test_auth_service_down_fails_fast(platform):
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^service auth error: status: Unavailable"):
        authed_client(platform, auth_endpoint=f"http://127.0.0.1:{free_port()}", auth_rpc_timeout_ms=5000)
    assert time.monotonic() - started < 4.0


def test_auth_service_slower_than_the_time_out(platform):
    platform.auth_hook("delay_next", EXCHANGE, 3.0)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^service auth error: status: DeadlineExceeded"):
        authed_client(platform, auth_rpc_timeout_ms=300)
    assert time.monotonic() - started < 2.0


def test_https_auth_endpoint_uses_tls(platform):
    # The local service speaks plaintext: a TLS handshake against it fails,
    # which shows the channel tried TLS.
    endpoint = platform.auth_endpoint.replace("http://", "https://")
    with pytest.raises(RuntimeError, match=r"^service auth error: status: Unavailable"):
        authed_client(platform, auth_endpoint=endpoint, auth_rpc_timeout_ms=3000)


# --- resources ------------------------------------------------------------------


def _threads():
    return len(os.listdir("/proc/self/task"))


def _fds():
    return len(os.listdir("/proc/self/fd"))


def test_create_and_drop_many_clients_leaves_no_threads_or_descriptors(platform):
    # Expired tokens keep the refresh loop busy (an exchange a second).
    platform.set_lifetime(-1)
    for _ in range(3):  # warm up process-wide threads and pools
        authed_client(platform)
    gc.collect()
    time.sleep(0.3)
    threads, fds = _threads(), _fds()
    for _ in range(25):
        client = authed_client(platform)
        time.sleep(0.01)
        del client
    gc.collect()
    assert wait_until(lambda: _threads() <= threads + 2 and _fds() <= fds + 4, timeout=10), (
        threads, _threads(), fds, _fds())
    before = platform.exchange_calls()
    time.sleep(0.5)
    assert platform.exchange_calls() == before, "no refresh loop survives its client"


def test_concurrent_calls_during_refreshes(platform):
    # Three-second tokens are renewed at half their lifetime while calls read them.
    platform.set_lifetime(3.0)
    client = authed_client(platform)
    errors = []
    until = time.monotonic() + 10

    def work():
        try:
            while len(platform.exchanges) < 3 and time.monotonic() < until:
                client.enqueue("echo_bytes", b"x")
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    workers = [threading.Thread(target=work) for _ in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert errors == []
    assert len(platform.exchanges) > 1
    del client
