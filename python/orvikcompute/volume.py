"""The `orvik-volume` command: volumes from a shell.

    orvik-volume ls [VOLUME [PATH]]         volumes, or the files under PATH
    orvik-volume put VOLUME LOCAL... [--to PATH] [--stage-only]
    orvik-volume get VOLUME [PATH] DEST
    orvik-volume rm VOLUME PATH... [--recursive]
    orvik-volume log VOLUME | refs VOLUME | status VOLUME COMMIT_ID

The endpoint and token come from --endpoint/--token, else from the
ORVIK_VOLUME_ENDPOINT and ORVIK_VOLUME_TOKEN environment variables. Exit
codes: 0 success, 1 service or transfer error, 2 usage error, 130 Ctrl-C.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable

EXIT_OK = 0
EXIT_ERROR = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

KIND_DIRECTORY = 2


class UsageError(Exception):
    """A command line that names nothing usable."""


def _parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--endpoint", default=os.environ.get("ORVIK_VOLUME_ENDPOINT"),
                        help="volume service URL (default: $ORVIK_VOLUME_ENDPOINT)")
    common.add_argument("--token", default=os.environ.get("ORVIK_VOLUME_TOKEN"),
                        help="bearer token (default: $ORVIK_VOLUME_TOKEN)")
    common.add_argument("--json", action="store_true", help="print one JSON document")
    common.add_argument("-q", "--quiet", action="store_true", help="no progress bar")

    parser = argparse.ArgumentParser(prog="orvik-volume", description="Reach orvik volumes from a shell.")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    ls = sub.add_parser("ls", parents=[common], help="list volumes, or the files under a path")
    ls.add_argument("volume", nargs="?")
    ls.add_argument("path", nargs="?", default="")
    _selectors(ls)

    put = sub.add_parser("put", parents=[common], help="upload files or a directory")
    put.add_argument("volume")
    put.add_argument("local", nargs="+", help="local files or directories")
    put.add_argument("--to", default="", metavar="PATH", help="remote directory to put them under")
    put.add_argument("--stage-only", action="store_true", help="upload the objects but commit nothing")
    put.add_argument("--ref", help="ref to commit onto")

    get = sub.add_parser("get", parents=[common], help="download a file or a whole version")
    get.add_argument("volume")
    get.add_argument("args", nargs="+", metavar="[PATH] DEST")
    _selectors(get)

    rm = sub.add_parser("rm", parents=[common], help="remove paths in one commit")
    rm.add_argument("volume")
    rm.add_argument("paths", nargs="+")
    rm.add_argument("-r", "--recursive", action="store_true")
    rm.add_argument("--ref", help="ref to commit onto")

    log = sub.add_parser("log", parents=[common], help="list versions")
    log.add_argument("volume")
    log.add_argument("--ref")
    log.add_argument("--limit", type=int)

    refs = sub.add_parser("refs", parents=[common], help="list refs")
    refs.add_argument("volume")

    status = sub.add_parser("status", parents=[common], help="show a commit's status")
    status.add_argument("volume")
    status.add_argument("commit_id")
    return parser


def _selectors(p: argparse.ArgumentParser) -> None:
    p.add_argument("--ref", help="read the tip of this ref")
    p.add_argument("--version", type=int, help="read this version id")


# ---- progress ----

def _bar_wanted(args: argparse.Namespace) -> bool:
    return not args.quiet and not args.json and sys.stderr.isatty()


class ProgressDisplay:
    """Draws `client.transfer_progress()` from its own thread while the main
    thread runs the transfer (so Ctrl-C still reaches the transfer)."""

    def __init__(self, client: Any, label: str) -> None:
        self._client = client
        self._label = label
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None

    def __enter__(self) -> "ProgressDisplay":
        try:
            from rich.progress import (BarColumn, DownloadColumn, Progress, TextColumn, TimeRemainingColumn,
                                       TransferSpeedColumn)
        except ImportError:  # the [cli] extra is optional: no bar then
            return self
        progress = Progress(TextColumn("{task.description}"), BarColumn(), DownloadColumn(),
                            TransferSpeedColumn(), TimeRemainingColumn(),
                            TextColumn("{task.fields[files]} {task.fields[skipped]}"),
                            console=_stderr_console(), transient=False)
        self._thread = threading.Thread(target=self._run, args=(progress,), name="orvik-volume-progress",
                                        daemon=True)
        self._thread.start()
        return self

    def _run(self, progress: Any) -> None:
        with progress:
            task = progress.add_task(self._label, total=None, files="", skipped="")
            while True:
                stopping = self._stop.wait(0.1)
                p = self._client.transfer_progress()
                planned = p["bytes_planned"] or None
                moved = p["bytes_sent"] + p["bytes_skipped"]
                if planned is not None:
                    moved = min(moved, planned)
                skipped = f"({_human(p['bytes_skipped'])} already stored)" if p["bytes_skipped"] else ""
                progress.update(task, total=planned, completed=moved,
                                files=f"{p['files_done']}/{p['files_planned']} files", skipped=skipped)
                if stopping:
                    break

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()


def _stderr_console() -> Any:
    from rich.console import Console
    return Console(stderr=True)


def _human(n: int) -> str:
    size = float(n)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if size < 1024 or unit == "TiB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    return f"{n} B"


def _with_progress(client: Any, args: argparse.Namespace, label: str, run: Callable[[], Any]) -> Any:
    if not _bar_wanted(args):
        return run()
    with ProgressDisplay(client, label):
        return run()


def _counters(client: Any) -> dict[str, Any]:
    p = client.transfer_progress()
    return {k: p[k] for k in ("files_planned", "files_done", "bytes_planned", "bytes_hashed", "bytes_sent",
                              "bytes_skipped", "objects_put", "objects_skipped", "retries", "throttle_waits")}


# ---- commands ----

def _version_id(client: Any, args: argparse.Namespace) -> int | None:
    """The version --version or --ref names (None: the tip)."""
    if args.version is not None:
        return args.version
    if args.ref:
        version = client.get_volume(args.volume, ref_name=args.ref).get("version")
        if not version:
            raise UsageError(f"ref {args.ref!r} of {args.volume!r} names no version")
        return version["version_id"]
    return None


def cmd_ls(client: Any, args: argparse.Namespace) -> tuple[Any, str]:
    if not args.volume:
        volumes, cursor = [], None
        while True:
            page = client.list_volumes(cursor=cursor)
            volumes.extend(page["volumes"])
            cursor = page.get("next_cursor")
            if not cursor:
                break
        return {"volumes": volumes}, "\n".join(v["name"] for v in volumes)
    files, cursor = [], None
    while True:
        page = client.list_files(args.volume, path=args.path or None, version_id=args.version,
                                 ref_name=args.ref, cursor=cursor)
        files.extend(page["files"])
        cursor = page.get("next_cursor")
        if not cursor:
            break
    lines = [f"{'dir' if f['kind'] == KIND_DIRECTORY else 'file':4} {f['size']:>12}  {f['path']}"
             + ("/" if f["kind"] == KIND_DIRECTORY else "") for f in files]
    return {"files": files}, "\n".join(lines)


def _put_source(locals_: list[str], to: str) -> str | list[tuple[str, Path]]:
    """A directory alone goes as a tree; anything else as explicit files."""
    prefix = to.strip("/")
    if len(locals_) == 1 and not prefix and Path(locals_[0]).is_dir():
        return locals_[0]
    files: list[tuple[str, Path]] = []
    for given in locals_:
        path = Path(given)
        if path.is_dir():
            for found in sorted(path.rglob("*")):
                if found.is_file():
                    rel = found.relative_to(path).as_posix()
                    files.append((f"{prefix}/{rel}" if prefix else rel, found))
        elif path.exists():
            files.append((f"{prefix}/{path.name}" if prefix else path.name, path))
        else:
            raise UsageError(f"{given}: no such file or directory")
    return files


def cmd_put(client: Any, args: argparse.Namespace) -> tuple[Any, str]:
    source = _put_source(args.local, args.to)
    if args.stage_only:
        if args.ref:
            raise UsageError("--ref has no meaning with --stage-only")
        staged = _with_progress(client, args, "put", lambda: client.stage(args.volume, source))
        out = {"staged_files": len(staged), "commit": None, "progress": _counters(client)}
    else:
        statuses = _with_progress(client, args, "put",
                                  lambda: client.upload(args.volume, source, ref_name=args.ref))
        out = {"commit": statuses[0] if statuses else None, "progress": _counters(client)}
    p = out["progress"]
    text = (f"{p['files_done']} files, {_human(p['bytes_sent'])} sent, "
            f"{_human(p['bytes_skipped'])} already stored")
    if out.get("commit"):
        commit = out["commit"]
        version = commit.get("version", {}).get("version_id")
        text += f"\ncommitted {commit['commit_id']} ({commit['result']}) version {version}"
    elif args.stage_only:
        text += f"\nstaged {out['staged_files']} files, nothing committed"
    else:
        text += "\nnothing to commit"
    return out, text


def cmd_get(client: Any, args: argparse.Namespace) -> tuple[Any, str]:
    if len(args.args) > 2:
        raise UsageError("get takes [PATH] DEST")
    path, dest = (None, args.args[0]) if len(args.args) == 1 else args.args
    version = _version_id(client, args)
    if path is None or not path.strip("/"):
        _with_progress(client, args, "get",
                       lambda: client.download_to_directory(args.volume, dest, version_id=version))
        return {"path": "", "dest": dest, "progress": _counters(client)}, f"downloaded {args.volume} into {dest}"
    target = Path(dest)
    if target.is_dir():
        target = target / Path(path).name
    client.download_to_file(args.volume, path, str(target), version_id=version)
    return {"path": path, "dest": str(target)}, f"downloaded {path} to {target}"


def cmd_rm(client: Any, args: argparse.Namespace) -> tuple[Any, str]:
    status = client.remove_files(args.volume, [(p, args.recursive) for p in args.paths], ref_name=args.ref)
    return status, f"committed {status['commit_id']} ({status['result']})"


def cmd_log(client: Any, args: argparse.Namespace) -> tuple[Any, str]:
    versions = client.list_volume_versions(args.volume, limit=args.limit, ref_name=args.ref)["versions"]
    lines = [f"{v['version_id']:>8}  {v.get('ref', '')}  {v.get('commit_id', '')}" for v in versions]
    return {"versions": versions}, "\n".join(lines)


def cmd_refs(client: Any, args: argparse.Namespace) -> tuple[Any, str]:
    refs = client.list_refs(args.volume)
    return {"refs": refs}, "\n".join(f"{r['name']}  {r['version_id']}" for r in refs)


def cmd_status(client: Any, args: argparse.Namespace) -> tuple[Any, str]:
    status = client.get_commit_status(args.volume, args.commit_id).get("status") or {}
    if not status:
        return {}, f"{args.commit_id}: no status"
    version = status.get("version", {}).get("version_id")
    return status, f"{status['commit_id']}: {status['result']}" + (f" version {version}" if version else "")


COMMANDS = {"ls": cmd_ls, "put": cmd_put, "get": cmd_get, "rm": cmd_rm, "log": cmd_log, "refs": cmd_refs,
            "status": cmd_status}


def main(argv: list[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)  # exits with 2 on a usage error
    if not args.endpoint or not args.token:
        parser.error("the endpoint and token are required (--endpoint/--token or "
                     "ORVIK_VOLUME_ENDPOINT/ORVIK_VOLUME_TOKEN)")
    try:
        from orvikcompute._native import VolumeNativeClient, VolumeRpcError

        client = VolumeNativeClient(args.endpoint, args.token)
        result, text = COMMANDS[args.command](client, args)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except UsageError as e:
        parser.print_usage(sys.stderr)
        print(f"orvik-volume: error: {e}", file=sys.stderr)
        return EXIT_USAGE
    except VolumeRpcError as e:
        code, message = (e.args + ("", ""))[:2]
        print(f"orvik-volume: {code}: {message}", file=sys.stderr)
        return EXIT_ERROR
    except (OSError, ValueError, TypeError) as e:
        print(f"orvik-volume: {e}", file=sys.stderr)
        return EXIT_ERROR
    if args.json:
        json.dump(result, sys.stdout, indent=2, sort_keys=True, default=str)
        sys.stdout.write("\n")
    elif text:
        print(text)
    return EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
