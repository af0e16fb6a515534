"""CPU time per second of audio of DfnVad geometries through zor_sdk.Vad, beside Silero VAD
(its ONNX model in onnxruntime, one thread) in the same process and on the same signal.

    PYTHONPATH=build/dev/python:. python3 bench/vad_speed.py [--seconds 30] [--repeats 3]

Random weights: the cost does not depend on the values. Each figure is the least CPU time
(process_time) of the repeats, divided by the seconds of audio.
"""

from __future__ import annotations

import argparse
import dataclasses
import tempfile
import time
from pathlib import Path

import numpy as np
import zor_sdk as z
from vad_peers import SileroVad  # noqa: E402  (bench/ is on sys.path when run as a script)

from modelkit import export, presets
from modelkit.reference import build


def candidates() -> dict[str, object]:
    """The shipped preset and smaller geometries, name -> DfnVadConfig."""
    base = presets.dfn_vad().network
    small = presets.dfn_vad_small().network
    return {
        "preset 48 kHz C64 emb256": base,
        "16 kHz 512/256 C16 E16 emb64": dataclasses.replace(small, channels=16, embedding_size=64),
        "16 kHz 512/256 C24 E16 emb96 (shipped)": small,
        "16 kHz 320/160 C16 E16 emb64": dataclasses.replace(
            small, fft_size=320, hop_size=160, channels=16, embedding_size=64
        ),
    }


def cpu_per_second(fn, audio_seconds: float, repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        t0 = time.process_time()
        fn()
        best = min(best, time.process_time() - t0)
    return best / audio_seconds


def ours(model: z.Model, signal: np.ndarray, rate: int):
    hop = model.get_optimal_block_size(rate)
    vad = z.Vad(model, z.ProcessorConfig(rate, hop))
    ctx = vad.get_context()

    def run():
        ctx.reset()
        for k in range(0, len(signal) - hop + 1, hop):
            vad.process(signal[k : k + hop])
            ctx.raw_vad_probability()

    return run


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    silero = SileroVad()
    sig16 = (0.1 * rng.standard_normal(int(args.seconds * 16000))).astype(np.float32)
    ref = cpu_per_second(lambda: silero.probabilities(sig16), args.seconds, args.repeats)
    print(
        f"{'Silero VAD (ONNX, 1 thread, 512 samples at 16 kHz)':44s} {ref * 1e3:7.2f} ms/s   1.00 x"
    )
    with tempfile.TemporaryDirectory() as d:
        for name, cfg in candidates().items():
            path = Path(d) / "m.zormodel"
            export.save(build(cfg, seed=1), path)
            model = z.Model.from_file(path)
            rate = cfg.sample_rate
            sig = (0.1 * rng.standard_normal(int(args.seconds * rate))).astype(np.float32)
            cost = cpu_per_second(ours(model, sig, rate), args.seconds, args.repeats)
            print(f"{name:44s} {cost * 1e3:7.2f} ms/s {cost / ref:6.2f} x")


if __name__ == "__main__":
    main()
