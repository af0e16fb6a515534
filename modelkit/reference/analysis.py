"""The audio-quality analysis networks: AudioInsightCrnn and ObservabilityUnet.

Each takes a whole analysis window of complex spectra, (frames, bins, 2) as (re, im) pairs or a
batch (N, frames, bins, 2), and returns the two heads: seven quality scores (speaker reverb,
speaker loudness, noise, interfering speech a and b, codec degradation, packet loss) and three
risk-class probabilities. `scores` gives the runner's ten values (risk classes first).

Front end of both: the bins' power averaged into `input_bins` bands (adaptive average pooling),
then ln(power + 1e-8). Module attributes carry the record names: `stages` (`conv`, `norm`; for
the U-Net `first`/`second` of each), `gru`, `attention`, `quality_layers`, `risk_layers`.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import torch
from torch import Tensor, nn
from torch.nn import functional as F

from .blocks import BATCH_NORM_EPS, Activation, activate, randomize_

POWER_FLOOR = 1e-8
QUALITY_SCORES = 7
RISK_CLASSES = 3


@dataclass(frozen=True, kw_only=True)
class AnalysisHeadConfig:
    """A layer-configuration record: hidden sizes (at most three), output size, activations."""

    hidden_sizes: tuple[int, ...] = (32,)
    output_size: int = QUALITY_SCORES
    hidden_activation: Activation = Activation.RELU
    output_activation: Activation = Activation.SIGMOID
    dropout: float = 0.0  # training only


def _quality_head() -> AnalysisHeadConfig:
    return AnalysisHeadConfig()


def _risk_head() -> AnalysisHeadConfig:
    return AnalysisHeadConfig(output_size=RISK_CLASSES, output_activation=Activation.IDENTITY)


@dataclass(frozen=True, kw_only=True)
class AnalysisWindowConfig:
    """The STFT and window the network is made for (the model's `Analysis` metadata)."""

    sample_rate: int = 16000
    fft_size: int = 512
    hop_size: int = 256
    window_frames: int = 313  # 5 s at 16 kHz with a hop of 256: 80000 / 256 rounded up
    min_frames: int = 32
    quality_head: AnalysisHeadConfig = field(default_factory=_quality_head)
    risk_head: AnalysisHeadConfig = field(default_factory=_risk_head)
    linear_bias: bool = True
    conv_bias: bool = True

    @property
    def bins(self) -> int:
        return self.fft_size // 2 + 1


@dataclass(frozen=True, kw_only=True)
class AudioInsightCrnnConfig(AnalysisWindowConfig):
    input_bins: int = 64
    segment_frames: int = 32
    segment_hop: int = 16
    base_channels: int = 8
    gru_hidden: int = 32
    conv_kernel: tuple[int, int] = (3, 3)
    conv_padding: tuple[int, int] = (1, 1)
    pool_kernel: tuple[int, int] = (2, 2)
    pool_stride: tuple[int, int] = (2, 2)
    gru_layers: int = 1
    pooled_freqs: int = 2
    gru_bias: bool = True

    def stage_channels(self, i: int) -> int:
        return self.base_channels << (i // 2)

    @property
    def gru_input(self) -> int:
        return self.stage_channels(5) * self.pooled_freqs

    @property
    def segments(self) -> int:
        return 1 + (self.window_frames - self.segment_frames) // self.segment_hop


@dataclass(frozen=True, kw_only=True)
class ObservabilityUnetConfig(AnalysisWindowConfig):
    input_bins: int = 64
    base_channels: int = 8
    stage_count: int = 3
    kernel: tuple[int, int] = (3, 3)
    pooled_freqs: int = 2

    def stage_channels(self, i: int) -> int:
        return self.base_channels << i

    @property
    def attention_dim(self) -> int:
        return self.stage_channels(self.stage_count - 1) * self.pooled_freqs


def log_band_power(window: Tensor, input_bins: int) -> Tensor:
    """(N, T, F, 2) complex pairs -> (N, T, input_bins) ln of the mean band power."""
    power = window[..., 0] ** 2 + window[..., 1] ** 2
    n, t, f = power.shape
    bands = F.adaptive_avg_pool1d(power.reshape(n * t, 1, f), input_bins).reshape(n, t, input_bins)
    return torch.log(bands + POWER_FLOOR)


class Head(nn.Module):
    """Linear layers of a layer-configuration record; `layers` in record order."""

    def __init__(self, inp: int, cfg: AnalysisHeadConfig, bias: bool) -> None:
        super().__init__()
        if len(cfg.hidden_sizes) > 3:
            raise ValueError("a head has at most three hidden layers")
        if Activation.LEAKY_RELU in (cfg.hidden_activation, cfg.output_activation):
            raise ValueError("LeakyReLU has no slope in the records")
        self.config = cfg
        sizes = [inp, *cfg.hidden_sizes, cfg.output_size]
        self.layers = nn.ModuleList(nn.Linear(a, b, bias=bias) for a, b in zip(sizes, sizes[1:]))
        self.dropout = nn.Dropout(cfg.dropout)

    def forward(self, x: Tensor) -> Tensor:
        for i, layer in enumerate(self.layers):
            x = layer(x)
            if i + 1 < len(self.layers):
                x = self.dropout(activate(x, self.config.hidden_activation))
        return activate(x, self.config.output_activation)


class ConvBn(nn.Module):
    def __init__(
        self, cin: int, cout: int, kernel: tuple[int, int], padding: tuple[int, int], bias: bool
    ) -> None:
        super().__init__()
        self.conv = nn.Conv2d(cin, cout, kernel, padding=padding, bias=bias)
        self.norm = nn.BatchNorm2d(cout, eps=BATCH_NORM_EPS)

    def forward(self, x: Tensor) -> Tensor:
        return torch.relu(self.norm(self.conv(x)))


class UnetEncoderStage(nn.Module):
    def __init__(self, cin: int, cout: int, kernel: tuple[int, int], bias: bool) -> None:
        super().__init__()
        same = (kernel[0] // 2, kernel[1] // 2)
        self.first = ConvBn(cin, cout, kernel, same, bias)
        self.second = ConvBn(cout, cout, kernel, same, bias)

    def forward(self, x: Tensor) -> Tensor:
        return F.max_pool2d(self.second(self.first(x)), 2)


class _AnalysisNetwork(nn.Module):
    config: AnalysisWindowConfig

    def _heads(self, inp: int) -> None:
        cfg = self.config
        self.quality_layers = Head(inp, cfg.quality_head, cfg.linear_bias)
        self.risk_layers = Head(inp, cfg.risk_head, cfg.linear_bias)

    def randomize(self, seed: int):
        randomize_(self, seed)
        return self

    def reset(self) -> None:
        """Nothing is carried between windows."""

    def _window(self, window: Tensor) -> tuple[Tensor, bool]:
        single = window.dim() == 3
        if single:
            window = window.unsqueeze(0)
        cfg = self.config
        if tuple(window.shape[1:]) != (cfg.window_frames, cfg.bins, 2):
            raise ValueError(
                f"expected a ({cfg.window_frames}, {cfg.bins}, 2) window, got {tuple(window.shape)}"
            )
        return window, single

    def forward(self, window: Tensor) -> tuple[Tensor, Tensor]:
        """Window(s) -> (quality (N, 7), risk (N, 3)), or unbatched for a single window."""
        window, single = self._window(window)
        quality, risk = self.forward_features(log_band_power(window, self.config.input_bins))
        return (quality[0], risk[0]) if single else (quality, risk)

    def forward_features(self, features: Tensor) -> tuple[Tensor, Tensor]:
        """(N, T, input_bins) log band powers -> (quality, risk logits softmaxed)."""
        pooled = self.embed(features)
        return self.quality_layers(pooled), torch.softmax(self.risk_layers(pooled), dim=-1)

    def scores(self, window: Tensor) -> Tensor:
        """The runner's ten values: the three risk classes, then the seven quality scores."""
        quality, risk = self(window)
        return torch.cat([risk[..., :RISK_CLASSES], quality[..., :QUALITY_SCORES]], dim=-1)


class AudioInsightCrnn(_AnalysisNetwork):
    """Segments -> six convolution stages with pooling -> GRU over segments -> mean -> heads."""

    def __init__(self, config: AudioInsightCrnnConfig) -> None:
        super().__init__()
        cfg = self.config = config
        if cfg.segment_frames > cfg.window_frames:
            raise ValueError("a segment is longer than the window")
        if not 1 <= cfg.input_bins <= cfg.bins:
            raise ValueError(f"input_bins must be 1 to {cfg.bins}")
        chans = [1] + [cfg.stage_channels(i) for i in range(6)]
        self.stages = nn.ModuleList(
            ConvBn(chans[i], chans[i + 1], cfg.conv_kernel, cfg.conv_padding, cfg.conv_bias)
            for i in range(6)
        )
        self.gru = nn.GRU(
            cfg.gru_input, cfg.gru_hidden, cfg.gru_layers, bias=cfg.gru_bias, batch_first=True
        )
        self._heads(cfg.gru_hidden)
        self.eval()

    def embed(self, features: Tensor) -> Tensor:
        cfg = self.config
        n = features.shape[0]
        segments = features.unfold(1, cfg.segment_frames, cfg.segment_hop)  # (N, K, Fin, S)
        k = segments.shape[1]
        x = segments.permute(0, 1, 3, 2).reshape(n * k, 1, cfg.segment_frames, cfg.input_bins)
        for i, stage in enumerate(self.stages):
            x = stage(x)
            if i % 2 == 1:
                x = F.max_pool2d(x, cfg.pool_kernel, cfg.pool_stride)
        x = x.mean(dim=2)  # over time: (NK, C, F')
        x = F.adaptive_avg_pool1d(x, cfg.pooled_freqs).reshape(n, k, cfg.gru_input)
        out, _ = self.gru(x)
        return out.mean(dim=1)


class ObservabilityUnet(_AnalysisNetwork):
    """U-Net encoder stages -> per-step features -> attention pooling over time -> heads."""

    def __init__(self, config: ObservabilityUnetConfig) -> None:
        super().__init__()
        cfg = self.config = config
        if not 1 <= cfg.stage_count <= 8:
            raise ValueError("stage_count must be 1 to 8")
        if cfg.kernel[0] % 2 == 0 or cfg.kernel[1] % 2 == 0:
            raise ValueError("kernel sizes must be odd")
        if not 1 <= cfg.input_bins <= cfg.bins:
            raise ValueError(f"input_bins must be 1 to {cfg.bins}")
        chans = [1] + [cfg.stage_channels(i) for i in range(cfg.stage_count)]
        self.stages = nn.ModuleList(
            UnetEncoderStage(chans[i], chans[i + 1], cfg.kernel, cfg.conv_bias)
            for i in range(cfg.stage_count)
        )
        self.attention = nn.Conv2d(cfg.attention_dim, 1, 1, bias=cfg.conv_bias)
        self._heads(cfg.attention_dim)
        self.eval()

    def embed(self, features: Tensor) -> Tensor:
        cfg = self.config
        x = features.unsqueeze(1)  # (N, 1, T, Fin)
        for stage in self.stages:
            x = stage(x)
        n, c, t, f = x.shape
        x = F.adaptive_avg_pool2d(x, (t, cfg.pooled_freqs))  # (N, C, T', P)
        steps = x.permute(0, 2, 1, 3).reshape(n, t, cfg.attention_dim)
        steps = F.layer_norm(steps, (cfg.attention_dim,), eps=1e-5)
        logits = self.attention(steps.transpose(1, 2).unsqueeze(-1))[:, 0, :, 0]  # (N, T')
        weights = torch.softmax(logits, dim=-1)
        return torch.einsum("nt,ntd->nd", weights, steps)
