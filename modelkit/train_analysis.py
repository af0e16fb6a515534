"""Trains the analysis model (ObservabilityUnet) on degraded speech with known labels.

python -m modelkit.train_analysis cache --speech build/analysis/speech --split train|eval --out DIR
python -m modelkit.train_analysis train --cache DIR --checkpoint FILE --out MODEL --minutes M

`cache` renders degraded variants of the generator's clips (modelkit.analysis_data) and stores
the network's input features, targets and parameters (the eval split also keeps the audio, for
the evaluation through the engine). `train` fits the network on the cached features with one
PyTorch thread, seeded; it resumes from the checkpoint, saves it after every epoch, stops at the
time budget, and exports the weights with the lowest validation loss (a tenth of the training
clips, never the held-out split) as a model file.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np
import torch
from torch.nn import functional as F

from modelkit import analysis_data as A
from modelkit.datagen.audio import read_wav
from modelkit.datagen.check import load_manifest

MODEL_ID = "observability-unet-analysis"
TRAIN_VARIANTS = 2  # degraded variants per training clip
MIX_PROBABILITY = 0.35  # each problem's chance in a mixed variant
RISK_WEIGHT = 0.3  # cross-entropy of the risk classes beside the quality MSE
CROP_FRAMES = (
    208  # training crops (3.3 s); the network pools over time, so it runs on whole windows
)


def config():
    from modelkit.reference.analysis import ObservabilityUnetConfig

    return ObservabilityUnetConfig()


def _clip(directory: Path, item: dict) -> tuple[np.ndarray, np.ndarray]:
    clean, _ = read_wav(directory / item["clean"])
    noisy, _ = read_wav(directory / item["noisy"])
    return clean, noisy - clean


def _variant_sets(split: str, index: int, rng: np.random.Generator) -> list[tuple[str, set[str]]]:
    """(focus, active problems) per variant. The held-out split gets one variant with a single
    problem (the focus, cycling through them; a tenth of them left clean so each focus subset
    spans its whole range) and one mixed variant; training gets mixed, single and clean ones."""
    if split == "eval":
        focus = A.PROBLEMS[index % len(A.PROBLEMS)]
        single = set() if rng.random() < 0.1 else {focus}
        mixed = {p for p in A.PROBLEMS if rng.random() < MIX_PROBABILITY}
        return [(focus, single), ("mixed", mixed)]
    out = []
    for _ in range(TRAIN_VARIANTS):
        r = rng.random()
        if r < 0.1:
            out.append(("clean", set()))
        elif r < 0.45:
            out.append(("single", {A.PROBLEMS[int(rng.integers(len(A.PROBLEMS)))]}))
        else:
            out.append(("mixed", {p for p in A.PROBLEMS if rng.random() < MIX_PROBABILITY}))
    return out


def _work(task) -> list[dict]:
    directory, split, items, index, seed = task
    rng = np.random.default_rng([seed, 0 if split == "train" else 1, index])
    n = len(items)
    speech, _ = _clip(directory, items[index])
    # Noise and the second talker come from other clips of the same split.
    _, noise = _clip(directory, items[(index + 1 + int(rng.integers(n - 1))) % n])
    talker, _ = _clip(directory, items[(index + 1 + int(rng.integers(n - 1))) % n])
    out = []
    for focus, active in _variant_sets(split, index, rng):
        audio, params = A.degrade(speech, noise, talker, rng, active)
        quality, risk = params.labels()
        out.append(
            {
                "clip": index,
                "focus": focus,
                "features": A.features(audio).astype(np.float16),
                "audio": audio if split == "eval" else None,
                "quality": quality,
                "risk": risk,
                "params": {k: v for k, v in vars(params).items() if k != "extra"},
            }
        )
    return out


def build_cache(
    speech: Path, split: str, out: Path, seed: int, jobs: int, start: int, limit: int | None
) -> Path:
    directory = speech / split
    if (directory / "manifest.json").exists():
        items = load_manifest(directory)["items"]
    else:  # a split still being written: the pairs written so far (noise partners drawn among them)
        names = sorted(
            p.name
            for p in (directory / "clean").glob("*.wav")
            if (directory / "noisy" / p.name).exists()
        )
        items = [{"clean": f"clean/{n}", "noisy": f"noisy/{n}"} for n in names[:-2]]
    stop = len(items) if limit is None else min(len(items), start + limit)
    tasks = [(directory, split, items, i, seed) for i in range(start, stop)]
    rows: list[dict] = []
    t0 = time.time()
    with ProcessPoolExecutor(jobs) as pool:
        for k, result in enumerate(pool.map(_work, tasks, chunksize=4)):
            rows += result
            if (k + 1) % 100 == 0:
                print(
                    f"cache {split}: {k + 1}/{len(tasks)} clips, {time.time() - t0:.0f} s",
                    file=sys.stderr,
                )
    out.mkdir(parents=True, exist_ok=True)
    path = out / (
        f"{split}.npz" if (start, stop) == (0, len(items)) else f"{split}-{start}-{stop}.npz"
    )
    extra = {"audio": np.stack([r["audio"] for r in rows])} if split == "eval" else {}
    np.savez(
        path,
        features=np.stack([r["features"] for r in rows]),
        quality=np.array([r["quality"] for r in rows], np.float32),
        risk=np.array([r["risk"] for r in rows]),
        clip=np.array([r["clip"] for r in rows]),
        focus=np.array([r["focus"] for r in rows]),
        params=np.array([json.dumps(r["params"]) for r in rows]),
        **extra,
    )
    print(f"cache {split}: {len(rows)} variants of {len(tasks)} clips -> {path}", file=sys.stderr)
    return path


def _loss(net, x, quality, risk):
    pooled = net.embed(x)
    q = net.quality_layers(pooled)
    logits = net.risk_layers(pooled)
    return F.mse_loss(q, quality) + RISK_WEIGHT * F.cross_entropy(logits, risk)


def train(
    cache: Path,
    checkpoint: Path,
    out: Path,
    minutes: float,
    seed: int,
    batch: int,
    threads: int,
    lr: float = 2e-3,
) -> None:
    from modelkit import container, export_analysis
    from modelkit.reference.analysis import ObservabilityUnet

    torch.set_num_threads(threads)
    parts = [np.load(p) for p in sorted(cache.glob("train*.npz"))]  # the split whole or in parts
    if not parts:
        raise SystemExit(f"no training cache in {cache}")
    x = torch.from_numpy(np.concatenate([d["features"] for d in parts]).astype(np.float32))
    q = torch.from_numpy(np.concatenate([d["quality"] for d in parts]))
    r = torch.from_numpy(np.concatenate([d["risk"] for d in parts])).long()
    clips = np.concatenate([d["clip"] for d in parts])
    # A tenth of the clips (all their variants) chooses the exported epoch.
    val = torch.from_numpy(clips % 10 == 9)
    xt, qt, rt = x[~val], q[~val], r[~val]
    xv, qv, rv = x[val], q[val], r[val]
    torch.manual_seed(seed)
    net = ObservabilityUnet(config())
    opt = torch.optim.AdamW(net.parameters(), lr=lr, weight_decay=1e-4)
    state = {"epoch": 0, "seconds": 0.0, "best": math.inf, "best_state": None, "history": []}
    if checkpoint.exists():
        saved = torch.load(checkpoint, weights_only=False)
        net.load_state_dict(saved["model"])
        opt.load_state_dict(saved["optimizer"])
        state = saved["state"]
        if state.get("val_variants") != int(val.sum()):
            # The cache grew or changed: losses on another validation set do not compare.
            state["best"], state["best_state"] = math.inf, None
        for group in opt.param_groups:  # a resumed run may lower the rate
            group["lr"] = lr
        print(
            f"resumed at epoch {state['epoch']} after {state['seconds'] / 60:.1f} min",
            file=sys.stderr,
        )
    start = time.time()
    budget = minutes * 60
    while time.time() - start < budget:
        epoch_start = time.time()
        g = torch.Generator().manual_seed(seed * 1000 + state["epoch"])
        order = torch.randperm(len(xt), generator=g)
        net.train()
        total, steps = 0.0, 0
        for i in range(0, len(order) - batch + 1, batch):
            if time.time() - start >= budget:
                break
            idx = order[i : i + batch]
            c = int(torch.randint(0, x.shape[1] - CROP_FRAMES + 1, (1,), generator=g))
            loss = _loss(net, xt[idx, c : c + CROP_FRAMES], qt[idx], rt[idx])
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
            opt.step()
            total, steps = total + loss.item(), steps + 1
        else:
            # Only a whole epoch counts; one cut short by the budget is not saved.
            net.eval()
            with torch.no_grad():
                vloss = float(
                    sum(
                        _loss(net, xv[i : i + 64], qv[i : i + 64], rv[i : i + 64])
                        * len(xv[i : i + 64])
                        for i in range(0, len(xv), 64)
                    )
                    / len(xv)
                )
            state["epoch"] += 1
            state["val_variants"] = int(val.sum())
            state["seconds"] += time.time() - epoch_start
            state["history"].append(
                {"epoch": state["epoch"], "train": total / max(steps, 1), "val": vloss}
            )
            if vloss < state["best"]:
                state["best"] = vloss
                state["best_state"] = {k: v.clone() for k, v in net.state_dict().items()}
            print(
                f"epoch {state['epoch']}: train {total / max(steps, 1):.4f} val {vloss:.4f} "
                f"({state['seconds'] / 60:.1f} min in all)",
                file=sys.stderr,
            )
            checkpoint.parent.mkdir(parents=True, exist_ok=True)
            tmp = checkpoint.with_suffix(".tmp")
            torch.save(
                {"model": net.state_dict(), "optimizer": opt.state_dict(), "state": state}, tmp
            )
            os.replace(tmp, checkpoint)
            continue
        break
    if state["best_state"] is None:
        raise SystemExit("no whole epoch has been trained yet; raise --minutes")
    net.load_state_dict(state["best_state"])
    net.eval()
    out.parent.mkdir(parents=True, exist_ok=True)
    record = export_analysis.export(net, sample_rate=None, hop_size=None, model_id=MODEL_ID)
    container.save(record, out)
    print(f"exported epoch with validation loss {state['best']:.4f} -> {out}", file=sys.stderr)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m modelkit.train_analysis")
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("cache")
    c.add_argument("--speech", type=Path, required=True)
    c.add_argument("--split", choices=("train", "eval"), required=True)
    c.add_argument("--out", type=Path, required=True)
    c.add_argument("--seed", type=int, default=21)
    c.add_argument("--jobs", type=int, default=1)
    c.add_argument("--start", type=int, default=0, help="first clip (a part of the split)")
    c.add_argument("--limit", type=int, help="number of clips (a part of the split)")
    t = sub.add_parser("train")
    t.add_argument("--cache", type=Path, required=True)
    t.add_argument("--checkpoint", type=Path, required=True)
    t.add_argument("--out", type=Path, required=True)
    t.add_argument("--minutes", type=float, default=30.0)
    t.add_argument("--seed", type=int, default=21)
    t.add_argument("--batch", type=int, default=16)
    t.add_argument("--threads", type=int, default=1)
    t.add_argument("--lr", type=float, default=2e-3, help="learning rate (also on resuming)")
    args = parser.parse_args(argv)
    if args.command == "cache":
        build_cache(args.speech, args.split, args.out, args.seed, args.jobs, args.start, args.limit)
    else:
        train(
            args.cache,
            args.checkpoint,
            args.out,
            args.minutes,
            args.seed,
            args.batch,
            args.threads,
            args.lr,
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
