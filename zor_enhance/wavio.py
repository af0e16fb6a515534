"""WAV files as float32 arrays: PCM of 8, 16, 24 and 32 bits and IEEE float of 32 and 64 bits,
plain or in the extensible header, any number of channels."""

from __future__ import annotations

import os
import struct
import tempfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np

PCM = 1
IEEE_FLOAT = 3
EXTENSIBLE = 0xFFFE


class WavError(ValueError):
    """A file that is not a WAV file this reader understands."""


@dataclass(frozen=True)
class WavFormat:
    encoding: int  # PCM or IEEE_FLOAT
    bits: int

    def describe(self) -> str:
        return f"{self.bits}-bit {'PCM' if self.encoding == PCM else 'float'}"


SUPPORTED = {WavFormat(PCM, 8), WavFormat(PCM, 16), WavFormat(PCM, 24), WavFormat(PCM, 32),
             WavFormat(IEEE_FLOAT, 32), WavFormat(IEEE_FLOAT, 64)}


def read(path: str | os.PathLike[str]) -> tuple[np.ndarray, int, WavFormat]:
    """(frames, channels) float32 samples in [-1, 1], the sample rate and the stored format."""
    data = Path(path).read_bytes()
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise WavError("not a RIFF/WAVE file")
    fmt = None
    samples = None
    pos = 12
    while pos + 8 <= len(data):
        chunk, size = data[pos : pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8 : pos + 8 + size]  # a streamed file may claim more than it holds
        if chunk == b"fmt ":
            if len(body) < 16:
                raise WavError("format chunk too short")
            tag, channels, rate, _, align, bits = struct.unpack_from("<HHIIHH", body)
            if tag == EXTENSIBLE:
                if len(body) < 26:
                    raise WavError("extensible format chunk too short")
                tag = struct.unpack_from("<H", body, 24)[0]
            fmt = (tag, channels, rate, align, bits)
        elif chunk == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise WavError("no " + ("format" if fmt is None else "data") + " chunk")
    tag, channels, rate, align, bits = fmt
    wav_format = WavFormat(tag, bits)
    if wav_format not in SUPPORTED:
        raise WavError(f"unsupported sample format (format tag {tag}, {bits} bits)")
    if channels < 1 or align != channels * bits // 8:
        raise WavError(f"inconsistent header: {channels} channels of {bits} bits in {align}-byte frames")
    frames = len(samples) // align
    raw = samples[: frames * align]
    if wav_format == WavFormat(PCM, 8):
        x = (np.frombuffer(raw, np.uint8).astype(np.float32) - 128.0) / 128.0
    elif wav_format == WavFormat(PCM, 16):
        x = np.frombuffer(raw, "<i2").astype(np.float32) / 32768.0
    elif wav_format == WavFormat(PCM, 24):
        b = np.frombuffer(raw, np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        x = (np.where(v >= 1 << 23, v - (1 << 24), v) / float(1 << 23)).astype(np.float32)
    elif wav_format == WavFormat(PCM, 32):
        x = (np.frombuffer(raw, "<i4") / 2.0**31).astype(np.float32)
    else:
        x = np.frombuffer(raw, "<f4" if bits == 32 else "<f8").astype(np.float32)
    return x.reshape(frames, channels), rate, wav_format


def encode(audio: np.ndarray, wav_format: WavFormat) -> bytes:
    """Interleaved sample bytes of (frames, channels) audio; PCM is rounded and clipped."""
    x = np.asarray(audio, np.float64).reshape(-1)
    if wav_format.encoding == IEEE_FLOAT:
        return x.astype("<f4" if wav_format.bits == 32 else "<f8").tobytes()
    if wav_format.bits == 8:
        return np.clip(np.round(x * 128.0 + 128.0), 0, 255).astype(np.uint8).tobytes()
    scale = float(1 << (wav_format.bits - 1))
    v = np.clip(np.round(x * scale), -scale, scale - 1).astype(np.int64)
    if wav_format.bits == 24:
        v &= 0xFFFFFF
        return np.stack([v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF], axis=1).astype(np.uint8).tobytes()
    return v.astype("<i2" if wav_format.bits == 16 else "<i4").tobytes()


def write(path: str | os.PathLike[str], audio: np.ndarray, rate: int, wav_format: WavFormat = WavFormat(PCM, 16)) -> None:
    """Writes (frames, channels) or (frames,) audio. The file appears complete or not at all:
    it is written beside the target and renamed over it."""
    if wav_format not in SUPPORTED:
        raise WavError(f"cannot write {wav_format}")
    audio = np.asarray(audio)
    channels = 1 if audio.ndim == 1 else audio.shape[1]
    payload = encode(audio, wav_format)
    align = channels * wav_format.bits // 8
    header = b"RIFF" + struct.pack("<I", 36 + len(payload) + (len(payload) & 1)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, wav_format.encoding, channels, rate, rate * align, align, wav_format.bits)
    header += b"data" + struct.pack("<I", len(payload))
    target = Path(path)
    fd, tmp = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".part", dir=target.parent)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(header + payload + (b"\0" if len(payload) & 1 else b""))
        os.replace(tmp, target)
    except BaseException:
        os.unlink(tmp)
        raise
