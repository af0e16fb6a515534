"""Trains the analysis model (ObservabilityUnet) on degraded speech with known labels.

python -m modelkit.train_analysis cache --speech build/analysis/speech --split train|eval --out DIR
python -m modelkit.train_analysis train --cache DIR --checkpoint FILE --out MODEL --minutes M

`cache` keeps what is expensive to make. For the held-out split: degraded variants of the
generator's clips (modelkit.analysis_data) with their audio, features, targets and parameters,
in rooms of its own. For the training split: the clean speech and noise of every clip, a bank of
image-source rooms, CODEC_VARIANTS codec renderings per clip (each of a fresh room, talker and
noise draw, coded before any packet loss), and fixed variants of the validation clips (every
clip whose index ends in 9). `train` degrades every training clip afresh in every epoch (labels
from the draw; codec variants come from the bank, with fresh packet loss) in a worker process,
fits the network with one PyTorch thread, seeded; it resumes from the checkpoint, saves it after
every epoch, starts no epoch that would overrun the time budget, and exports the weights with
the lowest validation loss (never the held-out split) as a model file, the risk head's
calibration folded in where it helps on validation clips it was not fitted on.
"""

from __future__ import annotations

import argparse
import functools
import json
import math
import os
import sys
import time
import zlib
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np
import torch
from torch.nn import functional as F

from modelkit import analysis_data as A
from modelkit.datagen.audio import read_wav
from modelkit.datagen.check import load_manifest

MODEL_ID = "observability-unet-analysis"
VAL_VARIANTS = 2  # fixed degraded variants per validation clip
CODEC_VARIANTS = 2  # codec renderings per training clip
ROOMS = {"train": 150, "eval": 30}  # simulated rooms per split, four positions each
ROOM_SEED = {"train": 0, "eval": 1}
MIX_PROBABILITY = 0.35  # each problem's chance in a mixed variant
RISK_WEIGHT = 0.3  # cross-entropy of the risk classes beside the quality MSE
# Squared error of the risk score users read (the probabilities weighted as the metadata does)
# against the labelled class's value: the cross-entropy alone does not care whether a wrong
# class is the neighbour or two classes off, nor where the weighted score lands.
ORDINAL_WEIGHT = 2.0
CALIBRATION_FOLDS = 5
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


def _draw_active(rng: np.random.Generator) -> tuple[str, set[str]]:
    """A training variant's problems: a tenth clean, 35 % a single one, the rest mixed."""
    r = rng.random()
    if r < 0.1:
        return "clean", set()
    if r < 0.45:
        return "single", {A.PROBLEMS[int(rng.integers(len(A.PROBLEMS)))]}
    return "mixed", {p for p in A.PROBLEMS if rng.random() < MIX_PROBABILITY}


def _variant_sets(split: str, index: int, rng: np.random.Generator) -> list[tuple[str, set[str]]]:
    """(focus, active problems) per fixed variant. The held-out split gets one variant with a
    single problem (the focus, cycling through them; a tenth of them left clean so each focus
    subset spans its whole range) and one mixed variant; validation clips get training draws."""
    if split == "eval":
        focus = A.PROBLEMS[index % len(A.PROBLEMS)]
        single = set() if rng.random() < 0.1 else {focus}
        mixed = {p for p in A.PROBLEMS if rng.random() < MIX_PROBABILITY}
        return [(focus, single), ("mixed", mixed)]
    return [_draw_active(rng) for _ in range(VAL_VARIANTS)]


def _partners(n: int, index: int, rng: np.random.Generator) -> tuple[int, int]:
    """Two other clips of the split: the noise's and the second talker's."""
    return (
        (index + 1 + int(rng.integers(n - 1))) % n,
        (index + 1 + int(rng.integers(n - 1))) % n,
    )


def _rooms(out: Path, split: str, seed: int) -> A.Rooms:
    path = out / f"rooms-{split}.npz"
    if path.exists():
        return A.Rooms.load(path)
    t0 = time.time()
    rooms = A.image_source_rooms(seed * 10 + ROOM_SEED[split], ROOMS[split])
    out.mkdir(parents=True, exist_ok=True)
    rooms.save(path)
    print(
        f"rooms {split}: {len(rooms.rirs)} responses of {ROOMS[split]} rooms, "
        f"{time.time() - t0:.0f} s -> {path}",
        file=sys.stderr,
    )
    return rooms


_ROOMS: A.Rooms | None = None
_CLIPS: tuple[np.ndarray, np.ndarray] = (np.zeros((0, 0)), np.zeros((0, 0)))  # shared by fork


def _set_rooms(rooms: A.Rooms) -> None:
    global _ROOMS
    _ROOMS = rooms


def _row(index, focus, audio, params, keep_audio) -> dict:
    quality, risk = params.labels()
    return {
        "clip": index,
        "focus": focus,
        "features": A.features(audio).astype(np.float16),
        "audio": audio if keep_audio else None,
        "quality": quality,
        "risk": risk,
        "params": {k: v for k, v in vars(params).items() if k != "extra"},
    }


def _work(task) -> list[dict]:
    directory, split, items, index, seed = task
    rng = np.random.default_rng([seed, 0 if split == "train" else 1, index])
    n = len(items)
    speech, _ = _clip(directory, items[index])
    a, b = _partners(n, index, rng)
    _, noise = _clip(directory, items[a])
    talker, _ = _clip(directory, items[b])
    out = []
    for focus, active in _variant_sets(split, index, rng):
        audio, params = A.degrade(speech, noise, talker, rng, active, _ROOMS)
        out.append(_row(index, focus, audio, params, split == "eval"))
    return out


def _codec_draws(task) -> list[tuple[int, np.ndarray, A.Params]]:
    """The training clip's codec variants before the codec: each with the codec and, as in a
    training draw, the other problems (packet loss comes later, afresh in every epoch)."""
    index, seed = task
    clean, noise = _CLIPS
    rng = np.random.default_rng([seed, 2, index])
    n = len(clean)
    out = []
    for _ in range(CODEC_VARIANTS):
        a, b = _partners(n, index, rng)
        if rng.random() < 0.4:
            active = {"codec"}
        else:
            active = {"codec"} | {
                p for p in ("noise", "reverb", "interferer") if rng.random() < MIX_PROBABILITY
            }
        x, p = A.before_codec(
            clean[index].astype(np.float32),
            noise[a].astype(np.float32),
            clean[b].astype(np.float32),
            rng,
            active,
            _ROOMS,
        )
        out.append((index, x, p))
    return out


def _code(task) -> list[np.ndarray]:
    name, xs = task
    return A.codec_many(xs, name)


def _load_items(directory: Path) -> list[dict]:
    if (directory / "manifest.json").exists():
        return load_manifest(directory)["items"]
    raise SystemExit(f"no manifest in {directory}: make the split with modelkit.datagen first")


def build_cache(speech: Path, split: str, out: Path, seed: int, jobs: int) -> Path:
    directory = speech / split
    items = _load_items(directory)
    rooms = _rooms(out, split, seed)
    _set_rooms(rooms)
    t0 = time.time()
    if split == "eval":
        rows: list[dict] = []
        tasks = [(directory, split, items, i, seed) for i in range(len(items))]
        with ProcessPoolExecutor(jobs, initializer=_set_rooms, initargs=(rooms,)) as pool:
            for k, result in enumerate(pool.map(_work, tasks, chunksize=4)):
                rows += result
                if (k + 1) % 100 == 0:
                    print(f"cache eval: {k + 1}/{len(tasks)} clips", file=sys.stderr)
        path = out / "eval.npz"
        np.savez(
            path,
            audio=np.stack([r["audio"] for r in rows]),
            **_arrays(rows),
        )
        print(f"cache eval: {len(rows)} variants of {len(tasks)} clips -> {path}", file=sys.stderr)
        return path
    # Training split: the clips themselves, for fresh draws in every epoch.
    clean = np.zeros((len(items), A.CLIP), np.float16)
    noise = np.zeros((len(items), A.CLIP), np.float16)
    for i, item in enumerate(items):
        c, v = _clip(directory, item)
        clean[i], noise[i] = A._fit(c), A._fit(v)
    val_tasks = [(directory, split, items, i, seed) for i in range(len(items)) if i % 10 == 9]
    train_clips = [i for i in range(len(items)) if i % 10 != 9]
    global _CLIPS
    _CLIPS = (clean, noise)
    with ProcessPoolExecutor(jobs, initializer=_set_rooms, initargs=(rooms,)) as pool:
        val_rows = [r for rows in pool.map(_work, val_tasks, chunksize=4) for r in rows]
        print(
            f"cache train: {len(val_rows)} validation variants, {time.time() - t0:.0f} s",
            file=sys.stderr,
        )
        draws = [
            d
            for ds in pool.map(_codec_draws, [(i, seed) for i in train_clips], chunksize=16)
            for d in ds
        ]
        by_codec: dict[str, list[int]] = {}
        for k, (_, _, p) in enumerate(draws):
            by_codec.setdefault(p.codec, []).append(k)
        groups = [
            (name, ks[i : i + 64]) for name, ks in by_codec.items() for i in range(0, len(ks), 64)
        ]
        coded = np.zeros((len(draws), A.CLIP), np.float16)
        for (name, ks), ys in zip(
            groups, pool.map(_code, [(name, [draws[k][1] for k in ks]) for name, ks in groups])
        ):
            for k, y in zip(ks, ys):
                coded[k] = y
    print(f"cache train: {len(draws)} codec renderings, {time.time() - t0:.0f} s", file=sys.stderr)
    path = out / "train.npz"
    np.savez(
        path,
        clean=clean,
        noise=noise,
        codec_audio=coded,
        codec_clip=np.array([d[0] for d in draws]),
        codec_params=np.array([json.dumps(vars(d[2])) for d in draws]),
        **_arrays(val_rows),
    )
    print(f"cache train: {len(items)} clips -> {path}", file=sys.stderr)
    return path


def _arrays(rows: list[dict]) -> dict:
    return {
        "features": np.stack([r["features"] for r in rows]),
        "quality": np.array([r["quality"] for r in rows], np.float32),
        "risk": np.array([r["risk"] for r in rows]),
        "clip": np.array([r["clip"] for r in rows]),
        "focus": np.array([r["focus"] for r in rows]),
        "params": np.array([json.dumps(r["params"]) for r in rows]),
    }


class Draws(torch.utils.data.IterableDataset):
    """One epoch: every training clip once, freshly degraded (seeded by seed, epoch and clip),
    as batches of random CROP_FRAMES crops of the features with the draw's targets."""

    def __init__(
        self, data: dict, clips: np.ndarray, rooms: A.Rooms, seed: int, epoch: int, batch: int
    ):
        self.data, self.clips, self.rooms = data, clips, rooms
        self.seed, self.epoch, self.batch = seed, epoch, batch
        self.by_clip: dict[int, list[int]] = {}
        for k, c in enumerate(data["codec_clip"]):
            self.by_clip.setdefault(int(c), []).append(k)

    def example(self, index: int) -> tuple[np.ndarray, list[float], int]:
        d = self.data
        rng = np.random.default_rng([self.seed, 3, self.epoch, index])
        _, active = _draw_active(rng)
        if "codec" in active and index in self.by_clip:
            k = self.by_clip[index][int(rng.integers(len(self.by_clip[index])))]
            p = A.Params(**json.loads(d["codec_params"][k]))
            x = d["codec_audio"][k].astype(np.float32)
        else:
            n = len(d["clean"])
            a, b = _partners(n, index, rng)
            x, p = A.before_codec(
                d["clean"][index].astype(np.float32),
                d["noise"][a].astype(np.float32),
                d["clean"][b].astype(np.float32),
                rng,
                active - {"codec"},
                self.rooms,
            )
        x, p = A.after_codec(x, p, rng, active)
        quality, risk = p.labels()
        f = A.features(x)
        c = int(rng.integers(0, f.shape[0] - CROP_FRAMES + 1))
        return f[c : c + CROP_FRAMES], quality, risk

    def __iter__(self):
        order = np.random.default_rng([self.seed, 4, self.epoch]).permutation(self.clips)
        for i in range(0, len(order) - self.batch + 1, self.batch):
            ex = [self.example(int(j)) for j in order[i : i + self.batch]]
            yield (
                torch.from_numpy(np.stack([e[0] for e in ex])),
                torch.tensor([e[1] for e in ex], dtype=torch.float32),
                torch.tensor([e[2] for e in ex], dtype=torch.long),
            )


def _worker_init(_: int) -> None:
    torch.set_num_threads(1)


@functools.cache
def class_values() -> torch.Tensor:
    """What `risk_score` adds per unit of each class's probability, from the metadata weights
    (w0, w1, w2): class 0 w1, class 1 w2, class 2 w0."""
    from modelkit.export_analysis import DEFAULT_RISK_WEIGHTS

    w0, w1, w2 = DEFAULT_RISK_WEIGHTS
    return torch.tensor([w1, w2, w0], dtype=torch.float32)


def risk_read(logits: torch.Tensor) -> torch.Tensor:
    """The risk score users see for these risk logits."""
    return torch.softmax(logits, dim=-1) @ class_values()


def read_class(score: torch.Tensor) -> torch.Tensor:
    """The class a risk score reads as: the nearest class value."""
    return (score[:, None] - class_values()).abs().argmin(dim=1)


def _loss(net, x, quality, risk, ordinal: float = ORDINAL_WEIGHT):
    pooled = net.embed(x)
    q = net.quality_layers(pooled)
    logits = net.risk_layers(pooled)
    loss = F.mse_loss(q, quality) + RISK_WEIGHT * F.cross_entropy(logits, risk)
    if ordinal:
        loss = loss + ordinal * F.mse_loss(risk_read(logits), class_values()[risk])
    return loss


def _ordinal_errors(logits: torch.Tensor, risk: torch.Tensor, t: torch.Tensor) -> torch.Tensor:
    """Per variant, the squared error of the risk score after calibration
    t = (ln T, offset 1, offset 2) against the labelled class's value."""
    z = logits / t[0].exp() + torch.cat([t.new_zeros(1), t[1:]])
    return (risk_read(z) - class_values()[risk]) ** 2


def _ordinal_error(logits: torch.Tensor, risk: torch.Tensor, t: torch.Tensor) -> torch.Tensor:
    return _ordinal_errors(logits, risk, t).mean()


def fit_calibration(logits: torch.Tensor, risk: torch.Tensor) -> tuple[float, float, float]:
    """A temperature and offsets of the class 1 and 2 logits that minimise the risk score's
    squared error against the labelled class values: (T, offset 1, offset 2)."""
    t = torch.zeros(3, requires_grad=True)
    opt = torch.optim.LBFGS([t], lr=0.5, max_iter=200, line_search_fn="strong_wolfe")

    def closure():
        opt.zero_grad()
        e = _ordinal_error(logits, risk, t)
        e.backward()
        return e

    opt.step(closure)
    ln_t, b1, b2 = (float(v) for v in t.detach())
    return math.exp(ln_t), b1, b2


def calibrate(
    logits: torch.Tensor, risk: torch.Tensor, groups: np.ndarray, folds: int = CALIBRATION_FOLDS
) -> tuple[tuple[float, float, float], dict]:
    """The calibration to fold into the risk head, fitted on validation variants. Fitted on all
    folds but one by `groups` (clips) and applied to the fold held back, it must lower the
    error by more than twice the standard error of the per-variant gain; otherwise three
    fitted numbers would mostly follow noise, and the identity (1, 0, 0) is kept. Returns the
    calibration and the figures behind the choice."""
    identity = torch.zeros(3)
    order = np.random.default_rng(0).permutation(np.unique(groups))
    gains = torch.zeros(len(risk))
    plain = _ordinal_errors(logits, risk, identity)
    for part in np.array_split(order, folds):
        back = torch.from_numpy(np.isin(groups, part))
        t_, b1, b2 = fit_calibration(logits[~back], risk[~back])
        t = torch.tensor([math.log(t_), b1, b2])
        gains[back] = plain[back] - _ordinal_errors(logits[back], risk[back], t)
    full = fit_calibration(logits, risk)
    gain = float(gains.mean())
    standard_error = float(gains.std() / math.sqrt(len(gains)))
    keep = gain > 2 * standard_error
    figures = {
        "fitted": list(full),
        "cross_validated_error": float(plain.mean()) - gain,
        "uncalibrated_error": float(plain.mean()),
        "gain_standard_error": standard_error,
        "kept": keep,
    }
    return (full if keep else (1.0, 0.0, 0.0)), figures


def fold_calibration(net, calibration: tuple[float, float, float]) -> None:
    """Folds (T, offset 1, offset 2) into the risk head's last layer: logits / T + offsets."""
    t, b1, b2 = calibration
    last = net.risk_layers.layers[-1]
    with torch.no_grad():
        last.weight /= t
        if last.bias is None:
            if b1 or b2:
                raise ValueError("the risk head has no bias to take the offsets")
        else:
            last.bias /= t
            last.bias += torch.tensor([0.0, b1, b2])


def train(
    cache: Path,
    checkpoint: Path,
    out: Path,
    minutes: float,
    seed: int,
    batch: int,
    threads: int,
    lr: float = 2e-3,
    workers: int = 1,
    calibration: bool = True,
) -> None:
    from modelkit import container, export_analysis
    from modelkit.reference.analysis import ObservabilityUnet

    torch.set_num_threads(threads)
    path = cache / "train.npz"
    if not path.exists():
        raise SystemExit(f"no training cache {path}")
    loaded = np.load(path)
    data = {k: loaded[k] for k in ("clean", "noise", "codec_audio", "codec_clip", "codec_params")}
    rooms = A.Rooms.load(cache / "rooms-train.npz")
    clips = np.array([i for i in range(len(data["clean"])) if i % 10 != 9])
    xv = torch.from_numpy(loaded["features"].astype(np.float32))
    qv = torch.from_numpy(loaded["quality"])
    rv = torch.from_numpy(loaded["risk"]).long()
    # Losses on another validation set, or of another loss, do not compare: a resumed run keys
    # the best by both.
    val_key = (
        f"{len(data['clean'])}:{zlib.crc32(loaded['params'].tobytes()):08x}"
        f":risk{RISK_WEIGHT}:ordinal{ORDINAL_WEIGHT}"
    )
    torch.manual_seed(seed)
    net = ObservabilityUnet(config())
    opt = torch.optim.AdamW(net.parameters(), lr=lr, weight_decay=1e-4)
    state = {"epoch": 0, "seconds": 0.0, "best": math.inf, "best_state": None, "history": []}
    if checkpoint.exists():
        saved = torch.load(checkpoint, weights_only=False)
        net.load_state_dict(saved["model"])
        opt.load_state_dict(saved["optimizer"])
        state = saved["state"]
        if state.get("val_key") != val_key:
            state["best"], state["best_state"] = math.inf, None
        print(
            f"resumed at epoch {state['epoch']} after {state['seconds'] / 60:.1f} min",
            file=sys.stderr,
        )
    start = time.time()
    budget = minutes * 60
    last = 0.0  # the last epoch's duration: an epoch that would overrun is not started

    def risk_logits() -> torch.Tensor:
        net.eval()
        with torch.no_grad():
            return torch.cat(
                [net.risk_layers(net.embed(xv[i : i + 64])) for i in range(0, len(xv), 64)]
            )

    def validate() -> tuple[float, float]:
        """The validation loss and the share of risk classes read right."""
        net.eval()
        with torch.no_grad():
            loss = float(
                sum(
                    _loss(net, xv[i : i + 64], qv[i : i + 64], rv[i : i + 64]) * len(xv[i : i + 64])
                    for i in range(0, len(xv), 64)
                )
                / len(xv)
            )
        return loss, float((read_class(risk_read(risk_logits())) == rv).float().mean())

    if state["epoch"] and state["best_state"] is None:
        # Resumed on another validation set or loss: the weights it starts from compete too,
        # so a run that never beats them exports them.
        state["best"], vrisk = validate()
        state["best_state"] = {k: v.clone() for k, v in net.state_dict().items()}
        print(
            f"epoch {state['epoch']} as resumed: val {state['best']:.4f} risk {100 * vrisk:.1f} %",
            file=sys.stderr,
        )
    while time.time() - start + 1.1 * last < budget:
        epoch_start = time.time()
        loader = torch.utils.data.DataLoader(
            Draws(data, clips, rooms, seed, state["epoch"], batch),
            batch_size=None,
            num_workers=workers,
            worker_init_fn=_worker_init if workers else None,
            prefetch_factor=4 if workers else None,
        )
        net.train()
        total, steps = 0.0, 0
        for xb, qb, rb in loader:
            # Cosine decay to a tenth over this run's budget.
            progress = min(1.0, (time.time() - start) / budget)
            for group in opt.param_groups:
                group["lr"] = lr * (0.1 + 0.45 * (1 + math.cos(math.pi * progress)))
            loss = _loss(net, xb, qb, rb)
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
            opt.step()
            total, steps = total + loss.item(), steps + 1
        vloss, vrisk = validate()
        state["epoch"] += 1
        state["val_key"] = val_key
        state["seconds"] += time.time() - epoch_start
        state["history"].append(
            {
                "epoch": state["epoch"],
                "train": total / max(steps, 1),
                "val": vloss,
                "val_risk_accuracy": vrisk,
            }
        )
        if vloss < state["best"]:
            state["best"] = vloss
            state["best_state"] = {k: v.clone() for k, v in net.state_dict().items()}
        last = time.time() - epoch_start
        print(
            f"epoch {state['epoch']}: train {total / max(steps, 1):.4f} val {vloss:.4f} "
            f"risk {100 * vrisk:.1f} % "
            f"({last / 60:.1f} min, {state['seconds'] / 60:.1f} min in all)",
            file=sys.stderr,
        )
        checkpoint.parent.mkdir(parents=True, exist_ok=True)
        tmp = checkpoint.with_suffix(".tmp")
        torch.save({"model": net.state_dict(), "optimizer": opt.state_dict(), "state": state}, tmp)
        os.replace(tmp, checkpoint)
    if state["best_state"] is None:
        raise SystemExit("no whole epoch has been trained on this cache yet; raise --minutes")
    net.load_state_dict(state["best_state"])
    net.eval()
    if calibration:
        chosen, figures = calibrate(risk_logits(), rv, loaded["clip"])
        fold_calibration(net, chosen)
        print(
            "risk calibration on the validation variants: fitted T %.3f, offsets %+.3f %+.3f; "
            "score error %.5f cross-validated against %.5f uncalibrated (standard error of "
            "the gain %.5f): %s"
            % (
                *figures["fitted"],
                figures["cross_validated_error"],
                figures["uncalibrated_error"],
                figures["gain_standard_error"],
                "folded into the risk head" if figures["kept"] else "not applied",
            ),
            file=sys.stderr,
        )
        _, vrisk = validate()
        print(f"validation risk classes read right: {100 * vrisk:.1f} %", file=sys.stderr)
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
    t = sub.add_parser("train")
    t.add_argument("--cache", type=Path, required=True)
    t.add_argument("--checkpoint", type=Path, required=True)
    t.add_argument("--out", type=Path, required=True)
    t.add_argument("--minutes", type=float, default=30.0)
    t.add_argument("--seed", type=int, default=21)
    t.add_argument("--batch", type=int, default=16)
    t.add_argument("--threads", type=int, default=1)
    t.add_argument(
        "--lr", type=float, default=1e-3, help="peak learning rate of the run (also on resuming)"
    )
    t.add_argument(
        "--workers",
        type=int,
        default=1,
        help="processes that degrade the clips (0: the training thread does; same draws)",
    )
    t.add_argument(
        "--no-calibration",
        action="store_true",
        help="export the risk head as trained, without fitting its calibration",
    )
    args = parser.parse_args(argv)
    if args.command == "cache":
        build_cache(args.speech, args.split, args.out, args.seed, args.jobs)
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
            args.workers,
            not args.no_calibration,
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
