"""WAV input/output and resampling for the generator (numpy, scipy and the `wave` module)."""

from __future__ import annotations

import math
import wave
from pathlib import Path

import numpy as np
from scipy import signal

MIN_RATE = 8000
MAX_RATE = 192000

# Rational resampling costs grow with the reduced up/down factors; past this the FFT method is
# both faster and good enough for whole utterances.
_MAX_POLY_FACTOR = 1000


def read_wav(path: str | Path) -> tuple[np.ndarray, int]:
    """read_wav(path) -> (samples, rate)
    --

    Reads 8/16/24/32-bit PCM WAV, averages channels to mono, returns float32 in [-1, 1].
    """
    with wave.open(str(path), "rb") as f:
        channels, width, rate = f.getnchannels(), f.getsampwidth(), f.getframerate()
        raw = f.readframes(f.getnframes())
    if width == 1:
        data = (np.frombuffer(raw, np.uint8).astype(np.float32) - 128.0) / 128.0
    elif width == 2:
        data = np.frombuffer(raw, "<i2").astype(np.float32) / 32768.0
    elif width == 3:
        b = np.frombuffer(raw, np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        data = (np.where(v >= 1 << 23, v - (1 << 24), v) / float(1 << 23)).astype(np.float32)
    elif width == 4:
        data = (np.frombuffer(raw, "<i4") / 2.0**31).astype(np.float32)
    else:
        raise ValueError(f"{path}: unsupported sample width {width} bytes")
    if channels > 1:
        data = data.reshape(-1, channels).mean(axis=1)
    return data, rate


def to_pcm16(x: np.ndarray) -> np.ndarray:
    """to_pcm16(x) -> int16 array
    --

    Rounds float samples to 16-bit PCM. Callers keep |x| below full scale; anything beyond is
    clipped here rather than wrapped.
    """
    return np.clip(np.round(np.asarray(x, np.float64) * 32767.0), -32768, 32767).astype(np.int16)


def write_wav(path: str | Path, x: np.ndarray, rate: int) -> None:
    """write_wav(path, x, rate) -> None
    --

    Writes mono 16-bit PCM.
    """
    with wave.open(str(path), "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(int(rate))
        f.writeframes(to_pcm16(x).tobytes())


def check_rate(rate: int) -> int:
    """check_rate(rate) -> rate
    --

    Validates an output sample rate.
    """
    if not isinstance(rate, int) or not MIN_RATE <= rate <= MAX_RATE:
        raise ValueError(f"sample rate {rate!r} is out of range ({MIN_RATE} to {MAX_RATE} Hz)")
    return rate


def resample(x: np.ndarray, rate_in: int | float, rate_out: int | float) -> np.ndarray:
    """resample(x, rate_in, rate_out) -> float32 array
    --

    Band-limited conversion; the output holds round(len(x) * rate_out / rate_in) samples.
    """
    x = np.asarray(x, np.float32)
    n_out = int(round(len(x) * float(rate_out) / float(rate_in)))
    if rate_in == rate_out or len(x) == 0:
        return x.copy()
    if float(rate_in).is_integer() and float(rate_out).is_integer():
        g = math.gcd(int(rate_in), int(rate_out))
        up, down = int(rate_out) // g, int(rate_in) // g
        if max(up, down) <= _MAX_POLY_FACTOR:
            y = signal.resample_poly(x, up, down)
            return _fit(y, n_out).astype(np.float32)
    # Zero padding keeps the FFT method's circular wrap-around away from the signal's ends.
    pad = len(x) // 8 + 64
    padded = np.concatenate([x, np.zeros(pad, np.float32)])
    y = signal.resample(padded, int(round(len(padded) * float(rate_out) / float(rate_in))))
    return _fit(y, n_out).astype(np.float32)


def _fit(y: np.ndarray, n: int) -> np.ndarray:
    if len(y) >= n:
        return y[:n]
    return np.concatenate([y, np.zeros(n - len(y), y.dtype)])


def db_to_gain(db: float) -> float:
    return float(10.0 ** (db / 20.0))


def energy(x: np.ndarray) -> float:
    return float(np.sum(np.square(np.asarray(x, np.float64))))
