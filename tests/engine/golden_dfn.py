"""Writes one golden case of the deep-filtering networks for the engine tests: random weights
exported by modelkit, random frames, and the PyTorch reference's outputs frame by frame.

    python3 tests/engine/golden_dfn.py CASE OUT_DIR

OUT_DIR receives model.zormodel, frames.f32 (N x 2 x F: the planes of each new STFT frame),
spectra.f32 (N x 2 x F, enhancement networks only), probability.f32 (N, networks with a speech
head only) and speaker.f32 (target-speaker networks only). The reference's history and state are
cleared before frame RESET_AT, as a runner reset does.
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import torch

from modelkit import export, presets
from modelkit.reference import (
    Activation,
    DfnConfig,
    DfnVadConfig,
    HistoryBuffer,
    SpeakerFusionConfig,
    VadHeadConfig,
    build,
)

FRAMES = 200
RESET_AT = 117

SMALL = presets.DFN_TINY_GEOMETRY
# Deeper lookahead, a window that ends after the produced frame, separable blocks, time kernels
# above 1 after the input convolutions, three groups, two GRU layers, no biases anywhere.
WIDE = dict(
    sample_rate=16000,
    fft_size=64,
    hop_size=32,
    erb_bands=8,
    df_bins=6,
    df_order=5,
    df_lookahead=2,
    conv_lookahead=1,
    input_kernel=(3, 3),
    kernel=(2, 3),
    channels=6,
    separable=True,
    embedding_size=12,
    encoder_layers=2,
    groups=3,
    conv_bias=False,
    linear_bias=False,
    gru_bias=False,
)
CASES = {
    "dfnvad-small": DfnVadConfig(**SMALL, vad=VadHeadConfig(channels=2, kernel=(1, 3))),
    # The head keeps its linear biases: spread_head centres the logits with them.
    "dfnvad-wide": DfnVadConfig(
        **WIDE, vad=VadHeadConfig(channels=3, kernel=(1, 2), blocks=2, conv_bias=False)
    ),
    "dfnvad-preset": presets.dfn_vad().network,
    "dfn-small": DfnConfig(**SMALL),
    "dfn-wide-vad": DfnConfig(
        **WIDE,
        erb_decoder_layers=2,
        df_decoder_layers=2,
        erb_activation=Activation.SILU,
        df_activation=Activation.IDENTITY,
        vad=VadHeadConfig(channels=3, kernel=(1, 3), blocks=2),
    ),
    "dfn-tse": DfnConfig(
        **{**SMALL, "separable": True},
        speaker_fusion=SpeakerFusionConfig(speaker_embedding_size=5, hidden_size=7),
        vad=VadHeadConfig(channels=2, kernel=(1, 1)),
    ),
    "dfn-preset": presets.dfn().network,
    "dfn-preset-vad-tse": presets.dfn(vad=True, speaker_embedding=192).network,
    # Made to pass its produced frame through exactly (see identity_): a power-of-two FFT keeps
    # the input scale 2 * hop / N^2 a power of two, so scaling and unscaling are exact.
    "dfn-identity": DfnConfig(
        **{**SMALL, "fft_size": 512, "hop_size": 256, "df_order": 4, "df_lookahead": 2},
        erb_activation=Activation.IDENTITY,
        df_activation=Activation.IDENTITY,
    ),
}


def identity_(net) -> None:
    """Every ERB gain exactly 1 and the deep filter a unit tap on the produced frame: the network
    returns history frame K - 1 - lookahead unchanged, so its output lags by its lookahead."""
    cfg = net.config
    k, d, produced = cfg.df_order, cfg.df_bins, cfg.produced_frame
    with torch.no_grad():
        out = net.erb_decoder.output
        out.conv.weight.zero_()
        if out.conv.bias is not None:
            out.conv.bias.zero_()
        out.norm.weight.zero_()
        out.norm.bias.fill_(1.0)
        conv = net.df_decoder.conv
        conv.norm.weight.zero_()
        conv.norm.bias.zero_()
        target = torch.zeros(2 * k * d)
        target[torch.arange(d) * 2 * k + produced] = 1.0  # plane 0 (real), tap `produced`
        linears = net.df_decoder.output.linears
        for g, lin in enumerate(linears):
            lin.weight.zero_()
            lin.bias.copy_(target.chunk(len(linears))[g])


def stream(net, frames: np.ndarray, reset_at: int = -1) -> tuple[list, list]:
    history = HistoryBuffer(frames.shape[2], net.history_frames)
    spectra, probs = [], []
    with torch.inference_mode():
        for i, frame in enumerate(torch.from_numpy(frames)):
            if i == reset_at:
                history.reset()
                net.reset()
            result = net(history.push(frame))
            if result.spectrum is not None:
                spectra.append(result.spectrum[0, :, :, 0].numpy())
            if result.speech_probability is not None:
                probs.append(float(result.speech_probability.reshape(-1)[0]))
    net.reset()
    return spectra, probs


def make(cfg, seed: int, speaker: np.ndarray | None):
    net = build(cfg, seed=seed)
    if speaker is not None:
        net.set_speaker_embedding(torch.from_numpy(speaker))
    return net


def spread_head(cfg, frames: np.ndarray, speaker: np.ndarray | None):
    """A network whose speech logits are centred on 0 over these frames and spread by up to 2.

    Random heads sit near 0.5 with a spread of 1e-3 or none at all (every channel behind a dead
    ReLU), which would let a wrong encoder pass; the next seed is taken until the head moves,
    and its last linear layer is rescaled. The gain is capped at 50 so the rounding noise of
    float32 is not amplified past the comparison's tolerance."""
    for seed in range(11, 100):
        net = make(cfg, seed, speaker)
        head = net.vad_decoder
        logits = []
        hook = head.linear2.register_forward_hook(
            lambda m, i, o: logits.append(float(o.reshape(-1)[0]))
        )
        stream(net, frames)
        hook.remove()
        spread = float(np.std(logits))
        if spread > 1e-4 and head.linear2.bias is not None:
            gain = min(2.0 / spread, 50.0)
            with torch.no_grad():
                head.linear2.weight.mul_(gain)
                head.linear2.bias.copy_((head.linear2.bias - float(np.mean(logits))) * gain)
            return net
    raise RuntimeError("no seed gives a speech head that moves")


def write(path: Path, values) -> None:
    np.ascontiguousarray(values, dtype=np.float32).tofile(path)


def main(case: str, out: Path) -> None:
    torch.set_num_threads(1)
    cfg = CASES[case]
    frames = np.random.default_rng(5).standard_normal((FRAMES, 2, cfg.bins)).astype(np.float32)
    speaker = None
    out.mkdir(parents=True, exist_ok=True)
    if getattr(cfg, "speaker_fusion", None) is not None:
        speaker = (
            np.random.default_rng(3)
            .standard_normal(cfg.speaker_fusion.speaker_embedding_size)
            .astype(np.float32)
        )
        write(out / "speaker.f32", speaker)
    net = (
        spread_head(cfg, frames, speaker)
        if getattr(cfg, "vad", None) is not None
        else make(cfg, 11, speaker)
    )
    if case == "dfn-identity":
        identity_(net)
    export.save(net, out / "model.zormodel")
    spectra, probs = stream(net, frames, RESET_AT)
    write(out / "frames.f32", frames)
    if spectra:
        write(out / "spectra.f32", np.stack(spectra))
    if probs:
        write(out / "probability.f32", probs)


if __name__ == "__main__":
    main(sys.argv[1], Path(sys.argv[2]))
