"""The local volume service and the platform it forms with the object store.

    from orvik_local.volume_service import start_volume_platform

    with start_volume_platform() as platform:
        client_endpoint = platform.volume_service.base_url
        token = platform.volume_service.token
"""

from __future__ import annotations

import contextlib
from dataclasses import dataclass
from typing import Any, Iterator

from orvik_local.volume_service.errors import ConnectError
from orvik_local.volume_service.server import LocalVolumeService, RecordedRequest, start_volume_service
from orvik_local.volume_service.service import ABORTED, COMMITTED, PENDING, REBASE_REQUIRED

__all__ = [
    "ABORTED", "COMMITTED", "PENDING", "REBASE_REQUIRED", "ConnectError", "LocalVolumeService",
    "RecordedRequest", "VolumePlatform", "start_volume_platform", "start_volume_service",
]


@dataclass
class VolumePlatform:
    volume_service: LocalVolumeService
    object_store: Any  # orvik_local.object_store.ObjectStore

    @property
    def base_url(self) -> str:
        return self.volume_service.base_url

    @property
    def token(self) -> str:
        return self.volume_service.token


@contextlib.contextmanager
def start_volume_platform(*, token: str = "local-token", object_store_root: Any = None,
                          fault_proxy: bool = False, limit_rate: str = "1r/s", limit_burst: int = 0,
                          limit_retry_after: int | None = None, **service_options: Any
                          ) -> Iterator[VolumePlatform]:
    """Starts the object store (nginx) and a volume service that signs its
    links; both stop on exit. The object-store options are those of
    start_object_store, the rest those of start_volume_service."""
    # Imported here: the object store module itself imports this package's helpers.
    from orvik_local.object_store import start_object_store

    with start_object_store(object_store_root, fault_proxy=fault_proxy, limit_rate=limit_rate,
                            limit_burst=limit_burst, limit_retry_after=limit_retry_after) as store:
        with start_volume_service(object_store=store, token=token, **service_options) as service:
            yield VolumePlatform(service, store)
