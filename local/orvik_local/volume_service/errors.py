"""Connect error codes, their HTTP statuses and JSON bodies."""

from __future__ import annotations

import json

# The Connect protocol's mapping of each code to the HTTP status it travels with.
HTTP_STATUS = {
    "canceled": 499,
    "unknown": 500,
    "invalid_argument": 400,
    "deadline_exceeded": 504,
    "not_found": 404,
    "already_exists": 409,
    "permission_denied": 403,
    "resource_exhausted": 429,
    "failed_precondition": 400,
    "aborted": 409,
    "out_of_range": 400,
    "unimplemented": 501,
    "internal": 500,
    "unavailable": 503,
    "data_loss": 500,
    "unauthenticated": 401,
}


class ConnectError(Exception):
    """An answer of the service that is not a success."""

    def __init__(self, code: str, message: str) -> None:
        if code not in HTTP_STATUS:
            raise ValueError(f"unknown Connect code {code!r}")
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message

    @property
    def http_status(self) -> int:
        return HTTP_STATUS[self.code]

    def body(self) -> bytes:
        return error_body(self.code, self.message)


def error_body(code: str | None, message: str) -> bytes:
    document = {"code": code, "message": message} if code else {"message": message}
    return json.dumps(document, ensure_ascii=False).encode()


def invalid(message: str) -> ConnectError:
    return ConnectError("invalid_argument", message)


def not_found(message: str) -> ConnectError:
    return ConnectError("not_found", message)


def precondition(message: str) -> ConnectError:
    return ConnectError("failed_precondition", message)
