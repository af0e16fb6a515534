"""Trains the voice-activity detector (the `dfn_vad_small` preset) on mixtures made on the fly,
tunes its decision parameters on a validation set and exports it as a model file.

python -m modelkit.train_vad --data build/data --checkpoint build/train-vad/checkpoint.pt \
    --minutes 60

Examples: recorded and synthetic speech through rooms and random devices, mixed with recorded,
babble, stationary and click noise at -5..30 dB SNR (modelkit.datagen.dynamic); on top of that
some examples are noise or music alone, some have the speech cut out of a stretch (leaving its
noise), and some change level along the way. Every example is a pure function of (seed, step,
slot), so a resumed run sees what an uninterrupted one would have seen.

Labels (one per hop): a hop is speech when the clean target's power over the STFT window
centred on the hop's time lies within LABEL_RANGE_DB of the example's loudest such window, and
for LABEL_HANGOVER_S after such a hop. The target is the dry speech with the room's early
reflections, so reverberant tails past 50 ms are not speech.

A run is a sequence of sittings like the enhancement training (modelkit.train): each resumes
from the checkpoint and stops at its time budget, keeping the weights of the best validation
ROC-AUC. The export tunes Sensitivity, SpeechHoldDuration and MinimumSpeechDuration for the best
frame F1 of the engine's decision logic on the validation set and stores them as the model's
defaults.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import sys
import time
from dataclasses import asdict, dataclass
from pathlib import Path

import numpy as np
import torch
from scipy import signal as sps
from torch import Tensor

from modelkit import export, presets
from modelkit import records as R
from modelkit.datagen import dynamic
from modelkit.reference import build, history_windows
from modelkit.reference.dfn import encoder_inputs, flatten_positions
from modelkit.reference.pipeline import StftGeometry, pad_to_hops
from modelkit.train import (
    Checkpointed,
    add_recipe_arguments,
    add_sitting_arguments,
    jsonl_log,
    recipe_from,
)
from modelkit.train import run as train_run

LABEL_RANGE_DB = 35.0
LABEL_HANGOVER_S = 0.08
CHECKPOINT_FORMAT = "zor-train-vad/1"
VALIDATION_SEED_OFFSET = 1_000_003
ADJUSTABLE = frozenset({"total_steps", "validation_clips", "validation_seconds"})
# Kinds of noise for the noise-only examples; babble is left out, since it is speech.
ALONE_WEIGHTS = {"recorded": 0.6, "stationary": 0.25, "clicks": 0.15}


@dataclass(frozen=True)
class Recipe:
    """What decides the numbers a run computes; a checkpoint resumes only under the same recipe."""

    seed: int = 1
    batch: int = 12
    segment: float = 3.0
    lr: float = 3e-3
    warmup_steps: int = 100
    total_steps: int = 3000
    validation_clips: int = 48
    validation_seconds: float = 6.0


@dataclass(frozen=True)
class VadMix:
    """The detector's additions to the enhancement mixtures."""

    snr_db: tuple[float, float] = (-5.0, 30.0)
    alone_probability: float = 0.15  # the whole example is noise or music without speech
    cut_probability: float = 0.35  # speech removed from one stretch, its noise kept
    level_change_probability: float = 0.4
    level_change_db: float = 12.0
    # babble's weight among the noise-alone kinds (beside ALONE_WEIGHTS) and, when set, among
    # the mixtures' noise kinds (dynamic.NOISE_WEIGHTS has 0.2)
    alone_babble: float = 0.0
    mixture_babble: float | None = None

    def mix_config(self, seconds: float) -> dynamic.MixConfig:
        weights = dict(dynamic.NOISE_WEIGHTS)
        if self.mixture_babble is not None:
            weights["babble"] = self.mixture_babble
        return dataclasses.replace(
            dynamic.MixConfig(),
            seconds=seconds,
            snr_db=self.snr_db,
            noise_weights=tuple(weights.items()),
        )


# -- examples and labels ---------------------------------------------------------------------------


def frame_labels(
    target: np.ndarray,
    rate: int,
    hop: int,
    window: int,
    range_db: float = LABEL_RANGE_DB,
    hangover_s: float = LABEL_HANGOVER_S,
) -> np.ndarray:
    """Speech (1.0) or not (0.0) for each hop n of `target` (the last one partial), judged on the `window` samples centred
    on sample n * hop; `hangover_s` after every speech hop is speech too."""
    n = -(-len(target) // hop)
    padded = np.concatenate([np.zeros(window // 2), target.astype(np.float64), np.zeros(window)])
    csum = np.concatenate([[0.0], np.cumsum(padded**2)])
    starts = np.arange(n) * hop
    power = (csum[starts + window] - csum[starts]) / window
    loudest = power.max(initial=0.0)
    if loudest <= 1e-12:  # below -120 dBFS: nothing to hear
        return np.zeros(n, np.float32)
    active = power > loudest * 10 ** (-range_db / 10)
    hang = int(round(hangover_s * rate / hop))
    if hang:
        # a hop is speech when any of the `hang` hops before it (or itself) is active
        run = np.convolve(active.astype(np.int32), np.ones(hang + 1, np.int32))[:n]
        active = run > 0
    return active.astype(np.float32)


def _fade_cut(noisy: np.ndarray, target: np.ndarray, a: int, b: int, rate: int) -> None:
    """Removes the speech from [a, b) in place: the mixture keeps its noise (noisy - target)."""
    residual = noisy - target
    ramp = np.ones(b - a)
    fade = min(rate // 100, (b - a) // 2)
    if fade:
        ramp[:fade] = np.linspace(0, 1, fade)
        ramp[-fade:] = np.linspace(1, 0, fade)
    noisy[a:b] = noisy[a:b] * (1 - ramp) + residual[a:b] * ramp
    target[a:b] = target[a:b] * (1 - ramp)


def _alone(
    pools: dynamic.Pools, config: dynamic.MixConfig, rng: np.random.Generator, babble: float = 0.0
) -> tuple[np.ndarray, dict]:
    rate = pools.rate
    n = int(round(config.seconds * rate))
    names, weights = zip(*ALONE_WEIGHTS.items(), *([("babble", babble)] if babble else []))
    kind = names[int(rng.choice(len(names), p=np.asarray(weights) / sum(weights)))]
    x, record = dynamic._noise(rng, pools, kind, n, "")
    x = x * dynamic.db_to_gain(rng.uniform(-60, -15))
    sos, _ = dynamic._device(rng, rate, config)
    if sos:
        x = sps.sosfilt(np.concatenate(sos), x)
    category = kind
    if kind == "recorded":
        category = (
            "music"
            if any(pools.noise_groups.get(f) == "music" for f in record["files"])
            else "effects"
        )
    return x.astype(np.float32), {"category": category, "snr_db": None, "alone": True}


def example(
    pools: dynamic.Pools, config: dynamic.MixConfig, extra: VadMix, rng: np.random.Generator
) -> tuple[np.ndarray, np.ndarray, dict]:
    """example(pools, config, extra, rng) -> (noisy, target, meta): one mixture and the clean
    target its labels come from (float32, same length)."""
    rate = pools.rate
    if rng.uniform() < extra.alone_probability:
        noisy, meta = _alone(pools, config, rng, extra.alone_babble)
        target = np.zeros_like(noisy)
    else:
        noisy, target, meta = dynamic.mix(pools, config, rng)
        noisy, target = noisy.astype(np.float64), target.astype(np.float64)
        if rng.uniform() < extra.cut_probability:
            n = len(noisy)
            length = int(rng.uniform(0.2, 0.6) * n)
            a = int(rng.integers(0, n - length + 1))
            _fade_cut(noisy, target, a, a + length, rate)
            meta = {**meta, "cut": [a, a + length]}
        meta = {**meta, "alone": False}
    labels_from = target.astype(np.float32)
    if rng.uniform() < extra.level_change_probability:
        # a slow gain ride through the clip; labels are judged before it, so a quiet stretch
        # of speech is still speech
        points = np.sort(rng.uniform(0, len(noisy), 3))
        db = rng.uniform(-extra.level_change_db, extra.level_change_db, 3)
        curve = 10 ** (np.interp(np.arange(len(noisy)), points, db) / 20)
        noisy = noisy * curve
        target = target * curve
        peak = np.abs(noisy).max(initial=0.0)
        if peak > 0.99:
            noisy = noisy * 0.99 / peak
    return np.asarray(noisy, np.float32), labels_from, meta


def example_set(
    pools: dynamic.Pools,
    seconds: float,
    seed: int,
    count: int,
    extra: VadMix = VadMix(),
    start: int = 0,
) -> list[tuple[np.ndarray, np.ndarray, dict]]:
    config = extra.mix_config(seconds)
    return [
        example(pools, config, extra, dynamic.example_rng(seed, start + i, 0)) for i in range(count)
    ]


# -- network ---------------------------------------------------------------------------------------


def batched_probabilities(net, windows: Tensor) -> Tensor:
    """(B, T, 2, F, K) histories of B independent streams, each from zero state -> (B, T)
    probabilities; the same numbers as B separate `forward_sequence` calls."""
    b, t = windows.shape[:2]
    cfg, enc = net.config, net.encoder
    _, erb_feat, df_in = encoder_inputs(
        cfg, windows.reshape(b * t, *windows.shape[2:]), net.erb_filter_bank
    )
    x = erb_feat
    for conv in enc.erb_convs:
        x = conv(x)
    c1 = enc.df_convs[1](enc.df_convs[0](df_in))
    cf = torch.relu(enc.df_linear(flatten_positions(c1)))
    feats = torch.cat((flatten_positions(x), cf), dim=-1).reshape(b, t, -1)
    gru = enc.gru
    h0 = torch.zeros(gru.gru.num_layers, b, gru.gru.hidden_size)
    emb, _ = gru.gru(torch.relu(gru.input(feats)), h0)
    if gru.output is not None:
        emb = torch.relu(gru.output(emb))
    return net.vad_decoder(emb.reshape(1, b * t, -1)).reshape(b, t)


def stream_probabilities(net, geometry: StftGeometry, audio: np.ndarray) -> np.ndarray:
    """Probabilities of one signal, one per hop, as the engine would compute them."""
    with torch.inference_mode():
        x = pad_to_hops(
            torch.from_numpy(np.ascontiguousarray(audio, np.float32)), geometry.hop_size
        )
        windows = history_windows(geometry.analyse(x), net.history_frames)
        return batched_probabilities(net, windows[None])[0].numpy()


def roc_auc(scores: np.ndarray, labels: np.ndarray) -> float:
    """Area under the ROC curve, ties counted half (the Mann-Whitney statistic)."""
    from scipy.stats import rankdata

    pos = labels > 0.5
    npos, nneg = int(pos.sum()), int((~pos).sum())
    if not npos or not nneg:
        return float("nan")
    ranks = rankdata(scores)
    return float((ranks[pos].sum() - npos * (npos + 1) / 2) / (npos * nneg))


# -- the engine's decision logic, vectorised over one stream --------------------------------------


def decisions(
    probabilities: np.ndarray, threshold: float, hold_hops: int, minimum_hops: int
) -> np.ndarray:
    """Per-hop decisions of the engine's VAD post-processor from a fresh start: speech after
    `minimum_hops` consecutive hops above the threshold, held while at least half of the last
    2 x `hold_hops` hops were above."""
    above = probabilities > threshold
    n = len(above)
    m = min(2 * hold_hops, 600)
    k = max(m // 2, 1)
    a = above.astype(np.int32)
    csum = np.concatenate([[0], np.cumsum(a)])
    idx = np.arange(1, n + 1)
    count = csum[idx] - csum[np.maximum(idx - m, 0)] if m else np.zeros(n, np.int64)
    # consecutive run length of hops above, ending at each hop
    breaks = np.where(~above, np.arange(n), -1)
    last_break = np.maximum.accumulate(breaks)
    run = np.arange(n) - last_break
    return np.where(above, run >= minimum_hops, count >= k)


def decision_lag(
    decided: list[np.ndarray],
    labels: list[np.ndarray],
    block: int,
    cell: int,
    longest: int,
    step: int = 16,
) -> int:
    """The delay d (samples, a multiple of `step` up to `longest`) at which the decisions read
    after each block, each taken to describe the audio d samples before its block's end, agree
    with the labels (label n describes the cell centred on sample n * cell) on the most cells:
    the lag the detector's reported delay stands for."""
    best = (-1.0, 0)
    for d in range(0, longest + 1, step):
        agree = total = 0
        for dec, lab in zip(decided, labels):
            t = (np.arange(len(dec)) + 1) * block - d
            c = (t + cell // 2) // cell
            ok = (t >= 0) & (c < len(lab))
            agree += int(np.sum(dec[ok] == (lab[c[ok]] > 0.5)))
            total += int(ok.sum())
        if total and agree / total > best[0]:
            best = (agree / total, d)
    return best[1]


def f1(decided: np.ndarray, labels: np.ndarray) -> float:
    pos = labels > 0.5
    tp = float(np.sum(decided & pos))
    fp = float(np.sum(decided & ~pos))
    fn = float(np.sum(~decided & pos))
    return 2 * tp / max(2 * tp + fp + fn, 1.0)


HOLD_GRID_S = (0.0, 0.032, 0.064, 0.096, 0.128, 0.192, 0.256)
MINIMUM_GRID_S = (0.0, 0.032, 0.064, 0.096)


def tune(
    streams: list[tuple[np.ndarray, np.ndarray]], rate: int, hop: int, resamples: int = 1000
) -> dict:
    """The Sensitivity, SpeechHoldDuration and MinimumSpeechDuration of the decisions over the
    (probabilities, labels) streams: of the settings whose frame F1 falls short of the best one's
    by no more than its standard error (the difference's, over `resamples` bootstrap draws of the
    streams, paired), the one with the fewest false alarms. F1 is flat near its peak, so the
    best F1 alone would settle for a threshold that calls more noise speech for a gain within
    the validation set's noise."""
    settings, counts = [], []
    labels = [lab > 0.5 for _, lab in streams]
    for threshold in np.round(np.arange(0.05, 0.96, 0.05), 2):
        for hold in HOLD_GRID_S:
            for minimum in MINIMUM_GRID_S:
                h, m = round(hold * rate / hop), round(minimum * rate / hop)
                row = []
                for (p, _), pos in zip(streams, labels):
                    d = decisions(p, threshold, h, m)
                    row.append((np.sum(d & pos), np.sum(d & ~pos), np.sum(~d & pos)))
                settings.append((float(threshold), hold, minimum))
                counts.append(row)
    c = np.asarray(counts, np.float64)  # (setting, stream, tp/fp/fn)

    def f1_of(totals: np.ndarray) -> np.ndarray:
        tp, fp, fn = totals[..., 0], totals[..., 1], totals[..., 2]
        return 2 * tp / np.maximum(2 * tp + fp + fn, 1.0)

    scores = f1_of(c.sum(axis=1))
    best = int(np.argmax(scores))
    draws = np.random.default_rng(0).integers(0, len(streams), (resamples, len(streams)))
    weights = np.stack([np.bincount(d, minlength=len(streams)) for d in draws])
    boot = f1_of(np.einsum("sck,rc->srk", c, weights))  # (setting, resample)
    standard_error = (boot[best] - boot).std(axis=1)
    tied = np.nonzero(scores[best] - scores <= standard_error)[0]
    false_alarms = c[:, :, 1].sum(axis=1)
    pick = int(min(tied, key=lambda i: (false_alarms[i], -scores[i])))
    threshold, hold, minimum = settings[pick]
    return {
        "f1": round(float(scores[pick]), 4),
        "best_f1": round(float(scores[best]), 4),
        "sensitivity": threshold,
        "speech_hold_duration": hold,
        "minimum_speech_duration": minimum,
    }


# -- training --------------------------------------------------------------------------------------


class Trainer(Checkpointed):
    """The detector's run: the bookkeeping of modelkit.train (checkpoint, resumption, best
    weights by validation ROC-AUC) around its own examples, loss and validation."""

    CHECKPOINT_FORMAT = CHECKPOINT_FORMAT

    def __init__(
        self, recipe: Recipe, pools: dynamic.Pools | None, extra: VadMix = VadMix()
    ) -> None:
        self.recipe, self.pools, self.extra = recipe, pools, extra
        self.preset = presets.dfn_vad_small()
        self.geometry = StftGeometry(self.preset.fft_size, self.preset.hop_size)
        self.mix = extra.mix_config(recipe.segment)
        self.begin(self.preset.network)
        # the mix of each stretch of steps, so a run of sittings with different mixes is on record
        self.mixes = [{"from_step": 0, **asdict(extra)}]

    def labels(self, target: np.ndarray) -> np.ndarray:
        return frame_labels(
            target, self.preset.sample_rate, self.preset.hop_size, self.preset.fft_size
        )

    def batch(self, step: int) -> tuple[Tensor, Tensor]:
        items = [
            example(
                self.pools, self.mix, self.extra, dynamic.example_rng(self.recipe.seed, step, slot)
            )
            for slot in range(self.recipe.batch)
        ]
        hop = self.preset.hop_size
        noisy = pad_to_hops(torch.from_numpy(np.stack([x for x, _, _ in items])), hop)
        labels = torch.from_numpy(np.stack([self.labels(t) for _, t, _ in items]))
        return noisy, labels[:, : noisy.shape[1] // hop]

    def train_step(self) -> dict:
        noisy, labels = self.batch(self.step)
        windows = history_windows(self.geometry.analyse(noisy), self.net.history_frames)
        p = batched_probabilities(self.net, windows).clamp(1e-6, 1 - 1e-6)
        loss = torch.nn.functional.binary_cross_entropy(p, labels)
        self.optimiser.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(self.net.parameters(), 3.0)
        self.optimiser.step()
        self.scheduler.step()
        self.step += 1
        return {"loss": loss.item(), "speech_share": labels.mean().item()}

    def validation_set(self) -> list[tuple[np.ndarray, np.ndarray]]:
        items = example_set(
            self.pools,
            self.recipe.validation_seconds,
            self.recipe.seed + VALIDATION_SEED_OFFSET,
            self.recipe.validation_clips,
            VadMix(),  # the same set whatever a sitting's mix, so best weights compare across sittings
        )
        return [(x, self.labels(t)) for x, t, _ in items]

    def probabilities(self, data) -> list[tuple[np.ndarray, np.ndarray]]:
        self.net.eval()
        out = []
        for x, lab in data:
            p = stream_probabilities(self.net, self.geometry, x)
            n = min(len(p), len(lab))
            out.append((p[:n], lab[:n]))
        self.net.train()
        return out

    def validate(self, data) -> dict:
        streams = self.probabilities(data)
        auc = roc_auc(
            np.concatenate([p for p, _ in streams]), np.concatenate([lab for _, lab in streams])
        )
        return self.record({"step": self.step, "auc": round(auc, 4)}, auc)

    def extra_state(self) -> dict:
        return {"mixes": self.mixes}

    def restore_extra(self, state: dict) -> None:
        mixes = state.get("mixes", [{"from_step": 0, **asdict(VadMix())}])
        now = {"from_step": self.step, **asdict(self.extra)}
        if {**mixes[-1], "from_step": self.step} != now:
            mixes = [*mixes, now]
        self.mixes = mixes

    def final_network(self, best: bool = True):
        net = build(self.preset.network, seed=self.recipe.seed)
        net.load_state_dict(self.weights(best))
        net.eval()
        net.reset()
        return net

    def export(self, path: Path, model_id: str, defaults: dict) -> Path:
        vad = R.VadConfig(
            sensitivity=defaults["sensitivity"],
            minimum_speech_duration=defaults["minimum_speech_duration"],
            speech_hold_duration=defaults["speech_hold_duration"],
        )
        export.save(self.net, path, model_id=model_id, vad=vad)
        return path


def finish(trainer: Trainer, out: Path, model_id: str, log) -> Path:
    """Best weights, decision defaults tuned on the validation set, model file in `out`."""
    trainer.net = trainer.final_network()
    streams = trainer.probabilities(trainer.validation_set())
    trainer.net.eval()
    defaults = tune(streams, trainer.preset.sample_rate, trainer.preset.hop_size)
    path = trainer.export(out / f"{trainer.preset.name}.zormodel", model_id, defaults)
    (out / "defaults.json").write_text(
        json.dumps(
            {
                "best_step": trainer.best["step"],
                "validation_auc": trainer.best["score"],
                **defaults,
            },
            indent=1,
        )
    )
    log({"event": "exported", "path": str(path), "best_step": trainer.best["step"], **defaults})
    return path


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m modelkit.train_vad", description=__doc__.split("\n\n")[0]
    )
    add_sitting_arguments(parser, out="build/train-vad", validate_every=200, save_every=5.0)
    parser.add_argument("--model-id", default="dfn-vad-small-mixed")
    parser.add_argument(
        "--alone-babble",
        type=float,
        default=VadMix.alone_babble,
        help="weight of babble among the noise-alone examples' kinds (recorded 0.6, stationary "
        "0.25, clicks 0.15); the checkpoint records each sitting's mix",
    )
    parser.add_argument(
        "--mixture-babble",
        type=float,
        default=None,
        help="weight of babble among the mixtures' noise kinds (default 0.2 of 1.0)",
    )
    parser.add_argument(
        "--export-only",
        action="store_true",
        help="tune and export the checkpoint's best weights without training",
    )
    add_recipe_arguments(parser, Recipe())
    args = parser.parse_args(argv)
    recipe = recipe_from(args, Recipe)
    torch.set_num_threads(args.threads)
    say = jsonl_log(args.out)
    t0 = time.monotonic()
    pools = dynamic.load_pools("train", 16000, tts_dir=args.data / "tts", cache=args.data / "cache")
    say(
        {
            "event": "pools",
            "speakers": len(pools.by_speaker),
            "utterances": len(pools.speech),
            "noises": len(pools.noise),
            "seconds": round(time.monotonic() - t0, 1),
        }
    )
    trainer = Trainer(
        recipe, pools, VadMix(alone_babble=args.alone_babble, mixture_babble=args.mixture_babble)
    )
    if args.export_only:
        if not args.checkpoint.exists():
            parser.error(f"--export-only: {args.checkpoint} does not exist")
        trainer.load(args.checkpoint)
    else:
        train_run(
            trainer,
            args.checkpoint,
            budget_s=args.minutes * 60,
            max_steps=recipe.total_steps,
            validate_every=args.validate_every,
            save_every_s=args.save_every * 60,
            log=say,
        )
    finish(trainer, args.out, args.model_id, say)
    return 0


if __name__ == "__main__":
    sys.exit(main())
