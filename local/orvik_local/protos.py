"""Python message and stub modules for the project's .proto schemas.

The schemas live once, under src/protos/proto; their Python modules are
generated with grpcio-tools into a cache beside this file on first use and
regenerated whenever a schema changes.
"""

from __future__ import annotations

import hashlib
import importlib
import os
import sys
import tempfile
from pathlib import Path
from types import ModuleType

PROTO_ROOT = Path(__file__).resolve().parents[2] / "src" / "protos" / "proto"
_GEN = Path(__file__).resolve().parent / "_gen"


def _fingerprint(files: list[Path]) -> str:
    digest = hashlib.sha256()
    for path in files:
        digest.update(str(path.relative_to(PROTO_ROOT)).encode())
        digest.update(path.read_bytes())
    return digest.hexdigest()


def _generate() -> None:
    from grpc_tools import protoc  # imported lazily: only needed when stale

    files = sorted(PROTO_ROOT.rglob("*.proto"))
    stamp = _GEN / ".fingerprint"
    fingerprint = _fingerprint(files)
    if stamp.exists() and stamp.read_text() == fingerprint:
        return
    _GEN.mkdir(parents=True, exist_ok=True)
    # Generate into a scratch folder, then move into place, so concurrent
    # test processes never import a half-written module.
    scratch = Path(tempfile.mkdtemp(dir=_GEN.parent, prefix="._gen-"))
    well_known = Path(protoc.__file__).resolve().parent / "_proto"
    args = [
        "protoc",
        f"-I{PROTO_ROOT}",
        f"-I{well_known}",
        f"--python_out={scratch}",
        f"--grpc_python_out={scratch}",
        *[str(f) for f in files],
    ]
    if protoc.main(args) != 0:
        raise RuntimeError(f"protoc failed for {PROTO_ROOT}")
    for path in sorted(scratch.rglob("*.py")):
        target = _GEN / path.relative_to(scratch)
        target.parent.mkdir(parents=True, exist_ok=True)
        os.replace(path, target)
    for folder in [p for p in _GEN.rglob("*") if p.is_dir()] + [_GEN]:
        (folder / "__init__.py").touch(exist_ok=True)
    stamp.write_text(fingerprint)
    for leftover in sorted(scratch.rglob("*"), reverse=True):
        leftover.rmdir() if leftover.is_dir() else leftover.unlink()
    scratch.rmdir()


def load(module: str) -> ModuleType:
    """Imports a generated module by its path, e.g. "orvik/runtime/v1/runtime_pb2"."""
    _generate()
    if str(_GEN) not in sys.path:
        # Generated modules import each other by their package path.
        sys.path.insert(0, str(_GEN))
    return importlib.import_module(module.replace("/", "."))
