"""Writing and reading whole .zormodel containers.

Layout: u16 header length H, the header (magic, format version, body length, body CRC, header
CRC, optional ignored bytes), then the body: u32 metadata length M, the encoded ModelContainer,
zero padding to a 64-byte boundary of the file, and the tensor data region.
"""

from __future__ import annotations

import struct
import zlib
from dataclasses import dataclass

from .records import MODEL_NETWORK, ModelContainer
from .schema import DecodeError, Reader, RecordCodec, TensorRegion, Writer, encode_varint

MAGIC = bytes([0xD3, 0x5A, 0x7E, 0x91, 0x0B])
FORMAT_VERSION = 7
ALIGNMENT = 64

__all__ = [
    "MAGIC",
    "FORMAT_VERSION",
    "Corruption",
    "encode_metadata",
    "write_container",
    "save",
    "read_container",
    "load",
    "ContainerError",
]


@dataclass
class Corruption:
    """Deliberate defects for tests. Every field left at its default writes a valid file."""

    magic: bytes = MAGIC
    version: int = FORMAT_VERSION
    header_extra: bytes = b""  # ignored bytes after header_crc, inside H
    header_crc_xor: int = 0
    body_crc_xor: int = 0
    metadata_extra: bytes = b""  # counted in M, after the record: trailing bytes
    padding_shortfall: int = 0  # end the file this many bytes into the padding
    append: bytes = b""  # after the body, not counted in body_len
    body_len_delta: int = 0  # stored body_len differs from the real one


def encode_metadata(
    model: ModelContainer, region: TensorRegion | None = None
) -> tuple[bytes, bytes]:
    """Returns (metadata section, tensor data region)."""
    region = region if region is not None else TensorRegion()
    w = Writer(region)
    RecordCodec(ModelContainer).encode(w, model)
    return bytes(w.out), bytes(region.data)


def assemble(metadata: bytes, region: bytes, c: Corruption | None = None) -> bytes:
    """Frames an already encoded metadata section and data region into a container."""
    c = c or Corruption()
    metadata = metadata + c.metadata_extra
    head_fields = c.magic + encode_varint(c.version, 32)

    # The header length depends on the varint width of body_len; settle it by iteration.
    h = 0
    for _ in range(4):
        metadata_end = 6 + h + len(metadata)
        padding = -metadata_end % ALIGNMENT
        if c.padding_shortfall:
            body = (
                struct.pack("<I", len(metadata))
                + metadata
                + b"\0" * (padding - c.padding_shortfall)
            )
        else:
            body = struct.pack("<I", len(metadata)) + metadata + b"\0" * padding + region
        body_len = len(body) + c.body_len_delta
        covered = (
            head_fields
            + encode_varint(body_len)
            + encode_varint(zlib.crc32(body) ^ c.body_crc_xor, 32)
        )
        header = (
            covered + encode_varint(zlib.crc32(covered) ^ c.header_crc_xor, 32) + c.header_extra
        )
        if len(header) == h:
            break
        h = len(header)
    if len(header) >= 1 << 16:
        raise ValueError("header too long")
    return struct.pack("<H", len(header)) + header + body + c.append


def write_container(model: ModelContainer, corruption: Corruption | None = None) -> bytes:
    metadata, region = encode_metadata(model)
    return assemble(metadata, region, corruption)


def save(model: ModelContainer, path, corruption: Corruption | None = None) -> bytes:
    data = write_container(model, corruption)
    with open(path, "wb") as f:
        f.write(data)
    return data


class ContainerError(ValueError):
    """kind: one of "Decode", "BadMagic", "UnsupportedVersion", "HeaderChecksumMismatch",
    "SizeMismatch", "BodyChecksumMismatch"."""

    def __init__(self, kind: str, message: str):
        super().__init__(f"{kind}: {message}")
        self.kind = kind


def read_container(data: bytes) -> ModelContainer:
    """Decodes a container with the engine's checks in the engine's order (alignment aside:
    Python bytes carry no address). Tensors are read-only numpy views into `data`."""
    data = memoryview(data)
    n = len(data)
    if n < 2:
        raise ContainerError("Decode", f"Unexpected end of input: {2 - n} more bytes needed")
    h = struct.unpack_from("<H", data)[0]
    if h > n - 2:
        raise ContainerError("Decode", "Unexpected end of input")
    if h < 5:
        raise ContainerError("Decode", "Unexpected end of input")
    header = data[2 : 2 + h]
    r = Reader(header[5:])
    try:
        version = r.varint(32)
        body_len = r.varint(64)
        body_crc = r.varint(32)
        covered = 5 + r.pos
        header_crc = r.varint(32)
    except DecodeError as e:
        raise ContainerError("Decode", str(e)) from None
    if bytes(header[:5]) != MAGIC:
        raise ContainerError("BadMagic", "Bad magic bytes")
    if version != FORMAT_VERSION:
        raise ContainerError("UnsupportedVersion", f"found {version}, expected {FORMAT_VERSION}")
    if zlib.crc32(header[:covered]) != header_crc:
        raise ContainerError("HeaderChecksumMismatch", "Header checksum mismatch")
    if n - 2 - h != body_len:
        raise ContainerError("SizeMismatch", "File length does not match the body length")
    body = data[2 + h :]
    if body_len < 4:
        raise ContainerError("Decode", "Unexpected end of input")
    m = struct.unpack_from("<I", body)[0]
    if m > body_len - 4:
        raise ContainerError("Decode", "Unexpected end of input")
    if zlib.crc32(body) != body_crc:
        raise ContainerError("BodyChecksumMismatch", "Body checksum mismatch")
    metadata_end = 6 + h + m
    padding = -metadata_end % ALIGNMENT
    if body_len - 4 - m < padding:
        raise ContainerError("Decode", "Unexpected end of input")
    region = data[metadata_end + padding :]
    r = Reader(body[4 : 4 + m], region=region)
    try:
        model = RecordCodec(ModelContainer).decode(r)
    except DecodeError as e:
        raise ContainerError("Decode", str(e)) from None
    if r.remaining:
        raise ContainerError("Decode", "Trailing bytes in model container section")
    return model


def load(path) -> ModelContainer:
    with open(path, "rb") as f:
        return read_container(f.read())


# Network variant index of a record class, for tests that corrupt an index in place.
def network_index(cls) -> int:
    return MODEL_NETWORK.alternatives.index(cls)
