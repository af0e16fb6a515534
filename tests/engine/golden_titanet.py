"""Writes the golden case of the speaker network for the engine tests: random TitaNet weights
exported by modelkit, utterances of random spectra and the PyTorch reference's embeddings; and,
for enrollment end to end, a target-speaker Dfn model with the reference's output on random
frames once conditioned on the embedding of the short utterance.

    python3 tests/engine/golden_titanet.py OUT_DIR

OUT_DIR receives titanet.zormodel (max_frames MAX_FRAMES), utterance-N.f32 (N x F interleaved
(re, im) pairs, F = 257), embedding-N.f32 (192) and excitation-N-B.f32 (the squeeze-and-excitation
weights of block B) for every N in UTTERANCES, and
tse.zormodel, tse-frames.f32 (TSE_FRAMES x 2 x F' planes) and tse-spectra.f32 (the same shape)
with the embedding of utterance SPEAKER_FROM.
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import torch

from modelkit import export, presets
from modelkit.reference import HistoryBuffer, TitaNetConfig, build

MAX_FRAMES = 1000  # 10 s at the default 10 ms hop; the long utterance fills the buffer
UTTERANCES = (1, 37, MAX_FRAMES)
SPEAKER_FROM = 37
TSE_FRAMES = 20


def write(path: Path, values) -> None:
    np.ascontiguousarray(values, dtype=np.float32).tofile(path)


def main(out: Path) -> None:
    torch.set_num_threads(1)
    out.mkdir(parents=True, exist_ok=True)
    net = build(TitaNetConfig(), seed=7)
    export.save(net, out / "titanet.zormodel", max_frames=MAX_FRAMES)
    rng = np.random.default_rng(5)
    speaker = None
    for n in UTTERANCES:
        planes = rng.standard_normal((n, 2, net.config.bins)).astype(np.float32)
        result = net.embed(torch.from_numpy(planes))
        embedding = result.embedding
        for b, weights in enumerate(result.excitation):
            write(out / f"excitation-{n}-{b}.f32", weights.numpy())
        write(out / f"utterance-{n}.f32", planes.transpose(0, 2, 1))  # (re, im) pairs per bin
        write(out / f"embedding-{n}.f32", embedding.numpy())
        if n == SPEAKER_FROM:
            speaker = embedding

    tse = build(presets.dfn(speaker_embedding=net.embedding_size).network, seed=11)
    tse.set_speaker_embedding(speaker)
    export.save(tse, out / "tse.zormodel")
    frames = rng.standard_normal((TSE_FRAMES, 2, tse.config.bins)).astype(np.float32)
    history = HistoryBuffer(tse.config.bins, tse.history_frames)
    with torch.inference_mode():
        spectra = [
            tse(history.push(torch.from_numpy(f))).spectrum[0, :, :, 0].numpy() for f in frames
        ]
    write(out / "tse-frames.f32", frames)
    write(out / "tse-spectra.f32", np.stack(spectra))


if __name__ == "__main__":
    main(Path(sys.argv[1]))
