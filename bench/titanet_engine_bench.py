"""Enrollment of a 10 s utterance: the engine's TitaNet next to the PyTorch module, one thread.

Same seeded weights on both sides (exported by modelkit), the same 1000 frames of random
spectra (16 kHz, 10 ms hop, 257 bins). Both run in this process, alternately, so a busy
machine slows both alike: the engine through its enrollment runner (test hook of the dev
build, which is optimised; the timing is taken inside the hook around the runner's call),
PyTorch 2.13 under torch.inference_mode with torch.set_num_threads(1). Memory: the engine's
arena high-water marks and the runner's whole buffer (fixed at creation); PyTorch's allocating
operators and their bytes during one call, from its profiler (per-operator self memory).

    make build && PYTHONPATH=build/dev/python:. python3 bench/titanet_engine_bench.py [--rounds 5]
"""

from __future__ import annotations

import argparse
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np
import torch
import zor_sdk_testing

from modelkit import export
from modelkit.reference import TitaNetConfig, build
from modelkit.reference.titanet import BLOCKS, POOLED_CHANNELS

FRAMES = 1000


def multiply_adds(frames: int, bins: int) -> float:
    """Multiply-adds of one call (the convolutions, the mel bank and the projection)."""
    n = bins * 80
    for g in BLOCKS:
        for s in range(g.sub_blocks):
            cin = g.in_channels if s == 0 else g.out_channels
            n += cin * g.kernel + cin * g.out_channels
        if g.residual:
            n += g.in_channels * g.out_channels
    n += 2 * POOLED_CHANNELS * 128
    return n * frames + 2 * POOLED_CHANNELS * 192


def torch_memory(net, x) -> tuple[int, int]:
    """(operators that allocated, bytes they allocated) in one PyTorch call, from the profiler's
    per-operator self memory."""
    activities = [torch.profiler.ProfilerActivity.CPU]
    with (
        torch.profiler.profile(activities=activities, profile_memory=True) as prof,
        torch.inference_mode(),
    ):
        net.embed(x)
    allocating = [e.self_cpu_memory_usage for e in prof.events() if e.self_cpu_memory_usage > 0]
    return len(allocating), sum(allocating)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    torch.set_num_threads(1)
    cfg = TitaNetConfig()
    net = build(cfg, seed=1)
    planes = np.random.default_rng(0).standard_normal((FRAMES, 2, cfg.bins)).astype(np.float32)
    x = torch.from_numpy(planes)
    interleaved = np.ascontiguousarray(planes.transpose(0, 2, 1))
    with tempfile.TemporaryDirectory() as tmp:
        path = str(Path(tmp) / "titanet.zormodel")
        export.save(net, path, max_frames=FRAMES)
        ours_wall, ours_cpu, peer_wall, peer_cpu = [], [], [], []
        with torch.inference_mode():
            net.embed(x)  # warm-up
        for _ in range(args.rounds):
            emb, (stack, heap, storage), times = zor_sdk_testing.enrollment_embed(
                path, interleaved, 2
            )
            ours_wall.append(times[-1][0])
            ours_cpu.append(times[-1][1])
            w, c = time.perf_counter(), time.thread_time()
            with torch.inference_mode():
                ref = net.embed(x).embedding
            peer_cpu.append(time.thread_time() - c)
            peer_wall.append(time.perf_counter() - w)
        diff = (
            np.abs(np.frombuffer(emb, np.float32) - ref.numpy()).max() / np.abs(ref.numpy()).max()
        )
        allocs, allocated = torch_memory(net, x)

    macs = multiply_adds(FRAMES, cfg.bins)
    ow, oc, pw, pc = (statistics.median(v) for v in (ours_wall, ours_cpu, peer_wall, peer_cpu))
    print(
        f"median of {args.rounds} alternating rounds; {FRAMES} frames (10 s); {macs / 1e9:.2f} G multiply-adds; "
        f"PyTorch {torch.__version__}, 1 thread; max |engine - PyTorch| / max |PyTorch| = {diff:.1e}\n"
    )
    print(
        "| | wall (ms) | thread CPU (ms) | GFLOP/s (CPU) | general-purpose allocations per call | memory |"
    )
    print("|---|---:|---:|---:|---|---|")
    print(
        f"| engine | {ow * 1e3:.0f} | {oc * 1e3:.0f} | {2 * macs / oc / 1e9:.1f} | 2 (the 192-value result, "
        f"tests/engine/runners_enrollment_test.cpp) | runner buffer {storage / 2**20:.1f} MiB, fixed at creation; "
        f"used: heap {heap / 2**20:.1f} MiB, stack {stack / 2**20:.1f} MiB |"
    )
    print(
        f"| PyTorch | {pw * 1e3:.0f} | {pc * 1e3:.0f} | {2 * macs / pc / 1e9:.1f} | {allocs} operators "
        f"allocating {allocated / 2**20:.0f} MiB in all | allocated per call |"
    )
    print(f"\nPyTorch / engine (thread CPU): {pc / oc:.2f}")


if __name__ == "__main__":
    main()
