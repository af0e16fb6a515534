"""`Processor.process` of two builds of the extension, side by side, in one run.

    python3 bench/engine_ab.py --base OTHER_BUILD/python --head build/dev/python [--rounds 9]

Each round runs every case once in a fresh process of each build, base and head alternating,
so the speed drift of a shared VM falls on both alike; each side keeps its best round. The
models are presets with seeded random weights written by this checkout's modelkit, run at
48 kHz in 10 ms blocks through the public API only, so any two builds can be compared.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RATE, BLOCK = 48000, 480

CHILD = r"""
import json, os, sys, time
os.environ.setdefault("DO_NOT_TRACK", "1")
os.environ.setdefault("ZOR_TELEMETRY_API_URL", "http://127.0.0.1:9/v1/sdk")
import numpy as np
import zor_sdk
out = {}
for path in sys.argv[3:]:
    model = zor_sdk.Model.from_file(path)
    processor = zor_sdk.Processor(model, zor_sdk.ProcessorConfig(int(sys.argv[1]), int(sys.argv[2])))
    block = np.random.default_rng(0).uniform(-0.5, 0.5, int(sys.argv[2])).astype(np.float32)
    for _ in range(50):
        processor.process(block)
    best = 1e9
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(300):
            processor.process(block)
        best = min(best, (time.perf_counter() - start) / 300)
    out[os.path.basename(path)] = best
print(json.dumps(out))
"""


def write_models(directory: str) -> list[str]:
    sys.path.insert(0, str(ROOT))
    from modelkit import export, presets
    from modelkit.reference import build

    paths = []
    for preset in (presets.fastenhancer("T"), presets.fastenhancer("S", 48000), presets.dfn()):
        path = os.path.join(directory, f"{preset.name}.zormodel")
        export.save(
            build(preset.network, seed=1),
            path,
            sample_rate=preset.sample_rate,
            hop_size=preset.hop_size,
            model_id=preset.name,
        )
        paths.append(path)
    return paths


def run(build: str, paths: list[str]) -> dict:
    env = dict(os.environ, PYTHONPATH=build)
    cmd = [sys.executable, "-c", CHILD, str(RATE), str(BLOCK), *paths]
    return json.loads(
        subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    )


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument(
        "--base", required=True, help="directory holding the base build's zor_sdk module"
    )
    ap.add_argument(
        "--head", required=True, help="directory holding the head build's zor_sdk module"
    )
    ap.add_argument("--rounds", type=int, default=9)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        paths = write_models(d)
        best = {"base": {}, "head": {}}
        for _ in range(args.rounds):
            for side in ("base", "head"):
                for name, t in run(getattr(args, side), paths).items():
                    best[side][name] = min(best[side].get(name, 1e9), t)
    print("| model (48 kHz, 10 ms blocks) | base (us) | head (us) | head / base |")
    print("|---|---|---|---|")
    for name in best["base"]:
        b, h = best["base"][name] * 1e6, best["head"][name] * 1e6
        print(f"| {name.removesuffix('.zormodel')} | {b:.1f} | {h:.1f} | {h / b:.3f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
