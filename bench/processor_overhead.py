"""Python `Processor.process` per 10 ms block at 48 kHz against the bare engine call.

    make build && PYTHONPATH=build/dev/python:. python3 bench/processor_overhead.py

Needs a test build (the bare loop is a `zor_sdk_testing` hook). Both loops run on the same
processor, interleaved, best of several rounds; the overhead is the difference per call. The
network presets carry seeded random weights: their cost does not depend on the values. The
16 kHz FastEnhancer presets run at 48 kHz through the virtual rate (their 256-sample hop
becomes 768 samples), so a 480-sample block completes a hop on most calls but not all; the
per-call time is the mean over whole runs of calls.
"""

import argparse
import os
import time

os.environ.setdefault("DO_NOT_TRACK", "1")
os.environ.setdefault("ZOR_TELEMETRY_API_URL", "http://127.0.0.1:9/v1/sdk")

import tempfile  # noqa: E402

import numpy as np  # noqa: E402
import zor_sdk  # noqa: E402
import zor_sdk_testing as _testing  # noqa: E402

import modelkit.container as C  # noqa: E402
import modelkit.examples as E  # noqa: E402
import modelkit.records as R  # noqa: E402
from modelkit import export, presets  # noqa: E402
from modelkit.reference import build  # noqa: E402

RATE = 48000
BLOCK = 480  # 10 ms


def _network(preset) -> bytes:
    return C.write_container(
        export.export(
            build(preset.network, seed=1),
            sample_rate=preset.sample_rate,
            hop_size=preset.hop_size,
            model_id=preset.name,
        )
    )


def _passthrough(rate: int, fft: int, hop: int) -> bytes:
    return C.write_container(E.model(R.Passthrough(), E.enhancement(E.stft(rate, fft, hop))))


def cases() -> list[tuple[str, bytes, int, int, int]]:
    """(name, model file, rate, block size, calls per round as a multiple of --calls)."""
    out = [
        # A tiny transform at its own rate, so the call's own cost dominates: the overhead figure.
        (
            "passthrough 16k (fft 32, hop 16; 16 kHz, block 16)",
            _passthrough(16000, 32, 16),
            16000,
            16,
            10,
        ),
        ("passthrough 48k (fft 960, hop 480)", _passthrough(48000, 960, 480), RATE, BLOCK, 10),
    ]
    for size in ("T", "B", "S"):
        out.append(
            (
                f"FastEnhancer-{size} 16k (fft 512, hop 256)",
                _network(presets.fastenhancer(size)),
                RATE,
                BLOCK,
                1,
            )
        )
    out.append(
        (
            "FastEnhancer-T 48k (fft 1024, hop 512)",
            _network(presets.fastenhancer("T", 48000)),
            RATE,
            BLOCK,
            1,
        )
    )
    out.append(("Dfn 48k (fft 960, hop 480)", _network(presets.dfn()), RATE, BLOCK, 1))
    return out


def measure(processor, block, calls):
    start = time.perf_counter()
    for _ in range(calls):
        processor.process(block)
    python = (time.perf_counter() - start) / calls
    engine = _testing.processor_engine_loop(processor, block, calls) / calls
    return python, engine


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--calls", type=int, default=3000, help="calls per round for the network models"
    )
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    print(
        f"{RATE} Hz, {BLOCK}-sample blocks (10 ms) unless the name says otherwise; best of {args.rounds} rounds"
    )
    print(
        "| model | Processor.process (us) | engine call (us) | Python overhead (us) | real-time factor |"
    )
    print("|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as d:
        for name, data, rate, size, scale in cases():
            path = os.path.join(d, "m.zormodel")
            with open(path, "wb") as f:
                f.write(data)
            model = zor_sdk.Model.from_file(path)
            processor = zor_sdk.Processor(model, zor_sdk.ProcessorConfig(rate, size))
            block = np.random.default_rng(0).uniform(-0.5, 0.5, size).astype(np.float32)
            calls = args.calls * scale
            results = [measure(processor, block, calls) for _ in range(args.rounds)]
            python = min(r[0] for r in results)
            engine = min(r[1] for r in results)
            print(
                f"| {name} | {python * 1e6:.1f} | {engine * 1e6:.1f} | {(python - engine) * 1e6:.2f} "
                f"| {python / (size / rate):.4f} |",
                flush=True,
            )


if __name__ == "__main__":
    main()
