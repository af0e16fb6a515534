"""Degraded speech with known labels for the analysis model.

Clean speech and noise come from the data generator (`modelkit.datagen`): its clean file is the
speech, noisy minus clean is the noise, and each split keeps its own voices, texts and noise
sources. Rooms are image-source simulations (`image_source_rooms`); each split draws its own.
Every variant applies known degradations in transmission order (room, level, second
talker, noise, codec, packet loss) and records their parameters; `labels` turns the parameters
into the seven quality targets in 0..1 and the risk class.

Targets (all but loudness: higher is worse):
  speaker_reverb      (15 - DRR dB) / 25          dry speech 0 (DRR measured on the response)
  speaker_loudness    (level dBFS + 60) / 50      active speech level, higher is louder
  noise               (35 - SNR dB) / 40          no noise 0
  interfering_speech  (25 - SIR dB) / 30          no second talker 0
  codec_degradation   0.3 x narrow band + 0.7 x log2(48 / kbps) / log2(48 / 6)   uncoded 0
  packet_loss         lost fraction / 0.3         nothing lost 0
each clipped to 0..1. Risk class from the worst problem severity (the five targets above and
a too-quiet level, (-42 - level) / 12): below 1/3 class 0, below 2/3 class 1, else class 2.
"""

from __future__ import annotations

import json
import math
import subprocess
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
from scipy import signal

RATE = 16000
CLIP = 5 * RATE
HOP = 256
FRAMES = 313  # the model's window: 5 s in whole hops, as FileAnalyzer feeds it
BANDS = 64
FLOOR_RMS = 0.0005623413  # the collector's -65 dBFS noise floor

QUALITY = (
    "speaker_reverb",
    "speaker_loudness",
    "noise",
    "interfering_speech_a",
    "interfering_speech_b",
    "codec_degradation",
    "packet_loss",
)
PROBLEMS = ("noise", "reverb", "interferer", "codec", "loss")

# (name, ffmpeg encoder arguments, container, coding rate, kbps, narrow band)
CODECS = (
    ("opus6", ["-c:a", "libopus", "-b:a", "6k"], "ogg", 16000, 6, False),
    ("opus8", ["-c:a", "libopus", "-b:a", "8k"], "ogg", 16000, 8, False),
    ("opus12", ["-c:a", "libopus", "-b:a", "12k"], "ogg", 16000, 12, False),
    ("opus16", ["-c:a", "libopus", "-b:a", "16k"], "ogg", 16000, 16, False),
    ("opus24", ["-c:a", "libopus", "-b:a", "24k"], "ogg", 16000, 24, False),
    ("opus32", ["-c:a", "libopus", "-b:a", "32k"], "ogg", 16000, 32, False),
    ("mp3-8", ["-c:a", "libmp3lame", "-b:a", "8k"], "mp3", 16000, 8, False),
    ("mp3-16", ["-c:a", "libmp3lame", "-b:a", "16k"], "mp3", 16000, 16, False),
    ("mp3-32", ["-c:a", "libmp3lame", "-b:a", "32k"], "mp3", 16000, 32, False),
    ("gsm", ["-c:a", "libgsm"], "gsm", 8000, 13, True),
    ("g726-16", ["-c:a", "g726", "-b:a", "16k"], "wav", 8000, 16, True),
    ("g726-32", ["-c:a", "g726", "-b:a", "32k"], "wav", 8000, 32, True),
    ("mulaw", ["-c:a", "pcm_mulaw"], "wav", 8000, 64, True),
    ("telephone", None, None, 8000, 128, True),  # 300-3400 Hz band, 16-bit PCM at 8 kHz
)
CONCEALMENT = ("zero", "repeat", "fade", "skip")  # skip: samples never played (CPU overload)


def clip01(x: float) -> float:
    return float(min(1.0, max(0.0, x)))


@dataclass
class Params:
    level_dbfs: float
    snr_db: float | None = None
    drr_db: float | None = None
    rt60_s: float | None = None
    distance_m: float | None = None
    sir_db: float | None = None
    codec: str | None = None
    loss_rate: float = 0.0
    loss_frame_ms: float | None = None
    concealment: str | None = None
    extra: dict = field(default_factory=dict)

    def codec_severity(self) -> float:
        if self.codec is None:
            return 0.0
        _, _, _, _, kbps, narrow = next(c for c in CODECS if c[0] == self.codec)
        return clip01(0.3 * narrow + 0.7 * clip01(math.log2(48 / kbps) / math.log2(48 / 6)))

    def labels(self) -> tuple[list[float], int]:
        reverb = 0.0 if self.drr_db is None else clip01((15 - self.drr_db) / 25)
        noise = 0.0 if self.snr_db is None else clip01((35 - self.snr_db) / 40)
        inter = 0.0 if self.sir_db is None else clip01((25 - self.sir_db) / 30)
        loss = clip01(self.loss_rate / 0.3)
        codec = self.codec_severity()
        loud = clip01((self.level_dbfs + 60) / 50)
        worst = max(reverb, noise, inter, loss, codec, clip01((-42 - self.level_dbfs) / 12))
        risk = 0 if worst < 1 / 3 else 1 if worst < 2 / 3 else 2
        return [reverb, loud, noise, inter, inter, codec, loss], risk


def active_rms(x: np.ndarray) -> float:
    """RMS over the 20 ms frames within 30 dB of the loudest (a simple active speech level)."""
    n = len(x) // 320 * 320
    e = (x[:n].reshape(-1, 320) ** 2).mean(axis=1)
    active = e[e > e.max() * 1e-3]
    return float(math.sqrt(active.mean())) if active.size else 0.0


def _set_level(x: np.ndarray, dbfs: float) -> np.ndarray:
    return x * (10 ** (dbfs / 20) / max(active_rms(x), 1e-9))


RT60_RANGE = (0.1, 1.0)  # measured on the simulated response, not the Sabine target
DISTANCE_RANGE = (0.3, 4.0)
MAX_ORDER = 90  # image-source order; rooms that need more (small and very live) are redrawn
DIRECT_MS = 2.5  # half-width of the direct-path window of the DRR


def _drr(rir: np.ndarray, peak: int) -> float:
    w = int(DIRECT_MS * RATE / 1000)
    e = rir.astype(np.float64) ** 2
    direct = e[max(0, peak - w) : peak + w + 1].sum()
    rest = e.sum() - direct
    return float(10 * math.log10(direct / max(rest, 1e-20)))


@dataclass
class Rooms:
    """A bank of image-source room impulse responses with their measured parameters."""

    rirs: list[np.ndarray]
    info: list[dict]

    def draw(self, rng: np.random.Generator) -> tuple[np.ndarray, dict]:
        i = int(rng.integers(len(self.rirs)))
        return self.rirs[i], self.info[i]

    def save(self, path: Path) -> None:
        n = max(len(r) for r in self.rirs)
        np.savez(
            path,
            rirs=np.stack([np.pad(r, (0, n - len(r))) for r in self.rirs]).astype(np.float32),
            lengths=np.array([len(r) for r in self.rirs]),
            info=np.array([json.dumps(i) for i in self.info]),
        )

    @classmethod
    def load(cls, path: Path) -> Rooms:
        d = np.load(path)
        return cls(
            [r[:n].copy() for r, n in zip(d["rirs"], d["lengths"])],
            [json.loads(i) for i in d["info"]],
        )


def image_source_rooms(seed: int, rooms: int, positions: int = 4) -> Rooms:
    """Shoebox rooms simulated by the image-source method (pyroomacoustics): dimensions
    3-10 x 2.5-8 x 2.4-4 m, uniform wall absorption from a Sabine RT60 target, one talker and
    `positions` microphones 0.3-4 m from it, at least 0.5 m from the walls. Each response is
    labelled with what is measured on it: RT60 (Schroeder decay, 30 dB range extrapolated),
    DRR (energy within 2.5 ms of the direct-path peak against the rest) and the distance;
    responses whose RT60 falls outside RT60_RANGE are dropped."""
    import pyroomacoustics as pra

    rng = np.random.default_rng([seed, 0x200])
    rirs: list[np.ndarray] = []
    info: list[dict] = []
    made = 0
    while made < rooms:
        dims = np.array([rng.uniform(3, 10), rng.uniform(2.5, 8), rng.uniform(2.4, 4)])
        target = float(rng.uniform(0.1, 0.8))
        try:
            absorption, order = pra.inverse_sabine(target, dims)
        except ValueError:  # no absorption gives so short an RT60 in so large a room
            continue
        if order > MAX_ORDER:
            continue
        lo, hi = np.full(3, 0.5), dims - 0.5
        source = rng.uniform(lo, hi)
        source[2] = rng.uniform(1.2, min(1.9, hi[2]))
        mics = []
        for _ in range(positions * 50):
            if len(mics) == positions:
                break
            d = rng.uniform(*DISTANCE_RANGE)
            a = rng.uniform(0, 2 * math.pi)
            z = rng.uniform(-0.4, 0.4)
            m = source + d * np.array([math.cos(a), math.sin(a), z]) / math.sqrt(1 + z * z)
            if np.all(m >= lo) and np.all(m <= hi):
                mics.append(m)
        if not mics:
            continue
        room = pra.ShoeBox(
            dims, fs=RATE, materials=pra.Material(absorption), max_order=order, air_absorption=False
        )
        room.add_source(source)
        room.add_microphone_array(np.array(mics).T)
        room.compute_rir()
        made += 1
        for k, m in enumerate(mics):
            rir = np.asarray(room.rir[k][0], np.float64)
            peak = int(np.argmax(np.abs(rir)))
            rt60 = float(pra.experimental.measure_rt60(rir, fs=RATE, decay_db=30))
            if not RT60_RANGE[0] <= rt60 <= RT60_RANGE[1]:
                continue
            drr = _drr(rir, peak)
            start = max(0, peak - int(DIRECT_MS * RATE / 1000))
            rir = rir[start : start + int(1.5 * RATE)]
            rirs.append((rir / np.abs(rir).max()).astype(np.float32))
            info.append(
                {
                    "rt60_s": rt60,
                    "drr_db": drr,
                    "distance_m": float(np.linalg.norm(m - source)),
                    "room": [float(v) for v in dims],
                }
            )
    return Rooms(rirs, info)


def _ffmpeg(x: np.ndarray, args: list[str], container: str, rate: int) -> np.ndarray:
    with tempfile.TemporaryDirectory() as tmp:
        src, enc = Path(tmp) / "in.f32", Path(tmp) / f"enc.{container}"
        np.clip(x, -1, 1).astype("<f4").tofile(src)
        base = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]
        subprocess.run(
            base
            + [
                "-f",
                "f32le",
                "-ar",
                str(RATE),
                "-ac",
                "1",
                "-i",
                str(src),
                "-ar",
                str(rate),
                *args,
                str(enc),
            ],
            check=True,
            timeout=60,
        )
        out = subprocess.run(
            base + ["-i", str(enc), "-f", "f32le", "-ar", str(RATE), "-ac", "1", "-"],
            check=True,
            timeout=60,
            capture_output=True,
        ).stdout
    y = np.frombuffer(out, "<f4").astype(np.float32)
    return _align(x, y)


def _align(x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """The decoded signal shifted by the codec's delay (found by cross-correlation) to x's length."""
    m = min(len(x), len(y), RATE)
    c = (
        signal.correlate(y[: m + 2000], x[:m], mode="valid", method="fft")
        if len(y) >= m + 2000
        else None
    )
    lag = int(np.argmax(np.abs(c))) if c is not None else 0
    y = y[lag:]
    return np.pad(y, (0, max(0, len(x) - len(y))))[: len(x)]


def codec(x: np.ndarray, name: str) -> np.ndarray:
    _, args, container, rate, _, _ = next(c for c in CODECS if c[0] == name)
    if args is None:
        sos = signal.butter(6, [300, 3400], btype="bandpass", fs=RATE, output="sos")
        narrow = signal.resample_poly(signal.sosfiltfilt(sos, x), 1, 2)
        narrow = np.round(np.clip(narrow, -1, 1) * 32767) / 32767
        return signal.resample_poly(narrow, 2, 1)[: len(x)].astype(np.float32)
    return _ffmpeg(x, args, container, rate)


def packet_loss(
    x: np.ndarray, rng: np.random.Generator, rate: float, frame_ms: float, kind: str
) -> tuple[np.ndarray, float]:
    """Frames of `frame_ms` dropped independently at `rate`; returns the signal and the fraction
    actually lost."""
    f = int(frame_ms * RATE / 1000)
    n = len(x) // f
    lost = rng.random(n) < rate
    if kind == "skip":
        # The player skips what was not computed in time: the lost frames vanish and the
        # rest moves earlier, leaving a discontinuity at every cut.
        keep = np.concatenate(
            [x[i * f : (i + 1) * f] for i in range(n) if not lost[i]] + [x[n * f :]]
        )
        return np.pad(keep, (0, len(x) - len(keep))), float(lost.mean())
    y = x.copy()
    for i in np.flatnonzero(lost):
        seg = slice(i * f, (i + 1) * f)
        prev = y[(i - 1) * f : i * f] if i > 0 else np.zeros(f, np.float32)
        if kind == "zero":
            y[seg] = 0.0
        elif kind == "repeat":
            y[seg] = prev
        else:
            y[seg] = prev * np.linspace(1.0, 0.0, f, dtype=np.float32)
    return y, float(lost.mean())


def _fit(x: np.ndarray) -> np.ndarray:
    return np.pad(x, (0, max(0, CLIP - len(x))))[:CLIP].astype(np.float32)


def before_codec(
    speech: np.ndarray,
    noise: np.ndarray,
    talker: np.ndarray,
    rng: np.random.Generator,
    active: set[str],
    rooms: Rooms,
) -> tuple[np.ndarray, Params]:
    """Room, level, second talker and noise of `active` at drawn strengths (the speech level is
    always drawn), and the codec's choice if "codec" is active; 5 s of audio and its parameters."""
    x = _fit(speech)
    p = Params(level_dbfs=float(rng.uniform(-55, -12)))
    if "reverb" in active:
        rir, info = rooms.draw(rng)
        x = _fit(signal.fftconvolve(x, rir)[:CLIP])
        p.drr_db, p.rt60_s, p.distance_m = info["drr_db"], info["rt60_s"], info["distance_m"]
    x = _set_level(x, p.level_dbfs)
    speech_power = 10 ** (p.level_dbfs / 10)
    if "interferer" in active:
        p.sir_db = float(rng.uniform(-5, 25))
        t = _fit(np.roll(talker, int(rng.integers(0, CLIP))))
        x = x + t * math.sqrt(speech_power / 10 ** (p.sir_db / 10)) / max(active_rms(t), 1e-9)
    if "noise" in active:
        p.snr_db = float(rng.uniform(-5, 35))
        v = _fit(noise)
        x = x + v * math.sqrt(
            speech_power / 10 ** (p.snr_db / 10) / max(float(v @ v) / len(v), 1e-12)
        )
    peak = float(np.abs(x).max())
    if peak > 0.99:  # never clip: the level label follows the scale
        x *= 0.99 / peak
        p.level_dbfs += 20 * math.log10(0.99 / peak)
    if "codec" in active:
        p.codec = CODECS[int(rng.integers(len(CODECS)))][0]
    return x.astype(np.float32), p


def after_codec(
    x: np.ndarray, p: Params, rng: np.random.Generator, active: set[str]
) -> tuple[np.ndarray, Params]:
    """Packet loss, if active, at a drawn rate, frame length and concealment."""
    if "loss" in active:
        p.loss_frame_ms = float(rng.choice([10, 20, 30, 40]))
        p.concealment = str(rng.choice(CONCEALMENT))
        x, p.loss_rate = packet_loss(
            x, rng, float(rng.uniform(0.02, 0.4)), p.loss_frame_ms, p.concealment
        )
    return x.astype(np.float32), p


def degrade(
    speech: np.ndarray,
    noise: np.ndarray,
    talker: np.ndarray,
    rng: np.random.Generator,
    active: set[str],
    rooms: Rooms,
) -> tuple[np.ndarray, Params]:
    """Applies the degradations named in `active` (a subset of PROBLEMS) at drawn strengths,
    in transmission order; returns 5 s of audio and its parameters."""
    x, p = before_codec(speech, noise, talker, rng, active, rooms)
    if p.codec is not None:
        x = codec(x, p.codec)
    return after_codec(x, p, rng, active)


def codec_many(xs: list[np.ndarray], name: str, gap: int = RATE // 4) -> list[np.ndarray]:
    """`codec` on many clips through one encoder and decoder run: the clips, separated by
    silence, make one signal (starting ffmpeg twice per clip costs more than coding it)."""
    _, args, container, rate, _, _ = next(c for c in CODECS if c[0] == name)
    if args is None:
        return [codec(x, name) for x in xs]
    n = max(len(x) for x in xs) + gap
    joined = np.zeros(n * len(xs) + gap, np.float32)
    for i, x in enumerate(xs):
        joined[gap + i * n : gap + i * n + len(x)] = x
    y = codec(joined, name)
    return [y[gap + i * n : gap + i * n + len(x)].copy() for i, x in enumerate(xs)]


_FLOOR_CACHE: dict[int, np.ndarray] = {}


def collector_floor(n: int) -> np.ndarray:
    """Low-passed noise at the collector's floor (RMS -65 dBFS, one-pole 0.99 at 16 kHz)."""
    if n not in _FLOOR_CACHE:
        u = np.random.default_rng(0x5EED).uniform(-1, 1, n)
        s = signal.lfilter([0.01], [1, -0.99], u)
        _FLOOR_CACHE[n] = (s * FLOOR_RMS / np.sqrt((s * s).mean())).astype(np.float32)
    return _FLOOR_CACHE[n]


def features(x: np.ndarray) -> np.ndarray:
    """(FRAMES, BANDS) ln band powers of 5 s as the collector and the networks' front end see
    them: the floor added, whole hops, each frame over the last 512 samples (Hann)."""
    n = FRAMES * HOP
    y = np.pad(x[:n], (0, n - min(len(x), n))) + collector_floor(n)
    padded = np.pad(y, (512 - HOP, 0))
    frames = np.lib.stride_tricks.sliding_window_view(padded, 512)[::HOP][:FRAMES]
    window = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(512) / 512)).astype(np.float32)
    power = np.abs(np.fft.rfft(frames * window, axis=-1)) ** 2  # (T, 257)
    b = power.shape[1]
    bands = np.stack(
        [
            power[:, (j * b) // BANDS : -(-((j + 1) * b) // BANDS)].mean(axis=1)
            for j in range(BANDS)
        ],
        1,
    )
    return np.log(bands + 1e-8).astype(np.float32)
