"""TitaNet: the speaker-embedding network behind `Enrollment` models.

Its geometry is fixed (blocks B0-B4 below) and not stored in the model file; the record carries
only weights. One call takes a whole utterance, T spectra of F bins, and returns the 192-value
embedding. Module attributes carry the names of the `TitaNet` record fields, in record order:
`mel_filter_bank`, `blocks` (each `sub_blocks`, `se_reduce`, `se_expand`, `residual`),
`attention_in`, `attention_norm`, `attention_out`, `pool_norm`, `projection`.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import NamedTuple

import numpy as np
import torch
from torch import Tensor, nn

from .blocks import randomize_

MEL_BANDS = 80
EMBEDDING_SIZE = 192
ATTENTION_CHANNELS = 128
SE_REDUCTION = 8
LOG_FLOOR = 2.0**-24
FEATURE_EPS = 1e-5
BLOCK_NORM_EPS = 1e-3
POOL_NORM_EPS = 1e-5


class BlockGeometry(NamedTuple):
    in_channels: int
    out_channels: int
    sub_blocks: int
    kernel: int
    residual: bool


# B0..B4. Every convolution has stride 1 and dilation 1; the odd kernels are padded to keep T.
BLOCKS = (
    BlockGeometry(MEL_BANDS, 1024, 1, 3, False),
    BlockGeometry(1024, 1024, 3, 7, True),
    BlockGeometry(1024, 1024, 3, 11, True),
    BlockGeometry(1024, 1024, 3, 15, True),
    BlockGeometry(1024, 3072, 1, 1, False),
)
POOLED_CHANNELS = BLOCKS[-1].out_channels


def mel_filter_bank(sample_rate: int, fft_size: int, bands: int = MEL_BANDS) -> Tensor:
    """(F, bands) triangular filters equally spaced on the mel scale from 0 Hz to Nyquist, each
    normalised to unit area in Hz, so a band's energy does not depend on its width."""
    bins = fft_size // 2 + 1
    mel = lambda hz: 2595.0 * np.log10(1.0 + hz / 700.0)
    hz = lambda m: 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    edges = hz(np.linspace(mel(0.0), mel(sample_rate / 2), bands + 2))
    freqs = np.arange(bins) * sample_rate / fft_size
    lower = (freqs[:, None] - edges[None, :-2]) / (edges[1:-1] - edges[:-2])
    upper = (edges[None, 2:] - freqs[:, None]) / (edges[2:] - edges[1:-1])
    bank = np.maximum(0.0, np.minimum(lower, upper)) * (2.0 / (edges[2:] - edges[:-2]))
    return torch.from_numpy(bank.astype(np.float32))


@dataclass(frozen=True, kw_only=True)
class TitaNetConfig:
    """The STFT the features are computed from (the mel filter bank depends on it) and which
    layers carry biases; the channel geometry is fixed."""

    sample_rate: int = 16000
    fft_size: int = 512
    hop_size: int = 160
    conv_bias: bool = True  # depthwise, pointwise and residual convolutions
    linear_bias: bool = True  # squeeze-and-excitation, attention and projection layers

    def __post_init__(self) -> None:
        if self.sample_rate <= 0 or self.fft_size < 2 or not 0 < self.hop_size <= self.fft_size:
            raise ValueError(
                f"STFT {self.sample_rate} Hz, FFT {self.fft_size}, hop {self.hop_size} is not usable"
            )

    @property
    def bins(self) -> int:
        return self.fft_size // 2 + 1


def _norm(channels: int, eps: float) -> nn.BatchNorm1d:
    return nn.BatchNorm1d(channels, eps=eps)


class JasperConvBlock(nn.Module):
    """Depthwise 1-D convolution -> pointwise convolution -> batch norm (ReLU is the block's)."""

    def __init__(self, in_channels: int, out_channels: int, kernel: int, bias: bool) -> None:
        super().__init__()
        self.depthwise = nn.Conv1d(
            in_channels, in_channels, kernel, padding=kernel // 2, groups=in_channels, bias=bias
        )
        self.pointwise = nn.Conv1d(in_channels, out_channels, 1, bias=bias)
        self.norm = _norm(out_channels, BLOCK_NORM_EPS)

    def forward(self, x: Tensor) -> Tensor:
        return self.norm(self.pointwise(self.depthwise(x)))


class JasperResidual(nn.Module):
    def __init__(self, in_channels: int, out_channels: int, bias: bool) -> None:
        super().__init__()
        self.pointwise = nn.Conv1d(in_channels, out_channels, 1, bias=bias)
        self.norm = _norm(out_channels, BLOCK_NORM_EPS)

    def forward(self, x: Tensor) -> Tensor:
        return self.norm(self.pointwise(x))


class JasperBlock(nn.Module):
    """Sub-blocks (ReLU between them, not after the last), squeeze-and-excitation, the optional
    residual path, then ReLU."""

    def __init__(self, g: BlockGeometry, conv_bias: bool, linear_bias: bool) -> None:
        super().__init__()
        self.sub_blocks = nn.ModuleList(
            JasperConvBlock(
                g.in_channels if s == 0 else g.out_channels, g.out_channels, g.kernel, conv_bias
            )
            for s in range(g.sub_blocks)
        )
        self.se_reduce = nn.Linear(g.out_channels, g.out_channels // SE_REDUCTION, bias=linear_bias)
        self.se_expand = nn.Linear(g.out_channels // SE_REDUCTION, g.out_channels, bias=linear_bias)
        self.residual = (
            JasperResidual(g.in_channels, g.out_channels, conv_bias) if g.residual else None
        )

    def excitation(self, x: Tensor) -> Tensor:
        """(N, C, T) -> (N, C) squeeze-and-excitation weights."""
        return torch.sigmoid(self.se_expand(torch.relu(self.se_reduce(x.mean(dim=-1)))))

    def forward(self, x: Tensor, trace: list | None = None) -> Tensor:
        y = x
        for s, sub in enumerate(self.sub_blocks):
            y = sub(y)
            if s + 1 < len(self.sub_blocks):
                y = torch.relu(y)
        weights = self.excitation(y)
        if trace is not None:
            trace.append(weights)
        y = y * weights[..., None]
        if self.residual is not None:
            y = y + self.residual(x)
        return torch.relu(y)


class Embedding(NamedTuple):
    """The embedding (192,) and, for the checks, the squeeze-and-excitation weights of every
    block ((C,) each) and the attention weights (3072, T) of the pooling."""

    embedding: Tensor
    excitation: list[Tensor]
    attention: Tensor


class TitaNet(nn.Module):
    """Reference of the speaker network: spectra (T, 2, F) -> embedding (192,)."""

    def __init__(self, config: TitaNetConfig | None = None) -> None:
        super().__init__()
        cfg = self.config = config or TitaNetConfig()
        self.register_buffer("mel_filter_bank", mel_filter_bank(cfg.sample_rate, cfg.fft_size))
        self.blocks = nn.ModuleList(JasperBlock(g, cfg.conv_bias, cfg.linear_bias) for g in BLOCKS)
        self.attention_in = nn.Conv1d(POOLED_CHANNELS, ATTENTION_CHANNELS, 1, bias=cfg.linear_bias)
        self.attention_norm = _norm(ATTENTION_CHANNELS, POOL_NORM_EPS)
        self.attention_out = nn.Conv1d(ATTENTION_CHANNELS, POOLED_CHANNELS, 1, bias=cfg.linear_bias)
        self.pool_norm = _norm(2 * POOLED_CHANNELS, POOL_NORM_EPS)
        self.projection = nn.Linear(2 * POOLED_CHANNELS, EMBEDDING_SIZE, bias=cfg.linear_bias)
        self.eval()

    @property
    def embedding_size(self) -> int:
        return EMBEDDING_SIZE

    def randomize(self, seed: int) -> TitaNet:
        """Seeded weights; batch-norm statistics away from the identity (see `randomize_`)."""
        randomize_(self, seed)
        return self

    def features(self, spectra: Tensor) -> Tensor:
        """(T, 2, F) planes -> (1, 80, T) normalised log-mel features."""
        if (
            spectra.dim() != 3
            or spectra.shape[1] != 2
            or spectra.shape[2] != self.config.bins
            or spectra.shape[0] < 1
        ):
            raise ValueError(
                f"spectra must be (T >= 1, 2, {self.config.bins}), got {tuple(spectra.shape)}"
            )
        power = spectra[:, 0] ** 2 + spectra[:, 1] ** 2
        x = torch.log(power @ self.mel_filter_bank + LOG_FLOOR).T  # (80, T)
        mean = x.mean(dim=1, keepdim=True)
        # Unbiased deviation; a single frame has none and its features become 0.
        std = x.std(dim=1, keepdim=True) if x.shape[1] > 1 else torch.zeros_like(mean)
        return ((x - mean) / (std + FEATURE_EPS))[None]

    def pool(self, h: Tensor) -> tuple[Tensor, Tensor]:
        """Attentive statistics pooling of (1, C, T) -> ((1, 2C), attention weights (C, T))."""
        a = torch.tanh(self.attention_norm(torch.relu(self.attention_in(h))))
        alpha = torch.softmax(self.attention_out(a), dim=-1)
        mean = (alpha * h).sum(dim=-1)
        var = (alpha * h * h).sum(dim=-1) - mean * mean
        std = torch.sqrt(var.clamp(min=0.0))
        return torch.cat((mean, std), dim=1), alpha[0]

    @torch.no_grad()
    def embed(self, spectra: Tensor) -> Embedding:
        spectra = torch.as_tensor(spectra, dtype=torch.float32)
        x = self.features(spectra)
        trace: list[Tensor] = []
        for block in self.blocks:
            x = block(x, trace)
        pooled, alpha = self.pool(x)
        embedding = self.projection(self.pool_norm(pooled))[0]
        return Embedding(embedding, [w[0] for w in trace], alpha)

    def forward(self, spectra: Tensor) -> Tensor:
        return self.embed(spectra).embedding
