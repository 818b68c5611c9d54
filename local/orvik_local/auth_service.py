"""Local authentication service: exchanges an exchange token for short-lived
working tokens, and lets a local runtime service check the tokens it issued.

    with start_auth_service(exchange_token="secret", lifetime=600) as auth, \\
         start_runtime_service(auth=auth) as runtime:
        ...  # the client exchanges at auth.endpoint and calls runtime.endpoint
"""

from __future__ import annotations

import collections
import secrets
import threading
import time
from dataclasses import dataclass
from typing import Any, Iterable, Mapping

import grpc

from orvik_local import protos
from orvik_local._grpc_kit import LoopbackService, ReceivedCall, ServiceError

auth_pb2 = protos.load("orvik/server/v1/auth_pb2")

AUTH_SERVICE = "/orvik.server.v1.AuthService/"
DEFAULT_EXCHANGE_TOKEN = "local-exchange-token"

__all__ = ["AuthService", "start_auth_service", "start_authenticated_runtime", "Exchange",
           "DEFAULT_EXCHANGE_TOKEN"]


@dataclass
class Exchange:
    """One answered exchange: what was asked and what was issued."""

    call: ReceivedCall  # headers and request as received
    requested_permissions: list[int]
    access_token: str
    expires_at: float | None  # seconds since the epoch; None when omitted


@dataclass
class _Override:
    remaining: int
    access_token: str | None
    expires_at: float | None
    omit_expires_at: bool


class AuthService(LoopbackService):
    """The authentication service on 127.0.0.1; also the handle tests hold.

    Attributes: `endpoint`, `port`, `calls` (every received call),
    `exchanges` (every successful exchange), `lifetime` (seconds, may be
    changed at any time, negative issues already expired tokens). Fault
    hooks for the method "GetInternalWorkingToken": `fail_next`,
    `garbage_next`, `answer_next`, `oversize_next`, `delay_next`, plus
    `omit_expires_at_next` and `override_next`.
    """

    SERVICE_LABEL = "auth"
    SERVICE_METHODS = {
        AUTH_SERVICE + "GetInternalWorkingToken": ("unary", auth_pb2.GetInternalWorkingTokenRequest),
    }

    def __init__(self, *, port: int = 0, lifetime: float = 3600.0,
                 exchange_token: str | Iterable[str] | None = DEFAULT_EXCHANGE_TOKEN,
                 accept_expired: bool = False,
                 engines: Mapping[str, str] | None = None,
                 grpc_engines: Mapping[str, str] | None = None,
                 environment_id_to_name: Mapping[str, str] | None = None):
        self.lifetime = float(lifetime)
        if exchange_token is None:
            self._exchange_tokens = None  # any non-empty bearer token is accepted
        elif isinstance(exchange_token, str):
            self._exchange_tokens = {exchange_token}
        else:
            self._exchange_tokens = set(exchange_token)
        self.accept_expired = accept_expired
        self.engines = dict(engines or {})
        self.grpc_engines = dict(grpc_engines or {})
        self.environment_id_to_name = dict(environment_id_to_name or {})
        self._state_lock = threading.Lock()
        self._issued: dict[str, float] = {}  # working token -> expiry (epoch seconds)
        self._exchanges: list[Exchange] = []
        self._overrides: collections.deque[_Override] = collections.deque()
        super().__init__(port=port)

    # --- hooks -------------------------------------------------------------

    def override_next(self, count: int = 1, *, access_token: str | None = None,
                      expires_at: float | None = None, omit_expires_at: bool = False) -> None:
        """The next `count` successful exchanges answer these values instead:
        `access_token` as given (it is still recorded as issued), `expires_at`
        in seconds since the epoch (may be negative), or no `expires_at` at all."""
        if count < 1:
            raise ValueError("count must be at least 1")
        with self._state_lock:
            self._overrides.append(_Override(count, access_token, expires_at, omit_expires_at))

    def omit_expires_at_next(self, count: int = 1) -> None:
        """The next `count` exchanges answer without `expires_at`."""
        self.override_next(count, omit_expires_at=True)

    @property
    def exchanges(self) -> list[Exchange]:
        with self._state_lock:
            return list(self._exchanges)

    @property
    def issued_tokens(self) -> list[str]:
        with self._state_lock:
            return list(self._issued)

    def revoke(self, token: str | None = None) -> None:
        """Forgets one issued working token, or all of them when None."""
        with self._state_lock:
            if token is None:
                self._issued.clear()
            else:
                self._issued.pop(token, None)

    def validate_working_token(self, token: str) -> bool:
        """Whether `token` was issued here and (unless `accept_expired`) has not expired."""
        with self._state_lock:
            expiry = self._issued.get(token)
        if expiry is None:
            return False
        return self.accept_expired or time.time() < expiry

    # --- AuthService ---------------------------------------------------------

    def authorize(self, call: ReceivedCall) -> None:
        if call.header("x-orvik-server") != "go-api":
            raise ServiceError(grpc.StatusCode.UNAUTHENTICATED, 'missing header "x-orvik-server: go-api"')
        authorization = call.header("authorization")
        if not isinstance(authorization, str) or not authorization.startswith("Bearer "):
            raise ServiceError(grpc.StatusCode.UNAUTHENTICATED, "missing bearer exchange token")
        token = authorization[len("Bearer "):]
        accepted = bool(token) if self._exchange_tokens is None else token in self._exchange_tokens
        if not accepted:
            raise ServiceError(grpc.StatusCode.UNAUTHENTICATED, "invalid exchange token")

    def handle_GetInternalWorkingToken(self, request, call: ReceivedCall):
        now = time.time()
        token = f"wt-{secrets.token_hex(16)}"
        expires_at: float | None = now + self.lifetime
        with self._state_lock:
            if self._overrides:
                override = self._overrides[0]
                override.remaining -= 1
                if override.remaining == 0:
                    self._overrides.popleft()
                if override.access_token is not None:
                    token = override.access_token
                if override.expires_at is not None:
                    expires_at = float(override.expires_at)
                if override.omit_expires_at:
                    expires_at = None
            # A token without an expiry is never valid at the runtime service:
            # the client rejects such an answer anyway.
            self._issued[token] = expires_at if expires_at is not None else float("-inf")
            self._exchanges.append(Exchange(call, list(request.requested_permissions), token, expires_at))
        response = auth_pb2.GetInternalWorkingTokenResponse(
            access_token=token,
            engines=self.engines,
            grpc_engines=self.grpc_engines,
            environment_id_to_name=self.environment_id_to_name,
        )
        if expires_at is not None:
            seconds = int(expires_at // 1)
            response.expires_at.seconds = seconds
            response.expires_at.nanos = int((expires_at - seconds) * 1e9)
        return response

    def oversized(self, method: str, min_bytes: int) -> bytes:
        response = auth_pb2.GetInternalWorkingTokenResponse(access_token="x" * (min_bytes + 1))
        response.expires_at.seconds = int(time.time() + self.lifetime)
        return response.SerializeToString()


def start_auth_service(port: int = 0, *, lifetime: float = 3600.0,
                       exchange_token: str | Iterable[str] | None = DEFAULT_EXCHANGE_TOKEN,
                       accept_expired: bool = False, **maps: Mapping[str, str]) -> AuthService:
    """Starts an authentication service on 127.0.0.1 (port 0: any free port).

    `exchange_token`: the accepted exchange token(s); None accepts any
    non-empty one. `lifetime`: seconds until issued working tokens expire.
    `maps`: optional `engines`, `grpc_engines`, `environment_id_to_name`.
    """
    return AuthService(port=port, lifetime=lifetime, exchange_token=exchange_token,
                       accept_expired=accept_expired, **maps)


class AuthenticatedRuntime:
    """A runtime service that requires working tokens of its own auth service.

    Attributes `runtime` (RuntimeService) and `auth` (AuthService); `endpoint`
    and `auth_endpoint`; `stop()`; usable as a context manager."""

    def __init__(self, runtime, auth: AuthService):
        self.runtime = runtime
        self.auth = auth
        self.endpoint = runtime.endpoint
        self.auth_endpoint = auth.endpoint

    def stop(self) -> None:
        self.runtime.stop()
        self.auth.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info) -> None:
        self.stop()


def start_authenticated_runtime(functions=None, *, port: int = 0, auth_port: int = 0,
                                lifetime: float = 3600.0,
                                exchange_token: str | Iterable[str] | None = DEFAULT_EXCHANGE_TOKEN,
                                **runtime_options: Any) -> AuthenticatedRuntime:
    """Starts an authentication service and a runtime service that requires its tokens."""
    from orvik_local.runtime_service import start_runtime_service

    auth = start_auth_service(auth_port, lifetime=lifetime, exchange_token=exchange_token)
    try:
        runtime = start_runtime_service(functions, port, auth=auth, **runtime_options)
    except BaseException:
        auth.stop()
        raise
    auth.grpc_engines.setdefault("local", runtime.endpoint)
    return AuthenticatedRuntime(runtime, auth)


# --- command line -----------------------------------------------------------


def cli_arguments(parser) -> None:
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--token-lifetime", type=float, default=3600.0,
                        help="lifetime in seconds of issued working tokens")
    parser.add_argument("--exchange-token", action="append", default=None,
                        help=f"accepted exchange token (repeatable; default {DEFAULT_EXCHANGE_TOKEN!r})")
    parser.add_argument("--any-exchange-token", action="store_true",
                        help="accept any non-empty exchange token")


def cli_start(args) -> list[AuthService]:
    if args.any_exchange_token:
        tokens = None
    else:
        tokens = args.exchange_token or DEFAULT_EXCHANGE_TOKEN
    return [start_auth_service(args.port, lifetime=args.token_lifetime, exchange_token=tokens)]
