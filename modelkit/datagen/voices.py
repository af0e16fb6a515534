"""The text-to-speech voices that Debian packages, and how each is driven.

A voice is described by its factors: the accent and the variant of an espeak-ng voice, the
recorded speaker behind a flite or festival voice (the same speaker can sit behind voices of
both engines). The held-out split owns whole factors, so no held-out accent, variant or
speaker is ever heard in training, in the target speech or in babble.
"""

from __future__ import annotations

import atexit
import multiprocessing.util
import os
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass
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
        "m1",
        "m2",
        "m4",
        "m5",
        "m7",
        "m8",
        "f1",
        "f3",
        "f4",
        "klatt",
        "klatt2",
        "klatt4",
        "klatt5",
        "klatt6",
        "adam",
        "Alex",
        "Alicia",
        "Andy",
        "Annie",
        "antonio",
        "aunty",
        "benjamin",
        "boris",
        "caleb",
        "croak",
        "Denis",
        "Diogo",
        "ed",
        "edward",
        "edward2",
        "Gene",
        "Gene2",
        "grandma",
        "grandpa",
        "gustave",
        "Henrique",
        "iven",
        "iven2",
        "iven3",
        "iven4",
        "Jacky",
        "john",
        "kaukovalta",
        "Lee",
        "marcelo",
        "Marco",
        "Mario",
        "max",
        "Michael",
        "michel",
        "miguel",
        "Mike",
        "Nguyen",
        "norbert",
        "pablo",
        "paul",
        "pedro",
        "rob",
        "robert",
        "sandro",
        "shelby",
        "steph",
        "steph3",
        "Storm",
        "travis",
        "victor",
        "zac",
    ),
    "eval": (
        "m3",
        "m6",
        "f2",
        "f5",
        "klatt3",
        "Andrea",
        "belinda",
        "david",
        "Hugo",
        "linda",
        "quincy",
        "steph2",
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

_BINARIES = {"espeak-ng": ("espeak-ng",), "flite": ("flite",), "festival": ("festival",)}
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
# Interpreter heap in cells; the default reserves and clears about 320 MB per interpreter.
_FESTIVAL_HEAP = 2_000_000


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
                out.append(
                    Voice(
                        f"espeak-ng:{accent}+{variant}",
                        "espeak-ng",
                        f"{accent}+{variant}",
                        frozenset({f"espeak-ng:accent:{accent}", f"espeak-ng:variant:{variant}"}),
                    )
                )
    for engine, table in (("flite", _FLITE_VOICES), ("festival", _FESTIVAL_VOICES)):
        if engine in engines:
            for name, speaker, f0 in table[split]:
                out.append(
                    Voice(f"{engine}:{name}", engine, name, frozenset({f"speaker:{speaker}"}), f0)
                )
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


def draw_voice(
    rng: np.random.Generator, pool: list[Voice], avoid: frozenset[str] = frozenset()
) -> Voice:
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
    return Prosody(
        float(rng.uniform(-1, 1)), float(rng.uniform(-1, 1)), int(rng.integers(94, 107)) / 100
    )


def _command(voice: Voice, prosody: Prosody, text_path: str, wav_path: str) -> list[str]:
    stretch = 1.2 ** (-prosody.tempo)
    if voice.engine == "espeak-ng":
        return [
            "espeak-ng",
            "-v",
            voice.name,
            "-p",
            str(int(round(50 + 25 * prosody.pitch))),
            "-s",
            str(int(round(175 * 1.25**prosody.tempo))),
            "-w",
            wav_path,
            "-f",
            text_path,
        ]
    cmd = ["flite", "-voice", voice.name, "--setf", f"duration_stretch={stretch:.4f}"]
    if voice.base_f0 is not None:
        cmd += ["--setf", f"int_f0_target_mean={voice.base_f0 * 1.2**prosody.pitch:.2f}"]
    return cmd + ["-f", text_path, "-o", wav_path]


def _festival_expr(voice: Voice, prosody: Prosody, text: str, wav_path: str) -> str:
    # Every setting that varies is set on every call, so the output does not depend on what
    # the session rendered before.
    setup = [
        f"(voice_{voice.name})",
        f"(Parameter.set 'Duration_Stretch {1.2 ** (-prosody.tempo):.4f})",
    ]
    if voice.base_f0 is not None:
        setup.append(
            f"(set! int_lr_params '((target_f0_mean {voice.base_f0 * 1.2**prosody.pitch:.2f}) "
            "(target_f0_std 14) (model_f0_mean 170) (model_f0_std 34)))"
        )
    quoted = text.replace("\\", " ").replace('"', " ")
    return f'(begin {" ".join(setup)} (utt.save.wave (SynthText "{quoted}") "{wav_path}" \'riff))'


class _FestivalSession:
    """One festival interpreter per process: starting festival costs about a second (it sets
    up a large heap), rendering a sentence a few tens of milliseconds. Completion is signalled
    by a marker file the interpreter creates after each request, since its standard output is
    buffered when it is a pipe."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zor-festival-")
        self.log = open(os.path.join(self.dir, "stderr.log"), "w+")
        self.proc = subprocess.Popen(
            ["festival", "--pipe", "--heap", str(_FESTIVAL_HEAP)],
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            stderr=self.log,
            text=True,
            env={**os.environ, "LC_ALL": "C"},
        )
        self.count = 0

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _errors(self) -> str:
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()[-400:].strip()

    def render(self, voice: Voice, text: str, prosody: Prosody) -> tuple[np.ndarray, int]:
        self.count += 1
        wav = os.path.join(self.dir, f"{self.count}.wav")
        marker = os.path.join(self.dir, f"{self.count}.done")
        try:
            self.proc.stdin.write(_festival_expr(voice, prosody, text, wav) + "\n")
            self.proc.stdin.write(f'(fclose (fopen "{marker}" "w"))\n')
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise RuntimeError(
                f"{voice.id}: festival stopped on {text!r}: {self._errors()}"
            ) from None
        deadline = time.monotonic() + _TIMEOUT_S
        delay = 0.001
        while not os.path.exists(marker):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{voice.id}: festival stopped on {text!r}: {self._errors()}")
            time.sleep(delay)
            delay = min(delay * 2, 0.02)
        os.remove(marker)
        if not os.path.exists(wav):
            raise RuntimeError(f"{voice.id} failed on {text!r}: {self._errors()}")
        try:
            return read_wav(wav)
        finally:
            os.remove(wav)


_festival: dict[tuple[int, str], _FestivalSession] = {}


def _festival_session(voice: Voice) -> _FestivalSession:
    # Keyed by process, since a forked worker must not write into its parent's interpreter,
    # and by voice: after the HTS voice has run, the diphone voices' output in the same
    # interpreter varies from call to call.
    key = (os.getpid(), voice.name)
    if key not in _festival:
        if not any(k[0] == key[0] for k in _festival):
            # Worker processes of a pool skip atexit handlers but run these finalizers.
            multiprocessing.util.Finalize(None, _close_festival, exitpriority=10)
        _festival[key] = _FestivalSession()
    return _festival[key]


@atexit.register
def _close_festival() -> None:
    for key in [k for k in _festival if k[0] == os.getpid()]:
        _festival.pop(key).close()


def synthesize(voice: Voice, text: str, prosody: Prosody) -> tuple[np.ndarray, int]:
    """synthesize(voice, text, prosody) -> (samples, native rate)
    --

    Renders text with the voice's engine; the tract factor is not applied here.
    """
    if voice.engine == "festival":
        session = _festival_session(voice)
        try:
            return session.render(voice, text, prosody)
        except RuntimeError:
            # A fresh interpreter for the next request, in case this one is in a bad state.
            _festival.pop((os.getpid(), voice.name)).close()
            raise
    with tempfile.TemporaryDirectory(prefix="zor-datagen-") as tmp:
        text_path = os.path.join(tmp, "text.txt")
        wav_path = os.path.join(tmp, "out.wav")
        Path(text_path).write_text(text + "\n", "ascii")
        cmd = _command(voice, prosody, text_path, wav_path)
        proc = subprocess.run(
            cmd,
            capture_output=True,
            text=True,
            timeout=_TIMEOUT_S,
            env={**os.environ, "LC_ALL": "C"},
        )
        if proc.returncode != 0 or not os.path.exists(wav_path):
            raise RuntimeError(
                f"{voice.id} failed on {text!r} (exit {proc.returncode}): {proc.stderr.strip()[:400]}"
            )
        return read_wav(wav_path)
