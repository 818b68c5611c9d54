"""Command-line start of the volume service ("volume") and of the volume
platform, the service with its object store ("volume-platform")."""

from __future__ import annotations

import argparse
from typing import Any

from orvik_local.volume_service.server import LocalVolumeService


def cli_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--port", type=int, default=0, help="volume service port (0: a free one)")
    parser.add_argument("--token", default="local-token", help="the bearer token the service accepts")
    parser.add_argument("--state-dir", default=None, help="folder of the SQLite state (default: temporary)")
    parser.add_argument("--user", default="local-user", help="user named by the who-am-i answer")
    parser.add_argument("--environment-id", default="local-env", help="environment named by the who-am-i answer")
    parser.add_argument("--url-ttl", type=float, default=3600, help="seconds a signed link lives")
    if parser.prog.split()[-1] == "volume-platform":
        parser.add_argument("--object-store-root", default=None, help="nginx prefix (default: temporary)")
        parser.add_argument("--object-store-port", type=int, default=0, help="nginx port (0: a free one)")
        parser.add_argument("--limit-rate", default="1r/s", help="request rate of the /limited prefix")


def cli_start(args: argparse.Namespace) -> list[Any]:
    started: list[Any] = []
    store = None
    try:
        if args.command == "volume-platform":
            from orvik_local.object_store import ObjectStore

            store = ObjectStore.for_cli(args.object_store_root, port=args.object_store_port,
                                        limit_rate=args.limit_rate)
            started.append(store)
        service = LocalVolumeService(object_store=store, token=args.token, port=args.port,
                                     state_dir=args.state_dir, user=args.user,
                                     environment_id=args.environment_id, url_ttl=args.url_ttl)
        started.append(service)
    except BaseException:
        for item in reversed(started):
            item.stop()
        raise
    print(f"volume service token: {args.token}", flush=True)
    return started
