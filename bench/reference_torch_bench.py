"""Time per frame of the preset networks in PyTorch: the peer of the engine's network benchmark.

One thread, torch.inference_mode, seeded random weights, one streaming call per frame with the
runner's history update included. Prints a markdown table: wall-clock and process CPU time per
frame (CPU time is the steadier figure on a shared machine), real-time factor (wall time per
frame / hop duration) and the multiply-adds of one frame.

    PYTHONPATH=. python3 bench/reference_torch_bench.py [--frames 1000] [--preset NAME ...]
"""

from __future__ import annotations

import argparse
import statistics
import time

import torch
from torch import nn

from modelkit import presets
from modelkit.reference import HistoryBuffer, build


def macs_per_frame(net: nn.Module, history: torch.Tensor) -> int:
    """Multiply-adds of one call, counted from the shapes the layers actually see."""
    total = 0

    def conv(m: nn.Conv2d, _inp, out):
        nonlocal total
        total += out.numel() * (m.in_channels // m.groups) * m.kernel_size[0] * m.kernel_size[1]

    def linear(m: nn.Linear, _inp, out):
        nonlocal total
        total += out.numel() * m.in_features

    def gru(m: nn.GRU, inp, _out):
        nonlocal total
        steps_times_batch = inp[0].numel() // m.input_size
        for layer in range(m.num_layers):
            width = m.input_size if layer == 0 else m.hidden_size
            total += steps_times_batch * 3 * m.hidden_size * (width + m.hidden_size)

    kinds = {nn.Conv2d: conv, nn.Linear: linear, nn.GRU: gru}
    handles = [m.register_forward_hook(kinds[type(m)]) for m in net.modules() if type(m) in kinds]
    try:
        net(history)
    finally:
        for h in handles:
            h.remove()
        net.reset()
    return total


def bench(preset: presets.Preset, frames: int, warmup: int = 50, repeats: int = 5) -> dict:
    net = build(preset.network, seed=1)
    if getattr(preset.network, "speaker_fusion", None) is not None:
        net.set_speaker_embedding(torch.randn(preset.network.speaker_fusion.speaker_embedding_size))
    bins = preset.fft_size // 2 + 1
    gen = torch.Generator().manual_seed(0)
    inputs = torch.randn(frames, 2, bins, generator=gen)
    hist = HistoryBuffer(bins, net.history_frames)
    with torch.inference_mode():
        macs = macs_per_frame(net, hist.push(inputs[0]))
        for frame in inputs[:warmup]:
            net(hist.push(frame))
        runs, cpu_runs = [], []
        for _ in range(repeats):
            start, cpu_start = time.perf_counter(), time.process_time()
            for frame in inputs:
                net(hist.push(frame))
            runs.append((time.perf_counter() - start) / frames)
            cpu_runs.append((time.process_time() - cpu_start) / frames)
    per_frame = statistics.median(runs)
    hop_seconds = preset.hop_size / preset.sample_rate
    return {
        "name": preset.name,
        "us": per_frame * 1e6,
        "cpu_us": statistics.median(cpu_runs) * 1e6,
        "rtf": per_frame / hop_seconds,
        "mmacs": macs / 1e6,
        "params": sum(p.numel() for p in net.parameters()),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=1000)
    parser.add_argument("--preset", action="append", help="preset name (repeatable); default: all")
    args = parser.parse_args()
    torch.set_num_threads(1)
    chosen = [p for p in presets.all_presets() if not args.preset or p.name in args.preset]
    print(f"torch {torch.__version__}, 1 thread, {args.frames} frames, median of 5 runs\n")
    print(
        "| preset | parameters | M multiply-adds / frame | wall / frame (us) | CPU / frame (us) | real-time factor |"
    )
    print("|---|---:|---:|---:|---:|---:|")
    for preset in chosen:
        r = bench(preset, args.frames)
        print(
            f"| {r['name']} | {r['params']} | {r['mmacs']:.2f} | {r['us']:.0f} | {r['cpu_us']:.0f} | {r['rtf']:.4f} |"
        )


if __name__ == "__main__":
    main()
