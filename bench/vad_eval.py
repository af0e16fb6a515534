"""Voice-activity detection on held-out mixtures, side by side: our model through zor_sdk.Vad,
Silero VAD (its ONNX model, onnxruntime with one thread) and WebRTC VAD (modes 0..3).

    PYTHONPATH=build/dev/python:. python3 bench/vad_eval.py --data build/data --out build/vad-eval

The held-out set is made from the held-out speakers and noise packages (modelkit.datagen's
"eval" split) in the training's way (modelkit.train_vad.example): -5..30 dB SNR, noise or music
alone, speech cut out of stretches, rooms, devices, level rides. Labels are the training's rule
on a 10 ms grid; every system's output is read at the centre of each 10 ms cell, at the time
its frame describes. Reported: frame ROC-AUC, F1 at each system's default threshold, CPU time
per second of audio, per SNR band and noise category, and our decision delay (what the context
reports against the lag at which our decisions agree with the labels on the most cells).
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from vad_peers import SileroVad, WebRtcVad  # noqa: E402

from modelkit.datagen import dynamic  # noqa: E402
from modelkit.train_vad import (  # noqa: E402
    VadMix,
    decision_lag,
    example_set,
    f1,
    frame_labels,
    roc_auc,
)

RATE = 16000
CELL = 160  # 10 ms
EVAL_SEED = 7_000_001
SNR_BANDS = ((-5, 0), (0, 10), (10, 20), (20, 30))


_VADS: dict = {}


def ours(model, x: np.ndarray) -> tuple[np.ndarray, np.ndarray, int, int]:
    """Probabilities and decisions per hop, the hop and the reported delay (samples). One Vad
    for the run, reset before each clip: creating and dropping hundreds of them only measures
    their sessions."""
    import zor_sdk

    hop = model.get_optimal_block_size(RATE)
    if id(model) not in _VADS:
        _VADS[id(model)] = zor_sdk.Vad(model, zor_sdk.ProcessorConfig(RATE, hop))
    vad = _VADS[id(model)]
    ctx = vad.get_context()
    ctx.reset()
    n = -(-len(x) // hop) + 2
    padded = np.zeros(n * hop, np.float32)
    padded[: len(x)] = x
    probs, decided = np.empty(n, np.float32), np.empty(n, bool)
    for j in range(n):
        vad.process(padded[j * hop : (j + 1) * hop])
        probs[j] = ctx.raw_vad_probability()
        decided[j] = ctx.is_speech_detected()
    return probs, decided, hop, ctx.get_prediction_delay()


def at_cells(
    values: np.ndarray, ends: np.ndarray, delay: int, cells: int, length: int
) -> np.ndarray:
    """The value of the frame describing each cell centre: a frame emitted at sample e (its
    block's end) describes the audio around e - delay, and covers the span to the next frame's."""
    centres = np.arange(cells) * CELL
    times = ends - delay - (ends[1] - ends[0]) / 2 if len(ends) > 1 else ends - delay
    idx = np.clip(np.searchsorted(times, centres, side="right") - 1, 0, len(values) - 1)
    return values[idx]


def correlation_lag(probs: list[np.ndarray], labels: list[np.ndarray], hop: int) -> int:
    """The delay d (samples) at which the per-hop probabilities, read as describing the audio d
    samples before their block's end, correlate best with the labels. Not the decisions' lag:
    the probability's slow fall through the labels' hangover pulls it later."""
    best = (-2.0, 0)
    for d in range(0, 4 * hop + 1, 16):
        xs, ys = [], []
        for p, lab in zip(probs, labels):
            ends = (np.arange(len(p)) + 1) * hop
            t = ends - d
            cell = (t + CELL // 2) // CELL  # label n describes the 10 ms centred on n * CELL
            ok = (t >= 0) & (cell < len(lab))
            xs.append(p[ok])
            ys.append(lab[cell[ok]])
        x, y = np.concatenate(xs), np.concatenate(ys)
        c = float(np.corrcoef(x, y)[0, 1])
        if c > best[0]:
            best = (c, d)
    return best[1]


def band(meta: dict) -> str:
    if meta.get("alone"):
        return "no speech"
    snr = meta["snr_db"]
    for lo, hi in SNR_BANDS:
        if snr < hi:
            return f"{lo}..{hi} dB"
    return f"{SNR_BANDS[-1][0]}..{SNR_BANDS[-1][1]} dB"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", type=Path, default=Path("build/data"))
    ap.add_argument("--out", type=Path, default=Path("build/vad-eval"))
    ap.add_argument(
        "--model", type=Path, help="a voice-activity .zormodel; default: the bundled model"
    )
    ap.add_argument("--clips", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=8.0)
    ap.add_argument(
        "--dump",
        action="store_true",
        help="also write our per-hop probabilities and the clips' labels to OUT/ours.npz",
    )
    args = ap.parse_args()
    import zor_sdk

    import zor_enhance

    model = (
        zor_sdk.Model.from_file(args.model) if args.model else zor_enhance.load_default_vad_model()
    )
    t0 = time.monotonic()
    pools = dynamic.load_pools("eval", RATE, tts_dir=args.data / "tts", cache=args.data / "cache")
    clips = example_set(pools, args.seconds, EVAL_SEED, args.clips, VadMix())
    print(
        f"held-out set: {len(clips)} clips of {args.seconds} s, {len(pools.by_speaker)} speakers, "
        f"{len(pools.noise)} recorded noises ({time.monotonic() - t0:.0f} s)",
        flush=True,
    )

    silero = SileroVad()
    webrtc = {mode: WebRtcVad(mode) for mode in range(4)}
    cpu = {"ours": 0.0, "silero": 0.0, **{f"webrtc{m}": 0.0 for m in webrtc}}
    rows = []  # per clip: labels and every system's per-cell scores
    our_probs, our_decisions, our_labels = [], [], []
    dump: dict[str, list] = {"probs": [], "labels": [], "onsets": [], "band": [], "category": []}
    hop = delay = 0
    for x, target, meta in clips:
        cells = -(-len(x) // CELL)
        lab = frame_labels(target, RATE, CELL, 2 * CELL)[:cells]
        scores = {}
        t = time.process_time()
        probs, decided, hop, delay = ours(model, x)
        cpu["ours"] += time.process_time() - t
        ends = (np.arange(len(probs)) + 1) * hop
        scores["ours"] = at_cells(probs, ends, delay, cells, len(x))
        scores["ours decision"] = at_cells(decided.astype(np.float32), ends, delay, cells, len(x))
        our_probs.append(probs)
        our_decisions.append(decided)
        our_labels.append(lab)
        if args.dump:
            dump["probs"].append(probs)
            dump["labels"].append(lab)
            # the speech itself, without the training's hangover: where segments should lie
            dump["onsets"].append(
                frame_labels(target, RATE, CELL, 2 * CELL, hangover_s=0.0)[:cells]
            )
            dump["band"].append(band(meta))
            dump["category"].append(meta["category"])
        t = time.process_time()
        sp = silero.probabilities(x)
        cpu["silero"] += time.process_time() - t
        # Silero's frame i is its 512-sample chunk i: it describes that chunk, ending at its end
        scores["silero"] = at_cells(sp, (np.arange(len(sp)) + 1) * 512, 512 // 2, cells, len(x))
        for m, w in webrtc.items():
            t = time.process_time()
            d = w.decisions(x)
            cpu[f"webrtc{m}"] += time.process_time() - t
            scores[f"webrtc{m}"] = at_cells(
                d, (np.arange(len(d)) + 1) * w.frame, w.frame // 2, cells, len(x)
            )
        rows.append(
            {"labels": lab, "scores": scores, "band": band(meta), "category": meta["category"]}
        )
    seconds = len(clips) * args.seconds

    P = zor_sdk.VadParameter
    ctx = zor_sdk.Vad(model).get_context()
    default = ctx.get_parameter(P.Sensitivity)
    defaults = {
        "sensitivity": default,
        "hold": ctx.get_parameter(P.SpeechHoldDuration),
        "minimum": ctx.get_parameter(P.MinimumSpeechDuration),
    }
    thresholds = {
        "ours": default,
        "ours decision": 0.5,
        "silero": 0.5,
        **{f"webrtc{m}": 0.5 for m in webrtc},
    }

    def metrics(selected: list[dict]) -> dict:
        lab = np.concatenate([r["labels"] for r in selected])
        out = {"cells": int(len(lab)), "speech_share": round(float(lab.mean()), 3)}
        for name in thresholds:
            s = np.concatenate([r["scores"][name] for r in selected])
            out[name] = {
                "auc": round(roc_auc(s, lab), 4),
                "f1": round(f1(s > thresholds[name], lab > 0.5), 4),
                "false_alarm": round(float(np.mean(s[lab < 0.5] > thresholds[name])), 4)
                if np.any(lab < 0.5)
                else None,
            }
        return out

    report = {
        "clips": len(clips),
        "seconds": seconds,
        "defaults": defaults,
        "model": model.get_id(),
        "cpu_ms_per_s": {k: round(v / seconds * 1e3, 3) for k, v in cpu.items()},
        "all": metrics(rows),
        "bands": {},
        "categories": {},
        "delay": {
            "reported_samples": delay,
            "measured_samples": decision_lag(our_decisions, our_labels, hop, CELL, 4 * hop),
            "probability_correlation_samples": correlation_lag(our_probs, our_labels, hop),
            "hop": hop,
        },
    }
    for b in [f"{lo}..{hi} dB" for lo, hi in SNR_BANDS] + ["no speech"]:
        sel = [r for r in rows if r["band"] == b]
        if sel:
            report["bands"][b] = metrics(sel)
    for c in sorted({r["category"] for r in rows}):
        report["categories"][c] = metrics([r for r in rows if r["category"] == c])
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "results.json").write_text(json.dumps(report, indent=1))
    if args.dump:
        np.savez_compressed(
            args.out / "ours.npz",
            **{k: np.array(v, dtype=object) for k, v in dump.items()},
            hop=hop,
            delay=delay,
        )
    print(markdown(report))
    return 0


def _fa(x) -> str:
    return "-" if x is None else f"{x:.3f}"


def markdown(r: dict) -> str:
    names = ["ours", "ours decision", "silero", "webrtc0", "webrtc1", "webrtc2", "webrtc3"]
    best = max((f"webrtc{m}" for m in range(4)), key=lambda n: r["all"][n]["f1"])
    label = {
        "ours": "ours (probability)",
        "ours decision": "ours (decision)",
        "silero": "Silero VAD",
        **{
            f"webrtc{m}": f"WebRTC VAD mode {m}" + (" (best)" if f"webrtc{m}" == best else "")
            for m in range(4)
        },
    }
    cpu = {"ours decision": r["cpu_ms_per_s"]["ours"], **r["cpu_ms_per_s"]}
    lines = [
        f"{r['clips']} clips, {r['seconds'] / 60:.1f} min; our defaults {r['defaults']}; "
        "FA: share of non-speech cells called speech",
        "",
        "| system | ROC-AUC | F1 at default | false alarms | CPU ms per s of audio |",
        "|---|---|---|---|---|",
    ]
    for n in names:
        m = r["all"][n]
        lines.append(
            f"| {label[n]} | {m['auc']:.4f} | {m['f1']:.4f} | {m['false_alarm']:.4f} | {cpu[n]:.2f} |"
        )
    for title, group in (("SNR band", r["bands"]), ("noise category", r["categories"])):
        lines += [
            "",
            f"| {title} | cells | speech | "
            + " | ".join(f"{label[n]} AUC / F1 / FA" for n in names)
            + " |",
            "|---|---|---|" + "---|" * len(names),
        ]
        for key, m in group.items():
            cells = " | ".join(
                f"{m[n]['auc']:.3f} / {m[n]['f1']:.3f} / {_fa(m[n]['false_alarm'])}" for n in names
            )
            lines.append(f"| {key} | {m['cells']} | {m['speech_share']:.2f} | {cells} |")
    d = r["delay"]
    lines += [
        "",
        f"Decision delay: reported {d['reported_samples']} samples "
        f"({d['reported_samples'] / RATE * 1e3:.0f} ms); the decisions agree best with the labels "
        f"{d['measured_samples']} samples ({d['measured_samples'] / RATE * 1e3:.0f} ms) before "
        f"their block's end; hop {d['hop']}. (The probabilities correlate best with the labels "
        f"at {d['probability_correlation_samples']} samples.)",
    ]
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
