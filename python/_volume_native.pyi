# Type stubs for _volume_native (also re-exported by orvikcompute._native).

import os
from collections.abc import Callable, Iterable, Sequence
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
    def transfer_progress(self) -> dict[str, Any]:
        """Counters of the uploads and downloads in flight, or of the last one
        finished: `kind` ("upload", "download" or "none"), `active`,
        `started_at` (epoch seconds or None), `files_planned`, `files_done`,
        `bytes_planned`, `bytes_hashed`, `bytes_sent`, `bytes_skipped`,
        `objects_put`, `objects_skipped`, `retries`, `throttle_waits`.
        Reads atomics only: safe to call from another thread while a transfer
        blocks."""
    def upload(
        self,
        volume: str,
        source: str | os.PathLike[str] | Iterable[Sequence[Any]],
        config: dict[str, int] | None = None,
        ref_name: str | None = None,
    ) -> list[dict[str, Any]]:
        """Upload bytes, files, or a directory tree to `volume`.

        `source` is one of:
        - `str` or `pathlib.Path` pointing at a local directory: walk and upload every file
        - `list[(remote_path: str, content: bytes | str | pathlib.Path)]`: explicit files
        """
    def stage(
        self,
        volume: str,
        source: str | os.PathLike[str] | Iterable[Sequence[Any]],
        config: dict[str, int] | None = None,
    ) -> StagedFiles:
        """Upload bytes like `upload`, but stage only: nothing is committed.
        Returns a `StagedFiles` handle; accumulate handles with
        `StagedFiles.extend`, then land one commit with `commit_staged`.
        """
    def stage_remote(
        self, volume: str, source: Iterable[Sequence[Any]], config: dict[str, int] | None = None
    ) -> StagedFiles:
        """Stage files by reading ranged bytes from signed remote URLs."""
    def commit_staged(
        self,
        volume: str,
        staged: StagedFiles,
        commit_id: str | None = None,
        max_commit_retries: int = 3,
        ref_name: str | None = None,
    ) -> dict[str, Any]:
        """Commit previously staged files as one atomic version. Retries on
        rebase up to `max_commit_retries`. The handle stays usable, so a
        failed commit can be retried.

        A supplied `commit_id` (e.g. a function revision id) is an
        idempotency key: the commit publishes over the current tip, and a
        duplicate submission returns the original committed status.
        """
    def staged_intent(
        self,
        volume: str,
        staged: StagedFiles,
        ref_name: str | None = None,
        removes: Sequence[tuple[str, bool]] | None = None,
        volume_type: str | None = None,
    ) -> bytes:
        """Build a serialized commit intent for staged files."""
    def remove_files(
        self, volume: str, paths: Sequence[tuple[str, bool]], max_commit_retries: int = 3, ref_name: str | None = None
    ) -> dict[str, Any]:
        """Remove `paths` from `volume`. `paths` items are `(path, recursive)`."""
    def get_commit_status(self, volume: str, commit_id: str) -> dict[str, Any]: ...
    def prepare_files(
        self, source: str | os.PathLike[str] | Iterable[Sequence[Any]], ref_name: str | None = None
    ) -> PreparedFiles:
        """Identify files without making an RPC or uploading an object."""
    def stage_prepared_files(
        self, volume: str, prepared: PreparedFiles, config: dict[str, int] | None = None
    ) -> StagedFiles:
        """Stage prepared files and reject source changes made after preparation."""
    def resolve_prepared_files(
        self, volume: str, volume_kind: str, prepared: PreparedFiles, config: dict[str, Any] | None = None
    ) -> dict[str, Any]:
        """Resolve prepared files to an existing or newly committed version."""
    def download_bytes(
        self, volume: str, path: str, version_id: int | None = None, config: dict[str, int] | None = None
    ) -> bytes:
        """Download `path` from `volume` and return its bytes."""
    def download_to_file(
        self,
        volume: str,
        remote_path: str,
        local_path: str | os.PathLike[str],
        version_id: int | None = None,
        config: dict[str, int] | None = None,
    ) -> None:
        """Download `remote_path` from `volume` and write it to `local_path`."""
    def download_to_directory(
        self,
        volume: str,
        local_dir: str | os.PathLike[str],
        version_id: int | None = None,
        config: dict[str, int] | None = None,
    ) -> None:
        """Download every file in `volume` into `local_dir`, preserving paths."""

@final
class StagedFiles:
    """Staged (uploaded but uncommitted) file refs. Accumulate across `stage`
    calls with `extend`, then land one commit with `commit_staged`."""

    def __init__(self) -> None: ...
    def __len__(self) -> int: ...
    def extend(self, other: StagedFiles) -> None:
        """Append another handle's staged refs to this one."""

@final
class PreparedFiles:
    """Files identified before object uploads begin."""

    def __len__(self) -> int: ...
    @property
    def commit_id(self) -> str: ...
    @property
    def ref_name(self) -> str: ...

def configure_volume_client_logging(level: str = "info", logger_name: str = "orvik.volume.client") -> bool:
    """Route the volume client's engine log records into Python's `logging`; True when this call installed it."""
