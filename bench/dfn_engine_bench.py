"""Time per frame of the Dfn presets in the engine next to the same modules in PyTorch.

Same seeded weights on both sides (exported by modelkit), one streaming call per frame with the
history update included. The engine runs through its runner in the Google Benchmark program
`runners_dfn_bench` of the optimised bench build (`make bench`); PyTorch with one thread under
torch.inference_mode (bench/reference_torch_bench.py). The core's FMA peak comes from the
kernel benchmark, measured in the same run.

    make bench && PYTHONPATH=. python3 bench/dfn_engine_bench.py [--frames 500]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

import torch

from modelkit import export, presets
from modelkit.reference import DfnConfig, DfnVadConfig, build

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reference_torch_bench import bench as torch_bench  # noqa: E402

BENCH = os.path.join("build", "bench", "bench")


def google_benchmark(program: str, *args: str, env: dict | None = None) -> list[dict]:
    out = subprocess.run(
        [os.path.join(BENCH, program), "--benchmark_format=json", *args],
        check=True,
        capture_output=True,
        text=True,
        env={**os.environ, **(env or {})},
    )
    return json.loads(out.stdout)["benchmarks"]


def core_peak_gflops() -> tuple[float, str]:
    """The FMA peak of the widest vector unit the engine uses, as the kernel benchmark measures it."""
    rows = google_benchmark("ravlet_kernels_bench", "--benchmark_filter=gemm/linear_16/ravlet_")
    best = max(rows, key=lambda r: r["peak_gflops"])
    return best["peak_gflops"], best["name"].rsplit("_", 1)[-1]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=500)
    args = parser.parse_args()
    torch.set_num_threads(1)
    chosen = [p for p in presets.all_presets() if isinstance(p.network, (DfnConfig, DfnVadConfig))]
    peak, isa = core_peak_gflops()
    with tempfile.TemporaryDirectory() as tmp:
        for preset in chosen:
            export.save(build(preset.network, seed=1), os.path.join(tmp, f"{preset.name}.zormodel"))
        engine = {
            r["name"]: r
            for r in google_benchmark(
                "runners_dfn_bench",
                "--benchmark_repetitions=5",
                "--benchmark_report_aggregates_only=true",
                env={"ZOR_BENCH_MODELS": tmp},
            )
            if r.get("aggregate_name") == "median"
        }
    print(
        f"median of 5 runs; engine {isa} kernels, core FMA peak {peak:.0f} GFLOP/s; "
        f"PyTorch {torch.__version__}, 1 thread, {args.frames} frames\n"
    )
    print(
        "| preset | M multiply-adds / frame | engine wall (us) | engine CPU (us) | PyTorch wall (us) "
        "| PyTorch CPU (us) | PyTorch / engine (CPU) | engine real-time factor (CPU) | engine GFLOP/s (CPU) "
        "| % of peak |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for preset in chosen:
        ours = engine[f"{preset.name}_median"]
        peer = torch_bench(preset, args.frames)
        wall, cpu = ours["real_time"], ours["cpu_time"]  # microseconds
        hop_us = preset.hop_size / preset.sample_rate * 1e6
        gflops = 2 * peer["mmacs"] * 1e6 / (cpu * 1e3)
        print(
            f"| {preset.name} | {peer['mmacs']:.2f} | {wall:.0f} | {cpu:.0f} | {peer['us']:.0f} | "
            f"{peer['cpu_us']:.0f} | {peer['cpu_us'] / cpu:.1f} | {cpu / hop_us:.4f} | {gflops:.1f} | "
            f"{100 * gflops / peak:.1f} % |"
        )


if __name__ == "__main__":
    main()
