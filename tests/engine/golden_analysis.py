"""Writes one golden case of the analysis networks for the engine tests: random weights exported
by modelkit, a few windows, and the PyTorch reference's ten scores for each.

    python3 tests/engine/golden_analysis.py CASE OUT_DIR

OUT_DIR receives model.zormodel, windows.f32 (W x frames x bins x 2: (re, im) pairs, the
runner's layout) and scores.f32 (W x 10). The windows are: speech-like random spectra over the
whole window, the same with only the first frames filled (zeros in the tail, as before the
collector has gathered a full window), and silence.
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import torch

from modelkit import export
from modelkit.reference import (
    Activation,
    AnalysisHeadConfig,
    AudioInsightCrnnConfig,
    ObservabilityUnetConfig,
    build,
)

SMALL_HEADS = dict(
    quality_head=AnalysisHeadConfig(hidden_sizes=(6, 5), hidden_activation=Activation.TANH),
    risk_head=AnalysisHeadConfig(
        hidden_sizes=(), output_size=3, output_activation=Activation.IDENTITY
    ),
)
CASES = {
    "crnn-default": AudioInsightCrnnConfig(),
    # Every bin its own band, rectangular kernels, pooling in time only, two GRU layers, no biases.
    "crnn-small": AudioInsightCrnnConfig(
        sample_rate=8000,
        fft_size=64,
        hop_size=32,
        window_frames=40,
        min_frames=8,
        input_bins=33,
        segment_frames=8,
        segment_hop=5,
        base_channels=2,
        gru_hidden=6,
        conv_kernel=(3, 5),
        conv_padding=(1, 2),
        pool_kernel=(2, 1),
        pool_stride=(2, 1),
        gru_layers=2,
        pooled_freqs=3,
        conv_bias=False,
        linear_bias=False,
        gru_bias=False,
        **SMALL_HEADS,
    ),
    "unet-default": ObservabilityUnetConfig(),
    "unet-small": ObservabilityUnetConfig(
        sample_rate=8000,
        fft_size=64,
        hop_size=32,
        window_frames=27,
        min_frames=27,
        input_bins=20,
        base_channels=3,
        stage_count=2,
        kernel=(3, 5),
        pooled_freqs=1,
        conv_bias=False,
        **SMALL_HEADS,
    ),
}


def windows(cfg, rng) -> np.ndarray:
    shape = (cfg.window_frames, cfg.bins, 2)
    # A spectral tilt and frame-to-frame level changes, so bands and frames differ.
    tilt = np.exp(-np.arange(cfg.bins) / cfg.bins * 3.0)[None, :, None]
    level = np.exp(rng.uniform(-2.0, 2.0, (cfg.window_frames, 1, 1)))
    full = (rng.standard_normal(shape) * tilt * level * 30.0).astype(np.float32)
    short = full.copy()
    short[max(1, cfg.window_frames * 3 // 5) :] = 0.0
    return np.stack([full, short, np.zeros(shape, np.float32)])


def main(case: str, out: Path) -> None:
    torch.set_num_threads(1)
    cfg = CASES[case]
    net = build(cfg, seed=17)
    out.mkdir(parents=True, exist_ok=True)
    export.save(net, out / "model.zormodel")
    w = windows(cfg, np.random.default_rng(9))
    with torch.inference_mode():
        scores = net.scores(torch.from_numpy(w)).numpy()
    np.ascontiguousarray(w, np.float32).tofile(out / "windows.f32")
    np.ascontiguousarray(scores, np.float32).tofile(out / "scores.f32")


if __name__ == "__main__":
    main(sys.argv[1], Path(sys.argv[2]))
