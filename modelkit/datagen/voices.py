"""The text-to-speech voices that Debian packages, and how each is driven.

A voice is described by its factors: the accent and the variant of an espeak-ng voice, the
recorded speaker behind a flite or festival voice (the same speaker can sit behind voices of
both engines). The held-out split owns whole factors, so no held-out accent, variant or
speaker is ever heard in training, in the target speech or in babble.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from .audio import read_wav
from .text import MissingSource

ENGINES = ("espeak-ng", "flite", "festival")

# Accents of espeak-ng's own English voices (the MBROLA ones need a separate synthesiser).
_ESPEAK_ACCENTS = {
    "train": ("en-gb", "en-us", "en-gb-x-gbclan", "en-gb-x-rp", "en-gb-x-gbcwmd", "en-us-nyc"),
    "eval": ("en-gb-scotland", "en-029"),
}
# Variants that still sound like a person; whispers, robots and effects are left out.
_ESPEAK_VARIANTS = {
    "train": (
        "m1", "m2", "m4", "m5", "m7", "m8", "f1", "f3", "f4", "klatt", "klatt2", "klatt4",
        "klatt5", "klatt6", "adam", "Alex", "Alicia", "Andy", "Annie", "antonio", "aunty",
        "benjamin", "boris", "caleb", "croak", "Denis", "Diogo", "ed", "edward", "edward2",
        "Gene", "Gene2", "grandma", "grandpa", "gustave", "Henrique", "iven", "iven2", "iven3",
        "iven4", "Jacky", "john", "kaukovalta", "Lee", "marcelo", "Marco", "Mario", "max",
        "Michael", "michel", "miguel", "Mike", "Nguyen", "norbert", "pablo", "paul", "pedro",
        "rob", "robert", "sandro", "shelby", "steph", "steph3", "Storm", "travis", "victor",
        "zac",
    ),
    "eval": (
        "m3", "m6", "f2", "f5", "klatt3", "Andrea", "belinda", "david", "Hugo", "linda",
        "quincy", "steph2",
    ),
}
# (engine voice name, recorded speaker, base f0 in Hz or None where the engine ignores it)
_FLITE_VOICES = {
    "train": (("kal16", "kal", 105.0), ("awb", "awb", 110.0), ("slt", "slt", 170.0)),
    "eval": (("rms", "rms", None),),
}
_FESTIVAL_VOICES = {
    "train": (("kal_diphone", "kal", 105.0), ("cmu_us_slt_arctic_hts", "slt", None)),
    "eval": (("ked_diphone", "ked", 105.0),),
}
# Engines are drawn with these weights, then a voice within the engine, so espeak-ng's many
# voices do not crowd out the recorded-speaker voices.
_ENGINE_WEIGHTS = {"espeak-ng": 0.5, "flite": 0.25, "festival": 0.25}

_BINARIES = {"espeak-ng": ("espeak-ng",), "flite": ("flite",), "festival": ("text2wave",)}
_PACKAGES = {
    "espeak-ng": "espeak-ng",
    "flite": "flite",
    "festival": "festival festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts",
}
_FESTIVAL_VOICE_DIRS = {
    "kal_diphone": "english/kal_diphone",
    "ked_diphone": "english/ked_diphone",
    "cmu_us_slt_arctic_hts": "us/cmu_us_slt_arctic_hts",
}
_TIMEOUT_S = 120


@dataclass(frozen=True)
class Voice:
    id: str
    engine: str
    name: str
    factors: frozenset[str]
    base_f0: float | None = None


@dataclass(frozen=True)
class Prosody:
    """Random controls in [-1, 1] mapped per engine, plus a vocal-tract/speed factor applied
    to every engine by resampling (which the engines without pitch control rely on)."""

    pitch: float
    tempo: float
    tract: float

    def as_dict(self) -> dict:
        return {"pitch": round(self.pitch, 4), "tempo": round(self.tempo, 4), "tract": self.tract}


def voice_pool(split: str, engines: tuple[str, ...] = ENGINES) -> list[Voice]:
    """voice_pool(split, engines) -> voices of the split
    --
    """
    out: list[Voice] = []
    if "espeak-ng" in engines:
        for accent in _ESPEAK_ACCENTS[split]:
            for variant in _ESPEAK_VARIANTS[split]:
                out.append(Voice(
                    f"espeak-ng:{accent}+{variant}", "espeak-ng", f"{accent}+{variant}",
                    frozenset({f"espeak-ng:accent:{accent}", f"espeak-ng:variant:{variant}"}),
                ))
    for engine, table in (("flite", _FLITE_VOICES), ("festival", _FESTIVAL_VOICES)):
        if engine in engines:
            for name, speaker, f0 in table[split]:
                out.append(Voice(f"{engine}:{name}", engine, name, frozenset({f"speaker:{speaker}"}), f0))
    return out


def all_factors(split: str) -> set[str]:
    """all_factors(split) -> every voice factor the split may use
    --
    """
    return set().union(*(v.factors for v in voice_pool(split)))


def require_engines(engines: tuple[str, ...]) -> None:
    """require_engines(engines) -> None
    --

    Raises MissingSource naming the Debian packages of any engine that is not installed.
    """
    for engine in engines:
        if engine not in ENGINES:
            raise ValueError(f"unknown engine {engine!r}; known: {', '.join(ENGINES)}")
        missing = [b for b in _BINARIES[engine] if shutil.which(b) is None]
        if engine == "festival" and not missing:
            root = Path("/usr/share/festival/voices")
            missing = [n for n, d in _FESTIVAL_VOICE_DIRS.items() if not (root / d).is_dir()]
        if missing:
            raise MissingSource(
                f"text-to-speech engine {engine} is not usable (missing: {', '.join(missing)}); "
                f"install {_PACKAGES[engine]} with `make data-deps`, or leave it out with --engines"
            )


def draw_voice(rng: np.random.Generator, pool: list[Voice], avoid: frozenset[str] = frozenset()) -> Voice:
    """draw_voice(rng, pool, avoid) -> Voice
    --

    A voice sharing no factor with `avoid` (used to keep babble talkers apart from the target).
    """
    candidates = [v for v in pool if not (v.factors & avoid)]
    if not candidates:
        raise RuntimeError("no voice left to draw")
    engines = sorted({v.engine for v in candidates}, key=ENGINES.index)
    weights = np.array([_ENGINE_WEIGHTS[e] for e in engines])
    engine = engines[int(rng.choice(len(engines), p=weights / weights.sum()))]
    of_engine = [v for v in candidates if v.engine == engine]
    return of_engine[int(rng.integers(len(of_engine)))]


def draw_prosody(rng: np.random.Generator) -> Prosody:
    """draw_prosody(rng) -> Prosody
    --
    """
    # The tract factor is quantised to hundredths so resampling stays a short rational filter.
    return Prosody(float(rng.uniform(-1, 1)), float(rng.uniform(-1, 1)), int(rng.integers(94, 107)) / 100)


def _command(voice: Voice, prosody: Prosody, text_path: str, wav_path: str) -> list[str]:
    stretch = 1.2 ** (-prosody.tempo)
    if voice.engine == "espeak-ng":
        return [
            "espeak-ng", "-v", voice.name, "-p", str(int(round(50 + 25 * prosody.pitch))),
            "-s", str(int(round(175 * 1.25**prosody.tempo))), "-w", wav_path, "-f", text_path,
        ]
    if voice.engine == "flite":
        cmd = ["flite", "-voice", voice.name, "--setf", f"duration_stretch={stretch:.4f}"]
        if voice.base_f0 is not None:
            cmd += ["--setf", f"int_f0_target_mean={voice.base_f0 * 1.2**prosody.pitch:.2f}"]
        return cmd + ["-f", text_path, "-o", wav_path]
    setup = [f"(voice_{voice.name})", f"(Parameter.set 'Duration_Stretch {stretch:.4f})"]
    if voice.base_f0 is not None:
        setup.append(
            f"(set! int_lr_params '((target_f0_mean {voice.base_f0 * 1.2**prosody.pitch:.2f}) "
            "(target_f0_std 14) (model_f0_mean 170) (model_f0_std 34)))"
        )
    return ["text2wave", "-eval", "(begin " + " ".join(setup) + ")", text_path, "-o", wav_path]


def synthesize(voice: Voice, text: str, prosody: Prosody) -> tuple[np.ndarray, int]:
    """synthesize(voice, text, prosody) -> (samples, native rate)
    --

    Renders text with the voice's engine; the tract factor is not applied here.
    """
    with tempfile.TemporaryDirectory(prefix="zor-datagen-") as tmp:
        text_path = os.path.join(tmp, "text.txt")
        wav_path = os.path.join(tmp, "out.wav")
        Path(text_path).write_text(text + "\n", "ascii")
        cmd = _command(voice, prosody, text_path, wav_path)
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=_TIMEOUT_S,
                              env={**os.environ, "LC_ALL": "C"})
        if proc.returncode != 0 or not os.path.exists(wav_path):
            raise RuntimeError(
                f"{voice.id} failed on {text!r} (exit {proc.returncode}): {proc.stderr.strip()[:400]}"
            )
        return read_wav(wav_path)
