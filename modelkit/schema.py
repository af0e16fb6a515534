"""Value encoding of .zormodel files and the record machinery the format's records are built on.

Every record class lists its fields in file order with a codec each; the same codecs encode
(writer) and decode (reader), so the two can never drift apart.
"""

from __future__ import annotations

import enum
import struct
from dataclasses import dataclass
from typing import Any, ClassVar

import numpy as np


class DecodeError(ValueError):
    """The bytes do not follow the encoding."""


class RawBytes:
    """Written verbatim in place of a field's value; used to build deliberately broken files."""

    def __init__(self, data: bytes):
        self.data = bytes(data)

    def __repr__(self) -> str:
        return f"RawBytes({self.data!r})"


# ---- Primitive streams ----------------------------------------------------------------------


def encode_varint(value: int, bits: int = 64) -> bytes:
    if value < 0 or value >= 1 << bits:
        raise ValueError(f"{value} does not fit u{bits}")
    if value < 251:
        return bytes([value])
    if value < 1 << 16:
        return b"\xfb" + struct.pack("<H", value)
    if value < 1 << 32:
        return b"\xfc" + struct.pack("<I", value)
    return b"\xfd" + struct.pack("<Q", value)


class Writer:
    """Encodes into a byte buffer; tensors go to the container's data region when one is set."""

    def __init__(self, region: "TensorRegion | None" = None):
        self.out = bytearray()
        self.region = region

    def raw(self, data: bytes) -> None:
        self.out += data

    def varint(self, value: int, bits: int = 64) -> None:
        self.out += encode_varint(value, bits)

    def f32(self, value: float) -> None:
        self.out += struct.pack("<f", value)


class Reader:
    def __init__(self, data: bytes | memoryview, region: memoryview | None = None, base: int = 0):
        self.data = memoryview(data)
        self.pos = 0
        self.region = region
        self.base = base  # absolute offset of data[0], for the inline tensor alignment rule

    def take(self, n: int) -> memoryview:
        if n > len(self.data) - self.pos:
            raise DecodeError(
                f"Unexpected end of input: {n - (len(self.data) - self.pos)} more bytes needed"
            )
        b = self.data[self.pos : self.pos + n]
        self.pos += n
        return b

    def u8(self) -> int:
        return self.take(1)[0]

    def varint(self, bits: int = 64) -> int:
        b = self.u8()
        if b < 251:
            return b
        if b == 251:
            return struct.unpack("<H", self.take(2))[0]
        if b == 252 and bits >= 32:
            return struct.unpack("<I", self.take(4))[0]
        if b == 253 and bits >= 64:
            return struct.unpack("<Q", self.take(8))[0]
        raise DecodeError(f"Invalid integer encoding: tag {b}")

    def f32(self) -> float:
        return struct.unpack("<f", self.take(4))[0]

    @property
    def remaining(self) -> int:
        return len(self.data) - self.pos


# ---- Codecs ---------------------------------------------------------------------------------


class Codec:
    def encode(self, w: Writer, value: Any) -> None:
        raise NotImplementedError

    def decode(self, r: Reader) -> Any:
        raise NotImplementedError

    def default(self) -> Any:
        return None

    def write(self, w: Writer, value: Any) -> None:
        if isinstance(value, RawBytes):
            w.raw(value.data)
        else:
            self.encode(w, value)


class UInt(Codec):
    def __init__(self, bits: int):
        self.bits = bits

    def encode(self, w, value):
        w.varint(int(value), self.bits)

    def decode(self, r):
        return r.varint(self.bits)

    def default(self):
        return 0


class F32(Codec):
    def encode(self, w, value):
        w.f32(float(value))

    def decode(self, r):
        return r.f32()

    def default(self):
        return 0.0


class Bool(Codec):
    def encode(self, w, value):
        w.raw(b"\x01" if value else b"\x00")

    def decode(self, r):
        b = r.u8()
        if b > 1:
            raise DecodeError(f"Invalid bool value {b}")
        return b == 1

    def default(self):
        return False


class Str(Codec):
    def encode(self, w, value):
        data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
        w.varint(len(data))
        w.raw(data)

    def decode(self, r):
        n = r.varint()
        data = bytes(r.take(n))
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError as e:
            raise DecodeError("Invalid UTF-8 in string") from e

    def default(self):
        return ""


@dataclass(frozen=True)
class Duration:
    seconds: int = 0
    nanos: int = 0

    @staticmethod
    def of(seconds: float) -> "Duration":
        whole = int(seconds)
        return Duration(whole, round((seconds - whole) * 1e9))

    def total(self) -> float:
        return self.seconds + self.nanos * 1e-9


class DurationCodec(Codec):
    def encode(self, w, value):
        if not isinstance(value, Duration):
            value = Duration.of(value)
        w.varint(value.seconds, 64)
        w.varint(value.nanos, 32)

    def decode(self, r):
        s = r.varint(64)
        n = r.varint(32)
        s += n // 1_000_000_000
        if s >= 1 << 64:
            raise DecodeError("Overflow in duration seconds")
        return Duration(s, n % 1_000_000_000)

    def default(self):
        return Duration()


@dataclass
class TensorRef:
    """A tensor reference written exactly as given (offsets into the data region, layout);
    the data region is not touched. For files that must be wrong in a precise way."""

    start: int
    end: int
    ndim: int
    shape: tuple = (1, 1, 1, 1)
    strides: tuple = (0, 0, 0, 0)


class TensorRegion:
    """The tensor data region being built: each tensor starts 64-byte aligned."""

    def __init__(self, align: int = 64):
        self.data = bytearray()
        self.align = align

    def place(self, array: np.ndarray) -> tuple[int, int]:
        self.data += b"\0" * (-len(self.data) % self.align)
        start = len(self.data)
        self.data += np.ascontiguousarray(array, dtype="<f4").tobytes()
        return start, len(self.data)


def tensor_layout(array: np.ndarray) -> tuple[list[int], list[int]]:
    shape = [1] * (4 - array.ndim) + list(array.shape)
    strides = [0] * 4
    step = 1
    for i in range(3, -1, -1):
        strides[i] = step
        step *= shape[i]
    return shape, strides


def check_layout(shape: list[int], strides: list[int], count: int) -> None:
    """Every element reachable through shape and strides lies inside the tensor's range."""
    if 0 in shape:
        return
    product = 1
    for n in shape:
        product *= n
    if product >= 1 << 64:
        raise DecodeError("Tensor shape is too large")
    last = sum((n - 1) * s for n, s in zip(shape, strides))
    if last >= min(count, 1 << 64):
        raise DecodeError("Tensor strides reach outside of its elements")


class TensorCodec(Codec):
    def encode(self, w, value):
        if isinstance(value, TensorRef):
            w.varint(value.start)
            w.varint(value.end)
            w.varint(value.ndim)
            for v in (*value.shape, *value.strides):
                w.varint(v)
            return
        array = np.asarray(value, dtype=np.float32)
        if not 1 <= array.ndim <= 4:
            raise ValueError(f"tensor must have 1 to 4 dimensions, got {array.ndim}")
        if w.region is not None:
            start, end = w.region.place(array)
            w.varint(start)
            w.varint(end)
        else:
            w.varint(array.size)
            w.raw(np.ascontiguousarray(array, dtype="<f4").tobytes())
        shape, strides = tensor_layout(array)
        w.varint(array.ndim)
        for v in shape + strides:
            w.varint(v)

    def decode(self, r):
        if r.region is not None:
            start, end = r.varint(), r.varint()
            if end < start or end > len(r.region):
                raise DecodeError("Tensor offsets outside of data region")
            if (end - start) % 4:
                raise DecodeError("Tensor byte length is not a multiple of element size")
            if start % 4:  # the region itself starts 64-byte aligned
                raise DecodeError("Tensor data is not properly aligned")
            flat = np.frombuffer(r.region[start:end], dtype="<f4")
        else:
            count = r.varint()
            flat = np.frombuffer(r.take(count * 4), dtype="<f4")
        ndim = r.varint()
        if not 1 <= ndim <= 4:
            raise DecodeError(f"Tensor ndim {ndim} is outside 1 to 4")
        shape = [r.varint() for _ in range(4)][4 - ndim :]
        strides = [r.varint() for _ in range(4)][4 - ndim :]
        check_layout(shape, strides, len(flat))
        return np.lib.stride_tricks.as_strided(
            flat, shape=shape, strides=[s * 4 for s in strides], writeable=False
        )

    def default(self):
        return np.zeros(1, dtype=np.float32)


class Opt(Codec):
    def __init__(self, inner: Codec, name: str):
        self.inner, self.name = inner, name

    def encode(self, w, value):
        if value is None:
            w.raw(b"\x00")
        else:
            w.raw(b"\x01")
            self.inner.write(w, value)

    def decode(self, r):
        tag = r.u8()
        if tag > 1:
            raise DecodeError(f"Invalid tag {tag} for Option<{self.name}>")
        return self.inner.decode(r) if tag else None


class Fixed(Codec):
    """N values, no count."""

    def __init__(self, inner: Codec, n: int):
        self.inner, self.n = inner, n

    def encode(self, w, value):
        if len(value) != self.n:
            raise ValueError(f"expected {self.n} values, got {len(value)}")
        for v in value:
            self.inner.write(w, v)

    def decode(self, r):
        return [self.inner.decode(r) for _ in range(self.n)]

    def default(self):
        return [self.inner.default() for _ in range(self.n)]


class Slots(Codec):
    """A count, then exactly N optional items. The value is a list of at most N items (None for
    an absent one); the count written is the number of items present."""

    def __init__(self, inner: Codec, n: int, name: str):
        self.opt, self.n = Opt(inner, name), n

    def encode(self, w, value):
        items = list(value)
        if len(items) > self.n:
            raise ValueError(f"at most {self.n} items, got {len(items)}")
        w.varint(sum(v is not None for v in items))
        for v in items + [None] * (self.n - len(items)):
            self.opt.write(w, v)

    def decode(self, r):
        r.varint()
        items = [self.opt.decode(r) for _ in range(self.n)]
        while items and items[-1] is None:
            items.pop()
        return items

    def default(self):
        return []


class EnumCodec(Codec):
    def __init__(self, enum_type: type[enum.IntEnum], name: str):
        self.enum_type, self.name = enum_type, name

    def encode(self, w, value):
        w.varint(int(value), 32)

    def decode(self, r):
        index = r.varint(32)
        try:
            return self.enum_type(index)
        except ValueError:
            raise DecodeError(f"Invalid variant index {index} for enum {self.name}") from None

    def default(self):
        return next(iter(self.enum_type))


class Record:
    """Base of every record: FIELDS lists (name, codec) in file order. Keyword construction;
    omitted fields take their codec's default."""

    FIELDS: ClassVar[list[tuple[str, Codec]]] = []

    def __init__(self, **kwargs: Any):
        names = [n for n, _ in self.FIELDS]
        for key in kwargs:
            if key not in names:
                raise TypeError(f"{type(self).__name__} has no field {key!r}")
        for name, codec in self.FIELDS:
            setattr(self, name, kwargs[name] if name in kwargs else codec.default())

    def __repr__(self) -> str:
        inner = ", ".join(f"{n}={getattr(self, n)!r}" for n, _ in self.FIELDS)
        return f"{type(self).__name__}({inner})"

    def __eq__(self, other: object) -> bool:
        return type(self) is type(other) and all(
            values_equal(getattr(self, n), getattr(other, n)) for n, _ in self.FIELDS
        )


def values_equal(a: Any, b: Any) -> bool:
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (
            isinstance(a, np.ndarray)
            and isinstance(b, np.ndarray)
            and a.shape == b.shape
            and np.array_equal(a, b)
        )
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(values_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, float) or isinstance(b, float):
        return np.float32(a) == np.float32(b)
    return a == b


class RecordCodec(Codec):
    def __init__(self, cls: type[Record]):
        self.cls = cls

    def encode(self, w, value):
        if not isinstance(value, self.cls):
            raise TypeError(f"expected {self.cls.__name__}, got {type(value).__name__}")
        for name, codec in self.cls.FIELDS:
            codec.write(w, getattr(value, name))

    def decode(self, r):
        obj = self.cls.__new__(self.cls)
        for name, codec in self.cls.FIELDS:
            setattr(obj, name, codec.decode(r))
        return obj

    def default(self):
        return self.cls()


class Variant(Codec):
    """Enumeration with payloads: the variant index, then the record of that variant."""

    def __init__(self, name: str, alternatives: list[type[Record]], default: int = 0):
        self.name, self.alternatives, self.default_index = name, alternatives, default

    def default(self):
        return self.alternatives[self.default_index]()

    def encode(self, w, value):
        index = self.alternatives.index(type(value))
        w.varint(index, 32)
        RecordCodec(type(value)).encode(w, value)

    def decode(self, r):
        index = r.varint(32)
        if index >= len(self.alternatives):
            raise DecodeError(f"Invalid variant index {index} for enum {self.name}")
        return RecordCodec(self.alternatives[index]).decode(r)


U32 = UInt(32)
U64 = UInt(64)
F32_ = F32()
BOOL = Bool()
STR = Str()
DURATION = DurationCodec()
TENSOR = Tensor = TensorCodec()


def rec(cls: type[Record]) -> RecordCodec:
    return RecordCodec(cls)


def opt(cls_or_codec: Any, name: str | None = None) -> Opt:
    if isinstance(cls_or_codec, Codec):
        return Opt(cls_or_codec, name or "value")
    return Opt(RecordCodec(cls_or_codec), name or cls_or_codec.__name__)


def iter_tensors(value: Any):
    """Every tensor of a record tree, in file order."""
    if isinstance(value, np.ndarray):
        yield value
    elif isinstance(value, Record):
        for name, _ in value.FIELDS:
            yield from iter_tensors(getattr(value, name))
    elif isinstance(value, (list, tuple)):
        for v in value:
            yield from iter_tensors(v)
