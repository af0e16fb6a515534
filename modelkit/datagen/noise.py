"""Noise: synthetic generators and the short recorded sounds that Debian sound packages ship.

Each generator returns `n` samples at `rate` with unit RMS over the clip; the mixer sets the
level. Babble needs the voices and lives in the mixer.
"""

from __future__ import annotations

import functools
import hashlib
import os
from pathlib import Path

import numpy as np
from scipy import signal

from .audio import read_wav, resample
from .splits import stable_split
from .text import MissingSource

# Packaged event sounds, all plain PCM WAV: sound-icons (short instrument and effect sounds),
# gnome-audio (desktop event sounds) and the noise test file of alsa-utils. The spoken channel
# announcements beside it are left out: they are speech, not noise.
RECORDED_SOURCES = (
    ("sound-icons", "/usr/share/sounds/sound-icons", "*.wav"),
    ("gnome-audio", "/usr/share/sounds", "*.wav"),
    ("gnome-audio", "/usr/share/sounds/gtk-events", "*.wav"),
    ("gnome-audio", "/usr/share/sounds/panel", "*.wav"),
    ("alsa-utils", "/usr/share/sounds/alsa", "Noise.wav"),
)


def unit_rms(x: np.ndarray) -> np.ndarray:
    """unit_rms(x) -> x scaled to RMS 1
    --
    """
    x = np.asarray(x, np.float64)
    rms = float(np.sqrt(np.mean(np.square(x))))
    if not np.isfinite(rms) or rms == 0.0:
        raise RuntimeError("noise generator produced silence")
    return x / rms


def _shaped(rng: np.random.Generator, n: int, rate: int, exponent: float) -> np.ndarray:
    # Power falls as 1/f**exponent; below 20 Hz the slope stops so brown noise has no drift.
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.maximum(np.fft.rfftfreq(n, 1.0 / rate), 20.0)
    spec *= f ** (-exponent / 2.0)
    spec[0] = 0.0
    return np.fft.irfft(spec, n)


def white(rng, n, rate):
    return unit_rms(rng.standard_normal(n))


def pink(rng, n, rate):
    return unit_rms(_shaped(rng, n, rate, 1.0))


def brown(rng, n, rate):
    return unit_rms(_shaped(rng, n, rate, 2.0))


def hum(rng, n, rate):
    """Mains hum: 50 or 60 Hz with a random harmonic series, slight drift and flutter."""
    t = np.arange(n) / rate
    f0 = float(rng.choice([50.0, 60.0])) * (1 + rng.uniform(-0.01, 0.01))
    drift = 1 + 0.002 * np.sin(2 * np.pi * rng.uniform(0.05, 0.3) * t + rng.uniform(0, 2 * np.pi))
    phase = 2 * np.pi * f0 * np.cumsum(drift) / rate
    decay = rng.uniform(0.3, 1.8)
    odd_boost = rng.uniform(0, 1)  # transformer buzz is rich in odd harmonics
    x = np.zeros(n)
    for k in range(1, int(min(40, (0.45 * rate) // f0)) + 1):
        amp = k ** (-decay) * (1 + odd_boost * (k % 2)) * 10 ** (rng.uniform(-6, 6) / 20)
        x += amp * np.sin(k * phase + rng.uniform(0, 2 * np.pi))
    x *= 1 + rng.uniform(0, 0.15) * np.sin(2 * np.pi * rng.uniform(0.2, 2) * t)
    x = unit_rms(x)
    return unit_rms(x + 10 ** (rng.uniform(-50, -30) / 20) * rng.standard_normal(n))


def clicks(rng, n, rate):
    """Clicks and ticks: short decaying bursts through a random resonance, Poisson in time."""
    x = np.zeros(n)
    count = max(1, int(rng.poisson(rng.uniform(2, 20) * n / rate)))
    for _ in range(count):
        length = max(8, int(rate * rng.uniform(0.001, 0.012)))
        burst = rng.standard_normal(length) * np.exp(
            -np.arange(length) / (length / rng.uniform(2, 6))
        )
        centre = min(rng.uniform(800, 6000), 0.4 * rate)
        b, a = signal.iirpeak(centre, rng.uniform(1, 8), fs=rate)
        burst = signal.lfilter(b, a, burst) * 10 ** (rng.uniform(-20, 0) / 20)
        start = int(rng.integers(0, max(1, n - length)))
        end = min(n, start + length)
        x[start:end] += burst[: end - start]
    return unit_rms(x)


def fan(rng, n, rate):
    """Fan or ventilation: band-limited noise, a blade-pass tone with harmonics, slow beating."""
    t = np.arange(n) / rate
    low = rng.uniform(60, 400)
    high = min(low * rng.uniform(2, 10), 0.45 * rate)
    sos = signal.butter(
        int(rng.integers(1, 4)), [low, high], btype="bandpass", fs=rate, output="sos"
    )
    x = unit_rms(signal.sosfilt(sos, rng.standard_normal(n)))
    blade = rng.uniform(60, 300)
    tone = np.zeros(n)
    for k in range(1, int(rng.integers(2, 6)) + 1):
        if k * blade < 0.45 * rate:
            tone += k**-1.0 * np.sin(2 * np.pi * k * blade * t + rng.uniform(0, 2 * np.pi))
    x += 10 ** (rng.uniform(-25, -8) / 20) * unit_rms(tone)
    x *= 1 + rng.uniform(0, 0.3) * np.sin(2 * np.pi * rng.uniform(3, 30) * t)
    return unit_rms(x)


SYNTHETIC = {"white": white, "pink": pink, "brown": brown, "hum": hum, "clicks": clicks, "fan": fan}
NOISE_TYPES = ("white", "pink", "brown", "hum", "babble", "clicks", "fan", "recorded")


@functools.lru_cache(maxsize=None)
def recorded_pool(split: str) -> tuple[tuple[str, str], ...]:
    """recorded_pool(split) -> ((key, path), ...)
    --

    Packaged sound files of the split, keyed '<package>/<file name>'. Files with the same
    bytes (symlinks, or one sound shipped under two names) count once and are assigned to a
    split by their content, so a sound cannot sit in both splits under different names.
    """
    by_content: dict[str, tuple[str, str]] = {}
    for package, folder, pattern in RECORDED_SOURCES:
        root = Path(folder)
        if not root.is_dir():
            continue
        for p in sorted(root.glob(pattern)):
            real = os.path.realpath(p)
            if not os.path.isfile(real) or os.path.getsize(real) <= 44:
                continue
            digest = hashlib.sha256(Path(real).read_bytes()).hexdigest()
            by_content.setdefault(digest, (f"{package}/{os.path.basename(real)}", real))
    return tuple(sorted(v for d, v in by_content.items() if stable_split("sound:" + d) == split))


def require_recorded(split: str) -> None:
    if not recorded_pool(split):
        raise MissingSource(
            f"no packaged sound files for the {split} split (sound-icons, gnome-audio); "
            "run `make data-deps`, or leave 'recorded' out with --noise-types"
        )


@functools.lru_cache(maxsize=256)
def _load(path: str, rate: int) -> np.ndarray:
    x, r = read_wav(path)
    return resample(x, r, rate).astype(np.float64)


def recorded(rng, n, rate, split) -> tuple[np.ndarray, list[str]]:
    """Packaged sounds dropped at random times with random gains; returns the files used."""
    pool = recorded_pool(split)
    chosen = sorted({int(i) for i in rng.integers(len(pool), size=int(rng.integers(1, 4)))})
    x = np.zeros(n)
    count = 1 + int(rng.poisson(rng.uniform(0.5, 3) * n / rate))
    for _ in range(count):
        key, path = pool[chosen[int(rng.integers(len(chosen)))]]
        ev = _load(path, rate)
        if len(ev) == 0:
            continue
        ev = ev * 10 ** (rng.uniform(-10, 0) / 20)
        if rng.uniform() < 0.3:
            ev = ev[::-1]  # reversed events widen the pool without new sounds
        start = int(rng.integers(-len(ev) // 2, n))
        lo, hi = max(0, start), min(n, start + len(ev))
        if hi > lo:
            x[lo:hi] += ev[lo - start : hi - start]
    if not np.any(x):
        # Every event landed off the clip: place one at the start so the clip has noise.
        key, path = pool[chosen[0]]
        ev = _load(path, rate)[:n]
        x[: len(ev)] += ev
    return unit_rms(x), [pool[i][0] for i in chosen]
