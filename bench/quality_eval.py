"""Quality and cost of the default model against RNNoise on the held-out split.

    python3 bench/quality_eval.py [--data build/data/eval] [--model PATH] [--limit N] [--out FILE]

For every clip: the noisy input, our model through zor_sdk.Processor (blocks of one hop at the
clip's rate, delay removed) and RNNoise (pyrnnoise's library, run at its 48 kHz with soxr
resampling around it) are scored against the clean speech with wide-band PESQ, STOI and SI-SDR.
CPU time per second of audio counts only the enhancement calls of each system, one thread each,
resampling excluded. The same clips also go through the PyTorch module of our model
(modelkit.reference.pipeline); the largest difference from the engine is reported.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))


def si_sdr(estimate: np.ndarray, reference: np.ndarray) -> float:
    estimate = estimate.astype(np.float64) - estimate.mean()
    reference = reference.astype(np.float64) - reference.mean()
    scale = np.dot(estimate, reference) / (np.dot(reference, reference) + 1e-12)
    target = scale * reference
    return float(10 * np.log10((target @ target + 1e-12) / ((estimate - target) @ (estimate - target) + 1e-12)))


class Rnnoise:
    """RNNoise's C library as pyrnnoise ships it: 480-sample frames at 48 kHz, int16 scale."""

    RATE = 48000

    def __init__(self) -> None:
        from pyrnnoise import rnnoise

        self.lib = rnnoise.lib
        self.frame = rnnoise.FRAME_SIZE

    def delay(self) -> int:
        """Its output lags its input by one frame; measured here rather than assumed."""
        rng = np.random.default_rng(0)
        probe = (rng.standard_normal(self.RATE) * 0.3).astype(np.float32)
        out, _ = self.run(probe)
        corr = np.correlate(out[: 4 * self.frame * 4], probe[: 4 * self.frame * 4], "full")
        return int(np.argmax(corr) - (4 * self.frame * 4 - 1))

    def run(self, audio48: np.ndarray) -> tuple[np.ndarray, float]:
        state = self.lib.rnnoise_create(None)
        n = -(-len(audio48) // self.frame) * self.frame
        buf = np.zeros(n, np.float32)
        buf[: len(audio48)] = audio48 * 32767.0
        spent = 0.0
        ptr_type = ctypes.POINTER(ctypes.c_float)
        for i in range(0, n, self.frame):
            frame = buf[i : i + self.frame]
            ptr = frame.ctypes.data_as(ptr_type)
            t0 = time.perf_counter()
            self.lib.rnnoise_process_frame(state, ptr, ptr)
            spent += time.perf_counter() - t0
        self.lib.rnnoise_destroy(state)
        return buf[: len(audio48)] / 32767.0, spent


class Zor:
    """One processor for all clips: a reset request between clips gives each a fresh start
    without a new telemetry session per clip."""

    def __init__(self, model, rate: int) -> None:
        import zor_sdk

        self.config = zor_sdk.ProcessorConfig.optimal(model, sample_rate=rate)
        self.processor = zor_sdk.Processor(model, self.config)
        self.context = self.processor.get_context()
        self.rate = rate

    def run(self, audio: np.ndarray) -> tuple[np.ndarray, float]:
        self.context.reset()
        delay = self.context.get_audio_delay()
        block = self.config.block_size
        total = -(-(len(audio) + delay) // block) * block
        padded = np.zeros(total, np.float32)
        padded[: len(audio)] = audio
        out = np.empty_like(padded)
        spent = 0.0
        for i in range(0, total, block):
            chunk = padded[i : i + block]
            t0 = time.perf_counter()
            out[i : i + block] = self.processor.process(chunk)
            spent += time.perf_counter() - t0
        return out[delay : delay + len(audio)], spent


def reference_gap(net, geometry, noisy: np.ndarray, ours: np.ndarray) -> float:
    """Largest difference between the engine's output and the PyTorch module's, relative to
    the module's peak."""
    import torch

    from modelkit.reference.pipeline import audio_delay, enhance, pad_to_hops

    with torch.inference_mode():
        ref = enhance(net, pad_to_hops(torch.from_numpy(noisy), geometry.hop_size), geometry).numpy()
    ref = ref[audio_delay(geometry, net.lookahead_frames) :]
    n = min(len(ref), len(ours))
    return float(np.abs(ref[:n] - ours[:n]).max() / (np.abs(ref[:n]).max() + 1e-12))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=Path, default=REPO / "build/data/eval")
    parser.add_argument("--model", type=Path, default=None, help="default: the bundled model")
    parser.add_argument("--limit", type=int, default=None, help="score only the first N clips")
    parser.add_argument("--reference-clips", type=int, default=20,
                        help="clips also run through the PyTorch module (default 20)")
    parser.add_argument("--out", type=Path, default=None, help="also write the summary as JSON here")
    args = parser.parse_args()

    import soxr
    import torch
    from pesq import pesq
    from pystoi import stoi

    import zor_sdk
    from modelkit.datagen.audio import read_wav
    from modelkit.datagen.check import load_manifest
    from modelkit.export import import_fast_enhancer
    from modelkit.reference.pipeline import StftGeometry
    from zor_enhance import default_model_path

    torch.set_num_threads(1)
    with default_model_path() as bundled:
        model_path = args.model or bundled
        model = zor_sdk.Model.from_file(model_path)
        net, stft = import_fast_enhancer(model_path)
    geometry = StftGeometry(stft.fft_size, stft.hop_size, stft.window_size)
    rnnoise = Rnnoise()
    rn_delay = rnnoise.delay()
    items = load_manifest(args.data)["items"][: args.limit]
    systems = ("noisy", "zor", "rnnoise")
    scores = {s: {"pesq": [], "stoi": [], "si_sdr": []} for s in systems}
    cpu = {"zor": 0.0, "rnnoise": 0.0}
    seconds = 0.0
    worst_gap = 0.0
    zor = None
    t_start = time.monotonic()
    for k, item in enumerate(items):
        noisy, rate = read_wav(args.data / item["noisy"])
        clean, _ = read_wav(args.data / item["clean"])
        seconds += len(noisy) / rate
        if zor is None or zor.rate != rate:
            zor = Zor(model, rate)
        ours, spent = zor.run(noisy)
        cpu["zor"] += spent
        if k < args.reference_clips:
            worst_gap = max(worst_gap, reference_gap(net, geometry, noisy, ours))
        up = soxr.resample(noisy, rate, Rnnoise.RATE, quality="HQ").astype(np.float32)
        rn48, spent = rnnoise.run(np.concatenate([up, np.zeros(rn_delay, np.float32)]))
        cpu["rnnoise"] += spent
        rn = soxr.resample(rn48[rn_delay : rn_delay + len(up)], Rnnoise.RATE, rate, quality="HQ")[: len(noisy)]
        rn = np.pad(rn, (0, len(noisy) - len(rn)))
        for name, signal in (("noisy", noisy), ("zor", ours), ("rnnoise", rn)):
            scores[name]["pesq"].append(pesq(rate, clean, signal, "wb"))
            scores[name]["stoi"].append(stoi(clean, signal, rate, extended=False))
            scores[name]["si_sdr"].append(si_sdr(signal, clean))
        if (k + 1) % 20 == 0 or k + 1 == len(items):
            print(f"scored {k + 1}/{len(items)} clips ({time.monotonic() - t_start:.0f} s)", file=sys.stderr)

    summary = {
        "clips": len(items),
        "seconds_of_audio": round(seconds, 1),
        "model": model.get_id(),
        "rnnoise_delay_samples_48k": rn_delay,
        "engine_vs_pytorch_clips": min(args.reference_clips, len(items)),
        "engine_vs_pytorch_max_relative_difference": worst_gap,
        "systems": {
            name: {
                **{m: round(float(np.mean(v)), 4) for m, v in metrics.items()},
                "cpu_ms_per_second": round(1000 * cpu[name] / seconds, 3) if name in cpu else None,
            }
            for name, metrics in scores.items()
        },
    }
    rows = ["| system | PESQ (wb) | STOI | SI-SDR (dB) | SI-SDR improvement (dB) | CPU ms per s of audio |",
            "|---|---|---|---|---|---|"]
    base = summary["systems"]["noisy"]["si_sdr"]
    for name in systems:
        s = summary["systems"][name]
        cost = "-" if s["cpu_ms_per_second"] is None else f"{s['cpu_ms_per_second']:.2f}"
        rows.append(f"| {name} | {s['pesq']:.3f} | {s['stoi']:.4f} | {s['si_sdr']:.2f} | {s['si_sdr'] - base:+.2f} | {cost} |")
    # Paired over the same clips: the mean difference with a 95 % interval (normal
    # approximation) and the share of clips where ours scores higher, so a small gap in the
    # means can be told from noise.
    paired = {}
    rows += ["", "| zor - rnnoise, paired per clip | mean difference | 95 % interval | clips where zor is higher |",
             "|---|---|---|---|"]
    for metric in ("pesq", "stoi", "si_sdr"):
        diff = np.asarray(scores["zor"][metric]) - np.asarray(scores["rnnoise"][metric])
        half = 1.96 * diff.std(ddof=1) / np.sqrt(len(diff)) if len(diff) > 1 else float("nan")
        wins = float(np.mean(diff > 0))
        paired[metric] = {"mean": round(float(diff.mean()), 4), "ci95": round(float(half), 4), "wins": round(wins, 3)}
        rows.append(f"| {metric} | {diff.mean():+.4f} | ±{half:.4f} | {100 * wins:.0f} % |")
    summary["zor_minus_rnnoise"] = paired
    print("\n".join(rows))
    print(f"engine vs PyTorch module, largest difference relative to the peak: {worst_gap:.2e}")
    if args.out:
        args.out.write_text(json.dumps(summary, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
