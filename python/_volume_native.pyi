# Type stubs for _volume_native (also re-exported by orvikcompute._native).

from collections.abc import Callable, Sequence
from typing import Any, final

class VolumeRpcError(RuntimeError):
    """Raised on a volume RPC failure. `e.args == (code, message)`."""

    args: tuple[str, str]

@final
class VolumeNativeClient:
    """Connects a Python-facing volume client; one instance owns one asynchronous runtime."""

    def __init__(
        self,
        endpoint: str,
        token: str,
        env_id: str | None = None,
        commit_author: str | None = None,
        extra_headers: Sequence[tuple[str, str]] | None = None,
        orvik_server: str | None = None,
        token_refresher: Callable[[], str] | None = None,
    ) -> None: ...
    def create_volume(self, name: str, volume_type: str | None = None) -> dict[str, Any]: ...
    def get_volume(self, name: str, version_id: int | None = None, ref_name: str | None = None) -> dict[str, Any]: ...
    def list_volumes(
        self,
        limit: int | None = None,
        cursor: str | None = None,
        name_prefix: str | None = None,
        volume_kind: int | None = None,
    ) -> dict[str, Any]: ...
    def delete_volume(self, name: str) -> None: ...
    def list_volume_versions(
        self, name: str, limit: int | None = None, cursor: str | None = None, ref_name: str | None = None
    ) -> dict[str, Any]: ...
    def list_files(
        self,
        volume: str,
        path: str | None = None,
        version_id: int | None = None,
        ref_name: str | None = None,
        limit: int | None = None,
        cursor: str | None = None,
    ) -> dict[str, Any]: ...
    def create_ref(self, volume: str, name: str, from_version_id: int) -> dict[str, Any]:
        """Fork: create `name` at `from_version_id`."""
    def list_refs(self, volume: str) -> list[dict[str, Any]]:
        """List all refs (forks) of `volume`."""
    def delete_ref(self, volume: str, name: str) -> None:
        """Delete the ref `name`. Versions stay; only the pointer is dropped."""

def configure_volume_client_logging(level: str = "info", logger_name: str = "orvik.volume.client") -> bool:
    """Route the volume client's engine log records into Python's `logging`; True when this call installed it."""
