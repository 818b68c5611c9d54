"""Data packs: many small files stored as one object.

    "ODP1" | head length H (4 bytes, little-endian) | head (CBOR) | body

The head is the CBOR map {"entries": [{"hash": 32 bytes, "length": n,
"offset": body offset}, ...] sorted by hash, "total_body_len": B}, written
with shortest-form heads. The service reads heads to check that a packed
file really is a member of its pack; the builder serves tests and demos.
"""

from __future__ import annotations

import re
from typing import NamedTuple

import blake3

MAGIC = b"ODP1"
PREAMBLE = 8
MAX_MEMBER = 0xFFFFFFFF


class PackError(ValueError):
    """The bytes are not a well-formed data pack."""


class PackEntry(NamedTuple):
    hash: bytes
    offset: int  # absolute: counted from the pack's first byte
    length: int


def _head(major: int, value: int) -> bytes:
    if value < 24:
        return bytes([major << 5 | value])
    for info, width in ((24, 1), (25, 2), (26, 4), (27, 8)):
        if value < 1 << (8 * width):
            return bytes([major << 5 | info]) + value.to_bytes(width, "big")
    raise ValueError("value does not fit in 64 bits")


def _text(text: str) -> bytes:
    data = text.encode()
    return _head(3, len(data)) + data


def build_data_pack(members: list[bytes]) -> tuple[bytes, dict[bytes, PackEntry]]:
    """The pack of members (identical contents stored once, body in order)
    and each distinct member's entry by content."""
    body = bytearray()
    entries: dict[bytes, tuple[bytes, int, int]] = {}
    for data in members:
        digest = blake3.blake3(data).digest()
        if digest in entries:
            continue
        entries[digest] = (digest, len(body), len(data))
        body += data
    ordered = sorted(entries.values())
    head = bytearray(b"\xa2" + _text("entries") + _head(4, len(ordered)))
    for digest, offset, length in ordered:
        head += b"\xa3" + _text("hash") + _head(2, 32) + digest + _text("length") + _head(0, length)
        head += _text("offset") + _head(0, offset)
    head += _text("total_body_len") + _head(0, len(body))
    pack = MAGIC + len(head).to_bytes(4, "little") + bytes(head) + bytes(body)
    start = PREAMBLE + len(head)
    by_content = {}
    for data in members:
        digest, offset, length = entries[blake3.blake3(data).digest()]
        by_content[data] = PackEntry(digest, start + offset, length)
    return pack, by_content


class _Reader:
    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def head(self, major: int) -> int:
        if self.pos >= len(self.data):
            raise PackError("head ends early")
        initial = self.data[self.pos]
        if initial >> 5 != major:
            raise PackError(f"expected CBOR major type {major} at head offset {self.pos}, found {initial >> 5}")
        info = initial & 0x1F
        if info < 24:
            self.pos += 1
            return info
        if info > 27:
            raise PackError(f"unsupported CBOR additional information {info} at head offset {self.pos}")
        width = 1 << (info - 24)
        if self.pos + 1 + width > len(self.data):
            raise PackError("head ends early")
        value = int.from_bytes(self.data[self.pos + 1:self.pos + 1 + width], "big")
        if len(_head(major, value)) != 1 + width:
            raise PackError(f"non-shortest CBOR head at head offset {self.pos}")
        self.pos += 1 + width
        return value

    def take(self, length: int) -> bytes:
        if length > len(self.data) - self.pos:
            raise PackError("head ends early")
        out = self.data[self.pos:self.pos + length]
        self.pos += length
        return out

    def key(self, name: str) -> None:
        at = self.pos
        if self.take(self.head(3)) != name.encode():
            raise PackError(f'expected key "{name}" at head offset {at}')


# One entry as the writer lays it out: the hash, then the length and offset
# values (CBOR unsigned integers of any width).
_UINT = rb"([\x00-\x17]|\x18[\x18-\xff]|\x19..|\x1a....|\x1b........)"
_ENTRY = re.compile(rb"\xa3\x64hash\x58\x20(.{32})\x66length" + _UINT + rb"\x66offset" + _UINT, re.DOTALL)


_SMALLEST = {2: 24, 3: 1 << 8, 5: 1 << 16, 9: 1 << 32}


def _uint_value(raw: bytes) -> int:
    """A wider-than-one-byte value; it must need its width."""
    value = int.from_bytes(raw[1:], "big")
    if value < _SMALLEST[len(raw)]:
        raise _Fallback
    return value


def _read_entries(head: bytes, pos: int, count: int, body_start: int, body_length: int) -> tuple[list[PackEntry], int]:
    """The entries of a head as the writer lays them out, matched in C;
    anything else falls back to the general reader, which names the fault."""
    entries, previous = [], b""
    match = _ENTRY.match
    for index in range(count):
        found = match(head, pos)
        if found is None:
            raise _Fallback
        digest, raw_length, raw_offset = found.groups()
        length = raw_length[0] if len(raw_length) == 1 else _uint_value(raw_length)
        offset = raw_offset[0] if len(raw_offset) == 1 else _uint_value(raw_offset)
        if length > MAX_MEMBER or offset + length > body_length:
            raise _Fallback
        if digest <= previous:
            raise PackError(f"entry {index} breaks the hash order")
        previous = digest
        entries.append(PackEntry(digest, body_start + offset, length))
        pos = found.end()
    return entries, pos


class _Fallback(Exception):
    pass


def read_pack_head(preamble_and_head: bytes, pack_size: int) -> list[PackEntry]:
    """The entries of a pack of pack_size bytes, given at least its first
    8 + H bytes; checks everything the writer guarantees."""
    if pack_size < PREAMBLE or len(preamble_and_head) < PREAMBLE:
        raise PackError("shorter than the pack preamble")
    if preamble_and_head[:4] != MAGIC:
        raise PackError("no ODP1 magic")
    head_length = int.from_bytes(preamble_and_head[4:8], "little")
    if head_length > pack_size - PREAMBLE or len(preamble_and_head) < PREAMBLE + head_length:
        raise PackError(f"head of {head_length} bytes runs past the object")
    body_length = pack_size - PREAMBLE - head_length
    reader = _Reader(preamble_and_head[PREAMBLE:PREAMBLE + head_length])
    if reader.head(5) != 2:
        raise PackError("head map does not have two entries")
    reader.key("entries")
    count = reader.head(4)
    if count > (head_length - reader.pos) // 56:
        raise PackError(f"entry count {count} exceeds the head")
    try:
        entries, reader.pos = _read_entries(reader.data, reader.pos, count, PREAMBLE + head_length, body_length)
    except _Fallback:
        entries = _read_entries_slowly(reader, count, head_length, body_length)
    reader.key("total_body_len")
    if reader.head(0) != body_length:
        raise PackError("total_body_len differs from the body")
    if reader.pos != head_length:
        raise PackError(f"{head_length - reader.pos} bytes after the head map")
    return entries


def _read_entries_slowly(reader: _Reader, count: int, head_length: int, body_length: int) -> list[PackEntry]:
    entries, previous = [], b""
    for index in range(count):
        if reader.head(5) != 3:
            raise PackError(f"entry {index} does not have three fields")
        reader.key("hash")
        digest = reader.take(reader.head(2))
        if len(digest) != 32:
            raise PackError(f"entry {index} has a hash of {len(digest)} bytes")
        reader.key("length")
        length = reader.head(0)
        reader.key("offset")
        offset = reader.head(0)
        if length > MAX_MEMBER or offset + length > body_length:
            raise PackError(f"entry {index} lies outside the body")
        if digest <= previous:
            raise PackError(f"entry {index} breaks the hash order")
        previous = digest
        entries.append(PackEntry(digest, PREAMBLE + head_length + offset, length))
    return entries
