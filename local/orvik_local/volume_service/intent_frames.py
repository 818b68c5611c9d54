"""The stored form of a large change set: PathDeltaList messages, each
preceded by its length as a base-128 varint."""

from __future__ import annotations

from typing import Any

from orvik_local import protos

pb = protos.load("orvik/volume/v2/volume_pb2")


def encode_intent_frames(upserts: list[Any], removes: list[Any], frame_size: int = 1000) -> bytes:
    """Runs of at most frame_size upserts, then of removals; one empty frame
    for an empty change set."""
    lists = [pb.PathDeltaList(upserts=upserts[i:i + frame_size]) for i in range(0, len(upserts), frame_size)]
    lists += [pb.PathDeltaList(removes=removes[i:i + frame_size]) for i in range(0, len(removes), frame_size)]
    out = bytearray()
    for item in lists or [pb.PathDeltaList()]:
        data = item.SerializeToString()
        out += _varint(len(data)) + data
    return bytes(out)


def _varint(value: int) -> bytes:
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def read_intent_frames(data: bytes) -> list[Any]:
    """The frames of an intent object; ValueError names the damaged frame."""
    lists, pos = [], 0
    view = memoryview(data)
    while pos < len(data):
        start = pos
        length, shift = 0, 0
        while True:
            if pos >= len(data):
                raise ValueError(f"has a truncated frame length at offset {start}")
            if shift > 63:
                raise ValueError(f"has an invalid frame length at offset {start}")
            byte = data[pos]
            pos += 1
            length |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        if length > len(data) - pos:
            raise ValueError(f"has a truncated frame at offset {start}")
        try:
            lists.append(pb.PathDeltaList.FromString(view[pos:pos + length]))
        except Exception as error:  # the protobuf runtime's DecodeError
            raise ValueError(f"has a malformed frame at offset {start}: {error}") from None
        pos += length
    return lists
