import os

import pytest

from orvikcompute import _native

VARIABLES = ("ORVIK_REMOTE_AUTH_EXCHANGE_TOKEN", "ORVIK_API_SERVER", "ORVIK_ENVIRONMENT_ID", "ORVIK_GRPC_ENGINE")


@pytest.fixture
def env(monkeypatch):
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)

    def set_env(**values):
        for name, value in values.items():
            monkeypatch.setenv(name, value)

    return set_env


def test_signature():
    assert _native.resolve_service_auth_context.__text_signature__ == "()"
    assert _native.resolve_service_auth_context.__doc__ is None  # nothing beyond the signature


@pytest.mark.parametrize("token", [None, ""])
def test_off_without_exchange_token(env, token):
    env(ORVIK_API_SERVER="https://api", ORVIK_ENVIRONMENT_ID="env")
    if token is not None:
        env(ORVIK_REMOTE_AUTH_EXCHANGE_TOKEN=token)
    assert _native.resolve_service_auth_context() is None


@pytest.mark.parametrize(
    "present, missing",
    [
        ({"ORVIK_ENVIRONMENT_ID": "env"}, "ORVIK_API_SERVER"),
        ({"ORVIK_ENVIRONMENT_ID": "env", "ORVIK_API_SERVER": ""}, "ORVIK_API_SERVER"),
        ({"ORVIK_API_SERVER": "https://api"}, "ORVIK_ENVIRONMENT_ID"),
    ],
)
def test_missing_variable_is_named(env, present, missing):
    env(ORVIK_REMOTE_AUTH_EXCHANGE_TOKEN="tok", **present)
    with pytest.raises(RuntimeError) as raised:
        _native.resolve_service_auth_context()
    assert type(raised.value) is RuntimeError
    assert raised.value.args == (f"{missing} must be set when ORVIK_REMOTE_AUTH_EXCHANGE_TOKEN is set",)


def test_non_unicode_token_counts_as_unset(env):
    env(ORVIK_API_SERVER="https://api", ORVIK_ENVIRONMENT_ID="env")
    os.environb[b"ORVIK_REMOTE_AUTH_EXCHANGE_TOKEN"] = b"\xff\xfe"
    try:
        assert _native.resolve_service_auth_context() is None
    finally:
        del os.environb[b"ORVIK_REMOTE_AUTH_EXCHANGE_TOKEN"]


@pytest.mark.parametrize(
    "engine, expected",
    [
        (None, None),
        ("https://engine.example.com:8443/api/", {"target": "engine.example.com:8443", "use_tls": True}),
        ("http://engine:80", {"target": "engine:80", "use_tls": False}),
        ("HTTP://engine:80", {"target": "engine:80", "use_tls": True}),
        ("engine:443", {"target": "engine:443", "use_tls": True}),
        ("127.0.0.1:50051/x", {"target": "127.0.0.1:50051", "use_tls": False}),
        ("//", {"target": "", "use_tls": True}),
    ],
)
def test_full_context(env, engine, expected):
    env(
        ORVIK_REMOTE_AUTH_EXCHANGE_TOKEN="secret",
        ORVIK_API_SERVER="https://api.example.com//",
        ORVIK_ENVIRONMENT_ID="env-1",
    )
    if engine is not None:
        env(ORVIK_GRPC_ENGINE=engine)
    first = _native.resolve_service_auth_context()
    assert list(first) == ["auth_endpoint", "exchange_token", "environment_id", "requested_permissions", "grpc_engine"]
    assert first == {
        "auth_endpoint": "https://api.example.com",
        "exchange_token": "secret",
        "environment_id": "env-1",
        "requested_permissions": [2, 3, 4, 36, 11, 12, 14, 6],
        "grpc_engine": expected,
    }
    if expected is not None:
        assert list(first["grpc_engine"]) == ["target", "use_tls"]
    # Each call hands out a fresh list.
    assert _native.resolve_service_auth_context()["requested_permissions"] is not first["requested_permissions"]
