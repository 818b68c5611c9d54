"""Volume uploads: a directory tree of many small files and a few large ones
lands as data packs and chunks in one commit; the same tree uploaded again
sends no object; two staged handles land together as one version.

The engine's own log records (through Python's logging) tell which objects
were sent; the serialized intent of a staged handle shows how the files were
cut into packs and chunks.
"""

import logging
import os
import sys
import tempfile
from collections import Counter, defaultdict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "local"))

from _volume_native import StagedFiles, VolumeNativeClient, configure_volume_client_logging  # noqa: E402
from orvik_local import protos  # noqa: E402
from orvik_local.volume_service import start_volume_platform  # noqa: E402

pb = protos.load("orvik/volume/v2/volume_pb2")

MiB = 1024 * 1024
# Small enough that a demo-sized tree makes several packs and multi-chunk files.
CONFIG = {"chunk_size": 4 * MiB, "max_pack_bytes": 1 * MiB}


class SentObjects(logging.Handler):
    """Counts the object PUTs the engine reports ("upload pack bytes=...",
    "upload chunk bytes=...") and prints its info records."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.sent: Counter = Counter()

    def emit(self, record: logging.LogRecord) -> None:
        message = record.getMessage()
        for kind in ("pack", "chunk"):
            if message.startswith(f"upload {kind} bytes="):
                self.sent[kind] += 1
                self.sent[f"{kind} bytes"] += int(message.split()[2].removeprefix("bytes="))
        if record.levelno >= logging.INFO:
            print(f"  [{record.levelname.lower()}] {message}")

    def take(self) -> Counter:
        sent, self.sent = self.sent, Counter()
        return sent


def make_tree(root: Path) -> None:
    for i in range(600):
        path = root / "src" / f"module{i // 50:02d}" / f"file{i:03d}.py"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(f"# file {i}\n".encode() + os.urandom(512 + (i * 37) % 4096))
    (root / "src" / "LICENSE").write_text("same text\n")
    (root / "docs").mkdir()
    (root / "docs" / "LICENSE").write_text("same text\n")  # identical content: one pack entry
    (root / "empty.txt").touch()
    data = root / "data"
    data.mkdir()
    for name, size in (("weights.bin", 9 * MiB + 123), ("embeddings.bin", 6 * MiB), ("index.bin", 4 * MiB)):
        (data / name).write_bytes(os.urandom(size))


def show_layout(intent_bytes: bytes) -> None:
    """The packs and chunks a staged handle's files live in."""
    intent = pb.CommitIntent.FromString(intent_bytes)
    packs: dict[str, list[tuple[str, int]]] = defaultdict(list)
    chunked, empty = [], []
    for upsert in intent.path_deltas.upserts:
        content = upsert.node.regular.content
        which = content.WhichOneof("content")
        if which == "packed":
            packs[content.packed.pack.pack_id].append((upsert.path, content.packed.pack.offset))
        elif which == "chunked":
            chunked.append((upsert.path, content.chunked))
        else:
            empty.append(upsert.path)
    sizes = {ref.hash: ref.content_size for ref in intent.uploaded_object_references}
    print(f"{len(packs)} data packs:")
    for pack_id, members in packs.items():
        offsets = {offset for _, offset in members}
        print(f"  pack {pack_id[:16]}... {sizes[pack_id]:>8} bytes, {len(members)} files "
              f"({len(offsets)} distinct contents), first {members[0][0]}")
    print(f"{len(chunked)} chunked files:")
    for path, content in chunked:
        cuts = ", ".join(f"{chunk.size // 1024} KiB@{chunk.offset // MiB} MiB" for chunk in content.chunks)
        print(f"  {path}: {content.size} bytes in {len(content.chunks)} chunks ({cuts}), hash {content.hash[:16]}...")
    print(f"empty files (no object): {empty}")


def main() -> None:
    handler = SentObjects()
    logger = logging.getLogger("orvik.volume.client")
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    configure_volume_client_logging("debug")

    with tempfile.TemporaryDirectory(prefix="orvik-demo-upload-") as scratch:
        Path(scratch).chmod(0o755)  # nginx's workers may run as another user
        with start_volume_platform(object_store_root=Path(scratch) / "store") as platform:
            run(platform, Path(scratch) / "tree", handler)
    configure_volume_client_logging("off")
    logger.removeHandler(handler)


def run(platform, tree: Path, handler: SentObjects) -> None:  # noqa: ANN001
    """The demonstration proper, against a running platform."""
    make_tree(tree)
    files = sum(1 for p in tree.rglob("*") if p.is_file())
    client = VolumeNativeClient(platform.base_url, platform.token)
    client.create_volume("demo-upload")

    print(f"uploading {tree} ({files} files) with {CONFIG}")
    [status] = client.upload("demo-upload", str(tree), CONFIG)
    sent = handler.take()
    print(f"commit {status['commit_id']}: {status['result']}, version {status['version']['version_id']}")
    print(f"sent {sent['pack']} packs ({sent['pack bytes']} bytes) and {sent['chunk']} chunks "
          f"({sent['chunk bytes']} bytes)")
    print("top level:", sorted(f["path"] for f in client.list_files("demo-upload")["files"]))
    print("data/:", [(f["path"], f["size"]) for f in client.list_files("demo-upload", "data")["files"]])

    # Staging the same tree reuses every stored object; its intent shows the layout.
    staged = client.stage("demo-upload", str(tree), CONFIG)
    print(f"staged {len(staged)} files again (no object sent: {dict(handler.take()) or 'none'})")
    show_layout(client.staged_intent("demo-upload", staged))

    print("uploading the same tree again")
    [again] = client.upload("demo-upload", str(tree), CONFIG)
    sent = handler.take()
    print(f"commit {again['commit_id']}: {again['result']}; objects sent: {sent['pack']} packs, "
          f"{sent['chunk']} chunks")

    print("staging two handles and committing them as one version")
    first = client.stage("demo-upload", [("notes/today.md", b"# today\nstaged first\n"),
                                         ("notes/todo.md", b"- ship it\n")])
    second = client.stage("demo-upload", [("notes/tomorrow.md", b"# tomorrow\nstaged second\n")])
    both = StagedFiles()
    both.extend(first)
    both.extend(second)
    print(f"handles of {len(first)} and {len(second)} files, combined {len(both)}")
    versions_before = len(client.list_volume_versions("demo-upload")["versions"])
    status = client.commit_staged("demo-upload", both)
    versions_after = len(client.list_volume_versions("demo-upload")["versions"])
    print(f"commit {status['commit_id']}: {status['result']}, version {status['version']['version_id']}; "
          f"versions {versions_before} -> {versions_after}")
    notes = client.list_files("demo-upload", "notes")["files"]
    print("notes/:", sorted(f["path"] for f in notes))


if __name__ == "__main__":
    main()
