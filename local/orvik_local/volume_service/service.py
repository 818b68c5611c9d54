"""The methods of orvik.volume.v2.VolumeService over the SQLite state.

Every method takes the decoded request message and returns the response
message, or raises ConnectError. Object bytes never pass through here: the
service hands out links signed by the object store and checks, when a commit
arrives, that the objects it names are stored with the digests it claims:
RequestUploadURLs reports already_exists only for an object stored with the
claimed digest and size; a commit is refused (failed_precondition) when a
chunk, pack or listed object is missing or holds other bytes, when a packed
file is not a member of its pack's head at the claimed place, or when a
multi-chunk file's chunks do not hash to the file's digest. Large change
sets arrive as an intent object of length-delimited PathDeltaList frames,
stored under the commit id. Digests are computed once per stored object
version and remembered, so a repeated upload or commit does not rehash.
"""

from __future__ import annotations

import base64
import os
import secrets
import shutil
import threading
import time
from collections import Counter
from dataclasses import dataclass
from typing import Any, Callable, Iterable

import blake3
from google.protobuf import timestamp_pb2

from orvik_local import protos
from orvik_local.volume_service.data_pack import PREAMBLE, PackEntry, PackError, read_pack_head
from orvik_local.volume_service.intent_frames import read_intent_frames
from orvik_local.volume_service.errors import ConnectError, invalid, not_found, precondition
from orvik_local.volume_service.store import Commit, FileRow, Volume, VolumeStore, Version

pb = protos.load("orvik/volume/v2/volume_pb2")

PENDING, COMMITTED, REBASE_REQUIRED, ABORTED = 1, 2, 3, 4
KIND_FILE, KIND_DIRECTORY, KIND_SYMLINK = 1, 2, 3
OBJECT_CHUNK, OBJECT_PACK, OBJECT_INTENT = 1, 2, 3
DEFAULT_REF = "main"
DEFAULT_PAGE = 100
MAX_PAGE = 1000
EMPTY_HASH = blake3.blake3(b"").hexdigest()


def now_ms() -> int:
    return time.time_ns() // 1_000_000


def _timestamp(ms: int) -> Any:
    return timestamp_pb2.Timestamp(seconds=ms // 1000, nanos=(ms % 1000) * 1_000_000)


def quoted(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def encode_cursor(value: str) -> str:
    return base64.urlsafe_b64encode(b"c1:" + value.encode()).decode()


def decode_cursor(cursor: str) -> str | None:
    if not cursor:
        return None
    try:
        raw = base64.urlsafe_b64decode(cursor.encode())
    except (ValueError, UnicodeEncodeError):
        raw = b""
    if not raw.startswith(b"c1:"):
        raise invalid(f"invalid cursor {quoted(cursor)}")
    return raw[3:].decode(errors="replace")


def page_size(limit: int) -> int:
    if limit < 0:
        raise invalid(f"limit must not be negative, got {limit}")
    return min(limit or DEFAULT_PAGE, MAX_PAGE)


_BAD_PARTS = frozenset(("", ".", ".."))


def check_path(path: str) -> str:
    """Volume paths are relative, "/"-separated, without empty, "." or ".." parts."""
    # isdisjoint runs in C; a commit checks thousands of paths.
    if not path or not _BAD_PARTS.isdisjoint(path.split("/")):
        raise invalid(f"invalid file path {quoted(path)}")
    return path


def parent_dirs(path: str) -> list[str]:
    out = []
    slash = path.find("/")
    while slash != -1:
        out.append(path[:slash])
        slash = path.find("/", slash + 1)
    return out


def is_digest(text: str) -> bool:
    # str.strip runs in C: a lower-case hex text strips to nothing.
    return len(text) == 64 and not text.strip("0123456789abcdef")


def valid_key(key: str) -> bool:
    # Imported late: the object store module imports this package's helpers.
    from orvik_local.object_store import valid_key as store_valid_key

    return store_valid_key(key)


def _identity(row: FileRow) -> tuple:
    return row.kind, row.size, row.hash, row.mode, row.content


@dataclass
class _CheckedPack:
    pack_id: str
    members: dict[bytes, PackEntry]


@dataclass
class PreparedCommit:
    """A commit's change set, checked against the object store."""

    upserts: list[FileRow]
    removes: list[tuple[str, bool]]
    primary_pack_id: str


class VolumeService:
    def __init__(
        self,
        store: VolumeStore,
        object_store: Any | None = None,
        *,
        url_ttl: float = 3600,
        verify_objects: bool = True,
        inline_max_bytes: int = 0,
    ) -> None:
        self.store = store
        self.object_store = object_store
        self.url_ttl = url_ttl
        self.verify_objects = verify_objects
        self.inline_max_bytes = inline_max_bytes
        self._lock = threading.Lock()
        self._expired_urls = 0
        self._commit_results: list[tuple[int, int | None]] = []
        # Status queries a pending commit still answers pending (None: forever).
        self._pending_polls: dict[tuple[int, str], int | None] = {}
        self._races = 0
        self._race_count = 0
        # Checked pack heads and whole-file digests of multi-chunk files.
        self._pack_indexes: dict[tuple, dict[bytes, PackEntry]] = {}
        self._file_digests: dict[tuple, str] = {}
        self.methods: dict[str, tuple[type, Callable[[Any], Any]]] = {
            "CreateVolume": (pb.CreateVolumeRequest, self.create_volume),
            "DeleteVolume": (pb.DeleteVolumeRequest, self.delete_volume),
            "GetVolume": (pb.GetVolumeRequest, self.get_volume),
            "ListVolumes": (pb.ListVolumesRequest, self.list_volumes),
            "ListVolumeVersions": (pb.ListVolumeVersionsRequest, self.list_volume_versions),
            "ListFiles": (pb.ListFilesRequest, self.list_files),
            "GetFile": (pb.GetFileRequest, self.get_file),
            "CreateRef": (pb.CreateRefRequest, self.create_ref),
            "DeleteRef": (pb.DeleteRefRequest, self.delete_ref),
            "ListRefs": (pb.ListRefsRequest, self.list_refs),
            "RequestUploadURLs": (pb.RequestUploadUrLsRequest, self.request_upload_urls),
            "CommitVersion": (pb.CommitVersionRequest, self.commit_version),
            "GetCommitStatus": (pb.GetCommitStatusRequest, self.get_commit_status),
        }

    # ---- test controls ----

    def expire_next_urls(self, count: int) -> None:
        """The next count signed links handed out have already expired."""
        with self._lock:
            self._expired_urls += count

    def inject_commit_results(self, result: int, count: int = 1, pending_polls: int | None = 0) -> None:
        """The next count new commits answer result instead of landing.

        A Pending commit is kept with its intent; it keeps answering pending
        to the next pending_polls status queries (GetCommitStatus or a
        repeated CommitVersion of its id; None: forever) and lands at the
        query after them.
        """
        if result == COMMITTED:
            raise ValueError("a committed answer is what happens without injection")
        with self._lock:
            self._commit_results.extend([(result, pending_polls)] * count)

    def race_next_commits(self, count: int = 1) -> None:
        """The next count commits that name a base version meet a tip that
        just moved: another writer's commit (no file changes, commit id
        "race-{n}") lands on their ref first, so they answer RebaseRequired."""
        with self._lock:
            self._races += count

    def forget_volume_id(self, name: str) -> str:
        """Gives the volume a new id: the old one answers not_found from now on."""
        with self.store.transaction() as st:
            volume = st.volume_by_name(name)
            if volume is None:
                raise KeyError(name)
            new_id = self._new_volume_id()
            st.set_volume_id(volume.vid, new_id)
        return new_id

    # ---- records ----

    @staticmethod
    def _new_volume_id() -> str:
        return "vo-" + secrets.token_hex(10)

    def _volume_info(self, volume: Volume) -> Any:
        uri = ""
        if self.object_store is not None:
            uri = f"{self.object_store.base_url}{self.object_store.uri_of(volume.storage_prefix, False)}/"
        return pb.VolumeInfo(
            volume_id=volume.volume_id, name=volume.name, created_at=_timestamp(volume.created_ms),
            access_mode=1, ref=volume.default_ref, object_store_uri=uri,
        )

    @staticmethod
    def _version_info(version: Version) -> Any:
        info = pb.VersionInfo(
            version_id=version.version_id, sequence_number=version.sequence_number,
            created_at=_timestamp(version.created_ms), ref=version.ref,
            primary_pack_id=version.primary_pack_id, commit_id=version.commit_id,
        )
        if version.parent_id is not None:
            info.parent_id = version.parent_id
        return info

    def _ref_info(self, st: VolumeStore, ref: Any) -> Any:
        version = st.version(ref.version_id)
        info = pb.RefInfo(
            name=ref.name, version_id=version.version_id, sequence_number=version.sequence_number,
            commit_id=version.commit_id, updated_at=_timestamp(ref.updated_ms),
        )
        if version.parent_id is not None:
            info.parent_version_id = version.parent_id
        return info

    @staticmethod
    def _file_info(row: FileRow) -> Any:
        info = pb.FileInfo(path=row.path, size=row.size, kind=row.kind, hash=row.hash, uid=row.uid,
                           gid=row.gid, nlink=row.nlink)
        if row.mode is not None:
            info.mode = row.mode
        if row.mtime_s is not None:
            info.updated_at.seconds = row.mtime_s
            info.updated_at.nanos = row.mtime_nanos or 0
        return info

    @staticmethod
    def _implied_directory(path: str) -> FileRow:
        return FileRow(path, KIND_DIRECTORY, 0, "", None, None, None, 0, 0, 1, None)

    def _resolve(self, st: VolumeStore, ref: Any) -> Volume:
        if ref.volume_id:
            volume = st.volume_by_id(ref.volume_id)
            # A cached id that now names another volume is as stale as a missing one.
            if volume is None or (ref.name and volume.name != ref.name):
                raise not_found(f"volume id {quoted(ref.volume_id)} not found")
            return volume
        if not ref.name:
            raise invalid("volume name or volume_id is required")
        volume = st.volume_by_name(ref.name)
        if volume is None:
            raise not_found(f"volume {quoted(ref.name)} not found")
        return volume

    def _ref_version(self, st: VolumeStore, volume: Volume, name: str) -> Version:
        ref = st.ref(volume.vid, name)
        if ref is None:
            raise not_found(f"ref {quoted(name)} not found in volume {quoted(volume.name)}")
        return st.version(ref.version_id)

    def _select(self, st: VolumeStore, volume: Volume, request: Any, field: str) -> Version:
        """The version a request's selector names; the default ref's tip without one."""
        if request.HasField(field):
            selector = getattr(request, field)
            which = selector.WhichOneof("selector")
            if which == "ref_name":
                return self._ref_version(st, volume, selector.ref_name)
            if which == "version_id":
                version = st.version(selector.version_id)
                if version is None or version.vid != volume.vid:
                    raise not_found(f"version {selector.version_id} not found in volume {quoted(volume.name)}")
                return version
        return self._ref_version(st, volume, volume.default_ref)

    # ---- signed links ----

    def _require_object_store(self) -> Any:
        if self.object_store is None:
            raise precondition("this volume service runs without an object store")
        return self.object_store

    def _sign(self, volume: Volume, object_key: str, method: str) -> tuple[str, int]:
        store = self._require_object_store()
        ttl = self.url_ttl
        with self._lock:
            if self._expired_urls > 0:
                self._expired_urls -= 1
                ttl = -60
        return store.sign_with_expiry(f"{volume.storage_prefix}/{object_key}", method, ttl)

    def _object_path(self, volume: Volume, object_key: str) -> str:
        """The file of an object; plain string joins, since a large commit
        asks for thousands of them."""
        store = self._require_object_store()
        if not valid_key(object_key):
            raise invalid(f"invalid object key {quoted(object_key)}")
        return f"{store.data_root}/{volume.storage_prefix}/{object_key}"

    def _stored_digests(self, volume: Volume, keys: Iterable[str]) -> dict[str, tuple[str, int] | None]:
        """(digest, size) of each stored object, None for a missing one. A
        digest is computed once per object version (size and mtime) and then
        remembered; without verification it is left empty."""
        stats: dict[str, os.stat_result | None] = {}
        for key in keys:
            if key not in stats:
                try:
                    stats[key] = os.stat(self._object_path(volume, key))
                except OSError:
                    stats[key] = None
        if not self.verify_objects:
            return {key: None if stat is None else ("", stat.st_size) for key, stat in stats.items()}
        with self.store.transaction() as st:
            cached = st.checked_objects(volume.vid, [key for key, stat in stats.items() if stat is not None])
        result: dict[str, tuple[str, int] | None] = {}
        fresh = []
        for key, stat in stats.items():
            known = cached.get(key)
            if stat is None:
                result[key] = None
            elif known is not None and known[1:] == (stat.st_size, stat.st_mtime_ns):
                result[key] = (known[0], stat.st_size)
            else:
                digest = self._hash_file(self._object_path(volume, key), stat.st_size)
                result[key] = None if digest is None else (digest, stat.st_size)
                if digest is not None:
                    fresh.append((key, digest, stat.st_size, stat.st_mtime_ns))
        if fresh:
            with self.store.transaction() as st:
                st.put_checked_objects(volume.vid, fresh)
        return result

    @staticmethod
    def _hash_file(path: str, size: int) -> str | None:
        # Threads pay off only for large objects.
        hasher = blake3.blake3(max_threads=blake3.blake3.AUTO if size > (1 << 22) else 1)
        try:
            if size:
                hasher.update_mmap(path)
        except (OSError, ValueError):
            return None
        return hasher.hexdigest()

    def _present(self, digests: dict[str, tuple[str, int] | None], key: str, digest: str, size: int) -> bool:
        stored = digests.get(key)
        if stored is None:
            return False
        return stored[1] == size if not self.verify_objects else stored == (digest, size)

    def _read_range(self, volume: Volume, object_key: str, offset: int, size: int) -> bytes:
        with open(self._object_path(volume, object_key), "rb") as handle:
            handle.seek(offset)
            return handle.read(size)

    def _pack_index(self, volume: Volume, object_key: str, stored: tuple[str, int]) -> dict[bytes, PackEntry]:
        """The members of a stored data pack by content hash. With
        verification every member's bytes are checked against its hash once
        per object version; the result is remembered."""
        path = self._object_path(volume, object_key)
        try:
            stat = os.stat(path)
        except OSError:
            raise precondition(f"pack {quoted(object_key)} was not uploaded") from None
        cache_key = (volume.vid, object_key, stat.st_size, stat.st_mtime_ns, self.verify_objects)
        with self._lock:
            known = self._pack_indexes.get(cache_key)
        if known is not None:
            return known
        try:
            with open(path, "rb") as handle:
                data = handle.read() if self.verify_objects else handle.read(PREAMBLE)
                if not self.verify_objects and len(data) == PREAMBLE:
                    data += handle.read(int.from_bytes(data[4:8], "little"))
            entries = read_pack_head(data, stat.st_size)
        except PackError as error:
            raise precondition(f"object {quoted(object_key)} is not a data pack: {error}") from None
        except OSError:
            raise precondition(f"pack {quoted(object_key)} was not uploaded") from None
        if self.verify_objects:
            view = memoryview(data)
            for entry in entries:
                if blake3.blake3(view[entry.offset:entry.offset + entry.length]).digest() != entry.hash:
                    raise precondition(f"pack {quoted(object_key)} holds a member that does not match its hash")
        index = {entry.hash: entry for entry in entries}
        with self._lock:
            if len(self._pack_indexes) > 4096:
                self._pack_indexes.clear()
            self._pack_indexes[cache_key] = index
        return index

    # ---- volumes ----

    def create_volume(self, request: Any) -> Any:
        name = request.name
        if not name or len(name) > 256 or "/" in name or any(ord(c) < 32 for c in name):
            raise invalid(f"invalid volume name {quoted(name)}")
        if request.volume_kind not in (0, 1):
            raise invalid(f"unknown volume kind {request.volume_kind}")
        with self.store.transaction() as st:
            if st.volume_by_name(name) is not None:
                raise ConnectError("already_exists", f"volume {quoted(name)} already exists")
            created = now_ms()
            volume_id = self._new_volume_id()
            # Objects live under the id the volume was born with; later id
            # changes (forget_volume_id) leave its storage where it is.
            volume = st.insert_volume(volume_id, name, request.volume_kind, created, DEFAULT_REF, volume_id)
            root = st.insert_version(volume.vid, None, created, DEFAULT_REF, "", "")
            st.put_ref(volume.vid, DEFAULT_REF, root.version_id, created)
        return pb.CreateVolumeResponse(volume=self._volume_info(volume))

    def delete_volume(self, request: Any) -> Any:
        with self.store.transaction() as st:
            volume = self._resolve(st, request.volume)
            st.delete_volume(volume.vid)
        if self.object_store is not None:
            shutil.rmtree(self.object_store.path_of(volume.storage_prefix), ignore_errors=True)
        return pb.DeleteVolumeResponse()

    def get_volume(self, request: Any) -> Any:
        with self.store.transaction() as st:
            volume = self._resolve(st, request.volume)
            version = self._select(st, volume, request, "version")
            return pb.GetVolumeResponse(volume=self._volume_info(volume), version=self._version_info(version))

    def list_volumes(self, request: Any) -> Any:
        limit = page_size(request.limit)
        after = decode_cursor(request.cursor)
        kind = request.volume_kind if request.HasField("volume_kind") else None
        with self.store.transaction() as st:
            volumes = st.list_volumes(request.name_prefix, kind, after, limit + 1)
        response = pb.ListVolumesResponse()
        for volume in volumes[:limit]:
            response.volumes.add(name=volume.name, created_at=_timestamp(volume.created_ms))
        if len(volumes) > limit:
            response.next_cursor = encode_cursor(volumes[limit - 1].name)
        return response

    def list_volume_versions(self, request: Any) -> Any:
        limit = page_size(request.limit)
        after = decode_cursor(request.cursor)
        try:
            before = int(after) if after is not None else None
        except ValueError:
            raise invalid(f"invalid cursor {quoted(request.cursor)}") from None
        with self.store.transaction() as st:
            volume = self._resolve(st, request.volume)
            ref = request.ref_name if request.HasField("ref_name") else None
            if ref is not None and st.ref(volume.vid, ref) is None:
                raise not_found(f"ref {quoted(ref)} not found in volume {quoted(volume.name)}")
            versions = st.list_versions(volume.vid, ref, before, limit + 1)
        response = pb.ListVolumeVersionsResponse(versions=[self._version_info(v) for v in versions[:limit]])
        if len(versions) > limit:
            response.next_cursor = encode_cursor(str(versions[limit - 1].sequence_number))
        return response

    # ---- files ----

    def list_files(self, request: Any) -> Any:
        limit = page_size(request.limit)
        after = decode_cursor(request.cursor)
        directory = request.path.strip("/")
        if directory:
            check_path(directory)
        with self.store.transaction() as st:
            volume = self._resolve(st, request.volume)
            version = self._select(st, volume, request, "version")
            exact = st.file(version.version_id, directory) if directory else None
            if exact is not None and exact.kind != KIND_DIRECTORY:
                entries = [exact]
            elif request.recursive:
                # Paged in SQL: a deep listing of a large version costs a page per call.
                entries = st.files_below(version.version_id, directory, after, limit + 1)
                after = None
            else:
                entries = self._one_level(directory, st.files_below(version.version_id, directory))
        if after is not None:
            entries = [e for e in entries if e.path > after]
        response = pb.ListFilesResponse(files=[self._file_info(e) for e in entries[:limit]],
                                        version=self._version_info(version))
        if len(entries) > limit:
            response.next_cursor = encode_cursor(entries[limit - 1].path)
        return response

    def _one_level(self, directory: str, below: list[FileRow]) -> list[FileRow]:
        """Direct children of directory, with a directory entry for every
        subdirectory that holds files but has no entry of its own."""
        depth = directory.count("/") + 1 if directory else 0
        children: dict[str, FileRow] = {}
        for row in below:
            parts = row.path.split("/")
            child = "/".join(parts[: depth + 1])
            if child == row.path:
                children[child] = row
            elif child not in children:
                children[child] = self._implied_directory(child)
        return [children[path] for path in sorted(children)]

    def get_file(self, request: Any) -> Any:
        path = check_path(request.path.strip("/"))
        with self.store.transaction() as st:
            volume = self._resolve(st, request.volume)
            version = self._select(st, volume, request, "version")
            row = st.file(version.version_id, path)
            if row is None and st.files_below(version.version_id, path):
                row = self._implied_directory(path)
        if row is None:
            raise not_found(f"file {quoted(path)} not found in version {version.version_id}")
        response = pb.GetFileResponse(file=self._file_info(row), version=self._version_info(version))
        if request.if_none_match and request.if_none_match == row.hash:
            response.not_modified = True
            return response
        if row.kind == KIND_SYMLINK:
            response.inline = row.content or b""
        elif row.kind == KIND_FILE:
            self._fill_content(volume, row, response)
        return response

    def _fill_content(self, volume: Volume, row: FileRow, response: Any) -> None:
        content = pb.ContentRef.FromString(row.content or b"")
        which = content.WhichOneof("content")
        if which == "inline":
            response.inline = content.inline.data
        elif which == "empty" or which is None:
            response.inline = b""
        elif 0 < row.size <= self.inline_max_bytes:
            response.inline = self._read_content(volume, content)
        elif which == "chunked":
            for chunk in content.chunked.chunks:
                url, expires = self._sign(volume, chunk.object_key, "GET")
                response.chunked.chunks.add(signed_download_uri=url, offset=chunk.offset, size=chunk.size,
                                            hash=chunk.hash, expires_at=_timestamp(expires * 1000))
        elif which == "packed":
            pack = content.packed.pack
            url, expires = self._sign(volume, pack.object_key, "GET")
            response.packed.pack.CopyFrom(pb.SignedPackEntryRef(
                signed_download_uri=url, offset=pack.offset, size=pack.size, pack_id=pack.pack_id,
                expires_at=_timestamp(expires * 1000)))

    def _read_content(self, volume: Volume, content: Any) -> bytes:
        if content.WhichOneof("content") == "packed":
            pack = content.packed.pack
            return self._read_range(volume, pack.object_key, pack.offset, pack.size)
        return b"".join(self._read_range(volume, c.object_key, 0, c.size) for c in content.chunked.chunks)

    # ---- refs ----

    def create_ref(self, request: Any) -> Any:
        name = request.name
        if not name or len(name) > 256 or any(c.isspace() for c in name):
            raise invalid(f"invalid ref name {quoted(name)}")
        with self.store.transaction() as st:
            volume = self._resolve(st, request.volume)
            if st.ref(volume.vid, name) is not None:
                raise ConnectError("already_exists", f"ref {quoted(name)} already exists in volume {quoted(volume.name)}")
            if request.from_version_id:
                version = st.version(request.from_version_id)
                if version is None or version.vid != volume.vid:
                    raise not_found(f"version {request.from_version_id} not found in volume {quoted(volume.name)}")
            else:
                version = self._ref_version(st, volume, volume.default_ref)
            ref = st.put_ref(volume.vid, name, version.version_id, now_ms())
            return pb.CreateRefResponse(ref=self._ref_info(st, ref))

    def delete_ref(self, request: Any) -> Any:
        with self.store.transaction() as st:
            volume = self._resolve(st, request.volume)
            if request.name == volume.default_ref:
                raise precondition(f"ref {quoted(request.name)} is the default ref of volume {quoted(volume.name)}")
            if not st.delete_ref(volume.vid, request.name):
                raise not_found(f"ref {quoted(request.name)} not found in volume {quoted(volume.name)}")
        return pb.DeleteRefResponse()

    def list_refs(self, request: Any) -> Any:
        with self.store.transaction() as st:
            volume = self._resolve(st, request.volume)
            return pb.ListRefsResponse(refs=[self._ref_info(st, ref) for ref in st.refs(volume.vid)])

    # ---- uploads ----

    def request_upload_urls(self, request: Any) -> Any:
        self._require_object_store()
        with self.store.transaction() as st:
            volume = self._resolve(st, request.volume)
        for obj in request.objects:
            self._check_object_reference(obj)
        digests = self._stored_digests(volume, (obj.object_key for obj in request.objects))
        response = pb.RequestUploadUrLsResponse()
        for obj in request.objects:
            item = response.urls.add(object_key=obj.object_key)
            if self._present(digests, obj.object_key, obj.hash, obj.content_size):
                item.already_exists = True
                continue
            url, expires = self._sign(volume, obj.object_key, "PUT")
            item.signed_upload_uri = url
            item.expires_at.CopyFrom(_timestamp(expires * 1000))
        return response

    def _check_object_reference(self, obj: Any) -> None:
        if not valid_key(obj.object_key):
            raise invalid(f"invalid object key {quoted(obj.object_key)}")
        if not is_digest(obj.hash):
            raise invalid(f"object {quoted(obj.object_key)} has an invalid BLAKE3 hash {quoted(obj.hash)}")
        if obj.kind in (OBJECT_CHUNK, OBJECT_PACK):
            # Content objects are addressed by their digest.
            if obj.object_key != f"{obj.hash[:2]}/{obj.hash}":
                raise invalid(f"object key {quoted(obj.object_key)} does not match its hash {obj.hash}")
        elif obj.kind != OBJECT_INTENT:
            raise invalid(f"object {quoted(obj.object_key)} has unknown kind {obj.kind}")

    # ---- commits ----

    def commit_version(self, request: Any) -> Any:
        if not request.HasField("intent"):
            raise invalid("intent is required")
        intent = request.intent
        if not intent.commit_id:
            raise invalid("commit_id is required")
        with self.store.transaction() as st:
            volume = self._resolve(st, intent.volume)
            earlier = st.commit(volume.vid, intent.commit_id)
        if earlier is not None and earlier.result in (COMMITTED, PENDING):
            # A repeated commit id answers the status of its first landing.
            return pb.CommitVersionResponse(status=self._settle(volume, earlier))
        with self._lock:
            injected, polls = self._commit_results.pop(0) if self._commit_results else (None, 0)
            if injected == PENDING:
                self._pending_polls[(volume.vid, intent.commit_id)] = polls
        if injected is not None:
            with self.store.transaction() as st:
                commit = Commit(intent.commit_id, injected, None, now_ms(), intent.SerializeToString())
                st.put_commit(volume.vid, commit)
                return pb.CommitVersionResponse(status=self._status(st, volume, commit))
        prepared = self._prepare(volume, intent)
        with self.store.transaction() as st:
            commit = self._land(st, volume, intent, prepared, check_base=True)
            return pb.CommitVersionResponse(status=self._status(st, volume, commit))

    def get_commit_status(self, request: Any) -> Any:
        with self.store.transaction() as st:
            volume = self._resolve(st, request.volume)
            commit = st.commit(volume.vid, request.commit_id)
        if commit is None:
            raise not_found(f"commit {quoted(request.commit_id)} not found in volume {quoted(volume.name)}")
        status = self._settle(volume, commit)
        response = pb.GetCommitStatusResponse(status=status)
        if request.include_diff and status.HasField("version"):
            response.diff.CopyFrom(self._diff(status.version))
        return response

    def _settle(self, volume: Volume, commit: Commit) -> Any:
        """The status of a recorded commit; a pending one lands now."""
        if commit.result == PENDING and self._still_pending(volume, commit):
            with self.store.transaction() as st:
                return self._status(st, volume, commit)
        if commit.result == PENDING:
            intent = pb.CommitIntent.FromString(commit.intent)
            try:
                prepared = self._prepare(volume, intent)
            except ConnectError:
                prepared = None
            with self.store.transaction() as st:
                current = st.commit(volume.vid, commit.commit_id)
                if current is not None and current.result == PENDING:
                    if prepared is None:
                        current = Commit(commit.commit_id, ABORTED, None, commit.created_ms, commit.intent)
                        st.put_commit(volume.vid, current)
                    else:
                        current = self._land(st, volume, intent, prepared, check_base=False,
                                             created_ms=commit.created_ms)
                return self._status(st, volume, current or commit)
        with self.store.transaction() as st:
            return self._status(st, volume, commit)

    def _still_pending(self, volume: Volume, commit: Commit) -> bool:
        key = (volume.vid, commit.commit_id)
        with self._lock:
            polls = self._pending_polls.get(key, 0)
            if polls is None:
                return True
            if polls > 0:
                self._pending_polls[key] = polls - 1
                return True
            self._pending_polls.pop(key, None)
            return False

    def _status(self, st: VolumeStore, volume: Volume, commit: Commit) -> Any:
        intent = pb.CommitIntent.FromString(commit.intent)
        status = pb.CommitStatus(
            volume=pb.VolumeRef(volume_id=volume.volume_id, name=volume.name),
            commit_id=commit.commit_id, result=commit.result, created_at=_timestamp(commit.created_ms),
            intent=intent,
        )
        if commit.version_id is not None:
            version = st.version(commit.version_id)
            if version is not None:
                status.version.CopyFrom(self._version_info(version))
        ref = st.ref(volume.vid, intent.ref if intent.HasField("ref") else volume.default_ref)
        latest = st.version(ref.version_id) if ref is not None else st.latest_version(volume.vid)
        if latest is not None:
            status.latest_version.CopyFrom(self._version_info(latest))
        return status

    def _diff(self, version: Any) -> Any:
        diff = pb.VersionDiff()
        with self.store.transaction() as st:
            new = {r.path: r for r in st.files(version.version_id)}
            old = {r.path: r for r in st.files(version.parent_id)} if version.HasField("parent_id") else {}
        for path in sorted(new.keys() | old.keys()):
            if path not in old:
                diff.added.append(path)
            elif path not in new:
                diff.removed.append(path)
            elif _identity(old[path]) != _identity(new[path]):
                diff.modified.append(path)
        return diff

    def _prepare(self, volume: Volume, intent: Any) -> PreparedCommit:
        """Reads the change set (inline or from its intent object) and checks
        every object it needs against the store."""
        which = intent.WhichOneof("deltas")
        lists: list[Any] = []
        if which == "path_deltas":
            lists = [intent.path_deltas]
        elif which == "deltas_object":
            if intent.deltas_object.object_key != intent.commit_id:
                raise invalid(f"deltas object {quoted(intent.deltas_object.object_key)} is not keyed by the commit id "
                              f"{quoted(intent.commit_id)}")
            lists = self._read_intent_object(volume, intent.deltas_object)
        elif which == "inode_deltas":
            raise ConnectError("unimplemented", "inode deltas are not supported by this service")
        upserts = [delta for deltas in lists for delta in deltas.upserts]
        removes = [(delta.path, delta.recursive) for deltas in lists for delta in deltas.removes]
        for ref in intent.uploaded_object_references:
            self._check_object_reference(ref)
        keys = {ref.object_key for ref in intent.uploaded_object_references}
        for delta in upserts:
            content = delta.node.regular.content
            which_content = content.WhichOneof("content")
            if which_content == "chunked":
                keys.update(chunk.object_key for chunk in content.chunked.chunks)
            elif which_content == "packed":
                keys.add(content.packed.pack.object_key)
        digests = self._stored_digests(volume, keys)
        for ref in intent.uploaded_object_references:
            if not self._present(digests, ref.object_key, ref.hash, ref.content_size):
                raise precondition(f"object {quoted(ref.object_key)} was not uploaded")
        rows = []
        primary_pack = ""
        packs: dict[str, _CheckedPack] = {}
        for delta in upserts:
            row, pack_id = self._file_row(volume, delta, digests, packs)
            rows.append(row)
            primary_pack = primary_pack or pack_id
        return PreparedCommit(rows, removes, primary_pack)

    def _read_intent_object(self, volume: Volume, ref: Any) -> list[Any]:
        if ref.kind != OBJECT_INTENT:
            raise invalid(f"deltas object {quoted(ref.object_key)} has kind {ref.kind}, expected {OBJECT_INTENT}")
        self._check_object_reference(ref)
        if not self._present(self._stored_digests(volume, [ref.object_key]), ref.object_key, ref.hash,
                             ref.content_size):
            raise precondition(f"intent object {quoted(ref.object_key)} was not uploaded")
        with open(self._object_path(volume, ref.object_key), "rb") as handle:
            data = handle.read()
        try:
            return read_intent_frames(data)
        except ValueError as error:
            raise invalid(f"intent object {quoted(ref.object_key)} {error}") from None

    def _file_row(self, volume: Volume, delta: Any, digests: dict,
                  packs: dict[str, _CheckedPack]) -> tuple[FileRow, str]:
        # Runs once per upserted file: thousands per commit, so attribute
        # look-ups are kept to one each.
        path = delta.path
        if not path or not _BAD_PARTS.isdisjoint(path.split("/")):
            raise invalid(f"invalid file path {quoted(path)}")
        if not delta.HasField("node"):
            raise invalid(f"upsert of {quoted(path)} has no node")
        node = delta.node
        mode = mtime_s = mtime_nanos = None
        uid = gid = 0
        if node.HasField("metadata"):
            meta = node.metadata
            has = meta.HasField
            if has("mode"):
                mode = meta.mode
            if has("updated_at"):
                at = meta.updated_at
                mtime_s, mtime_nanos = at.seconds, at.nanos
            if has("uid"):
                uid = meta.uid
            if has("gid"):
                gid = meta.gid
        which = node.WhichOneof("node")
        pack_id = ""
        if which == "regular":
            regular = node.regular
            if not regular.HasField("content"):
                raise invalid(f"file content is missing for {quoted(path)}")
            content_ref = regular.content
            if content_ref.WhichOneof("content") == "packed":
                size, digest, pack_id = self._check_packed(volume, path, content_ref.packed, digests, packs)
            else:
                size, digest, pack_id = self._check_content(volume, path, content_ref, digests, packs)
            kind, content = KIND_FILE, content_ref.SerializeToString()
        elif which == "directory":
            kind, size, digest, content = KIND_DIRECTORY, 0, "", None
        elif which == "symlink":
            target = node.symlink.target
            kind, size, digest, content = KIND_SYMLINK, len(target), blake3.blake3(target).hexdigest(), target
        else:
            raise invalid(f"upsert of {quoted(path)} names no node kind")
        return FileRow(path, kind, size, digest, mode, mtime_s, mtime_nanos, uid, gid, 1, content), pack_id

    def _check_content(self, volume: Volume, path: str, content: Any, digests: dict,
                       packs: dict[str, _CheckedPack]) -> tuple[int, str, str]:
        """(size, digest, pack id) of a regular file's content, after checking
        that its objects are stored and hold exactly the claimed bytes."""
        which = content.WhichOneof("content")
        if which == "empty":
            return 0, EMPTY_HASH, ""
        if which == "inline":
            data = content.inline.data
            digest = blake3.blake3(data).hexdigest()
            if (content.inline.hash and content.inline.hash != digest) or (
                    content.inline.size and content.inline.size != len(data)):
                raise invalid(f"inline content of {quoted(path)} does not match its hash or size")
            return len(data), digest, ""
        if which == "chunked":
            chunked = content.chunked
            if not is_digest(chunked.hash):
                raise invalid(f"file {quoted(path)} has an invalid BLAKE3 hash {quoted(chunked.hash)}")
            offset = 0
            for chunk in chunked.chunks:
                if chunk.offset != offset or chunk.size == 0:
                    raise invalid(f"chunks of {quoted(path)} do not cover the file in order")
                if not self._present(digests, chunk.object_key, chunk.hash, chunk.size):
                    raise precondition(f"chunk {quoted(chunk.object_key)} of {quoted(path)} was not uploaded")
                offset += chunk.size
            if offset != chunked.size:
                raise invalid(f"chunks of {quoted(path)} hold {offset} bytes, the file {chunked.size}")
            if self.verify_objects and self._whole_file_digest(volume, chunked.chunks) != chunked.hash:
                raise precondition(f"content of {quoted(path)} does not match its hash")
            return chunked.size, chunked.hash, ""
        if which == "packed":
            return self._check_packed(volume, path, content.packed, digests, packs)
        raise invalid(f"file content is missing for {quoted(path)}")

    def _check_packed(self, volume: Volume, path: str, packed: Any, digests: dict,
                      packs: dict[str, _CheckedPack]) -> tuple[int, str, str]:
        """(size, digest, pack id) of a file packed in a data pack: the pack
        is stored and holds a member with exactly the claimed place and hash."""
        pack, digest, size = packed.pack, packed.hash, packed.size
        if not is_digest(digest):
            raise invalid(f"file {quoted(path)} has an invalid BLAKE3 hash {quoted(digest)}")
        object_key, pack_id, offset, length = pack.object_key, pack.pack_id, pack.offset, pack.size
        if length != size:
            raise invalid(f"pack entry of {quoted(path)} holds {length} bytes, the file {size}")
        index = packs.get(object_key)
        if index is None or index.pack_id != pack_id:
            # Checked once per pack and commit; thousands of files share one.
            if not is_digest(pack_id) or object_key != f"{pack_id[:2]}/{pack_id}":
                raise invalid(f"pack entry of {quoted(path)} names pack {quoted(pack_id)} "
                              f"under the key {quoted(object_key)}")
            stored = digests.get(object_key)
            if stored is None:
                raise precondition(f"pack {quoted(object_key)} of {quoted(path)} was not uploaded")
            if self.verify_objects and stored[0] != pack_id:
                raise precondition(f"pack {quoted(object_key)} does not match its pack id")
            index = packs[object_key] = _CheckedPack(pack_id, self._pack_index(volume, object_key, stored))
        entry = index.members.get(bytes.fromhex(digest))
        if entry is None:
            raise precondition(f"pack {quoted(object_key)} holds no member with the content of {quoted(path)}")
        if entry.offset != offset or entry.length != length:
            raise invalid(f"pack entry of {quoted(path)} at {offset}+{length} differs from the pack's "
                          f"member at {entry.offset}+{entry.length}")
        return size, digest, pack_id

    def _whole_file_digest(self, volume: Volume, chunks: Any) -> str:
        """BLAKE3 of a chunked file's bytes. The chunks' own digests are
        already checked, so one chunk is its own file digest and a list of
        chunks is hashed once and remembered."""
        if len(chunks) == 1:
            return chunks[0].hash
        cache_key = (volume.vid, tuple(chunk.object_key for chunk in chunks))
        with self._lock:
            known = self._file_digests.get(cache_key)
        if known is not None:
            return known
        hasher = blake3.blake3(max_threads=blake3.blake3.AUTO)
        for chunk in chunks:
            hasher.update_mmap(self._object_path(volume, chunk.object_key))
        digest = hasher.hexdigest()
        with self._lock:
            if len(self._file_digests) > 4096:
                self._file_digests.clear()
            self._file_digests[cache_key] = digest
        return digest

    def _land(self, st: VolumeStore, volume: Volume, intent: Any, prepared: PreparedCommit, *,
              check_base: bool, created_ms: int | None = None) -> Commit:
        """Applies a prepared commit on top of its ref's tip, or records why not."""
        if st.volume_by_vid(volume.vid) is None:
            raise not_found(f"volume {quoted(volume.name)} not found")
        earlier = st.commit(volume.vid, intent.commit_id)
        if earlier is not None and earlier.result == COMMITTED:
            return earlier
        created_ms = created_ms or now_ms()
        ref_name = intent.ref if intent.HasField("ref") else volume.default_ref
        tip = self._ref_version(st, volume, ref_name)
        if check_base and intent.HasField("base_version_id"):
            tip = self._race(st, volume, ref_name, tip)
        if check_base and intent.HasField("base_version_id") and intent.base_version_id != tip.version_id:
            commit = Commit(intent.commit_id, REBASE_REQUIRED, None, created_ms, intent.SerializeToString())
            st.put_commit(volume.vid, commit)
            return commit
        files = {row.path: row for row in st.files(tip.version_id)}
        self._apply(files, prepared)
        version = st.insert_version(volume.vid, tip.version_id, now_ms(), ref_name, intent.commit_id,
                                    prepared.primary_pack_id)
        st.insert_files(version.version_id, files.values())
        st.put_ref(volume.vid, ref_name, version.version_id, version.created_ms)
        commit = Commit(intent.commit_id, COMMITTED, version.version_id, created_ms, intent.SerializeToString())
        st.put_commit(volume.vid, commit)
        return commit

    def _race(self, st: VolumeStore, volume: Volume, ref_name: str, tip: Version) -> Version:
        """Lands a queued foreign commit (race_next_commits) on the ref."""
        with self._lock:
            if self._races == 0:
                return tip
            self._races -= 1
            self._race_count += 1
            commit_id = f"race-{self._race_count}"
        version = st.insert_version(volume.vid, tip.version_id, now_ms(), ref_name, commit_id, tip.primary_pack_id)
        st.copy_files(tip.version_id, version.version_id)
        st.put_ref(volume.vid, ref_name, version.version_id, version.created_ms)
        intent = pb.CommitIntent(volume=pb.VolumeRef(volume_id=volume.volume_id, name=volume.name),
                                 commit_id=commit_id, ref=ref_name)
        st.put_commit(volume.vid, Commit(commit_id, COMMITTED, version.version_id, version.created_ms,
                                         intent.SerializeToString()))
        return version

    @staticmethod
    def _apply(files: dict[str, FileRow], prepared: PreparedCommit) -> None:
        # Removals go first: a recursive removal of the root followed by
        # upserts replaces the whole tree, whatever order the frames came in.
        below = Counter(d for path in files for d in parent_dirs(path))  # entries under each directory

        def drop(path: str) -> None:
            del files[path]
            for d in parent_dirs(path):
                below[d] -= 1
                if not below[d]:
                    del below[d]

        for raw, recursive in prepared.removes:
            path = raw.strip("/")
            if not path:
                if not recursive:
                    raise precondition("removing the volume root needs recursive")
                files.clear()
                below.clear()
                continue
            check_path(path)
            if below.get(path):
                if not recursive:
                    raise precondition(f"path {quoted(path)} is a non-empty directory")
                prefix = path + "/"
                for child in [p for p in files if p.startswith(prefix)]:
                    drop(child)
            if path in files:
                drop(path)
        # Thousands of upserts share a few directories.
        ancestors_of: dict[str, list[str]] = {}
        for row in prepared.upserts:
            parent = row.path.rpartition("/")[0]
            ancestors = ancestors_of.get(parent)
            if ancestors is None:
                ancestors = ancestors_of[parent] = parent_dirs(row.path)
            for ancestor in ancestors:
                above = files.get(ancestor)
                if above is not None and above.kind != KIND_DIRECTORY:
                    raise precondition(f"file path {quoted(row.path)} lies below the file {quoted(ancestor)}")
            if below.get(row.path) and row.kind != KIND_DIRECTORY:
                raise precondition(f"path {quoted(row.path)} is a directory")
            if row.path not in files:
                for d in ancestors:
                    below[d] += 1
            files[row.path] = row
