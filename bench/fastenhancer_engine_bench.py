"""Time per frame of FastEnhancer in the engine next to the same module in PyTorch.

Same seeded weights on both sides (exported by modelkit), same random frames, one streaming
call per frame with the history update included. The engine runs through the test hook of a
test build (`make build`); PyTorch with one thread under torch.inference_mode.

    PYTHONPATH=build/dev/python:. python3 bench/fastenhancer_engine_bench.py [--frames 1000]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np
import torch
import zor_sdk_testing

from modelkit import export, presets
from modelkit.reference import FastEnhancerConfig, build

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reference_torch_bench import bench as torch_bench  # noqa: E402


def engine_us(path: str, frames: np.ndarray, repeats: int = 5) -> float:
    runs = []
    for _ in range(repeats):
        start = time.perf_counter()
        zor_sdk_testing.fast_enhancer_run(path, frames, -1)
        runs.append((time.perf_counter() - start) / len(frames))
    return statistics.median(runs) * 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=1000)
    args = parser.parse_args()
    torch.set_num_threads(1)
    chosen = [p for p in presets.all_presets() if isinstance(p.network, FastEnhancerConfig)]
    print(f"{args.frames} frames, median of 5 runs; engine ISA {zor_sdk_testing.ravlet_isa()}\n")
    print(
        "| preset | M multiply-adds / frame | engine (us) | PyTorch (us) | PyTorch / engine "
        "| engine real-time factor | engine GFLOP/s |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as tmp:
        for preset in chosen:
            path = os.path.join(tmp, f"{preset.name}.zormodel")
            export.save(
                build(preset.network, seed=1),
                path,
                sample_rate=preset.sample_rate,
                hop_size=preset.hop_size,
            )
            bins = preset.fft_size // 2 + 1
            frames = (
                np.random.default_rng(0).standard_normal((args.frames, 2, bins)).astype(np.float32)
            )
            ours = engine_us(path, frames)
            peer = torch_bench(preset, args.frames)
            hop_us = preset.hop_size / preset.sample_rate * 1e6
            print(
                f"| {preset.name} | {peer['mmacs']:.2f} | {ours:.0f} | {peer['us']:.0f} | "
                f"{peer['us'] / ours:.1f} | {ours / hop_us:.4f} | {2 * peer['mmacs'] * 1e6 / (ours * 1e3):.1f} |"
            )


if __name__ == "__main__":
    main()
