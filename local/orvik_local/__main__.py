"""Starts local stand-in services from the command line:

    python -m orvik_local runtime --port 50051 --functions orvik_local.functions:FUNCTIONS
    python -m orvik_local runtime --with-auth --exchange-token secret
    python -m orvik_local auth --port 50052 --token-lifetime 600
    python -m orvik_local volume-platform --token local-token

Each started service prints one line "<name> listening on <endpoint>"; the
process then serves until interrupted (Ctrl-C or SIGTERM).
"""

from __future__ import annotations

import argparse
import importlib
import signal
import sys
import threading

# Each subcommand names the module that serves it. A module provides
# `cli_arguments(parser)` and `cli_start(args)`, which returns the started
# services (each with `endpoint` and `stop()`).
SUBCOMMANDS: dict[str, tuple[str, str]] = {
    "runtime": ("orvik_local.runtime_service", "the runtime service (remote function calls)"),
    "auth": ("orvik_local.auth_service", "the authentication service (working tokens)"),
    "volume": ("orvik_local.volume_service.cli", "the volume service alone (management calls)"),
    "objectstore": ("orvik_local.object_store", "the nginx object store behind signed links"),
    "volume-platform": ("orvik_local.volume_service.cli", "the volume service with its object store"),
}


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    parser = argparse.ArgumentParser(prog="python -m orvik_local", description="local stand-in services")
    commands = parser.add_subparsers(dest="command", required=True)
    # Only the chosen service's module is imported, so one service's
    # dependencies never stand in the way of another.
    chosen = next((a for a in argv if a in SUBCOMMANDS), None)
    module = None
    for name, (module_name, help_text) in SUBCOMMANDS.items():
        sub = commands.add_parser(name, help=help_text)
        if name == chosen:
            module = importlib.import_module(module_name)
            module.cli_arguments(sub)
    args = parser.parse_args(argv)

    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())
    services = module.cli_start(args)
    try:
        for service in services:
            print(f"{getattr(service, 'SERVICE_LABEL', type(service).__name__)} listening on {service.endpoint}", flush=True)
        while not stop.wait(0.5):
            pass
    finally:
        for service in reversed(services):
            service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
