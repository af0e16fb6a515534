"""Speed of audio-quality analysis: FileAnalyzer over 60 s, one analyze_buffered, and the
collector's cost per hop, per analysis network, with the PyTorch reference of the same network
(same weights, one window, one thread) beside the engine in the same process.

    make build && PYTHONPATH=build/dev/python:. python3 bench/analysis_bench.py [--repeats 5]

Times are medians over the repeats; CPU time is the process's (time.process_time), so a busy
machine inflates the wall times but not the CPU figures.
"""

from __future__ import annotations

import argparse
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np
import torch
import zor_sdk as z

from modelkit import export
from modelkit.reference import AudioInsightCrnnConfig, ObservabilityUnetConfig, build


def timed(fn, repeats: int) -> tuple[float, float]:
    """Median wall and CPU seconds of `fn()`."""
    wall, cpu = [], []
    for _ in range(repeats):
        w0, c0 = time.perf_counter(), time.process_time()
        fn()
        wall.append(time.perf_counter() - w0)
        cpu.append(time.process_time() - c0)
    return statistics.median(wall), statistics.median(cpu)


def speech_like(n: int, rate: int) -> np.ndarray:
    rng = np.random.default_rng(0)
    t = np.arange(n) / rate
    return (
        0.3 * (0.5 + 0.5 * np.sin(2 * np.pi * 3 * t)) * np.sin(2 * np.pi * 220 * t)
        + 0.02 * rng.standard_normal(n)
    ).astype(np.float32)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    torch.set_num_threads(1)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for cfg in (AudioInsightCrnnConfig(), ObservabilityUnetConfig()):
            net = build(cfg, seed=1)
            path = Path(tmp) / f"{type(net).__name__}.zormodel"
            export.save(net, path)
            model = z.Model.from_file(path)
            rate, hop = cfg.sample_rate, cfg.hop_size
            audio = speech_like(60 * rate, rate)
            fa = z.FileAnalyzer(model)
            fa.analyze(
                audio[: 5 * rate], rate
            )  # first-call costs (plans, pages) outside the figures
            file_wall, file_cpu = timed(lambda: fa.analyze(audio, rate), args.repeats)

            collector, analyzer = z.analyzer_pair(model)
            collector.initialize(z.ProcessorConfig.optimal(model))
            hops = [audio[i : i + hop] for i in range(0, 20 * rate, hop)]
            for block in hops[: cfg.window_frames]:
                collector.buffer(block)

            def collect():
                for block in hops:
                    collector.buffer(block)

            col_wall, col_cpu = timed(collect, args.repeats)
            one_wall, one_cpu = timed(analyzer.analyze_buffered, 4 * args.repeats)

            window = torch.randn(cfg.window_frames, cfg.bins, 2)
            with torch.inference_mode():
                net.scores(window)
                ref_wall, ref_cpu = timed(lambda: net.scores(window), 4 * args.repeats)
            rows.append(
                (
                    type(net).__name__,
                    cfg,
                    file_wall,
                    file_cpu,
                    one_wall,
                    one_cpu,
                    ref_wall,
                    ref_cpu,
                    col_cpu / len(hops),
                    hop / rate,
                )
            )
    print(
        f"median of {args.repeats} runs (analyze_buffered and PyTorch: {4 * args.repeats}); "
        f"PyTorch {torch.__version__}, 1 thread\n"
    )
    print(
        "| network | FileAnalyzer 60 s wall (ms) | CPU (ms) | real-time factor (CPU) | analyze_buffered wall (ms) "
        "| CPU (ms) | PyTorch one window CPU (ms) | PyTorch / engine (CPU) | collector CPU per hop (us) "
        "| collector real-time factor |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, cfg, fw, fc, ow, oc, rw, rc, per_hop, hop_s in rows:
        print(
            f"| {name} | {fw * 1e3:.0f} | {fc * 1e3:.0f} | {fc / 60:.4f} | {ow * 1e3:.1f} | {oc * 1e3:.1f} | "
            f"{rc * 1e3:.1f} | {rc / oc:.1f} | {per_hop * 1e6:.1f} | {per_hop / hop_s:.4f} |"
        )


if __name__ == "__main__":
    main()
