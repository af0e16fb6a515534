"""Quality and cost of an enhancement model against RNNoise on a held-out set.

    python3 bench/quality_eval.py --data build/data/heldout --out build/quality/heldout
        [--model PATH] [--limit N] [--spectrograms N] [--no-dnsmos]

For every clip: the noisy input, our model through zor_sdk.Processor (blocks of one hop at the
clip's rate, delay removed) and RNNoise (pyrnnoise's library, run at its 48 kHz with soxr
resampling around it) are scored against the clean target with wide-band PESQ, STOI and
SI-SDR, and without a reference by DNSMOS P.835 (SIG, BAK, OVRL; the clean target is rated
too, as the ceiling of its recording). Results are broken down by noise category and SNR band,
with paired differences (ours - RNNoise: mean, 95 % interval, share of clips won). At rates
above 16 kHz PESQ and DNSMOS see the signals resampled to 16 kHz, and the energy above 8 kHz
relative to the clean target is reported, which is where a 16 kHz model loses.

CPU time per second of audio counts only the enhancement calls of each system, one thread
each, resampling excluded. The first clips also go through the PyTorch module of our model
(modelkit.reference.pipeline); the largest difference from the engine is reported.
Writes OUT/summary.json, OUT/clips.jsonl, OUT/report.md and OUT/spectrograms/*.png.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import math
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

SYSTEMS = ("noisy", "zor", "rnnoise")
METRICS = ("pesq", "stoi", "si_sdr", "sig", "bak", "ovrl")
# The four the model has to win on; the others are reported beside them.
HEADLINE = ("pesq", "stoi", "si_sdr", "ovrl")
SNR_BANDS = ((-math.inf, 0.0), (0.0, 5.0), (5.0, 10.0), (10.0, 15.0), (15.0, math.inf))


def si_sdr(estimate: np.ndarray, reference: np.ndarray) -> float:
    estimate = estimate.astype(np.float64) - estimate.mean()
    reference = reference.astype(np.float64) - reference.mean()
    scale = np.dot(estimate, reference) / (np.dot(reference, reference) + 1e-12)
    target = scale * reference
    return float(
        10
        * np.log10((target @ target + 1e-12) / ((estimate - target) @ (estimate - target) + 1e-12))
    )


def paired(ours, theirs) -> dict:
    """Mean of the per-clip differences with a 95 % interval (Student's t) and the share of
    clips where ours is higher; NaN pairs (a metric that could not be computed) are dropped."""
    from scipy import stats

    d = np.asarray(ours, np.float64) - np.asarray(theirs, np.float64)
    d = d[np.isfinite(d)]
    n = len(d)
    if n == 0:
        return {"n": 0, "mean": None, "ci95": None, "wins": None, "clear_win": False}
    half = float(stats.t.ppf(0.975, n - 1) * d.std(ddof=1) / np.sqrt(n)) if n > 1 else float("nan")
    mean, wins = float(d.mean()), float(np.mean(d > 0))
    return {
        "n": n,
        "mean": round(mean, 4),
        "ci95": round(half, 4),
        "wins": round(wins, 3),
        "clear_win": bool(n > 1 and mean - half > 0 and wins > 0.5),
    }


def snr_band(snr: float) -> str:
    for lo, hi in SNR_BANDS:
        if lo <= snr < hi:
            if lo == -math.inf:
                return f"below {hi:g} dB"
            return f"{lo:g} dB and above" if hi == math.inf else f"{lo:g} to {hi:g} dB"
    return "?"


def category(item: dict) -> str:
    if "category" in item:
        return item["category"]
    return item.get("noise_type", "?")  # sets of the text-to-speech generator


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


class Dnsmos:
    """DNSMOS P.835 (SIG, BAK, OVRL) from the speechmos package's ONNX model, one onnxruntime
    thread. The clip handling and the polynomial mapping are the package's own; its P.808
    model, which this evaluation does not report, is not run."""

    def __init__(self) -> None:
        import onnxruntime as ort
        from speechmos import dnsmos

        self.module = dnsmos
        options = ort.SessionOptions()
        options.intra_op_num_threads = 1
        options.inter_op_num_threads = 1
        path = Path(dnsmos.__file__).parent / "dnsmos_models" / "sig_bak_ovr.onnx"
        self.session = ort.InferenceSession(str(path), options)
        self.mapping = dnsmos.DNSMOS.get_polyfit_val

    def __call__(self, audio16: np.ndarray) -> dict:
        x = np.clip(np.asarray(audio16, np.float32), -1.0, 1.0)
        rate = self.module.SR
        length = int(self.module.INPUT_LENGTH * rate)
        while len(x) < length:  # short clips are repeated, as the package does
            x = np.append(x, x)
        hops = int(np.floor(len(x) / rate) - self.module.INPUT_LENGTH) + 1
        sig, bak, ovr = [], [], []
        for i in range(hops):
            seg = x[i * rate : i * rate + length]
            if len(seg) < length:
                continue
            raw = self.session.run(None, {"input_1": seg[None, :].astype(np.float32)})[0][0]
            s, b, o = self.mapping(None, raw[0], raw[1], raw[2], False)
            sig.append(s)
            bak.append(b)
            ovr.append(o)
        return {"sig": float(np.mean(sig)), "bak": float(np.mean(bak)), "ovrl": float(np.mean(ovr))}


class ScoreCache:
    """Scores of the systems that are the same for every model we judge, appended as JSON lines
    beside the data set."""

    def __init__(self, path: Path) -> None:
        import importlib.metadata as md

        self.path = path
        self.versions = ",".join(
            f"{p}={md.version(p)}" for p in ("pesq", "pystoi", "speechmos", "pyrnnoise", "soxr")
        )
        self.entries: dict[str, dict] = {}
        if path.exists():
            for line in path.read_text().splitlines():
                try:
                    entry = json.loads(line)
                    self.entries[entry["key"]] = entry["scores"]
                except (ValueError, KeyError):
                    continue  # a line cut short by an interrupted run

    def key(self, noisy: Path, clean: Path, rnnoise_out: np.ndarray, with_dnsmos: bool) -> str:
        import hashlib

        h = hashlib.sha256(self.versions.encode())
        for part in (
            noisy.read_bytes(),
            clean.read_bytes(),
            np.ascontiguousarray(rnnoise_out).tobytes(),
        ):
            h.update(hashlib.sha256(part).digest())
        h.update(b"dnsmos" if with_dnsmos else b"-")
        return h.hexdigest()

    def get(self, key: str) -> dict | None:
        return self.entries.get(key)

    def put(self, key: str, scores: dict) -> None:
        self.entries[key] = scores
        with self.path.open("a") as f:
            f.write(json.dumps({"key": key, "scores": scores}) + "\n")


def reference_gap(net, geometry, noisy: np.ndarray, ours: np.ndarray) -> float:
    """Largest difference between the engine's output and the PyTorch module's, relative to
    the module's peak."""
    import torch

    from modelkit.reference.pipeline import audio_delay, enhance, pad_to_hops

    with torch.inference_mode():
        ref = enhance(
            net, pad_to_hops(torch.from_numpy(noisy), geometry.hop_size), geometry
        ).numpy()
    ref = ref[audio_delay(geometry, net.lookahead_frames) :]
    n = min(len(ref), len(ours))
    return float(np.abs(ref[:n] - ours[:n]).max() / (np.abs(ref[:n]).max() + 1e-12))


def high_band_db(signal: np.ndarray, clean: np.ndarray, rate: int) -> float:
    """Energy above 8 kHz relative to the clean target's, in dB (0 = kept, very negative = cut)."""
    from scipy.signal import welch

    f, ps = welch(signal, rate, nperseg=1024)
    _, pc = welch(clean, rate, nperseg=1024)
    band = f >= 8000
    return float(10 * np.log10((ps[band].sum() + 1e-20) / (pc[band].sum() + 1e-20)))


def spectrogram_png(path: Path, rows: list[tuple[str, np.ndarray]], rate: int, title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from scipy.signal import stft

    fig, axes = plt.subplots(len(rows), 1, figsize=(9, 2.0 * len(rows)), sharex=True)
    for ax, (label, x) in zip(axes, rows):
        f, t, z = stft(x, rate, nperseg=min(1024, rate // 16 * 2), noverlap=None)
        db = 20 * np.log10(np.abs(z) + 1e-7)
        ax.pcolormesh(
            t, f / 1000, db, vmin=db.max() - 80, vmax=db.max(), shading="auto", cmap="magma"
        )
        ax.set_ylabel(f"{label}\nkHz")
    axes[0].set_title(title, fontsize=9)
    axes[-1].set_xlabel("s")
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


def score(clean, signal, rate, pesq_fn, stoi_fn, dns, resample16) -> dict:
    s16, c16 = resample16(signal), resample16(clean)
    try:
        p = float(pesq_fn(16000, c16, s16, "wb"))
    except Exception:  # PESQ refuses clips where it finds no speech; such a clip is left out
        p = float("nan")
    out = {
        "pesq": p,
        "stoi": float(stoi_fn(clean, signal, rate, extended=False)),
        "si_sdr": si_sdr(signal, clean),
    }
    if dns is not None:
        out.update(dns(s16))
    if rate > 16000:
        out["high_band_db"] = high_band_db(signal, clean, rate)
    return out


def table(rows: list[list[str]]) -> list[str]:
    out = ["| " + " | ".join(rows[0]) + " |", "|" + "---|" * len(rows[0])]
    out += ["| " + " | ".join(r) + " |" for r in rows[1:]]
    return out


def fmt(v, digits=3) -> str:
    return (
        "-" if v is None or (isinstance(v, float) and not math.isfinite(v)) else f"{v:.{digits}f}"
    )


def summarise(clips: list[dict], metrics: tuple[str, ...]) -> dict:
    out = {"clips": len(clips), "systems": {}, "zor_minus_rnnoise": {}}
    for name in SYSTEMS:
        out["systems"][name] = {
            m: round(float(np.nanmean([c[name][m] for c in clips])), 4) for m in metrics
        }
    if "ovrl" in metrics:
        out["systems"]["clean"] = {
            m: round(float(np.nanmean([c["clean"][m] for c in clips])), 4)
            for m in ("sig", "bak", "ovrl")
        }
    for m in metrics:
        out["zor_minus_rnnoise"][m] = paired(
            [c["zor"][m] for c in clips], [c["rnnoise"][m] for c in clips]
        )
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=Path, default=REPO / "build/data/heldout")
    parser.add_argument(
        "--out", type=Path, default=REPO / "build/quality/heldout", help="output folder"
    )
    parser.add_argument("--model", type=Path, default=None, help="default: the bundled model")
    parser.add_argument("--limit", type=int, default=None, help="score only the first N clips")
    parser.add_argument(
        "--reference-clips",
        type=int,
        default=20,
        help="clips also run through the PyTorch module (default 20)",
    )
    parser.add_argument(
        "--spectrograms", type=int, default=4, help="clips drawn as PNG (default 4)"
    )
    parser.add_argument("--no-dnsmos", action="store_true", help="skip DNSMOS (faster)")
    args = parser.parse_args()

    import soxr
    import torch
    import zor_sdk
    from pesq import pesq
    from pystoi import stoi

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
    model_rate = stft.sample_rate if hasattr(stft, "sample_rate") else None
    rnnoise = Rnnoise()
    rn_delay = rnnoise.delay()
    dns = None if args.no_dnsmos else Dnsmos()
    metrics = ("pesq", "stoi", "si_sdr") + (() if dns is None else ("sig", "bak", "ovrl"))
    manifest = load_manifest(args.data)
    items = manifest["items"][: args.limit]
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "spectrograms").mkdir(exist_ok=True)
    cache = ScoreCache(args.data / "scores-cache.jsonl")
    cpu = {"zor": 0.0, "rnnoise": 0.0}
    seconds = 0.0
    worst_gap = 0.0
    zor = None
    clips: list[dict] = []
    t_start = time.monotonic()
    with (args.out / "clips.jsonl").open("w", buffering=1) as per_clip:
        for k, item in enumerate(items):
            noisy, rate = read_wav(args.data / item["noisy"])
            clean, _ = read_wav(args.data / item["clean"])
            seconds += len(noisy) / rate
            if zor is None or zor.rate != rate:
                zor = Zor(model, rate)
            ours, spent = zor.run(noisy)
            cpu["zor"] += spent
            if k < args.reference_clips and (model_rate is None or model_rate == rate):
                worst_gap = max(worst_gap, reference_gap(net, geometry, noisy, ours))
            up = soxr.resample(noisy, rate, Rnnoise.RATE, quality="HQ").astype(np.float32)
            rn48, spent = rnnoise.run(np.concatenate([up, np.zeros(rn_delay, np.float32)]))
            cpu["rnnoise"] += spent
            rn = soxr.resample(
                rn48[rn_delay : rn_delay + len(up)], Rnnoise.RATE, rate, quality="HQ"
            )[: len(noisy)]
            rn = np.pad(rn, (0, len(noisy) - len(rn))).astype(np.float32)

            def resample16(x, rate=rate):
                return (
                    x
                    if rate == 16000
                    else soxr.resample(x, rate, 16000, quality="HQ").astype(np.float32)
                )

            clip = {
                "id": item["id"],
                "category": category(item),
                "snr_db": item.get("snr_db"),
                "speech": item.get("speech", "tts"),
                "rt60": (item.get("room") or {}).get("rt60"),
            }
            clip["zor"] = score(clean, ours, rate, pesq, stoi, dns, resample16)
            # The input's, RNNoise's and the target's scores do not depend on our model: they are
            # kept per clip (keyed by the files' bytes, RNNoise's output and the tools' versions)
            # so that judging another model costs only its own scoring.
            key = cache.key(
                args.data / item["noisy"], args.data / item["clean"], rn, dns is not None
            )
            fixed = cache.get(key)
            if fixed is None:
                fixed = {
                    name: score(clean, sig, rate, pesq, stoi, dns, resample16)
                    for name, sig in (("noisy", noisy), ("rnnoise", rn))
                }
                if dns is not None:
                    fixed["clean"] = dns(resample16(clean))
                cache.put(key, fixed)
            clip.update(fixed)
            clips.append(clip)
            per_clip.write(json.dumps(clip) + "\n")
            if k < args.spectrograms:
                spectrogram_png(
                    args.out / "spectrograms" / f"{item['id']}.png",
                    [("noisy", noisy), ("clean", clean), ("zor", ours), ("RNNoise", rn)],
                    rate,
                    f"{item['id']}: {clip['category']}, SNR {clip['snr_db']} dB, "
                    f"RT60 {clip['rt60']}, {rate} Hz",
                )
            if (k + 1) % 20 == 0 or k + 1 == len(items):
                print(
                    f"scored {k + 1}/{len(items)} clips ({time.monotonic() - t_start:.0f} s)",
                    file=sys.stderr,
                )

    summary = {
        "data": str(args.data),
        "model": model.get_id(),
        "model_file": str(model_path),
        "seconds_of_audio": round(seconds, 1),
        "rate": rate,
        "rnnoise_delay_samples_48k": rn_delay,
        "engine_vs_pytorch_clips": min(args.reference_clips, len(items)),
        "engine_vs_pytorch_max_relative_difference": worst_gap,
        "cpu_ms_per_second": {n: round(1000 * cpu[n] / seconds, 3) for n in cpu},
        **summarise(clips, metrics + (("high_band_db",) if rate > 16000 else ())),
    }
    summary["by_category"] = {
        c: summarise([x for x in clips if x["category"] == c], metrics)
        for c in sorted({x["category"] for x in clips})
    }
    bands = [snr_band(x["snr_db"]) for x in clips if x["snr_db"] is not None]
    summary["by_snr"] = {
        b: summarise(
            [x for x in clips if x["snr_db"] is not None and snr_band(x["snr_db"]) == b], metrics
        )
        for b in dict.fromkeys(
            snr_band(lo + 1e-9 if lo != -math.inf else -1e9) for lo, _ in SNR_BANDS
        )
        if b in bands
    }
    summary["verdict"] = {
        m: summary["zor_minus_rnnoise"][m]["clear_win"] for m in HEADLINE if m in metrics
    }
    (args.out / "summary.json").write_text(json.dumps(summary, indent=1) + "\n")
    report = render(summary, metrics)
    (args.out / "report.md").write_text(report + "\n")
    print(report)
    return 0


def render(summary: dict, metrics: tuple[str, ...]) -> str:
    names = {
        "pesq": "PESQ (wb)",
        "stoi": "STOI",
        "si_sdr": "SI-SDR (dB)",
        "sig": "DNSMOS SIG",
        "bak": "DNSMOS BAK",
        "ovrl": "DNSMOS OVRL",
        "high_band_db": "energy > 8 kHz vs clean (dB)",
    }
    shown = metrics + (("high_band_db",) if "high_band_db" in summary["systems"]["noisy"] else ())
    lines = [
        f"{summary['clips']} clips, {summary['seconds_of_audio']} s at {summary['rate']} Hz from "
        f"{summary['data']}; model {summary['model']}",
        "",
    ]
    rows = [["system", *(names[m] for m in shown), "CPU ms per s of audio"]]
    for name in SYSTEMS:
        rows.append(
            [
                name,
                *(fmt(summary["systems"][name][m]) for m in shown),
                fmt(summary["cpu_ms_per_second"].get(name), 2),
            ]
        )
    if "clean" in summary["systems"]:
        rows.append(
            [
                "clean target",
                *(
                    "" if m not in ("sig", "bak", "ovrl") else fmt(summary["systems"]["clean"][m])
                    for m in shown
                ),
                "",
            ]
        )
    lines += table(rows) + [""]
    rows = [
        [
            "zor - RNNoise, paired per clip",
            "mean difference",
            "95 % interval",
            "clips where zor is higher",
            "clear win",
        ]
    ]
    for m in shown:
        p = summary["zor_minus_rnnoise"][m]
        rows.append(
            [
                names[m],
                fmt(p["mean"], 4),
                f"±{fmt(p['ci95'], 4)}",
                "-" if p["wins"] is None else f"{100 * p['wins']:.0f} %",
                "yes" if p["clear_win"] else "no",
            ]
        )
    lines += table(rows) + [""]
    for title, groups in (
        ("noise category", summary["by_category"]),
        ("SNR band", summary["by_snr"]),
    ):
        head = (
            [title, "clips"]
            + [f"{names[m]} zor / RNNoise / noisy" for m in HEADLINE if m in metrics]
            + [f"{names[m]} zor - RNNoise (wins)" for m in HEADLINE if m in metrics]
        )
        rows = [head]
        for g, s in groups.items():
            cells = [g, str(s["clips"])]
            for m in HEADLINE:
                if m in metrics:
                    cells.append(
                        " / ".join(fmt(s["systems"][n][m], 2) for n in ("zor", "rnnoise", "noisy"))
                    )
            for m in HEADLINE:
                if m in metrics:
                    p = s["zor_minus_rnnoise"][m]
                    cells.append(
                        "-"
                        if p["mean"] is None
                        else f"{p['mean']:+.3f} ±{fmt(p['ci95'], 3)} ({100 * p['wins']:.0f} %)"
                    )
            rows.append(cells)
        lines += table(rows) + [""]
    lines.append(
        f"engine vs PyTorch module, largest difference relative to the peak: "
        f"{summary['engine_vs_pytorch_max_relative_difference']:.2e} "
        f"({summary['engine_vs_pytorch_clips']} clips)"
    )
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
