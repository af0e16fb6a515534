"""Simulated rooms: impulse responses from the image-source method for the early part and a
statistical tail for the late reverberation.

A room gives two responses from one source to one microphone: `full` (what the microphone
hears) and `early` (the direct path and the reflections that arrive within EARLY_MS of it),
which is the training target. Early reflections colour speech but do not smear it, and a
causal model cannot remove them without damaging the direct sound; the late tail is what
listeners hear as reverberation and what the model learns to take away.

The image-source method needs an order that grows with the reverberation time (a 1 s room of
a few metres needs order 100, millions of images), so images are computed up to a fixed order
that covers the early window, and the tail beyond it is exponentially decaying noise whose
level follows the diffuse-field relation between distance, volume and RT60.
"""

from __future__ import annotations

import functools
from dataclasses import dataclass

import numpy as np
from scipy import signal

from .splits import SPLITS

SOUND_SPEED = 343.0
EARLY_MS = 50.0
RT60_RANGE = (0.1, 1.0)
_MAX_ORDER = 10
_TAIL_FADE_MS = 10.0
# Rooms of the held-out split come from their own random stream; the split also widens the
# shape of the rooms a little (see draw_room), so held-out rooms are new geometry, not only new
# instances of the training draw.
_ROOM_SEED = {"train": 0x70A, "eval": 0xE7A1}


@dataclass(frozen=True)
class Room:
    id: str
    dims: tuple[float, float, float]
    rt60: float
    distance: float
    full: np.ndarray  # float32 impulse response, direct path at `direct` samples
    early: np.ndarray  # the same up to EARLY_MS after the direct path, then nothing
    direct: int

    def meta(self) -> dict:
        return {
            "id": self.id,
            "dims": [round(d, 2) for d in self.dims],
            "rt60": round(self.rt60, 3),
            "distance": round(self.distance, 2),
        }


def draw_room(rng: np.random.Generator, split: str, rate: int, index: int) -> Room:
    """draw_room(rng, split, rate, index) -> Room
    --

    Training rooms are 3-10 m long, 2.5-8 m wide, 2.4-4 m high; held-out rooms 3.5-12 m by
    2.5-9 m by 2.5-4.5 m. RT60 is uniform over RT60_RANGE in both.
    """
    import pyroomacoustics as pra

    if split == "train":
        dims = np.array([rng.uniform(3, 10), rng.uniform(2.5, 8), rng.uniform(2.4, 4)])
    else:
        dims = np.array([rng.uniform(3.5, 12), rng.uniform(2.5, 9), rng.uniform(2.5, 4.5)])
    rt60 = float(rng.uniform(*RT60_RANGE))
    # Sabine's formula cannot reach a short RT60 in a large room; the absorption is capped and
    # the RT60 recorded is the one the room can have.
    volume = float(np.prod(dims))
    surface = 2 * (dims[0] * dims[1] + dims[0] * dims[2] + dims[1] * dims[2])
    absorption = min(0.99, 0.161 * volume / (surface * rt60))
    rt60 = 0.161 * volume / (surface * absorption)
    margin = 0.5
    mic = np.array([rng.uniform(margin, d - margin) for d in dims])
    mic[2] = rng.uniform(0.8, min(2.0, dims[2] - margin))
    for _ in range(100):
        src = np.array([rng.uniform(margin, d - margin) for d in dims])
        src[2] = rng.uniform(1.0, min(2.0, dims[2] - margin))
        distance = float(np.linalg.norm(src - mic))
        if 0.3 <= distance <= 4.0:
            break

    def response(order: int) -> np.ndarray:
        room = pra.ShoeBox(
            dims, fs=rate, materials=pra.Material(absorption), max_order=order, air_absorption=False
        )
        room.add_source(src)
        room.add_microphone(mic)
        room.compute_rir()
        return np.asarray(room.rir[0][0], np.float64)

    ism = response(_MAX_ORDER)
    # The direct path alone (order 0) gives its energy in the simulator's own scale.
    direct_energy = float(np.sum(response(0) ** 2))
    direct = int(round(distance / SOUND_SPEED * rate)) + pra.constants.get("frac_delay_length") // 2
    early_end = direct + int(EARLY_MS * rate / 1000)
    length = direct + int(rt60 * rate * 1.1) + 1
    full = np.zeros(max(length, len(ism)))
    full[: len(ism)] = ism
    # Late tail: the diffuse field holds (distance / critical distance)**2 of the direct energy,
    # decaying by 60 dB per RT60; what the images up to the fixed order already hold after the
    # early window is replaced by it.
    critical = 0.057 * np.sqrt(volume / rt60)
    reverberant_energy = direct_energy * (distance / critical) ** 2
    t = np.arange(len(full) - early_end) / rate
    decay = np.exp(-6.9078 * t / rt60)
    rate_const = 13.8155 / rt60  # energy decays as exp(-rate_const * t)
    late_fraction = np.exp(-rate_const * EARLY_MS / 1000)
    tail = rng.standard_normal(len(t)) * decay
    # High frequencies decay faster in real rooms: a gentle low-pass that closes over time.
    b, a = signal.butter(1, min(0.95, 6000 / (rate / 2)), btype="low")
    tail = 0.5 * tail + 0.5 * signal.lfilter(b, a, tail)
    tail *= np.sqrt(reverberant_energy * late_fraction / max(np.sum(tail**2), 1e-20))
    fade = min(len(t), int(_TAIL_FADE_MS * rate / 1000))
    ramp = np.ones(len(t))
    ramp[:fade] = np.linspace(0, 1, fade)
    late_ism = full[early_end:].copy()
    late_ism[fade:] = 0
    full[early_end:] = late_ism * (1 - ramp) + tail * ramp
    early = full.copy()
    early[early_end:] = 0
    # Unit energy on the direct path: levels are set later on the target speech.
    scale = 1.0 / np.sqrt(direct_energy)
    return Room(
        f"{split}-room-{index:05d}",
        tuple(float(d) for d in dims),
        float(rt60),
        distance,
        (full * scale).astype(np.float32),
        (early * scale).astype(np.float32),
        direct,
    )


@functools.lru_cache(maxsize=8)
def room_bank(split: str, rate: int, count: int) -> tuple[Room, ...]:
    """room_bank(split, rate, count) -> rooms
    --

    The split's first `count` rooms; room i is the same in every run and every count.
    """
    if split not in _ROOM_SEED:
        raise ValueError(f"split {split!r} is not one of {', '.join(SPLITS)}")
    out = []
    for i in range(count):
        rng = np.random.default_rng(np.random.SeedSequence(_ROOM_SEED[split], spawn_key=(rate, i)))
        out.append(draw_room(rng, split, rate, i))
    return tuple(out)


def reverberate(x: np.ndarray, room: Room) -> tuple[np.ndarray, np.ndarray]:
    """reverberate(x, room) -> (reverberant, early), both as long as x
    --

    Both are shifted back by the direct-path delay, so the target stays aligned with the dry
    speech.
    """
    n = len(x)
    full = signal.fftconvolve(x, room.full)[room.direct : room.direct + n]
    early = signal.fftconvolve(x, room.early)[room.direct : room.direct + n]
    return full, early
