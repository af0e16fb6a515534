"""Segment boundaries of `zor_enhance.speech_timestamps` against known ones: espeak-ng phrases
between stretches of near silence, and the held-out mixtures of `make eval-vad` (boundaries from
the clean speech's energy, no hangover).

    PYTHONPATH=build/dev/python:. python3 bench/vad_boundaries.py --data build/data

For every true segment (gaps under --min-silence merged, on both sides) the found segment that
overlaps it most; reported: median error of starts and ends, the share within one hop (16 ms)
and within two, the worst, and the true segments no found one overlaps.
"""

from __future__ import annotations

import argparse
import json
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

RATE = 16000
CELL = 160
PHRASES = (
    "the quick brown fox jumps over the lazy dog",
    "seven hundred and twelve oranges",
    "many animals live here",
    "she sells sea shells",
    "five fine fish",
    "hello world",
    "thank you very much",
    "perhaps tomorrow",
    "from here to there",
    "zero gravity",
    "it is raining again",
    "my name is john",
    "what time is it",
    "keep calm and carry on",
    "a bird in the hand",
    "under the bridge",
)
VOICES = ("en", "en-us", "en+f3")


def merge(segments, gap: int) -> list[list[int]]:
    out: list[list[int]] = []
    for s, e in sorted(segments):
        if out and s - out[-1][1] < gap:
            out[-1][1] = max(out[-1][1], e)
        else:
            out.append([s, e])
    return out


def runs(mask: np.ndarray) -> list[tuple[int, int]]:
    d = np.diff(np.concatenate([[0], mask.astype(np.int8), [0]]))
    return list(zip(np.nonzero(d == 1)[0], np.nonzero(d == -1)[0]))


def trimmed(x: np.ndarray, rate: int, range_db: float = 35.0) -> np.ndarray:
    """`x` from the centre of its first 32 ms window within `range_db` of its loudest one to
    the centre of its last: speech by the detector's labels' rule, in 1 ms steps."""
    w, step = int(0.032 * rate), max(1, rate // 1000)
    c = np.concatenate([[0.0], np.cumsum(x.astype(np.float64) ** 2)])
    starts = np.arange(0, len(x) - w, step)
    power = (c[starts + w] - c[starts]) / w
    keep = np.nonzero(power > power.max() * 10 ** (-range_db / 10))[0]
    return x[starts[keep[0]] + w // 2 : starts[keep[-1]] + w // 2]


def espeak_signal(rng: np.random.Generator) -> tuple[np.ndarray, list[tuple[int, int]]]:
    """The phrases in three voices at random levels, each between 0.4-1.2 s of -80 dBFS noise,
    and where each one is (trimmed to speech by the labels' rule)."""
    import soundfile
    from scipy.signal import resample_poly

    parts, bounds, pos = [], [], 0
    with tempfile.TemporaryDirectory() as tmp:
        for i, text in enumerate(PHRASES):
            path = f"{tmp}/{i}.wav"
            cmd = ["espeak-ng", "-v", VOICES[i % len(VOICES)], "-w", path, text]
            subprocess.run(cmd, check=True, timeout=60)
            x, rate = soundfile.read(path, dtype="float32")
            x = resample_poly(x, RATE, rate).astype(np.float32)
            x = trimmed(x, RATE) * rng.uniform(0.05, 1.0)
            gap = np.zeros(int(rng.uniform(0.4, 1.2) * RATE), np.float32)
            parts += [gap, x]
            bounds.append((pos + len(gap), pos + len(gap) + len(x)))
            pos += len(gap) + len(x)
    parts.append(np.zeros(RATE // 2, np.float32))
    x = np.concatenate(parts)
    return x + 1e-4 * rng.standard_normal(len(x)).astype(np.float32), bounds


def errors(found, truth, gap: int) -> tuple[list[int], list[int], int]:
    """Start and end errors of the found segment overlapping each true one most, and how many
    true segments no found one overlaps (missed: a detection matter, not a boundary one)."""
    starts, ends, missed = [], [], 0
    found, truth = merge(found, gap), merge(truth, gap)
    for s, e in truth:
        overlap = [min(e, fe) - max(s, fs) for fs, fe in found]
        if not overlap or max(overlap) <= 0:
            missed += 1
            continue
        fs, fe = found[int(np.argmax(overlap))]
        starts.append(fs - s)
        ends.append(fe - e)
    return starts, ends, missed


def summary(err: list[int], hop: int) -> dict:
    a = np.abs(np.array(err))
    return {
        "n": len(err),
        "median_ms": round(float(np.median(err)) / RATE * 1e3, 1),
        "within_1_hop": round(float(np.mean(a <= hop)), 3),
        "within_2_hops": round(float(np.mean(a <= 2 * hop)), 3),
        "worst_ms": round(float(a.max()) / RATE * 1e3, 1),
    }


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", type=Path, default=Path("build/data"))
    ap.add_argument("--clips", type=int, default=200)
    ap.add_argument("--min-silence", type=float, default=0.3)
    ap.add_argument("--out", type=Path, default=Path("build/vad-eval/boundaries.json"))
    ap.add_argument(
        "--model", type=Path, help="a voice-activity .zormodel; default: the bundled model"
    )
    args = ap.parse_args()
    import zor_sdk

    from zor_enhance import load_default_vad_model, speech_timestamps

    model = zor_sdk.Model.from_file(args.model) if args.model else load_default_vad_model()
    hop = model.get_optimal_block_size(RATE)
    gap = round(args.min_silence * RATE)
    report: dict = {"hop": hop, "min_silence": args.min_silence}
    rows: dict[str, list] = {}
    if shutil.which("espeak-ng"):
        x, truth = espeak_signal(np.random.default_rng(0))
        found = [(d["start"], d["end"]) for d in speech_timestamps(x, RATE, model)]
        rows["espeak-ng phrases in silence"] = list(errors(found, truth, gap))
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from vad_eval import EVAL_SEED, SNR_BANDS, band

    from modelkit.datagen import dynamic
    from modelkit.train_vad import VadMix, example_set, frame_labels

    pools = dynamic.load_pools("eval", RATE, tts_dir=args.data / "tts", cache=args.data / "cache")
    for lo, hi in SNR_BANDS:
        rows[f"held-out {lo}..{hi} dB"] = [[], [], 0]
    rows["held-out, all"] = [[], [], 0]
    for x, target, meta in example_set(pools, 8.0, EVAL_SEED, args.clips, VadMix()):
        name = band(meta)
        if name == "no speech":
            continue
        speech = frame_labels(target, RATE, CELL, 2 * CELL, hangover_s=0.0)
        truth = [(a * CELL - CELL // 2, b * CELL - CELL // 2) for a, b in runs(speech > 0.5)]
        found = [(d["start"], d["end"]) for d in speech_timestamps(x, RATE, model)]
        s, e, missed = errors(found, truth, gap)
        for key in (f"held-out {name}", "held-out, all"):
            rows[key][0].extend(s)
            rows[key][1].extend(e)
            rows[key][2] += missed
    report["rows"] = {
        k: {"start": summary(s, hop), "end": summary(e, hop), "missed": m}
        for k, (s, e, m) in rows.items()
    }
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(json.dumps(report, indent=1))
    print(
        "| signal | segments found (missed) | start: median / within 1 hop / 2 hops / worst "
        "| end: median / within 1 hop / 2 hops / worst |\n|---|---|---|---|"
    )
    for k, r in report["rows"].items():
        cells = [
            f"{r[w]['median_ms']:+.0f} ms / {r[w]['within_1_hop']:.2f} / "
            f"{r[w]['within_2_hops']:.2f} / {r[w]['worst_ms']:.0f} ms"
            for w in ("start", "end")
        ]
        print(f"| {k} | {r['start']['n']} ({r['missed']}) | {cells[0]} | {cells[1]} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
