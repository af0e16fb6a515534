"""Processing speed of two builds of the extension side by side: the bundled model at its
optimal configuration on normal audio (noise and a tone) and on input at subnormal level.

    python3 bench/denormal_ab.py --build build/dev/python --baseline /path/to/old/build/python

Both builds are called zor_sdk, so each runs in interpreters of its own, alternately, for
several rounds; the figure per build is the median microseconds per block over its rounds.
Telemetry goes to a loopback sink started here, so nothing leaves the machine and no exit waits
for final reports.
"""

import argparse
import http.server
import json
import os
import statistics
import subprocess
import sys
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MODEL = ROOT / "zor_enhance" / "models" / "fastenhancer-b.zormodel"

CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import numpy as np
import zor_sdk
model = zor_sdk.Model.from_file(sys.argv[2])
config = zor_sdk.ProcessorConfig.optimal(model)
blocks = int(sys.argv[3])
rng = np.random.default_rng(0)
n = config.block_size
t = np.arange(blocks * n) / config.sample_rate
normal = (0.1 * rng.standard_normal(blocks * n) + 0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)
subnormal = (rng.standard_normal(blocks * n) * 1e-39).astype(np.float32)
out = {}
for name, signal in (("normal", normal), ("subnormal", subnormal)):
    p = zor_sdk.Processor(model, config)
    for i in range(50):
        p.process(signal[i * n:(i + 1) * n])
    start = time.perf_counter()
    for i in range(blocks):
        p.process(signal[i * n:(i + 1) * n])
    out[name] = (time.perf_counter() - start) / blocks * 1e6
print(json.dumps(out))
"""


class Sink(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def start_sink() -> str:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}"


SINK = None


def run(build: str, blocks: int) -> dict:
    env = dict(
        os.environ,
        DO_NOT_TRACK="1",
        ZOR_TELEMETRY_API_URL=SINK + "/v1/sdk",
        ZOR_TELEMETRY_EVENTS_URL=SINK + "/i/v0/e/",
        OTEL_EXPORTER_OTLP_ENDPOINT=SINK,
    )
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(Path(build).resolve()), str(MODEL), str(blocks)],
        capture_output=True,
        text=True,
        env=env,
        check=True,
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="directory holding the new zor_sdk module")
    parser.add_argument("--baseline", required=True, help="directory holding the old module")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--blocks", type=int, default=2000)
    args = parser.parse_args()
    global SINK
    SINK = start_sink()
    times = {"build": [], "baseline": []}
    for _ in range(args.rounds):
        for which in ("baseline", "build"):
            times[which].append(run(getattr(args, which), args.blocks))
    print("| input | baseline (us/block) | this build (us/block) | this / baseline |")
    print("|---|---|---|---|")
    for name in ("normal", "subnormal"):
        old = statistics.median(r[name] for r in times["baseline"])
        new = statistics.median(r[name] for r in times["build"])
        print(f"| {name} | {old:.1f} | {new:.1f} | {new / old:.2f} |")


if __name__ == "__main__":
    main()
