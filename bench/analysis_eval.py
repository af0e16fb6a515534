"""The analysis model on the held-out degraded variants, beside DNSMOS and PLCMOS.

python bench/analysis_eval.py --cache build/analysis/cache/eval.npz [--model FILE] [--out JSON]

Each variant (5 s at 16 kHz) goes through `zor_sdk.FileAnalyzer` (one window). For every score
the Spearman rank correlation with its known parameter, oriented so that +1 means the score
rises with the problem (with the level for loudness), on two sets: the single-problem variants
whose problem is that score's (one in ten of them clean), and the mixed variants (every problem
drawn independently). The risk class read from `risk_score` (nearest of 0, 0.5, 1: the default
weights give class 1 half and class 2 all of its probability) against the labelled class.
DNSMOS (BAK, OVRL; lower MOS counted as more problem) against the noise parameter and PLCMOS
against the packet-loss parameter, on the same sets, in the same run.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
import time
import zlib
from pathlib import Path

import numpy as np
from scipy import stats

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from modelkit.analysis_data import Params  # noqa: E402

RATE = 16000
# score name -> (focus of its single-problem variants, parameter name, parameter of a clip
# without that problem, sign that makes the parameter grow with the problem)
DIMENSIONS = {
    "noise": ("noise", "snr_db", math.inf, -1),
    "speaker_reverb": ("reverb", "drr_db", math.inf, -1),
    "interfering_speech": ("interferer", "sir_db", math.inf, -1),
    "codec_degradation": ("codec", "codec_severity", 0.0, 1),
    "packet_loss": ("loss", "loss_rate", 0.0, 1),
}


def parameter(p: dict, name: str, absent: float) -> float:
    if name == "codec_severity":
        return Params(**p).codec_severity()
    return absent if p[name] is None else p[name]


def rho(x, y) -> float:
    r = stats.spearmanr(x, y).statistic
    return float(r)


PEER_MIXED = 120  # mixed variants the outside predictors score (about 5 s of CPU each for both)


def outside_predictors(audio, focus, key: str, cache: Path | None) -> dict:
    """DNSMOS BAK and OVRL on the noise variants, PLCMOS on the packet-loss variants, both on the
    first PEER_MIXED mixed variants; NaN where a predictor did not run. Kept results count only
    for the held-out cache they were made on (`key`)."""
    if cache is not None and cache.exists():
        saved = json.loads(cache.read_text())
        if saved.get("key") == key:
            return saved
    from speechmos import dnsmos, plcmos

    t0 = time.time()
    n = len(audio)
    out = {
        "key": key,
        "variants": n,
        "dnsmos_bak": [math.nan] * n,
        "dnsmos_ovrl": [math.nan] * n,
        "plcmos": [math.nan] * n,
    }
    mixed = [i for i in range(n) if focus[i] == "mixed"][:PEER_MIXED]
    for i in range(n):
        x = np.clip(audio[i], -1, 1)
        if focus[i] == "noise" or i in mixed:
            d = dnsmos.run(x, RATE)
            out["dnsmos_bak"][i], out["dnsmos_ovrl"][i] = float(d["bak_mos"]), float(d["ovrl_mos"])
        if focus[i] == "loss" or i in mixed:
            out["plcmos"][i] = float(plcmos.run(x, RATE)["plcmos"])
    out["seconds"] = time.time() - t0
    if cache is not None:
        cache.parent.mkdir(parents=True, exist_ok=True)
        cache.write_text(json.dumps(out))
    return out


TARGET_RHO = 0.8


def markdown(r: dict) -> str:
    """The tables of docs/quality.md."""
    lines = [
        "| score | known parameter | rho, single problem (n) | rho, mixed (n = %d) | target 0.8 |"
        % r["mixed"],
        "|---|---|---|---|---|",
    ]
    for name, e in r["spearman"].items():
        ok = "" if " vs " in name else ("met" if e["single"] >= TARGET_RHO else "missed")
        lines.append(
            f"| {name} | {e['parameter']} | {e['single']:.3f} ({e['single_n']}) | {e['mixed']:.3f} | {ok} |"
        )
    a = r["risk_accuracy"]
    lines += [
        "",
        f"Risk classes: {100 * a['all']:.1f} % right over all {r['variants']} variants "
        f"({100 * a['single']:.1f} % single problem, {100 * a['mixed']:.1f} % mixed); target 80 %. "
        f"Confusion (rows: labelled class 0, 1, 2; columns: read class): {a['confusion']}.",
        "",
    ]
    if r["peers"]:
        lines += [
            "| predictor | against | rho single (n) | ours, same variants | rho mixed (n) | ours, same variants |",
            "|---|---|---|---|---|---|",
        ]
        for name, e in r["peers"].items():
            lines.append(
                f"| {name} | {e['against']} | {e['single']:.3f} ({e['single_n']}) | {e['ours_single']:.3f} | "
                f"{e['mixed']:.3f} ({e['mixed_n']}) | {e['ours_mixed']:.3f} |"
            )
    return "\n".join(lines)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", type=Path, required=True)
    ap.add_argument("--model", type=Path, help="an analysis model file (default: the bundled one)")
    ap.add_argument("--out", type=Path)
    ap.add_argument("--no-peers", action="store_true", help="skip DNSMOS and PLCMOS")
    ap.add_argument(
        "--peers-cache",
        type=Path,
        help="keeps DNSMOS and PLCMOS results (they do not depend on our model)",
    )
    args = ap.parse_args()
    import zor_sdk

    from zor_enhance import load_default_analysis_model

    data = np.load(args.cache)
    audio, focus = data["audio"], data["focus"]
    params = [json.loads(p) for p in data["params"]]
    risk_true = data["risk"]
    model = zor_sdk.Model.from_file(args.model) if args.model else load_default_analysis_model()
    fa = zor_sdk.FileAnalyzer(model)
    names = (
        "risk_score",
        "speaker_reverb",
        "speaker_loudness",
        "interfering_speech",
        "noise",
        "codec_degradation",
        "packet_loss",
    )
    t0 = time.time()
    ours = np.array(
        [[getattr(fa.analyze(np.ascontiguousarray(a), RATE)[0], n) for n in names] for a in audio]
    )
    ours_seconds = time.time() - t0
    col = {n: ours[:, i] for i, n in enumerate(names)}
    key = f"{len(audio)}:{zlib.crc32(data['params'].tobytes()):08x}"
    peers = {} if args.no_peers else outside_predictors(audio, focus, key, args.peers_cache)
    single = focus != "mixed"
    mixed = focus == "mixed"
    report: dict = {
        "variants": int(len(audio)),
        "single": int(single.sum()),
        "mixed": int(mixed.sum()),
        "model": model.get_id(),
        "spearman": {},
        "peers": {},
    }
    for score, (f, name, absent, sign) in DIMENSIONS.items():
        known = np.array([sign * parameter(p, name, absent) for p in params])
        sel = focus == f
        report["spearman"][score] = {
            "parameter": name,
            "single": rho(col[score][sel], known[sel]),
            "single_n": int(sel.sum()),
            "mixed": rho(col[score][mixed], known[mixed]),
        }
    level = np.array([p["level_dbfs"] for p in params])
    report["spearman"]["speaker_loudness"] = {
        "parameter": "level_dbfs",
        "single": rho(col["speaker_loudness"][single], level[single]),
        "single_n": int(single.sum()),
        "mixed": rho(col["speaker_loudness"][mixed], level[mixed]),
    }
    # The reverb score against the other room parameters of the same variants.
    rev = focus == "reverb"
    for name, absent in (("rt60_s", 0.0), ("distance_m", 0.0)):
        known = np.array([parameter(p, name, absent) for p in params])
        report["spearman"][f"speaker_reverb vs {name}"] = {
            "parameter": name,
            "single": rho(col["speaker_reverb"][rev], known[rev]),
            "single_n": int(rev.sum()),
            "mixed": rho(col["speaker_reverb"][mixed], known[mixed]),
        }
    predicted = np.rint(np.clip(col["risk_score"], 0, 1) * 2).astype(int)
    report["risk_accuracy"] = {
        "all": float((predicted == risk_true).mean()),
        "single": float((predicted == risk_true)[single].mean()),
        "mixed": float((predicted == risk_true)[mixed].mean()),
        "confusion": [
            [int(((risk_true == t) & (predicted == p)).sum()) for p in range(3)] for t in range(3)
        ],
    }
    report["ours_seconds"] = ours_seconds
    if peers:
        snr = np.array([-parameter(p, "snr_db", math.inf) for p in params])
        loss = np.array([parameter(p, "loss_rate", 0.0) for p in params])
        for peer, known, f, ourname in (
            ("dnsmos_bak", snr, "noise", "noise"),
            ("dnsmos_ovrl", snr, "noise", "noise"),
            ("plcmos", loss, "loss", "packet_loss"),
        ):
            mos = np.array(peers[peer])
            entry = {"against": ourname}
            for subset, sel in (("single", focus == f), ("mixed", mixed & ~np.isnan(mos))):
                # Ours on exactly the variants the peer scored.
                entry[subset] = rho(-mos[sel], known[sel])
                entry[f"ours_{subset}"] = rho(col[ourname][sel], known[sel])
                entry[f"{subset}_n"] = int(sel.sum())
            report["peers"][peer] = entry
        report["peers_seconds"] = peers["seconds"]
    text = json.dumps(report, indent=2)
    print(text)
    print(markdown(report))
    if args.out:
        args.out.parent.mkdir(parents=True, exist_ok=True)
        args.out.write_text(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
