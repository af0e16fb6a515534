"""Writes a split: clean/ and noisy/ WAV pairs and manifest.json, written last so a directory
with a manifest is complete."""

from __future__ import annotations

import functools
import hashlib
import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

from . import noise as noise_mod
from . import text as text_mod
from .audio import check_rate, write_wav
from .mix import Config, make_clip
from .splits import SPLITS
from .voices import require_engines, voice_pool

MANIFEST = "manifest.json"
FORMAT = "zor-datagen/1"
_OWN_ENTRIES = {"clean", "noisy", MANIFEST, MANIFEST + ".tmp"}
_SOURCE_PACKAGES = (
    "espeak-ng",
    "espeak-ng-data",
    "flite",
    "festival",
    "festvox-kallpc16k",
    "festvox-kdlpc16k",
    "festvox-us-slt-hts",
    "wamerican",
    "wbritish",
    "fortunes-min",
    "fortunes",
    "sound-icons",
    "gnome-audio",
    "alsa-utils",
)


def validate(config: Config, split: str, count: int) -> None:
    """validate(config, split, count) -> None
    --

    Checks arguments and that every source the run will draw from is installed, before any
    file is written.
    """
    if split not in SPLITS:
        raise ValueError(f"split {split!r} is not one of {', '.join(SPLITS)}")
    if not isinstance(count, int) or count < 1:
        raise ValueError(f"count {count!r} must be a positive integer")
    check_rate(config.rate)
    if not 0.5 <= config.seconds <= 600:
        raise ValueError(f"clip length {config.seconds!r} s is out of range (0.5 to 600 s)")
    unknown = [t for t in config.noise_types if t not in noise_mod.NOISE_TYPES]
    if unknown or not config.noise_types:
        raise ValueError(
            f"noise types {', '.join(unknown) or '(none)'} not known; choose from "
            f"{', '.join(noise_mod.NOISE_TYPES)}"
        )
    if not config.engines:
        raise ValueError("at least one text-to-speech engine is needed")
    if "babble" in config.noise_types:
        pool = voice_pool(split, config.engines)
        alone = [v.id for v in pool if all(v.factors & w.factors for w in pool)]
        if alone:
            raise ValueError(
                f"babble needs, for every voice, another voice of the {split} split with a "
                f"different speaker, accent and variant; {alone[0]} has none with engines "
                f"{','.join(config.engines)}; add engines or leave out babble"
            )
    # What is installed is checked last: the messages above hold on any machine.
    require_engines(config.engines)
    text_mod.require_sources(split)
    if "recorded" in config.noise_types:
        noise_mod.require_recorded(split)


def _package_versions() -> dict[str, str]:
    proc = subprocess.run(
        [
            "dpkg-query",
            "-W",
            "-f",
            "${Package} ${Version} ${db:Status-Status}\n",
            *_SOURCE_PACKAGES,
        ],
        capture_output=True,
        text=True,
    )
    out = {}
    for line in proc.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == "installed":
            out[parts[0]] = parts[1]
    return out


def _fingerprint(items) -> str:
    h = hashlib.sha256()
    for item in items:
        h.update(item.encode())
        h.update(b"\0")
    return h.hexdigest()[:16]


def sources(config: Config, split: str) -> dict:
    """sources(config, split) -> dict
    --

    What a run drew from: package versions and fingerprints of the split's pools. Two runs with
    the same seed and the same sources write the same bytes.
    """
    return {
        "packages": _package_versions(),
        "voices": _fingerprint(v.id for v in voice_pool(split, config.engines)),
        "fortunes": _fingerprint(t.id for t in text_mod.fortune_pool(split)[0]),
        "words": _fingerprint(text_mod.word_pool(split)),
        "recorded": [k for k, _ in noise_mod.recorded_pool(split)],
    }


def _prepare(target: Path, overwrite: bool) -> None:
    if target.exists() and any(target.iterdir()):
        if not overwrite:
            raise FileExistsError(f"{target} is not empty; pass --overwrite to replace it")
        foreign = sorted(p.name for p in target.iterdir() if p.name not in _OWN_ENTRIES)
        if foreign:
            raise FileExistsError(
                f"{target} holds files the generator did not write ({', '.join(foreign[:5])}); "
                "not removing it"
            )
        shutil.rmtree(target)
    (target / "clean").mkdir(parents=True, exist_ok=True)
    (target / "noisy").mkdir(parents=True, exist_ok=True)


def _write_one(index: int, *, target: str, config: Config, split: str, seed: int) -> dict:
    clip = make_clip(config, split, seed, index)
    name = f"{split}-{index:06d}.wav"
    write_wav(os.path.join(target, "clean", name), clip.clean / 32767.0, config.rate)
    write_wav(os.path.join(target, "noisy", name), clip.noisy / 32767.0, config.rate)
    return {"id": name[:-4], "clean": f"clean/{name}", "noisy": f"noisy/{name}", **clip.meta}


class Progress:
    """Progress on stderr: one rewritten line on a terminal, a line per 5 % otherwise."""

    def __init__(self, total: int, label: str, enabled: bool = True, stream=None):
        self.total, self.label, self.enabled = total, label, enabled
        self.stream = stream or sys.stderr
        self.tty = hasattr(self.stream, "isatty") and self.stream.isatty()
        self.start = time.monotonic()
        self.last_shown = -1.0
        self.step = max(1, total // 20)

    def update(self, done: int) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        final = done == self.total
        if self.tty and not final and now - self.last_shown < 0.2:
            return
        if not self.tty and not final and done % self.step:
            return
        self.last_shown = now
        elapsed = now - self.start
        rate = done / elapsed if elapsed > 0 else 0.0
        eta = (self.total - done) / rate if rate > 0 else 0.0
        line = (
            f"{self.label}: {done}/{self.total} ({100 * done // self.total}%) "
            f"{rate:.1f} clips/s, {_duration(elapsed)} elapsed, ~{_duration(eta)} left"
        )
        end = "\n" if final or not self.tty else ""
        self.stream.write(("\r" if self.tty else "") + line + end)
        self.stream.flush()


def _duration(seconds: float) -> str:
    s = int(seconds)
    return f"{s // 3600}h{s % 3600 // 60:02d}m" if s >= 3600 else f"{s // 60}m{s % 60:02d}s"


def generate(
    out: str | Path,
    split: str,
    count: int,
    seed: int = 0,
    config: Config = Config(),
    jobs: int = 1,
    overwrite: bool = False,
    progress: bool = True,
) -> Path:
    """generate(out, split, count, seed=0, config=Config(), jobs=1, overwrite=False, progress=True) -> Path
    --

    Writes `count` clips of the split under out/<split>/ and returns the manifest's path.
    """
    validate(config, split, count)
    if not isinstance(jobs, int) or jobs < 1:
        raise ValueError(f"jobs {jobs!r} must be a positive integer")
    target = Path(out) / split
    _prepare(target, overwrite)
    work = functools.partial(_write_one, target=str(target), config=config, split=split, seed=seed)
    meter = Progress(count, f"datagen {split}", progress)
    items: list[dict] = []
    if jobs == 1:
        for i in range(count):
            items.append(work(i))
            meter.update(len(items))
    else:
        # Each clip has its own random stream, so the workers' order changes nothing.
        with multiprocessing.get_context("forkserver").Pool(jobs) as pool:
            for item in pool.imap(work, range(count)):
                items.append(item)
                meter.update(len(items))
            # Let the workers exit on their own (leaving the block would kill them), so they
            # close their festival interpreters.
            pool.close()
            pool.join()
    manifest = {
        "format": FORMAT,
        "split": split,
        "seed": seed,
        "count": count,
        "config": config.as_dict(),
        "sources": sources(config, split),
        "items": items,
    }
    tmp = target / (MANIFEST + ".tmp")
    tmp.write_text(json.dumps(manifest, indent=1) + "\n")
    os.replace(tmp, target / MANIFEST)
    return target / MANIFEST
