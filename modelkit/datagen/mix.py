"""One clip: a voice reading texts with short silences between them, a noise mixed in at a
drawn SNR, and the gain policy that keeps both files below full scale."""

from __future__ import annotations

import dataclasses
import sys
from dataclasses import dataclass, field

import numpy as np

from . import noise as noise_mod
from .audio import db_to_gain, energy, resample
from .splits import split_code
from .text import draw_text
from .voices import ENGINES, Voice, draw_prosody, draw_voice, synthesize, voice_pool


@dataclass(frozen=True)
class Config:
    """What is drawn per clip. SNR is the energy ratio of clean speech to noise over the whole
    clip, exactly as written (clean file vs. noisy minus clean)."""

    rate: int = 16000
    seconds: float = 4.0
    snr_db: tuple[float, float] = (-5.0, 20.0)
    # RMS of the active speech (frames within 40 dB of the loudest) before the peak guard.
    speech_level_dbfs: tuple[float, float] = (-38.0, -18.0)
    # Peak of clean and noisy files; a louder draw scales clean and noise down together, which
    # keeps the SNR and is recorded as gain_db.
    peak_dbfs: float = -1.0
    engines: tuple[str, ...] = ENGINES
    noise_types: tuple[str, ...] = noise_mod.NOISE_TYPES
    second_noise_probability: float = 0.3

    def as_dict(self) -> dict:
        return dataclasses.asdict(self)


@dataclass
class Clip:
    clean: np.ndarray  # int16
    noisy: np.ndarray  # int16, exactly clean + noise
    meta: dict = field(default_factory=dict)


def clip_rng(seed: int, split: str, index: int) -> np.random.Generator:
    """clip_rng(seed, split, index) -> Generator
    --

    Each clip has its own stream, so a clip does not depend on the count, on the order of work
    or on the other split.
    """
    return np.random.default_rng(np.random.SeedSequence(seed, spawn_key=(split_code(split), index)))


def _trim(x: np.ndarray, rate: int) -> np.ndarray:
    # The engines pad their output with silence of their own; our silences are drawn instead.
    hop = max(1, rate // 100)
    frames = len(x) // hop
    if frames == 0:
        return x[:0]
    power = np.mean(np.square(x[: frames * hop].reshape(frames, hop)), axis=1)
    if power.max() <= 0:
        return x[:0]
    active = np.nonzero(power > power.max() * 1e-5)[0]
    return x[active[0] * hop : (active[-1] + 1) * hop]


def render(voice: Voice, text: str, rng: np.random.Generator, rate: int) -> tuple[np.ndarray, dict]:
    """render(voice, text, rng, rate) -> (samples at rate, prosody record)
    --
    """
    prosody = draw_prosody(rng)
    x, native = synthesize(voice, text, prosody)
    # Reading the samples as if recorded at native * tract shifts pitch and formants together
    # and changes speed, like a talker of a different size.
    y = resample(x, native * prosody.tract, rate)
    return _trim(y.astype(np.float64), rate), {**prosody.as_dict(), "native_rate": native}


def _speech_track(rng, voice, split, rate, n, lead_s, gap_s) -> tuple[np.ndarray, list[dict]]:
    track = np.zeros(n)
    pos = int(rng.uniform(*lead_s) * rate)
    utterances: list[dict] = []
    attempts = 0
    while pos < n - int(0.3 * rate) or not utterances:
        attempts += 1
        if attempts > 50:
            raise RuntimeError(f"{voice.id} produced no audible speech in 50 attempts")
        text = draw_text(rng, split, (n - pos) / rate)
        try:
            audio, prosody = render(voice, text.text, rng, rate)
        except RuntimeError as exc:
            # One text an engine cannot read should not end a long run; the next draw is as
            # deterministic as this one.
            print(f"datagen: skipping a text: {exc}", file=sys.stderr)
            continue
        if len(audio) == 0:
            continue
        gain_db = float(rng.uniform(-3, 3))
        end = min(n, pos + len(audio))
        piece = audio[: end - pos] * db_to_gain(gain_db)
        if end - pos < len(audio):
            fade = min(len(piece), rate // 100)  # a cut word ends without a click
            piece[len(piece) - fade :] *= np.linspace(1, 0, fade)
        track[pos:end] += piece
        utterances.append(
            {
                "text_id": text.id,
                "text": text.text,
                "start_s": round(pos / rate, 4),
                "gain_db": round(gain_db, 3),
                **prosody,
            }
        )
        pos = end + int(rng.uniform(*gap_s) * rate)
    return track, utterances


def _active_rms(x: np.ndarray, rate: int) -> float:
    hop = max(1, rate // 50)
    frames = len(x) // hop
    power = np.mean(np.square(x[: frames * hop].reshape(frames, hop)), axis=1)
    active = power[power > power.max() * 1e-4]
    return float(np.sqrt(np.mean(active)))


def _babble(rng, target: Voice, pool: list[Voice], split: str, rate: int, n: int):
    track = np.zeros(n)
    talkers = []
    for _ in range(int(rng.integers(3, 6))):
        voice = draw_voice(rng, pool, avoid=target.factors)
        speech, utts = _speech_track(rng, voice, split, rate, n, (0.0, 0.3), (0.05, 0.3))
        track += db_to_gain(rng.uniform(-6, 6)) * speech / max(_active_rms(speech, rate), 1e-9)
        talkers.append(
            {
                "voice": voice.id,
                "factors": sorted(voice.factors),
                "text_ids": [u["text_id"] for u in utts],
            }
        )
    return noise_mod.unit_rms(track), talkers


def _noise(kind, rng, target, pool, split, rate, n) -> tuple[np.ndarray, dict]:
    # The instance seed is the noise's identity: the same seed gives the same noise.
    instance_seed = int(rng.integers(2**63))
    irng = np.random.default_rng(instance_seed)
    record: dict = {"type": kind, "instance": f"{kind}:{instance_seed:016x}"}
    if kind == "babble":
        x, record["talkers"] = _babble(irng, target, pool, split, rate, n)
    elif kind == "recorded":
        x, record["files"] = noise_mod.recorded(irng, n, rate, split)
    else:
        x = noise_mod.SYNTHETIC[kind](irng, n, rate)
    return x, record


def make_clip(config: Config, split: str, seed: int, index: int) -> Clip:
    """make_clip(config, split, seed, index) -> Clip
    --
    """
    rng = clip_rng(seed, split, index)
    rate = config.rate
    n = int(round(config.seconds * rate))
    pool = voice_pool(split, config.engines)
    voice = draw_voice(rng, pool)
    clean, utterances = _speech_track(rng, voice, split, rate, n, (0.05, 0.6), (0.1, 1.2))
    level_db = float(rng.uniform(*config.speech_level_dbfs))
    clean *= db_to_gain(level_db) / _active_rms(clean, rate)

    types = list(config.noise_types)
    kinds = [types[int(rng.integers(len(types)))]]
    if len(types) > 1 and rng.uniform() < config.second_noise_probability:
        others = [t for t in types if t != kinds[0]]
        kinds.append(others[int(rng.integers(len(others)))])
    noise = np.zeros(n)
    components = []
    for i, kind in enumerate(kinds):
        x, record = _noise(kind, rng, voice, pool, split, rate, n)
        rel_db = 0.0 if i == 0 else float(rng.uniform(-15, -3))
        record["relative_db"] = round(rel_db, 3)
        noise += db_to_gain(rel_db) * x
        components.append(record)

    snr_db = float(rng.uniform(*config.snr_db))
    noise *= np.sqrt(energy(clean) / (energy(noise) * 10 ** (snr_db / 10)))
    ceiling = db_to_gain(config.peak_dbfs)
    # Leave a count of headroom for rounding clean and noise separately.
    peak = max(np.abs(clean).max(), np.abs(clean + noise).max()) * (1 + 2 / 32767)
    gain = min(1.0, ceiling / peak)
    clean_q = np.round(clean * gain * 32767).astype(np.int32)
    noise_q = np.round(noise * gain * 32767).astype(np.int32)
    noisy_q = clean_q + noise_q

    meta = {
        "voice": voice.id,
        "engine": voice.engine,
        "voice_factors": sorted(voice.factors),
        "utterances": utterances,
        "text_ids": [u["text_id"] for u in utterances],
        "noise_type": "+".join(kinds),
        "noise": components,
        "snr_db": round(snr_db, 4),
        "speech_level_dbfs": round(level_db, 3),
        "gain_db": round(20 * np.log10(gain), 4),
        "seconds": config.seconds,
        "rate": rate,
    }
    return Clip(clean_q.astype(np.int16), noisy_q.astype(np.int16), meta)
