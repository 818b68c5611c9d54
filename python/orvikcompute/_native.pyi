# Type stubs for orvikcompute._native.

from collections.abc import Sequence
from typing import Literal, TypedDict

def notebook_source_dependencies(sources: Sequence[str]) -> list[int]:
    """Use the notebook kernel/browser planner for deployment source selection too."""

class RemoteCallClient:
    """Client of the remote runtime service (gRPC); one runtime and one connection per object.

    Every method releases the interpreter lock while it waits; any number of
    threads may share one client, and Ctrl-C interrupts a blocked call. A
    client inherited across fork() raises RuntimeError: create one in the child.
    """

    def __init__(
        self,
        endpoint: str,
        metadata: Sequence[tuple[str, str]] | None = None,
        use_tls: bool | None = None,
        initial_poll_delay_ms: int = 50,
        max_poll_delay_ms: int = 5000,
        poll_backoff_multiplier: float = 1.7,
        max_message_size: int | None = None,
        auth_endpoint: str | None = None,
        exchange_token: str | None = None,
        requested_permissions: Sequence[int] | None = None,
        auth_rpc_timeout_ms: int | None = None,
        auth_retry_interval_ms: int | None = None,
    ) -> None: ...
    def enqueue(self, name: str, input_ipc: bytes, metadata: Sequence[tuple[str, str]] | None = None) -> str: ...
    def poll_next(self, call_id: str, cursor: str | None = None, poll_count: int = 0) -> _PollResult: ...
    def call_ipc(self, name: str, input_ipc: bytes, metadata: Sequence[tuple[str, str]] | None = None) -> list[bytes]: ...
    def get_result_chunks(self, call_id: str) -> list[bytes]: ...
    def purge_function(self, function_name: str) -> int: ...
    def purge_all(self) -> dict[str, int]: ...

class _PollResult(TypedDict):  # the dict poll_next returns; no such class at run time
    status: int
    status_name: Literal["unspecified", "pending", "running", "completed", "failed", "unknown"]
    chunks: list[bytes]
    cursor: str
    error_message: str | None
    poll_count: int

class RemoteCallStatusError(RuntimeError):
    """args: (code, message): the gRPC status code and the status's message."""

class RemoteCallUnavailableError(RuntimeError):
    """args: (message,): the full error text, starting "gRPC status: "."""

class RemoteCallTransportError(RuntimeError):
    """args: (message,): the full error text, starting "transport error: "."""

from _volume_native import VolumeRpcError as VolumeRpcError
from _volume_native import VolumeNativeClient as VolumeNativeClient
from _volume_native import StagedFiles as StagedFiles
from _volume_native import PreparedFiles as PreparedFiles
from _volume_native import configure_volume_client_logging as configure_volume_client_logging
