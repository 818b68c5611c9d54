"""The volume service's state in SQLite.

Volumes carry an internal key (``vid``) that every other table refers to and
a public ``volume_id`` that clients cache; the public id can be replaced
(``set_volume_id``) to make a cached id stale while the name still resolves.
Each version holds a full snapshot of its files, so reading a version never
walks history; a commit copies its base's snapshot and applies its deltas.
Commits are kept by commit id with the intent bytes as received, so a
repeated commit id answers the status of its first landing. ``objects``
remembers which stored objects have had their bytes checked against their
BLAKE3 digests.

One connection serves all threads under one lock; every service call runs
inside ``transaction()`` and sees a consistent state.
"""

from __future__ import annotations

import contextlib
import sqlite3
import threading
from dataclasses import dataclass
from typing import Iterable, Iterator, NamedTuple

SCHEMA = """
CREATE TABLE IF NOT EXISTS volumes (
    vid INTEGER PRIMARY KEY AUTOINCREMENT,
    volume_id TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL UNIQUE,
    kind INTEGER NOT NULL,
    created_ms INTEGER NOT NULL,
    default_ref TEXT NOT NULL,
    storage_prefix TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS versions (
    version_id INTEGER PRIMARY KEY AUTOINCREMENT,
    vid INTEGER NOT NULL REFERENCES volumes(vid) ON DELETE CASCADE,
    sequence_number INTEGER NOT NULL,
    parent_id INTEGER,
    created_ms INTEGER NOT NULL,
    ref TEXT NOT NULL,
    commit_id TEXT NOT NULL,
    primary_pack_id TEXT NOT NULL,
    UNIQUE (vid, sequence_number)
);
CREATE TABLE IF NOT EXISTS refs (
    vid INTEGER NOT NULL REFERENCES volumes(vid) ON DELETE CASCADE,
    name TEXT NOT NULL,
    version_id INTEGER NOT NULL REFERENCES versions(version_id),
    updated_ms INTEGER NOT NULL,
    PRIMARY KEY (vid, name)
);
CREATE TABLE IF NOT EXISTS files (
    version_id INTEGER NOT NULL REFERENCES versions(version_id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    kind INTEGER NOT NULL,
    size INTEGER NOT NULL,
    hash TEXT NOT NULL,
    mode INTEGER,
    mtime_s INTEGER,
    mtime_nanos INTEGER,
    uid INTEGER NOT NULL,
    gid INTEGER NOT NULL,
    nlink INTEGER NOT NULL,
    content BLOB,
    PRIMARY KEY (version_id, path)
);
CREATE TABLE IF NOT EXISTS commits (
    vid INTEGER NOT NULL REFERENCES volumes(vid) ON DELETE CASCADE,
    commit_id TEXT NOT NULL,
    result INTEGER NOT NULL,
    version_id INTEGER,
    created_ms INTEGER NOT NULL,
    intent BLOB NOT NULL,
    PRIMARY KEY (vid, commit_id)
);
CREATE TABLE IF NOT EXISTS objects (
    vid INTEGER NOT NULL REFERENCES volumes(vid) ON DELETE CASCADE,
    object_key TEXT NOT NULL,
    hash TEXT NOT NULL,
    size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    PRIMARY KEY (vid, object_key)
);
"""


@dataclass(frozen=True)
class Volume:
    vid: int
    volume_id: str
    name: str
    kind: int
    created_ms: int
    default_ref: str
    storage_prefix: str


@dataclass(frozen=True)
class Version:
    version_id: int
    vid: int
    sequence_number: int
    parent_id: int | None
    created_ms: int
    ref: str
    commit_id: str
    primary_pack_id: str


@dataclass(frozen=True)
class Ref:
    name: str
    version_id: int
    updated_ms: int


class FileRow(NamedTuple):
    """One file of a version. A named tuple: a large commit builds and
    stores thousands of them, and tuples are the cheapest immutable record."""

    path: str
    kind: int
    size: int
    hash: str
    mode: int | None
    mtime_s: int | None
    mtime_nanos: int | None
    uid: int
    gid: int
    nlink: int
    # Serialized ContentRef for regular files, link target for symlinks.
    content: bytes | None


@dataclass(frozen=True)
class Commit:
    commit_id: str
    result: int
    version_id: int | None
    created_ms: int
    intent: bytes


_FILE_COLUMNS = "path, kind, size, hash, mode, mtime_s, mtime_nanos, uid, gid, nlink, content"


class VolumeStore:
    def __init__(self, path: str) -> None:
        self._db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        self._db.execute("PRAGMA foreign_keys = ON")
        self._db.execute("PRAGMA journal_mode = WAL")
        self._db.execute("PRAGMA synchronous = NORMAL")
        self._db.executescript(SCHEMA)
        self._lock = threading.RLock()
        self._depth = 0

    def close(self) -> None:
        with self._lock:
            self._db.close()

    @contextlib.contextmanager
    def transaction(self) -> Iterator["VolumeStore"]:
        with self._lock:
            outer = self._depth == 0
            if outer:
                self._db.execute("BEGIN IMMEDIATE")
            self._depth += 1
            try:
                yield self
            except BaseException:
                self._depth -= 1
                if outer:
                    self._db.execute("ROLLBACK")
                raise
            self._depth -= 1
            if outer:
                self._db.execute("COMMIT")

    def _one(self, sql: str, args: tuple = ()) -> tuple | None:
        return self._db.execute(sql, args).fetchone()

    def _all(self, sql: str, args: tuple = ()) -> list[tuple]:
        return self._db.execute(sql, args).fetchall()

    # ---- volumes ----

    def volume_by_id(self, volume_id: str) -> Volume | None:
        row = self._one("SELECT * FROM volumes WHERE volume_id = ?", (volume_id,))
        return Volume(*row) if row else None

    def volume_by_name(self, name: str) -> Volume | None:
        row = self._one("SELECT * FROM volumes WHERE name = ?", (name,))
        return Volume(*row) if row else None

    def volume_by_vid(self, vid: int) -> Volume | None:
        row = self._one("SELECT * FROM volumes WHERE vid = ?", (vid,))
        return Volume(*row) if row else None

    def insert_volume(self, volume_id: str, name: str, kind: int, created_ms: int,
                      default_ref: str, storage_prefix: str) -> Volume:
        cur = self._db.execute(
            "INSERT INTO volumes (volume_id, name, kind, created_ms, default_ref, storage_prefix)"
            " VALUES (?, ?, ?, ?, ?, ?)",
            (volume_id, name, kind, created_ms, default_ref, storage_prefix),
        )
        return Volume(cur.lastrowid, volume_id, name, kind, created_ms, default_ref, storage_prefix)

    def delete_volume(self, vid: int) -> None:
        # Refs point at versions; drop them before the cascade reaches versions.
        self._db.execute("DELETE FROM refs WHERE vid = ?", (vid,))
        self._db.execute("DELETE FROM volumes WHERE vid = ?", (vid,))

    def set_volume_id(self, vid: int, volume_id: str) -> None:
        self._db.execute("UPDATE volumes SET volume_id = ? WHERE vid = ?", (volume_id, vid))

    def list_volumes(self, name_prefix: str, kind: int | None, after_name: str | None,
                     limit: int) -> list[Volume]:
        sql = "SELECT * FROM volumes WHERE substr(name, 1, ?) = ?"
        args: list = [len(name_prefix), name_prefix]
        if kind is not None:
            sql += " AND kind = ?"
            args.append(kind)
        if after_name is not None:
            sql += " AND name > ?"
            args.append(after_name)
        sql += " ORDER BY name LIMIT ?"
        args.append(limit)
        return [Volume(*row) for row in self._all(sql, tuple(args))]

    # ---- versions ----

    def version(self, version_id: int) -> Version | None:
        row = self._one("SELECT * FROM versions WHERE version_id = ?", (version_id,))
        return Version(*row) if row else None

    def insert_version(self, vid: int, parent_id: int | None, created_ms: int, ref: str,
                       commit_id: str, primary_pack_id: str) -> Version:
        (last,) = self._one("SELECT COALESCE(MAX(sequence_number), 0) FROM versions WHERE vid = ?", (vid,))
        cur = self._db.execute(
            "INSERT INTO versions (vid, sequence_number, parent_id, created_ms, ref, commit_id, primary_pack_id)"
            " VALUES (?, ?, ?, ?, ?, ?, ?)",
            (vid, last + 1, parent_id, created_ms, ref, commit_id, primary_pack_id),
        )
        return Version(cur.lastrowid, vid, last + 1, parent_id, created_ms, ref, commit_id, primary_pack_id)

    def list_versions(self, vid: int, ref: str | None, before_sequence: int | None,
                      limit: int) -> list[Version]:
        """Newest first."""
        sql = "SELECT * FROM versions WHERE vid = ?"
        args: list = [vid]
        if ref is not None:
            sql += " AND ref = ?"
            args.append(ref)
        if before_sequence is not None:
            sql += " AND sequence_number < ?"
            args.append(before_sequence)
        sql += " ORDER BY sequence_number DESC LIMIT ?"
        args.append(limit)
        return [Version(*row) for row in self._all(sql, tuple(args))]

    def latest_version(self, vid: int) -> Version | None:
        row = self._one("SELECT * FROM versions WHERE vid = ? ORDER BY sequence_number DESC LIMIT 1", (vid,))
        return Version(*row) if row else None

    # ---- refs ----

    def ref(self, vid: int, name: str) -> Ref | None:
        row = self._one("SELECT name, version_id, updated_ms FROM refs WHERE vid = ? AND name = ?", (vid, name))
        return Ref(*row) if row else None

    def refs(self, vid: int) -> list[Ref]:
        return [Ref(*row) for row in self._all(
            "SELECT name, version_id, updated_ms FROM refs WHERE vid = ? ORDER BY name", (vid,))]

    def put_ref(self, vid: int, name: str, version_id: int, updated_ms: int) -> Ref:
        self._db.execute(
            "INSERT INTO refs (vid, name, version_id, updated_ms) VALUES (?, ?, ?, ?)"
            " ON CONFLICT (vid, name) DO UPDATE SET version_id = excluded.version_id,"
            " updated_ms = excluded.updated_ms",
            (vid, name, version_id, updated_ms),
        )
        return Ref(name, version_id, updated_ms)

    def delete_ref(self, vid: int, name: str) -> bool:
        return self._db.execute("DELETE FROM refs WHERE vid = ? AND name = ?", (vid, name)).rowcount > 0

    # ---- files ----

    def files(self, version_id: int) -> list[FileRow]:
        return [FileRow(*row) for row in self._all(
            f"SELECT {_FILE_COLUMNS} FROM files WHERE version_id = ? ORDER BY path", (version_id,))]

    def file(self, version_id: int, path: str) -> FileRow | None:
        row = self._one(f"SELECT {_FILE_COLUMNS} FROM files WHERE version_id = ? AND path = ?",
                        (version_id, path))
        return FileRow(*row) if row else None

    def files_below(self, version_id: int, directory: str, after: str | None = None,
                    limit: int | None = None) -> list[FileRow]:
        """Entries strictly below directory ("" is the root), ordered by path;
        only paths after `after`, at most limit of them, when given."""
        sql = f"SELECT {_FILE_COLUMNS} FROM files WHERE version_id = ?"
        args: list = [version_id]
        if directory:
            prefix = directory + "/"
            sql += " AND substr(path, 1, ?) = ?"
            args += [len(prefix), prefix]
        if after is not None:
            sql += " AND path > ?"
            args.append(after)
        sql += " ORDER BY path"
        if limit is not None:
            sql += " LIMIT ?"
            args.append(limit)
        return [FileRow(*row) for row in self._all(sql, tuple(args))]

    def insert_files(self, version_id: int, rows: Iterable[FileRow]) -> None:
        self._db.executemany(
            f"INSERT INTO files (version_id, {_FILE_COLUMNS}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            ((version_id, *row) for row in rows),
        )

    def copy_files(self, from_version: int, to_version: int) -> None:
        self._db.execute(
            f"INSERT INTO files (version_id, {_FILE_COLUMNS}) SELECT ?, {_FILE_COLUMNS} FROM files WHERE version_id = ?",
            (to_version, from_version))

    # ---- commits ----

    def commit(self, vid: int, commit_id: str) -> Commit | None:
        row = self._one("SELECT commit_id, result, version_id, created_ms, intent FROM commits"
                        " WHERE vid = ? AND commit_id = ?", (vid, commit_id))
        return Commit(*row) if row else None

    def put_commit(self, vid: int, commit: Commit) -> None:
        self._db.execute(
            "INSERT INTO commits (vid, commit_id, result, version_id, created_ms, intent) VALUES (?, ?, ?, ?, ?, ?)"
            " ON CONFLICT (vid, commit_id) DO UPDATE SET result = excluded.result,"
            " version_id = excluded.version_id, intent = excluded.intent",
            (vid, commit.commit_id, commit.result, commit.version_id, commit.created_ms, commit.intent),
        )

    # ---- checked objects ----

    def checked_object(self, vid: int, object_key: str) -> tuple[str, int, int] | None:
        """(hash, size, mtime_ns) of an object whose bytes were checked."""
        return self._one("SELECT hash, size, mtime_ns FROM objects WHERE vid = ? AND object_key = ?",
                         (vid, object_key))

    def checked_objects(self, vid: int, object_keys: list[str]) -> dict[str, tuple[str, int, int]]:
        """checked_object for many keys, a few hundred per query."""
        found: dict[str, tuple[str, int, int]] = {}
        for start in range(0, len(object_keys), 500):
            batch = object_keys[start:start + 500]
            marks = ", ".join("?" * len(batch))
            for key, digest, size, mtime_ns in self._all(
                    f"SELECT object_key, hash, size, mtime_ns FROM objects WHERE vid = ? AND object_key IN ({marks})",
                    (vid, *batch)):
                found[key] = (digest, size, mtime_ns)
        return found

    def put_checked_object(self, vid: int, object_key: str, digest: str, size: int, mtime_ns: int) -> None:
        self.put_checked_objects(vid, [(object_key, digest, size, mtime_ns)])

    def put_checked_objects(self, vid: int, rows: Iterable[tuple[str, str, int, int]]) -> None:
        """(object_key, digest, size, mtime_ns) rows, written in one statement."""
        self._db.executemany(
            "INSERT INTO objects (vid, object_key, hash, size, mtime_ns) VALUES (?, ?, ?, ?, ?)"
            " ON CONFLICT (vid, object_key) DO UPDATE SET hash = excluded.hash, size = excluded.size,"
            " mtime_ns = excluded.mtime_ns",
            ((vid, *row) for row in rows),
        )
