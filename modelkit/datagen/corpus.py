"""Recorded speech and recorded sounds that Debian packages ship, split by speaker and by package.

Files are found through `dpkg -L`, so only files of the named package are used (whatever else
shares its folders), decoded with soundfile (Ogg Vorbis and WAV), mixed to mono and resampled.
Each file is cut to MAX_SECONDS so that a few long music tracks cannot crowd out the rest.

Split rule: a speaker (a klettres language, a hedgewars voice pack) belongs to one split as a
whole, and so does a noise package; the tables below are that rule. Packages reserved for
independent judging are refused outright, whatever a table says.
"""

from __future__ import annotations

import functools
import hashlib
import os
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .audio import resample
from .splits import SPLITS
from .text import MissingSource

MAX_SECONDS = 60.0

# Never to be read by training or our own held-out sets.
RESERVED_PACKAGES = frozenset(
    {
        "ktuberling-data",
        "freedoom",
        "supertuxkart-data",
        "sound-theme-freedesktop",
        "ufoai-sound",
        "lincity-ng-data",
        "warzone2100-data",
        "warzone2100-music",
    }
)

# (package, path pattern, speaker from the match); every speaker below is assigned a split.
SPEECH_SOURCES = (
    (
        "klettres-data",
        r"^/usr/share/klettres/(?P<speaker>[a-zA-Z_]+)/(alpha|syllab)/[^/]+\.ogg$",
        "klettres",
    ),
    (
        "hedgewars-data",
        r"^/usr/share/games/hedgewars/Data/Sounds/voices/(?P<speaker>[^/]+)/[^/]+\.ogg$",
        "hedgewars",
    ),
)
# Held-out speakers; every other speaker of a source trains. The Robot pack is processed to
# sound mechanical and is not used as speech at all.
EVAL_SPEAKERS = frozenset(
    {
        "klettres:it",
        "klettres:nl",
        "klettres:cs",
        "klettres:pt_BR",
        "klettres:uk",
        "hedgewars:Mobster",
        "hedgewars:Singer",
        "hedgewars:Default_pl",
    }
)
EXCLUDED_SPEAKERS = frozenset({"hedgewars:Robot"})

# (package, path pattern, split). Music is told from effects by the folder or name.
NOISE_SOURCES = (
    (
        "hedgewars-data",
        r"^/usr/share/games/hedgewars/Data/(Sounds/[^/]+|Music/[^/]+)\.ogg$",
        "train",
    ),
    ("extremetuxracer-data", r"^/usr/share/games/etr/(music|sounds)/[^/]+\.(ogg|wav)$", "train"),
    ("pingus-data", r"^/usr/share/games/pingus/data/sounds/[^/]+\.wav$", "train"),
    ("lomiri-sounds", r"^/usr/share/sounds/lomiri/.+\.(ogg|wav)$", "train"),
    ("sound-icons", r"^/usr/share/sounds/sound-icons/[^/]+\.wav$", "train"),
    ("alsa-utils", r"^/usr/share/sounds/alsa/Noise\.wav$", "train"),
    ("frozen-bubble-data", r"^/usr/share/games/frozen-bubble/snd/[^/]+\.ogg$", "eval"),
    ("neverball-common", r"^/usr/share/games/neverball/(bgm|snd)/.+\.ogg$", "eval"),
    ("tuxtype-data", r"^/usr/share/tuxtype/.*sounds/[^/]+\.(ogg|wav)$", "eval"),
    ("gnome-audio", r"^/usr/share/sounds/.+\.wav$", "eval"),
    ("oxygen-sounds", r"^/usr/share/sounds/[^/]+\.ogg$", "eval"),
)
_MUSIC = re.compile(r"/(music|Music|bgm|ringtones)/|zik", re.IGNORECASE)


@dataclass(frozen=True)
class Sound:
    key: str  # package/path relative to the package's data folder
    package: str
    group: str  # the speaker of speech, "music" or "effects" for noise
    audio: np.ndarray  # float32 at the pool's rate


def speech_split(speaker: str) -> str | None:
    """speech_split(speaker) -> 'train' | 'eval' | None (not used)
    --
    """
    if speaker in EXCLUDED_SPEAKERS:
        return None
    return "eval" if speaker in EVAL_SPEAKERS else "train"


@functools.lru_cache(maxsize=None)
def package_files(package: str) -> tuple[str, ...]:
    """package_files(package) -> the package's regular files, () when not installed
    --
    """
    if package in RESERVED_PACKAGES:
        raise ValueError(f"{package} is reserved for independent judging and never used here")
    proc = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
    if proc.returncode != 0:
        return ()
    return tuple(p for p in proc.stdout.splitlines() if os.path.isfile(p) and not os.path.islink(p))


def _decode(path: str, rate: int) -> np.ndarray:
    import soundfile

    x, r = soundfile.read(
        path, dtype="float32", always_2d=True, frames=int(MAX_SECONDS * 48000 * 4)
    )
    x = x.mean(axis=1)[: int(MAX_SECONDS * r)]
    y = resample(x, r, rate)
    # Packaged game sounds often start and end with digital silence; it carries nothing.
    nz = np.nonzero(np.abs(y) > 1e-4)[0]
    return y[nz[0] : nz[-1] + 1].astype(np.float32) if len(nz) else y[:0]


def _listing(kind: str, split: str) -> list[tuple[str, str, str]]:
    """(package, path, group) of the split's files, sorted, duplicates by content dropped."""
    out = []
    if kind == "speech":
        for package, pattern, prefix in SPEECH_SOURCES:
            rx = re.compile(pattern)
            for path in package_files(package):
                m = rx.match(path)
                if m:
                    speaker = f"{prefix}:{m.group('speaker')}"
                    if speech_split(speaker) == split:
                        out.append((package, path, speaker))
    else:
        for package, pattern, owner in NOISE_SOURCES:
            if owner != split:
                continue
            rx = re.compile(pattern)
            for path in package_files(package):
                if rx.match(path):
                    out.append((package, path, "music" if _MUSIC.search(path) else "effects"))
    seen, unique = set(), []
    for package, path, group in sorted(out):
        digest = hashlib.sha256(Path(path).read_bytes()).hexdigest()
        if digest not in seen:
            seen.add(digest)
            unique.append((package, path, group))
    return unique


def _cache_path(cache: Path | None, kind: str, split: str, rate: int, listing) -> Path | None:
    if cache is None:
        return None
    fp = hashlib.sha256("\n".join(p for _, p, _ in listing).encode()).hexdigest()[:12]
    return Path(cache) / f"{kind}-{split}-{rate}-{fp}.npz"


def load_pool(kind: str, split: str, rate: int, cache: str | Path | None = None) -> list[Sound]:
    """load_pool(kind, split, rate, cache=None) -> sounds
    --

    kind is "speech" or "noise". With a cache folder the decoded pool is kept there as one
    .npz keyed by the file list, so later runs skip decoding.
    """
    if kind not in ("speech", "noise"):
        raise ValueError(f"kind {kind!r} is not 'speech' or 'noise'")
    if split not in SPLITS:
        raise ValueError(f"split {split!r} is not one of {', '.join(SPLITS)}")
    listing = _listing(kind, split)
    if not listing:
        packages = sorted({p for p, *_ in (SPEECH_SOURCES if kind == "speech" else NOISE_SOURCES)})
        raise MissingSource(
            f"no recorded {kind} for the {split} split; install {' '.join(packages)} "
            "with `make data-deps`"
        )
    path = _cache_path(cache, kind, split, rate, listing)
    if path is not None and path.exists():
        with np.load(path, allow_pickle=False) as z:
            audio = z["audio"]
            bounds = z["bounds"]
        return [
            Sound(_key(p, path_), p, g, audio[bounds[i] : bounds[i + 1]])
            for i, (p, path_, g) in enumerate(listing)
        ]
    sounds = [Sound(_key(p, f), p, g, _decode(f, rate)) for p, f, g in listing]
    if path is not None:
        path.parent.mkdir(parents=True, exist_ok=True)
        bounds = np.cumsum([0] + [len(s.audio) for s in sounds])
        tmp = path.with_suffix(".tmp.npz")
        np.savez(tmp, audio=np.concatenate([s.audio for s in sounds]), bounds=bounds)
        os.replace(tmp, path)
    return sounds


def _key(package: str, path: str) -> str:
    return f"{package}:{path}"


def describe(sounds: list[Sound], rate: int) -> dict:
    """describe(sounds, rate) -> {group: {"package", "files", "seconds"}}
    --
    """
    out: dict[str, dict] = {}
    for s in sounds:
        d = out.setdefault(s.group, {"package": s.package, "files": 0, "seconds": 0.0})
        d["files"] += 1
        d["seconds"] += len(s.audio) / rate
    return {g: {**d, "seconds": round(d["seconds"], 1)} for g, d in sorted(out.items())}
