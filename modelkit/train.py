"""Trains a FastEnhancer on mixtures made on the fly and exports it as a model file.

python -m modelkit.train --data build/data --checkpoint modelkit/checkpoints/fastenhancer-b.pt \
    --size B --minutes 60

A run is a sequence of sittings: each resumes from the checkpoint (model, optimiser, learning
rate schedule, step and so the data position, best weights so far), trains until its time
budget or step limit is spent, writes the checkpoint back and exports the best weights. Every
example is drawn from (seed, step, slot) by modelkit.datagen.dynamic, so the mixtures a resumed
run sees are the ones an uninterrupted run would have seen, and no mixture repeats.

The network runs through the same analysis, streaming network and overlap-add synthesis as the
engine (modelkit.reference.pipeline). The loss combines a power-compressed spectral loss on the
aligned target spectra with the waveform SI-SDR. The schedule is over steps, not time, so the
budget of a sitting changes when the run stops, never what it computes.
"""

from __future__ import annotations

import argparse
import copy
import json
import math
import os
import signal
import sys
import time
from dataclasses import asdict, dataclass, fields
from pathlib import Path

import numpy as np
import torch
from torch import Tensor

from modelkit import export, presets
from modelkit.datagen import dynamic
from modelkit.reference import Conv2dNormAct, build, history_windows
from modelkit.reference.pipeline import StftGeometry, audio_delay, enhance, pad_to_hops, si_sdr

COMPRESSION = 0.3  # spectral magnitudes are compared after this power, as in most SE training
SPECTRAL_WEIGHT = 1.0
SI_SDR_WEIGHT = 0.02  # per dB; brings the waveform term to the spectral term's scale
CHECKPOINT_FORMAT = "zor-train/2"
VALIDATION_SEED_OFFSET = 1_000_003  # validation mixtures come from their own seed
# Recipe fields a resumed run may change: the schedule's horizon (to end a run sooner or later
# than planned) and the validation set's size. Everything else would make the steps already
# taken a different run's.
ADJUSTABLE = frozenset({"total_steps", "validation_clips", "validation_seconds"})


@dataclass(frozen=True)
class Recipe:
    """What decides the numbers a run computes; a checkpoint only resumes under the same recipe."""

    size: str = "B"
    rate: int = 16000
    seed: int = 1
    batch: int = 16
    segment: float = 2.0
    lr: float = 2e-3
    warmup_steps: int = 100
    total_steps: int = 12_000  # the cosine schedule's horizon
    validation_clips: int = 24
    validation_seconds: float = 4.0
    # Residual noise against lost speech: spectral magnitude above the target's counts this many
    # times in the magnitude term. Listeners (and DNSMOS's BAK) judge leftover noise harder than
    # a slightly thinner voice, most of all at low SNR and in steady noise.
    overshoot: float = 1.0


def compressed(spec: Tensor) -> Tensor:
    """(…, 2, F) planes -> the same with magnitudes raised to COMPRESSION, phase kept."""
    mag = torch.sqrt(spec[..., 0, :] ** 2 + spec[..., 1, :] ** 2 + 1e-12)
    return spec * (mag ** (COMPRESSION - 1))[..., None, :]


def loss_terms(
    net, geometry: StftGeometry, noisy: Tensor, clean: Tensor, overshoot: float = 1.0
) -> tuple[Tensor, Tensor]:
    """Spectral loss and mean SI-SDR (dB) of the wet output against the clean signal it should
    reproduce, delayed exactly as the engine delays it. `overshoot` weighs magnitude above the
    target's (noise left in) against magnitude below it (speech taken out)."""
    lag = net.lookahead_frames
    spectra = geometry.analyse(noisy)
    out = net.forward_sequence(history_windows(spectra, net.history_frames), carry=False)[..., 0]
    target = geometry.analyse(clean)
    est, ref = out[:, lag:], target[:, : target.shape[1] - lag]
    ce, cr = compressed(est), compressed(ref)
    mag_e = torch.sqrt((ce**2).sum(-2) + 1e-12)
    mag_r = torch.sqrt((cr**2).sum(-2) + 1e-12)
    gap = mag_e - mag_r
    if overshoot != 1.0:
        gap = torch.where(gap > 0, gap * math.sqrt(overshoot), gap)
    spectral = 0.7 * ((ce - cr) ** 2).mean() + 0.3 * (gap**2).mean()
    wet = geometry.synthesise(out)
    delay = audio_delay(geometry, lag)
    sdr = si_sdr(wet[:, delay:], clean[:, : clean.shape[1] - delay]).mean()
    return spectral, sdr


def evaluate(net, geometry: StftGeometry, noisy: Tensor, clean: Tensor) -> tuple[float, float]:
    """Mean SI-SDR of the noisy input and of the streamed output over the given clips."""
    net.eval()
    delay = audio_delay(geometry, net.lookahead_frames)
    before, after = [], []
    with torch.inference_mode():
        for x, s in zip(noisy, clean):
            y = enhance(net, x, geometry)
            before.append(si_sdr(x, s).item())
            after.append(si_sdr(y[delay:], s[: s.numel() - delay]).item())
    net.reset()
    net.train()
    return float(np.mean(before)), float(np.mean(after))


def schedule(recipe: Recipe):
    """Linear warm-up, then a cosine from the full rate down to 5 % of it at total_steps."""

    def factor(step: int) -> float:
        if step < recipe.warmup_steps:
            return (step + 1) / recipe.warmup_steps
        progress = min(
            1.0, (step - recipe.warmup_steps) / max(1, recipe.total_steps - recipe.warmup_steps)
        )
        return 0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * progress))

    return factor


class Checkpointed:
    """A run's resumable state, shared by the trainings: network, optimiser, learning-rate
    schedule, step, best weights, validation history and time trained, saved and restored whole
    by `save` and `load`. A subclass sets `recipe` (with seed, lr, warmup_steps, total_steps),
    `preset` and CHECKPOINT_FORMAT, calls `begin` with its network's configuration, and may
    add to the checkpoint through `extra_state` / `restore_extra`."""

    CHECKPOINT_FORMAT = ""
    ADJUSTABLE = ADJUSTABLE

    def begin(self, network_config) -> None:
        torch.manual_seed(self.recipe.seed)
        self.net = build(network_config, seed=self.recipe.seed)
        for block in self.net.modules():
            if isinstance(block, Conv2dNormAct):
                block.batch_statistics = True
        self.net.train()
        self.optimiser = torch.optim.AdamW(
            self.net.parameters(), lr=self.recipe.lr, weight_decay=1e-4
        )
        self.scheduler = torch.optim.lr_scheduler.LambdaLR(self.optimiser, schedule(self.recipe))
        self.step = 0
        self.best = {"score": -math.inf, "step": -1, "model": None}
        self.history: list[dict] = []
        self.seconds_trained = 0.0
        self.origin: dict | None = None

    def start_from(self, path: Path) -> None:
        """Begins this run from the latest weights of another run's checkpoint (a fine-tune);
        optimiser, schedule and step start afresh, and the checkpoint records where it began."""
        state = torch.load(path, weights_only=False)
        if state.get("format") != self.CHECKPOINT_FORMAT or state.get("preset") != self.preset.name:
            raise ValueError(
                f"{path}: a {state.get('preset')!r} checkpoint of format {state.get('format')!r}, "
                f"this run is {self.preset.name!r} of {self.CHECKPOINT_FORMAT!r}"
            )
        self.net.load_state_dict(state["model"])
        self.origin = {
            "checkpoint": Path(path).name,
            "step": state["step"],
            "recipe": state["recipe"],
        }

    def record(self, entry: dict, score: float) -> dict:
        """Adds a validation to the history; keeps the weights when `score` is the best yet."""
        self.history.append(entry)
        if score > self.best["score"]:
            self.best = {
                "score": score,
                "step": self.step,
                "model": copy.deepcopy(self.net.state_dict()),
            }
        return entry

    def weights(self, best: bool = True) -> dict:
        """The best weights so far (or the latest, or when there is no best yet)."""
        return (
            self.best["model"] if best and self.best["model"] is not None else self.net.state_dict()
        )

    # -- checkpoint ---------------------------------------------------------------------------
    def extra_state(self) -> dict:
        return {}

    def restore_extra(self, state: dict) -> None:
        pass

    def state(self) -> dict:
        return {
            "format": self.CHECKPOINT_FORMAT,
            "preset": self.preset.name,
            "recipe": asdict(self.recipe),
            "step": self.step,
            "model": self.net.state_dict(),
            "optimiser": self.optimiser.state_dict(),
            "scheduler": self.scheduler.state_dict(),
            "torch_rng": torch.get_rng_state(),
            "best": self.best,
            "history": self.history,
            "seconds_trained": self.seconds_trained,
            "origin": self.origin,
            **self.extra_state(),
        }

    def save(self, path: Path) -> None:
        path.parent.mkdir(parents=True, exist_ok=True)
        tmp = path.with_name(path.name + ".tmp")
        torch.save(self.state(), tmp)
        os.replace(tmp, path)

    def load(self, path: Path) -> None:
        state = torch.load(path, weights_only=False)
        if state.get("format") != self.CHECKPOINT_FORMAT:
            raise ValueError(
                f"{path}: format {state.get('format')!r}, expected {self.CHECKPOINT_FORMAT!r}"
            )
        asked = asdict(self.recipe)
        diff = {k: (v, asked.get(k)) for k, v in state["recipe"].items() if asked.get(k) != v}
        fixed = {k: d for k, d in diff.items() if k not in self.ADJUSTABLE}
        if fixed:
            raise ValueError(
                f"{path} was trained with another recipe (stored, asked): {fixed}; "
                "pass the stored values or start a new checkpoint"
            )
        self.net.load_state_dict(state["model"])
        self.optimiser.load_state_dict(state["optimiser"])
        self.scheduler.load_state_dict(state["scheduler"])
        torch.set_rng_state(state["torch_rng"])
        self.step = state["step"]
        self.best = state["best"]
        self.history = state["history"]
        self.seconds_trained = state.get("seconds_trained", 0.0)
        self.origin = state.get("origin")
        self.restore_extra(state)


class Trainer(Checkpointed):
    """One run's state: network, optimiser, schedule, step, best weights; saved and restored
    whole by `save` and `load`."""

    CHECKPOINT_FORMAT = CHECKPOINT_FORMAT

    def __init__(
        self,
        recipe: Recipe,
        pools: dynamic.Pools | None,
        mix: dynamic.MixConfig = dynamic.MixConfig(),
        network=None,
    ):
        self.recipe = recipe
        self.preset = presets.fastenhancer(recipe.size, recipe.rate)
        self.network_config = network or self.preset.network
        self.geometry = StftGeometry(self.preset.fft_size, self.preset.hop_size)
        if pools is not None and pools.rate != recipe.rate:
            raise ValueError(f"pools are at {pools.rate} Hz, the recipe at {recipe.rate} Hz")
        self.pools = pools
        self.mix = dataclass_replace(mix, seconds=recipe.segment)
        self.begin(self.network_config)

    # -- one step -----------------------------------------------------------------------------
    def batch(self, step: int) -> tuple[Tensor, Tensor]:
        noisy, clean = dynamic.batch(
            self.pools, self.mix, self.recipe.seed, step, self.recipe.batch
        )
        hop = self.preset.hop_size
        return pad_to_hops(torch.from_numpy(noisy), hop), pad_to_hops(torch.from_numpy(clean), hop)

    def train_step(self) -> dict:
        noisy, clean = self.batch(self.step)
        spectral, sdr = loss_terms(
            self.net, self.geometry, noisy, clean, overshoot=self.recipe.overshoot
        )
        loss = SPECTRAL_WEIGHT * spectral - SI_SDR_WEIGHT * sdr
        self.optimiser.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(self.net.parameters(), 5.0)
        self.optimiser.step()
        self.scheduler.step()
        self.step += 1
        return {"loss": loss.item(), "spectral": spectral.item(), "si_sdr": sdr.item()}

    # -- validation ---------------------------------------------------------------------------
    def validation_set(self) -> tuple[Tensor, Tensor]:
        config = dataclass_replace(self.mix, seconds=self.recipe.validation_seconds)
        pairs = [
            dynamic.mix(
                self.pools,
                config,
                dynamic.example_rng(self.recipe.seed + VALIDATION_SEED_OFFSET, i, 0),
            )
            for i in range(self.recipe.validation_clips)
        ]
        hop = self.preset.hop_size
        return (
            pad_to_hops(torch.from_numpy(np.stack([p[0] for p in pairs])), hop),
            pad_to_hops(torch.from_numpy(np.stack([p[1] for p in pairs])), hop),
        )

    def validate(self, data: tuple[Tensor, Tensor]) -> dict:
        before, after = evaluate(self.net, self.geometry, *data)
        entry = {
            "step": self.step,
            "si_sdr_noisy": round(before, 3),
            "si_sdr_enhanced": round(after, 3),
        }
        return self.record(entry, after)

    def export(self, path: Path, model_id: str, best: bool = True) -> Path:
        net = build(self.network_config, seed=self.recipe.seed)
        net.load_state_dict(self.weights(best))
        net.eval()
        net.reset()
        export.save(
            net,
            path,
            sample_rate=self.preset.sample_rate,
            hop_size=self.preset.hop_size,
            model_id=model_id,
        )
        return path


def dataclass_replace(obj, **changes):
    import dataclasses

    return dataclasses.replace(obj, **changes)


def run(
    trainer: Checkpointed,
    checkpoint: Path,
    *,
    budget_s: float = math.inf,
    max_steps: int | None = None,
    validate_every: int = 500,
    save_every_s: float = 600.0,
    log=None,
) -> str:
    """Trains from the checkpoint (if it exists) until the budget, the step limit or SIGTERM;
    saves the checkpoint at the end and every save_every_s. Returns why it stopped."""
    say = log or (lambda record: None)
    if checkpoint.exists():
        trainer.load(checkpoint)
        say({"event": "resumed", "checkpoint": str(checkpoint), "step": trainer.step})
    stop = {"signal": None}

    def on_signal(signum, frame):  # finish the step, then save
        stop["signal"] = signum

    previous = signal.signal(signal.SIGTERM, on_signal) if _main_thread() else None
    validation = trainer.validation_set() if validate_every else None
    start = last_save = time.monotonic()
    seconds_before = trainer.seconds_trained
    reason = "budget"
    try:
        while True:
            if max_steps is not None and trainer.step >= max_steps:
                reason = "steps"
                break
            if stop["signal"] is not None:
                reason = "signal"
                break
            if time.monotonic() - start >= budget_s:
                break
            record = trainer.train_step()
            trainer.seconds_trained = seconds_before + time.monotonic() - start
            if trainer.step % 25 == 0:
                say(
                    {
                        "event": "step",
                        "step": trainer.step,
                        **{k: round(v, 4) for k, v in record.items()},
                        "lr": round(trainer.scheduler.get_last_lr()[0], 6),
                        "minutes": round((time.monotonic() - start) / 60, 1),
                    }
                )
            if validation is not None and trainer.step % validate_every == 0:
                say({"event": "validation", **trainer.validate(validation)})
            if time.monotonic() - last_save >= save_every_s:
                trainer.save(checkpoint)
                last_save = time.monotonic()
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)
    if validation is not None and (
        not trainer.history or trainer.history[-1]["step"] != trainer.step
    ):
        say({"event": "validation", **trainer.validate(validation)})
    trainer.save(checkpoint)
    say(
        {
            "event": "stopped",
            "reason": reason,
            "step": trainer.step,
            "checkpoint": str(checkpoint),
            "bytes": checkpoint.stat().st_size,
        }
    )
    return reason


def _main_thread() -> bool:
    import threading

    return threading.current_thread() is threading.main_thread()


def add_sitting_arguments(
    parser: argparse.ArgumentParser, *, out: str, validate_every: int, save_every: float
) -> None:
    """The options of a sitting: data, checkpoint, output, time budget, threads, how often to
    validate and to save."""
    parser.add_argument(
        "--data",
        type=Path,
        default=Path("build/data"),
        help="holds tts/ (the generator's clips) and cache/ (decoded recordings)",
    )
    parser.add_argument(
        "--checkpoint", type=Path, required=True, help="resumed from and written back"
    )
    parser.add_argument("--out", type=Path, default=Path(out), help="log and exported model")
    parser.add_argument("--minutes", type=float, default=60.0, help="time budget of this sitting")
    parser.add_argument(
        "--threads", type=int, default=1, help="PyTorch threads; more only help on an idle machine"
    )
    parser.add_argument(
        "--validate-every", type=int, default=validate_every, help="steps between validations"
    )
    parser.add_argument(
        "--save-every", type=float, default=save_every, help="minutes between checkpoint writes"
    )


def add_recipe_arguments(parser: argparse.ArgumentParser, defaults) -> None:
    """An option per field of the recipe dataclass `defaults` (--total-steps for total_steps)."""
    for name, value in asdict(defaults).items():
        parser.add_argument(
            "--" + name.replace("_", "-"),
            type=type(value),
            default=value,
            help=f"recipe (default {value})",
        )


def recipe_from(args: argparse.Namespace, recipe_type):
    return recipe_type(**{f.name: getattr(args, f.name) for f in fields(recipe_type)})


def jsonl_log(out: Path):
    """A logger of records: each printed and appended to OUT/log.jsonl as one JSON line."""
    out.mkdir(parents=True, exist_ok=True)
    log_file = (out / "log.jsonl").open("a")

    def say(record: dict) -> None:
        line = json.dumps({"time": time.strftime("%H:%M:%S"), **record})
        print(line, flush=True)
        log_file.write(line + "\n")
        log_file.flush()

    return say


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m modelkit.train", description=__doc__.split("\n\n")[0]
    )
    add_sitting_arguments(parser, out="build/train", validate_every=100, save_every=10.0)
    parser.add_argument("--steps", type=int, default=None, help="stop at this total step count")
    parser.add_argument("--model-id", default=None, help="id written into the model file")
    parser.add_argument(
        "--export-only",
        action="store_true",
        help="write the checkpoint's best weights to OUT as a model file and stop "
        "(the checkpoint is only read)",
    )
    parser.add_argument(
        "--last", action="store_true", help="export the latest weights, not the best"
    )
    parser.add_argument(
        "--start-from",
        type=Path,
        default=None,
        help="when CHECKPOINT does not exist yet: begin from this checkpoint's latest weights "
        "(a fine-tune; give it its own --seed so that it draws mixtures the other run did not)",
    )
    add_recipe_arguments(parser, Recipe())
    args = parser.parse_args(argv)
    recipe = recipe_from(args, Recipe)
    if recipe.size not in presets.FASTENHANCER_SIZES:
        parser.error(
            f"--size {recipe.size!r}: choose from {', '.join(sorted(presets.FASTENHANCER_SIZES))}"
        )

    torch.set_num_threads(args.threads)
    say = jsonl_log(args.out)

    if args.export_only:
        if not args.checkpoint.exists():
            parser.error(f"--export-only: {args.checkpoint} does not exist")
        trainer = Trainer(recipe, None)
        trainer.load(args.checkpoint)
        model_path = trainer.export(
            args.out / f"{trainer.preset.name}.zormodel",
            args.model_id or f"{trainer.preset.name}-mixed",
            best=not args.last,
        )
        say(
            {
                "event": "exported",
                "path": str(model_path),
                "step": trainer.step,
                "weights_of_step": trainer.step if args.last else trainer.best["step"],
            }
        )
        return 0

    t0 = time.monotonic()
    pools = dynamic.load_pools(
        "train", recipe.rate, tts_dir=args.data / "tts", cache=args.data / "cache"
    )
    say(
        {
            "event": "pools",
            "speakers": len(pools.by_speaker),
            "real_speakers": len(pools.real_speakers),
            "utterances": len(pools.speech),
            "noises": len(pools.noise),
            "rooms": len(pools.rooms),
            "seconds": round(time.monotonic() - t0, 1),
        }
    )
    trainer = Trainer(recipe, pools)
    if args.start_from is not None and not args.checkpoint.exists():
        trainer.start_from(args.start_from)
        say({"event": "started_from", **{k: trainer.origin[k] for k in ("checkpoint", "step")}})
    run(
        trainer,
        args.checkpoint,
        budget_s=args.minutes * 60,
        max_steps=args.steps,
        validate_every=args.validate_every,
        save_every_s=args.save_every * 60,
        log=say,
    )
    model_path = args.out / f"{trainer.preset.name}.zormodel"
    trainer.export(model_path, args.model_id or f"{trainer.preset.name}-mixed", best=not args.last)
    say(
        {
            "event": "exported",
            "path": str(model_path),
            "bytes": model_path.stat().st_size,
            "best_step": trainer.best["step"],
            "best_validation_si_sdr": round(trainer.best["score"], 3),
        }
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
