"""Python `Processor.process` per 10 ms block at 48 kHz against the bare engine call.

    make build && PYTHONPATH=build/dev/python:. python3 bench/processor_overhead.py

Needs a test build (the bare loop is a `zor_sdk._testing` hook). Both loops run on the same
processor, interleaved, best of several rounds; the overhead is the difference per call.
"""

import os
import time

os.environ.setdefault("DO_NOT_TRACK", "1")
os.environ.setdefault("ZOR_TELEMETRY_API_URL", "http://127.0.0.1:9/v1/sdk")

import tempfile  # noqa: E402

import numpy as np  # noqa: E402

import modelkit.container as C  # noqa: E402
import modelkit.examples as E  # noqa: E402
import modelkit.records as R  # noqa: E402
import zor_sdk  # noqa: E402
from zor_sdk import _testing  # noqa: E402

PRESETS = {
    # The network runners are not in the tree yet; Passthrough runs the full STFT path.
    "passthrough 48k (fft 960, hop 480)": E.model(R.Passthrough(), E.enhancement(E.stft(48000, 960, 480))),
    # A tiny transform, so the call's own cost dominates.
    "passthrough 16k (fft 32, hop 16)": E.model(R.Passthrough(), E.enhancement(E.stft(16000, 32, 16))),
}


def measure(processor, block, calls):
    start = time.perf_counter()
    for _ in range(calls):
        processor.process(block)
    python = (time.perf_counter() - start) / calls
    engine = _testing.processor_engine_loop(processor, block, calls) / calls
    return python, engine


def main(calls: int = 20000, rounds: int = 9) -> None:
    with tempfile.TemporaryDirectory() as d:
        for name, container in PRESETS.items():
            path = os.path.join(d, "m.zormodel")
            C.save(container, path)
            model = zor_sdk.Model.from_file(path)
            config = zor_sdk.ProcessorConfig.optimal(model)
            processor = zor_sdk.Processor(model, config)
            block = np.random.default_rng(0).uniform(-0.5, 0.5, config.block_size).astype(np.float32)
            results = [measure(processor, block, calls) for _ in range(rounds)]
            python = min(r[0] for r in results)
            engine = min(r[1] for r in results)
            print(f"{name}: Processor.process {python * 1e6:.2f} us, engine call {engine * 1e6:.2f} us, "
                  f"Python overhead {(python - engine) * 1e6:.2f} us per call")


if __name__ == "__main__":
    main()
