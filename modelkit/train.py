"""Trains a FastEnhancer on the generated noisy/clean pairs and exports it as a model file.

python -m modelkit.train --data build/data --out build/train [--size T] [--minutes 60] ...

The network runs through the same analysis, streaming network and overlap-add synthesis as the
engine (modelkit.reference.pipeline), so what is optimised is what the engine will produce. The
loss combines a power-compressed spectral loss on the aligned clean spectra with the waveform
SI-SDR. Checkpoints are kept after every epoch; the model file is written from the checkpoint
with the best SI-SDR improvement on a fixed slice of the held-out split. Seeded and
single-process, so a rerun with the same arguments and thread count repeats the run.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
import time
from pathlib import Path

import numpy as np
import torch
from torch import Tensor

from modelkit import export, presets
from modelkit.datagen.audio import read_wav
from modelkit.datagen.check import load_manifest
from modelkit.reference import Conv2dNormAct, build, history_windows
from modelkit.reference.pipeline import StftGeometry, audio_delay, enhance, pad_to_hops, si_sdr

COMPRESSION = 0.3  # spectral magnitudes are compared after this power, as in most SE training
SPECTRAL_WEIGHT = 1.0
SI_SDR_WEIGHT = 0.02  # per dB; brings the waveform term to the spectral term's scale


def load_split(directory: Path, rate: int, hop: int, limit: int | None = None) -> tuple[Tensor, Tensor]:
    """Noisy and clean clips of a split as two (count, L) tensors, L padded to whole hops."""
    manifest = load_manifest(directory)
    if manifest["config"]["rate"] != rate:
        raise ValueError(f"{directory} holds {manifest['config']['rate']} Hz clips; the model runs at {rate} Hz")
    noisy, clean = [], []
    for item in manifest["items"][:limit]:
        pair = []
        for kind in ("noisy", "clean"):
            x, r = read_wav(directory / item[kind])
            if r != rate:
                raise ValueError(f"{item[kind]}: {r} Hz, expected {rate} Hz")
            pair.append(torch.from_numpy(x))
        noisy.append(pair[0])
        clean.append(pair[1])
    length = min(x.numel() for x in noisy)
    stack = lambda xs: pad_to_hops(torch.stack([x[:length] for x in xs]), hop)  # noqa: E731
    return stack(noisy), stack(clean)



def compressed(spec: Tensor) -> Tensor:
    """(…, 2, F) planes -> the same with magnitudes raised to COMPRESSION, phase kept."""
    mag = torch.sqrt(spec[..., 0, :] ** 2 + spec[..., 1, :] ** 2 + 1e-12)
    return spec * (mag ** (COMPRESSION - 1))[..., None, :]


def loss_terms(net, geometry: StftGeometry, noisy: Tensor, clean: Tensor) -> tuple[Tensor, Tensor]:
    """Spectral loss and mean SI-SDR (dB) of the wet output against the clean signal it should
    reproduce, delayed exactly as the engine delays it."""
    lag = net.lookahead_frames
    spectra = geometry.analyse(noisy)
    out = net.forward_sequence(history_windows(spectra, net.history_frames), carry=False)[..., 0]
    target = geometry.analyse(clean)
    est, ref = out[:, lag:], target[:, : target.shape[1] - lag]
    ce, cr = compressed(est), compressed(ref)
    mag_e = torch.sqrt((ce**2).sum(-2) + 1e-12)
    mag_r = torch.sqrt((cr**2).sum(-2) + 1e-12)
    spectral = 0.7 * ((ce - cr) ** 2).mean() + 0.3 * ((mag_e - mag_r) ** 2).mean()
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
    return float(np.mean(before)), float(np.mean(after))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m modelkit.train", description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=Path, default=Path("build/data"), help="holds train/ and eval/")
    parser.add_argument("--out", type=Path, default=Path("build/train"), help="checkpoints, log and model")
    parser.add_argument("--size", default="T", choices=sorted(presets.FASTENHANCER_SIZES))
    parser.add_argument("--minutes", type=float, default=60.0, help="training time budget")
    parser.add_argument("--epochs", type=int, default=100, help="upper bound on epochs")
    parser.add_argument("--batch", type=int, default=16)
    parser.add_argument("--segment", type=float, default=2.0, help="seconds cut at random from each clip")
    parser.add_argument("--lr", type=float, default=2e-3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--threads", type=int, default=1, help="PyTorch threads; more only help on an idle machine")
    parser.add_argument("--eval-clips", type=int, default=40, help="held-out clips scored per epoch")
    parser.add_argument("--train-clips", type=int, default=None, help="use only this many training clips")
    parser.add_argument("--model-id", default=None, help="id written into the model file")
    args = parser.parse_args(argv)

    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    preset = presets.fastenhancer(args.size)
    geometry = StftGeometry(preset.fft_size, preset.hop_size)
    net = build(preset.network, seed=args.seed)
    for block in net.modules():
        if isinstance(block, Conv2dNormAct):
            block.batch_statistics = True
    args.out.mkdir(parents=True, exist_ok=True)
    log = (args.out / "log.jsonl").open("a")

    def say(record: dict) -> None:
        print(json.dumps(record), flush=True)
        log.write(json.dumps(record) + "\n")
        log.flush()

    t0 = time.monotonic()
    train_noisy, train_clean = load_split(args.data / "train", preset.sample_rate, preset.hop_size, args.train_clips)
    eval_noisy, eval_clean = load_split(args.data / "eval", preset.sample_rate, preset.hop_size, args.eval_clips)
    say({"event": "data", "train": len(train_noisy), "eval": len(eval_noisy), "seconds": round(time.monotonic() - t0, 1)})

    segment = min(int(args.segment * preset.sample_rate) // preset.hop_size * preset.hop_size, train_noisy.shape[1])
    steps_per_epoch = len(train_noisy) // args.batch
    budget = args.minutes * 60
    optimiser = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
    generator = torch.Generator().manual_seed(args.seed)
    best = -math.inf
    step, start = 0, time.monotonic()
    for epoch in range(args.epochs):
        net.train()
        order = torch.randperm(len(train_noisy), generator=generator)
        for b in range(steps_per_epoch):
            idx = order[b * args.batch : (b + 1) * args.batch]
            offsets = torch.randint(0, train_noisy.shape[1] - segment + 1, (len(idx),), generator=generator)
            offsets = offsets // preset.hop_size * preset.hop_size
            noisy = torch.stack([train_noisy[i, o : o + segment] for i, o in zip(idx, offsets)])
            clean = torch.stack([train_clean[i, o : o + segment] for i, o in zip(idx, offsets)])
            # Cosine decay over the time budget: the schedule ends when the budget does.
            progress = min((time.monotonic() - start) / budget, 1.0)
            for group in optimiser.param_groups:
                group["lr"] = args.lr * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * progress)))
            spectral, sdr = loss_terms(net, geometry, noisy, clean)
            loss = SPECTRAL_WEIGHT * spectral - SI_SDR_WEIGHT * sdr
            optimiser.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
            optimiser.step()
            step += 1
            if step % 20 == 0:
                elapsed = time.monotonic() - start
                say({"event": "step", "epoch": epoch, "step": step, "loss": round(loss.item(), 4),
                     "spectral": round(spectral.item(), 4), "si_sdr": round(sdr.item(), 2),
                     "elapsed_min": round(elapsed / 60, 1), "budget_min": args.minutes})
            if time.monotonic() - start > budget:
                break
        before, after = evaluate(net, geometry, eval_noisy, eval_clean)
        torch.save(net.state_dict(), args.out / f"epoch-{epoch:03d}.pt")
        say({"event": "epoch", "epoch": epoch, "step": step, "eval_si_sdr_noisy": round(before, 2),
             "eval_si_sdr_enhanced": round(after, 2), "elapsed_min": round((time.monotonic() - start) / 60, 1)})
        if after > best:
            best = after
            torch.save(net.state_dict(), args.out / "best.pt")
        if time.monotonic() - start > budget:
            break

    net.load_state_dict(torch.load(args.out / "best.pt"))
    net.eval()
    net.reset()
    model_path = args.out / f"{preset.name}.zormodel"
    export.save(net, model_path, sample_rate=preset.sample_rate, hop_size=preset.hop_size, model_id=args.model_id or f"{preset.name}-synthetic")
    say({"event": "exported", "path": str(model_path), "bytes": model_path.stat().st_size, "best_eval_si_sdr": round(best, 2)})
    return 0


if __name__ == "__main__":
    sys.exit(main())
