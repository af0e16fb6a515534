"""The main job of zor_sdk, run by `make demo`: enhance a WAV file end to end.

    python3 scripts/demo.py [INPUT.wav [OUTPUT.wav [MODEL.zormodel]]]

Without an input a few seconds of a tone in noise are written and used. Without a model a
modelkit Passthrough model is written (no trained model ships yet), so the output is the input
delayed by the reported delay.
"""

import http.server
import os
import sys
import threading
import time
import wave
from pathlib import Path

import numpy as np



class _Sink(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def _local_telemetry() -> None:
    # Telemetry of a local demo stays on this machine: a loopback service that accepts the
    # usage reports. An unreachable one would make the exit wait out the final-report retries.
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Sink)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}"
    os.environ.setdefault("DO_NOT_TRACK", "1")
    os.environ.setdefault("ZOR_TELEMETRY_API_URL", url + "/v1/sdk")
    os.environ.setdefault("ZOR_TELEMETRY_EVENTS_URL", url + "/events")


_local_telemetry()

import zor_sdk  # noqa: E402

OUT_DIR = Path("build/demo")


def read_wav(path: Path) -> tuple[np.ndarray, int]:
    with wave.open(str(path), "rb") as w:
        if w.getsampwidth() != 2:
            raise SystemExit(f"{path}: only 16-bit PCM is supported")
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0
        channels, rate = w.getnchannels(), w.getframerate()
    return data.reshape(-1, channels)[:, 0].copy(), rate  # first channel: processing is mono


def write_wav(path: Path, audio: np.ndarray, rate: int) -> None:
    pcm = (np.clip(audio, -1.0, 1.0) * 32767.0).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def example_input(path: Path, rate: int = 48000, seconds: float = 5.0) -> None:
    t = np.arange(int(rate * seconds)) / rate
    rng = np.random.default_rng(0)
    audio = 0.3 * np.sin(2 * np.pi * 440 * t) + 0.05 * rng.standard_normal(t.size)
    write_wav(path, audio.astype(np.float32), rate)


def example_model(path: Path) -> None:
    import modelkit.container as C
    import modelkit.examples as E
    import modelkit.records as R

    C.save(E.model(R.Passthrough(), E.enhancement(E.stft(48000, 960, 480)), model_id="demo-passthrough"), path)


def main() -> None:
    print(f"zor_sdk core library {zor_sdk.get_sdk_version()}")
    print(f"compatible model format version {zor_sdk.get_compatible_model_version()}")
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    args = sys.argv[1:]
    src = Path(args[0]) if args else OUT_DIR / "input.wav"
    dst = Path(args[1]) if len(args) > 1 else OUT_DIR / "enhanced.wav"
    model_path = Path(args[2]) if len(args) > 2 else OUT_DIR / "passthrough.zormodel"
    if not args:
        example_input(src)
    if len(args) <= 2:
        example_model(model_path)

    audio, rate = read_wav(src)
    model = zor_sdk.Model.from_file(model_path)
    config = zor_sdk.ProcessorConfig.optimal(model, sample_rate=rate)
    processor = zor_sdk.Processor(model, config)
    delay = processor.get_context().get_audio_delay()

    block = config.block_size
    padded = np.concatenate([audio, np.zeros(-len(audio) % block + delay + block, np.float32)])
    padded = padded[: len(padded) // block * block]
    out = np.empty_like(padded)
    start = time.perf_counter()
    for i in range(0, len(padded), block):
        out[i:i + block] = processor.process(padded[i:i + block])
    elapsed = time.perf_counter() - start
    enhanced = out[delay:delay + len(audio)]  # latency compensated
    write_wav(dst, enhanced, rate)

    duration = len(padded) / rate
    print(f"model {model.get_id()} at {rate} Hz, block {block} samples")
    print(f"reported delay: {delay} samples ({delay * 1000 / rate:.2f} ms)")
    print(f"real-time factor: {elapsed / duration:.4f} ({duration:.2f} s of audio in {elapsed:.3f} s)")
    print(f"wrote {dst}")


if __name__ == "__main__":
    main()
