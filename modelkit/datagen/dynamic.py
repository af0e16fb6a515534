"""Mixing on the fly: every training example is a fresh draw of speaker, utterances, room,
noise, SNR, level and device, made from a seed and the example's position in the run.

    pools = load_pools("train", 16000, tts_dir="build/data/tts", cache="build/data/cache")
    noisy, target = batch(pools, MixConfig(), seed=1, step=123, size=16)

An example is a pure function of (pools, config, seed, step, slot), so a resumed run draws
exactly what an uninterrupted one would, and worker processes change nothing. The held-out sets
are written once by `write_set` with the held-out pools.

Target: the dry speech through the room's direct path and early reflections (the first 50 ms),
then the same device colouration and band limit as the microphone signal. The model removes
noise and late reverberation; it is not asked to undo the microphone or the early room sound.
Clipping is applied to the microphone signal only.
"""

from __future__ import annotations

import json
import os
from dataclasses import asdict, dataclass, field
from pathlib import Path

import numpy as np
from scipy import signal

from . import noise as noise_mod
from .audio import db_to_gain, read_wav, write_wav
from .corpus import Sound, describe, load_pool
from .rooms import Room, reverberate, room_bank

FORMAT = "zor-mix/1"
SYNTHETIC_STATIONARY = ("white", "pink", "brown", "hum", "fan")
# Noise kinds and their weights: recorded and babble (non-stationary) about 60 % of draws,
# clicks are non-stationary too.
NOISE_WEIGHTS = {"recorded": 0.45, "babble": 0.2, "stationary": 0.25, "clicks": 0.1}
ROOMS_PER_SPLIT = {"train": 400, "eval": 60}


@dataclass(frozen=True)
class MixConfig:
    seconds: float = 2.0
    snr_db: tuple[float, float] = (-5.0, 25.0)
    # Active level of the target speech (frames within 40 dB of the loudest), dBFS.
    level_dbfs: tuple[float, float] = (-45.0, -10.0)
    real_speech_probability: float = 0.5
    room_probability: float = 0.7
    second_noise_probability: float = 0.3
    eq_probability: float = 0.7
    band_limit_probability: float = 0.15
    clip_probability: float = 0.1
    noise_weights: tuple[tuple[str, float], ...] = tuple(NOISE_WEIGHTS.items())

    def as_dict(self) -> dict:
        return asdict(self)


@dataclass
class Pools:
    rate: int
    speech: list[Sound]  # utterances; group is the speaker
    noise: list[Sound]  # recorded sounds; group is "music" or "effects"
    rooms: tuple[Room, ...]
    by_speaker: dict[str, list[int]] = field(default_factory=dict)
    real_speakers: list[str] = field(default_factory=list)
    tts_speakers: list[str] = field(default_factory=list)
    noise_groups: dict[str, str] = field(default_factory=dict)

    def __post_init__(self) -> None:
        self.by_speaker = {}
        for i, s in enumerate(self.speech):
            self.by_speaker.setdefault(s.group, []).append(i)
        self.real_speakers = sorted(g for g in self.by_speaker if not g.startswith("tts:"))
        self.tts_speakers = sorted(g for g in self.by_speaker if g.startswith("tts:"))
        self.noise_groups = {s.key: s.group for s in self.noise}
        if not self.by_speaker or not self.noise:
            raise ValueError("pools need speech and recorded noise")

    def summary(self) -> dict:
        return {
            "speech": describe(self.speech, self.rate),
            "noise": describe(self.noise, self.rate),
            "rooms": len(self.rooms),
        }


def tts_pool(directory: str | Path, rate: int) -> list[Sound]:
    """Clean clips the text-to-speech generator wrote (python -m modelkit.datagen), one speaker
    per voice; leading and trailing silence trimmed."""
    from .check import load_manifest

    directory = Path(directory)
    manifest = load_manifest(directory)
    if manifest["config"]["rate"] != rate:
        raise ValueError(
            f"{directory}: {manifest['config']['rate']} Hz clips, the mix runs at {rate} Hz"
        )
    out = []
    for item in manifest["items"]:
        x, _ = read_wav(directory / item["clean"])
        nz = np.nonzero(np.abs(x) > 1e-4)[0]
        if len(nz):
            out.append(
                Sound(
                    f"tts:{item['id']}",
                    f"tts:{item['engine']}",
                    f"tts:{item['voice']}",
                    x[nz[0] : nz[-1] + 1],
                )
            )
    return out


def load_pools(
    split: str,
    rate: int,
    tts_dir: str | Path | None = None,
    cache: str | Path | None = None,
    real_only: bool = False,
    rooms: int | None = None,
) -> Pools:
    """load_pools(split, rate, tts_dir=None, cache=None, real_only=False, rooms=None) -> Pools
    --

    The split's recorded speech (plus the generator's clips under tts_dir/<split> unless
    real_only), its noise packages and its rooms.
    """
    speech = load_pool("speech", split, rate, cache)
    if tts_dir is not None and not real_only:
        speech = speech + tts_pool(Path(tts_dir) / split, rate)
    return Pools(
        rate,
        speech,
        load_pool("noise", split, rate, cache),
        room_bank(split, rate, rooms or ROOMS_PER_SPLIT[split]),
    )


def example_rng(seed: int, step: int, slot: int) -> np.random.Generator:
    return np.random.default_rng(np.random.SeedSequence(seed, spawn_key=(step, slot)))


def _active_rms(x: np.ndarray, rate: int) -> float:
    hop = max(1, rate // 50)
    frames = len(x) // hop
    if frames == 0:
        return 0.0
    power = np.mean(np.square(x[: frames * hop].reshape(frames, hop)), axis=1)
    if power.max() <= 0:
        return 0.0
    return float(np.sqrt(np.mean(power[power > power.max() * 1e-4])))


def _talker(
    rng, pools: Pools, speaker: str, n: int, lead=(0.0, 0.5), gap=(0.05, 0.8)
) -> tuple[np.ndarray, list[str]]:
    """One speaker's utterances one after another with pauses, n samples."""
    rate = pools.rate
    track = np.zeros(n)
    members = pools.by_speaker[speaker]
    pos = int(rng.uniform(*lead) * rate)
    used = []
    while pos < n - rate // 10:
        s = pools.speech[members[int(rng.integers(len(members)))]]
        x = s.audio.astype(np.float64)
        if len(x) > n - pos and len(x) > 2 * rate:
            # A long clip is cut at a random point instead of always from its start.
            start = int(rng.integers(0, len(x) - (n - pos) + 1))
            x = x[start:]
        end = min(n, pos + len(x))
        piece = x[: end - pos] * db_to_gain(rng.uniform(-3, 3))
        fade = min(len(piece), rate // 200)
        if fade:
            piece[:fade] *= np.linspace(0, 1, fade)
            piece[len(piece) - fade :] *= np.linspace(1, 0, fade)
        track[pos:end] += piece
        used.append(s.key)
        pos = end + int(rng.uniform(*gap) * rate)
    return track, used


def _draw_speaker(rng, pools: Pools, real_probability: float, avoid: str | None = None) -> str:
    use_real = pools.real_speakers and (not pools.tts_speakers or rng.uniform() < real_probability)
    group = pools.real_speakers if use_real else pools.tts_speakers
    candidates = [g for g in group if g != avoid] or [g for g in pools.by_speaker if g != avoid]
    return candidates[int(rng.integers(len(candidates)))]


def _recorded(rng, pools: Pools, n: int) -> tuple[np.ndarray, list[str]]:
    x = np.zeros(n)
    used = []
    # Music and long sounds usually fill the clip; events are dropped at random times.
    for _ in range(int(rng.integers(1, 4))):
        s = pools.noise[int(rng.integers(len(pools.noise)))]
        ev = s.audio.astype(np.float64)
        if len(ev) == 0:
            continue
        if rng.uniform() < 0.2:
            ev = ev[::-1]
        if len(ev) >= n:
            start = int(rng.integers(0, len(ev) - n + 1))
            piece, at = ev[start : start + n], 0
        else:
            piece, at = ev, int(rng.integers(-len(ev) // 2, n))
        lo, hi = max(0, at), min(n, at + len(piece))
        if hi > lo:
            x[lo:hi] += piece[lo - at : hi - at] * db_to_gain(rng.uniform(-10, 0))
            used.append(s.key)
    if not used or not np.any(x):
        s = pools.noise[int(rng.integers(len(pools.noise)))]
        x[: min(n, len(s.audio))] += s.audio[:n]
        used.append(s.key)
    if not np.any(x):
        x = rng.standard_normal(n) * 1e-3
    return noise_mod.unit_rms(x), used


def _babble(rng, pools: Pools, n: int, target: str) -> tuple[np.ndarray, list[str]]:
    x = np.zeros(n)
    talkers = []
    for _ in range(int(rng.integers(3, 9))):
        speaker = _draw_speaker(rng, pools, 0.6, avoid=target)
        t, _ = _talker(rng, pools, speaker, n, lead=(0.0, 0.2), gap=(0.02, 0.3))
        level = _active_rms(t, pools.rate)
        if level > 0:
            x += db_to_gain(rng.uniform(-6, 6)) * t / level
            talkers.append(speaker)
    if not np.any(x):
        x = rng.standard_normal(n)
    return noise_mod.unit_rms(x), talkers


def _noise(rng, pools: Pools, kind: str, n: int, target: str) -> tuple[np.ndarray, dict]:
    if kind == "recorded":
        x, files = _recorded(rng, pools, n)
        return x, {"kind": kind, "files": files}
    if kind == "babble":
        x, talkers = _babble(rng, pools, n, target)
        return x, {"kind": kind, "talkers": talkers}
    if kind == "stationary":
        name = SYNTHETIC_STATIONARY[int(rng.integers(len(SYNTHETIC_STATIONARY)))]
        return noise_mod.SYNTHETIC[name](rng, n, pools.rate), {"kind": kind, "generator": name}
    if kind == "clicks":
        return noise_mod.clicks(rng, n, pools.rate), {"kind": kind, "generator": "clicks"}
    raise ValueError(f"noise kind {kind!r} is not one of {', '.join(NOISE_WEIGHTS)}")


def _device(rng, rate: int, config: MixConfig) -> tuple[list, dict]:
    """Second-order sections of a random microphone: high-pass, a few peaks and dips, and
    sometimes a band limit."""
    sos = []
    meta: dict = {}
    if rng.uniform() < config.eq_probability:
        hp = float(rng.uniform(20, 200))
        sos.append(signal.butter(2, hp, btype="high", fs=rate, output="sos"))
        peaks = []
        for _ in range(int(rng.integers(1, 4))):
            f0 = float(np.exp(rng.uniform(np.log(150), np.log(0.42 * rate))))
            gain = float(rng.uniform(-6, 6))
            q = float(rng.uniform(0.5, 3))
            sos.append(_peaking(f0, gain, q, rate))
            peaks.append([round(f0), round(gain, 1), round(q, 2)])
        meta.update(highpass_hz=round(hp), peaks=peaks)
    if rng.uniform() < config.band_limit_probability:
        cutoff = float(rng.uniform(3400, min(7500, 0.45 * rate)))
        sos.append(signal.butter(8, cutoff, btype="low", fs=rate, output="sos"))
        meta["lowpass_hz"] = round(cutoff)
    return sos, meta


def _peaking(f0: float, gain_db: float, q: float, rate: int) -> np.ndarray:
    a = 10 ** (gain_db / 40)
    w0 = 2 * np.pi * f0 / rate
    alpha = np.sin(w0) / (2 * q)
    b = np.array([1 + alpha * a, -2 * np.cos(w0), 1 - alpha * a])
    den = np.array([1 + alpha / a, -2 * np.cos(w0), 1 - alpha / a])
    return np.concatenate([b / den[0], den / den[0]])[None, :]


def mix(
    pools: Pools, config: MixConfig, rng: np.random.Generator
) -> tuple[np.ndarray, np.ndarray, dict]:
    """mix(pools, config, rng) -> (noisy, target, meta), float32 in [-1, 1]
    --
    """
    rate = pools.rate
    n = int(round(config.seconds * rate))
    speaker = _draw_speaker(rng, pools, config.real_speech_probability)
    dry, used = _talker(rng, pools, speaker, n)
    if not np.any(dry):
        dry[: rate // 10] = rng.standard_normal(rate // 10) * 0.1
    room = None
    if pools.rooms and rng.uniform() < config.room_probability:
        room = pools.rooms[int(rng.integers(len(pools.rooms)))]
        wet, target = reverberate(dry, room)
    else:
        wet, target = dry.copy(), dry.copy()
    level = float(rng.uniform(*config.level_dbfs))
    gain = db_to_gain(level) / max(_active_rms(target, rate), 1e-9)
    wet, target = wet * gain, target * gain

    names, weights = zip(*config.noise_weights)
    p = np.asarray(weights) / np.sum(weights)
    kinds = [names[int(rng.choice(len(names), p=p))]]
    if rng.uniform() < config.second_noise_probability:
        kinds.append(names[int(rng.choice(len(names), p=p))])
    noise = np.zeros(n)
    components = []
    for i, kind in enumerate(kinds):
        x, record = _noise(rng, pools, kind, n, speaker)
        if room is not None and kind in ("recorded", "babble") and rng.uniform() < 0.7:
            x, _ = reverberate(x, room)
            x = noise_mod.unit_rms(x) if np.any(x) else x
            record["reverberant"] = True
        rel = 0.0 if i == 0 else float(rng.uniform(-15, -3))
        noise += db_to_gain(rel) * x
        components.append({**record, "relative_db": round(rel, 2)})
    snr = float(rng.uniform(*config.snr_db))
    speech_energy = float(np.sum(wet**2))
    noise *= np.sqrt(speech_energy / max(float(np.sum(noise**2)), 1e-20) / 10 ** (snr / 10))
    noisy = wet + noise

    sos, device = _device(rng, rate, config)
    if sos:
        sos = np.concatenate(sos)
        noisy, target = signal.sosfilt(sos, noisy), signal.sosfilt(sos, target)
    clipped = None
    peak = max(np.abs(noisy).max(), np.abs(target).max(), 1e-9)
    if peak > 0.99:
        noisy, target = noisy * 0.99 / peak, target * 0.99 / peak
    if rng.uniform() < config.clip_probability:
        share = float(rng.uniform(0.001, 0.02))
        threshold = float(np.quantile(np.abs(noisy), 1 - share))
        if threshold > 0:
            noisy = np.clip(noisy, -threshold, threshold)
            clipped = round(share, 4)
    first = components[0]["kind"]
    category = first if first != "stationary" else "stationary"
    if first == "recorded":
        category = (
            "music"
            if any(pools.noise_groups.get(f) == "music" for f in components[0]["files"])
            else "effects"
        )
    meta = {
        "speaker": speaker,
        "speech": "tts" if speaker.startswith("tts:") else "recorded",
        "utterances": used,
        "room": room.meta() if room else None,
        "level_dbfs": round(level, 2),
        "snr_db": round(snr, 2),
        "noise": components,
        "category": category,
        "device": device,
        "clipped_share": clipped,
    }
    return noisy.astype(np.float32), target.astype(np.float32), meta


def batch(
    pools: Pools, config: MixConfig, seed: int, step: int, size: int
) -> tuple[np.ndarray, np.ndarray]:
    """batch(pools, config, seed, step, size) -> (noisy, target), each (size, samples) float32
    --
    """
    pairs = [mix(pools, config, example_rng(seed, step, b))[:2] for b in range(size)]
    return np.stack([p[0] for p in pairs]), np.stack([p[1] for p in pairs])


def write_set(
    out: str | Path, pools: Pools, config: MixConfig, seed: int, count: int, name: str
) -> Path:
    """write_set(out, pools, config, seed, count, name) -> manifest path
    --

    A fixed set of mixtures as clean/ and noisy/ 16-bit WAV pairs and manifest.json (written
    last), readable by the evaluation like the generator's splits.
    """
    target_dir = Path(out)
    (target_dir / "clean").mkdir(parents=True, exist_ok=True)
    (target_dir / "noisy").mkdir(parents=True, exist_ok=True)
    items = []
    for i in range(count):
        noisy, clean, meta = mix(pools, config, example_rng(seed, 2**31 + i, 0))
        fname = f"{name}-{i:05d}.wav"
        write_wav(target_dir / "noisy" / fname, noisy, pools.rate)
        write_wav(target_dir / "clean" / fname, clean, pools.rate)
        items.append(
            {"id": fname[:-4], "clean": f"clean/{fname}", "noisy": f"noisy/{fname}", **meta}
        )
    manifest = {
        "format": FORMAT,
        "name": name,
        "seed": seed,
        "count": count,
        "config": {"rate": pools.rate, **config.as_dict()},
        "pools": pools.summary(),
        "items": items,
    }
    tmp = target_dir / "manifest.json.tmp"
    tmp.write_text(json.dumps(manifest, indent=1) + "\n")
    os.replace(tmp, target_dir / "manifest.json")
    return target_dir / "manifest.json"
