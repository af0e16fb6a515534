"""Dfn: ERB-band gains for the whole spectrum plus a complex multi-frame filter for the lowest
bins, with an optional voice-activity head and optional FiLM speaker conditioning.

The encoder and the VAD head are shared with the dedicated detector network (dfn_vad.py).
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
import torch
from torch import Tensor, nn

from .blocks import (
    Activation,
    Conv2dNormAct,
    GroupedLinear,
    SqueezedGru,
    activate,
    check_block_activation,
    complex_filter,
    pixel_shuffle_freq,
    randomize_,
)
from .streaming import FrameOutput

VAD_SOURCE_EMBEDDING = 0
MAX_VAD_BLOCKS = 4


def erb_band_widths(sample_rate: int, fft_size: int, bands: int, min_bins: int = 2) -> list[int]:
    """Bins per band, bands equally spaced on the ERB scale from 0 Hz to Nyquist; a band
    narrower than `min_bins` is widened and the next one starts later. Covers all F bins."""
    bins = fft_size // 2 + 1
    if not 1 <= bands <= bins or min_bins < 1:
        raise ValueError(f"{bands} bands of at least {min_bins} bins cannot cover {bins} bins")

    def hz_to_erb(hz: float) -> float:
        return 9.265 * math.log1p(hz / (24.7 * 9.265))

    def erb_to_hz(erb: float) -> float:
        return 24.7 * 9.265 * math.expm1(erb / 9.265)

    top = hz_to_erb(sample_rate / 2)
    bin_hz = sample_rate / fft_size
    widths, prev_edge, overshoot = [], 0, 0
    for i in range(1, bands + 1):
        edge = round(erb_to_hz(top * i / bands) / bin_hz)
        width = edge - prev_edge - overshoot
        overshoot = max(min_bins - width, 0)
        widths.append(max(width, min_bins))
        prev_edge = edge
    widths[-1] += bins - sum(widths)  # the last band takes the Nyquist bin and absorbs rounding
    if widths[-1] < 1:
        raise ValueError(f"{bands} bands of at least {min_bins} bins do not fit into {bins} bins")
    return widths


def erb_matrices(
    sample_rate: int, fft_size: int, bands: int, min_bins: int = 2
) -> tuple[Tensor, Tensor]:
    """(F x E) filter bank averaging the power of each band's bins, and the (E x F) inverse that
    gives every bin the gain of its band."""
    widths = erb_band_widths(sample_rate, fft_size, bands, min_bins)
    bank = torch.zeros(sum(widths), bands)
    start = 0
    for band, width in enumerate(widths):
        bank[start : start + width, band] = 1.0 / width
        start += width
    return bank, (bank > 0).to(torch.float32).T.contiguous()


@dataclass(frozen=True, kw_only=True)
class VadHeadConfig:
    """The network's VAD configuration: source map, block channels, block kernel (time,
    frequency), further blocks after the first, time lookahead of every block.

    The head sees a single frame without time padding, so the time kernel is 1 and the
    lookahead 0; both are still carried in the record."""

    source: int = VAD_SOURCE_EMBEDDING
    channels: int
    kernel: tuple[int, int]
    blocks: int = 0
    lookahead: int = 0
    linear_bias: bool = True
    conv_bias: bool = True

    def __post_init__(self) -> None:
        if self.source != VAD_SOURCE_EMBEDDING:
            raise ValueError(
                f"VAD head source {self.source} is unknown; only {VAD_SOURCE_EMBEDDING} exists"
            )
        if self.kernel[0] != 1 or self.lookahead != 0:
            raise ValueError(
                f"the VAD head sees one frame: time kernel {self.kernel[0]} must be 1, lookahead {self.lookahead} 0"
            )
        if not 0 <= self.blocks <= MAX_VAD_BLOCKS:
            raise ValueError(f"{self.blocks} further VAD blocks, at most {MAX_VAD_BLOCKS} allowed")
        if self.channels < 1 or min(self.kernel) < 1:
            raise ValueError(
                f"VAD head needs positive channels and kernel, got {self.channels}, {self.kernel}"
            )


@dataclass(frozen=True, kw_only=True)
class SpeakerFusionConfig:
    """Speaker embedding length the network expects, and the hidden width of the FiLM MLP.
    Mirrors the file's SpeakerFusionConfig."""

    speaker_embedding_size: int
    hidden_size: int


@dataclass(frozen=True, kw_only=True)
class DfnEncoderConfig:
    """Items shared by the enhancement and the detector networks, in record order.

    `sample_rate` and `min_band_bins` only shape the ERB matrices, which travel as tensors.
    """

    sample_rate: int
    fft_size: int
    hop_size: int
    erb_bands: int  # E
    df_bins: int  # D
    df_order: int  # K: filter taps and history length T
    df_lookahead: int
    conv_lookahead: int
    input_kernel: tuple[int, int]  # (time, frequency)
    kernel: tuple[int, int]
    channels: int  # C
    separable: bool = True
    embedding_size: int
    encoder_layers: int = 1
    groups: int = 1
    min_band_bins: int = 2
    conv_bias: bool = True
    linear_bias: bool = True
    gru_bias: bool = True

    def __post_init__(self) -> None:
        bins = self.bins
        if self.erb_bands % 4 or self.erb_bands < 4:
            raise ValueError(f"ERB bands {self.erb_bands} must be a positive multiple of 4")
        if self.df_bins % 2 or not 2 <= self.df_bins <= bins:
            raise ValueError(f"deep-filter bins {self.df_bins} must be even and at most {bins}")
        if not 0 <= self.df_lookahead < self.df_order:
            raise ValueError(
                f"deep-filter lookahead {self.df_lookahead} must be below the order {self.df_order}"
            )
        if not 0 <= self.conv_lookahead <= self.df_lookahead:
            raise ValueError(
                f"convolution lookahead {self.conv_lookahead} must lie in 0..{self.df_lookahead}: "
                "the encoder window cannot end after the newest frame"
            )
        if self.window_start < 0:
            raise ValueError(
                f"an input time kernel of {self.input_kernel[0]} reaches before the oldest of {self.df_order} frames"
            )
        if min(self.input_kernel + self.kernel) < 1 or self.channels < 1 or self.embedding_size < 1:
            raise ValueError("kernels, channels and the embedding size must be positive")
        if self.hop_size < 1:
            raise ValueError(f"hop size {self.hop_size} must be positive")

    @property
    def bins(self) -> int:
        return self.fft_size // 2 + 1

    @property
    def produced_frame(self) -> int:
        """History frame p the network produces (oldest = 0)."""
        return self.df_order - 1 - self.df_lookahead

    @property
    def window_start(self) -> int:
        return self.produced_frame + 1 + self.conv_lookahead - self.input_kernel[0]

    @property
    def input_scale(self) -> np.float32:
        return np.float32(2 * self.hop_size) / np.float32(self.fft_size * self.fft_size)


@dataclass(frozen=True, kw_only=True)
class DfnConfig(DfnEncoderConfig):
    upsample: int = 0  # 0 = pixel shuffle, the only method there is
    erb_decoder_layers: int = 1
    df_decoder_layers: int = 1
    erb_activation: Activation | None = None  # None: Sigmoid
    df_activation: Activation | None = None  # None: Tanh
    speaker_fusion: SpeakerFusionConfig | None = None
    vad: VadHeadConfig | None = None

    def __post_init__(self) -> None:
        super().__post_init__()
        if self.upsample != 0:
            raise NotImplementedError(
                "not implemented: Transposed upsampling convolution not supported yet"
            )
        check_block_activation(self.erb_activation)
        if self.df_activation == Activation.LEAKY_RELU:
            raise ValueError(f"Unsupported activation {self.df_activation!r} in DfDecoder")


class DfnEncoder(nn.Module):
    """Record: four ERB convolutions, two deep-filter convolutions, the grouped linear of the
    deep-filter branch, the squeezed GRU. Works on N windows, the N frames one GRU sequence."""

    def __init__(self, cfg: DfnEncoderConfig) -> None:
        super().__init__()
        c, e, d, g = cfg.channels, cfg.erb_bands, cfg.df_bins, cfg.groups
        common = dict(separable=cfg.separable, bias=cfg.conv_bias)
        later = dict(
            pad_time=True, **common
        )  # single-frame inputs: zeros stand in for earlier frames
        self.erb_convs = nn.ModuleList(
            [
                Conv2dNormAct(1, c, cfg.input_kernel, **common),
                Conv2dNormAct(c, c, cfg.kernel, freq_stride=2, **later),
                Conv2dNormAct(c, c, cfg.kernel, freq_stride=2, **later),
                Conv2dNormAct(c, c, cfg.kernel, **later),
            ]
        )
        self.df_convs = nn.ModuleList(
            [
                Conv2dNormAct(2, c, cfg.input_kernel, **common),
                Conv2dNormAct(c, c, cfg.kernel, freq_stride=2, **later),
            ]
        )
        self.df_linear = GroupedLinear(c * d // 2, c * e // 4, g, bias=cfg.linear_bias)
        self.gru = SqueezedGru(
            c * e // 2,
            cfg.embedding_size,
            cfg.encoder_layers,
            g,
            linear_bias=cfg.linear_bias,
            gru_bias=cfg.gru_bias,
        )

    def forward(self, erb_feat: Tensor, df_in: Tensor) -> tuple[Tensor, list[Tensor], Tensor]:
        """-> embedding (1, N, emb), [e0, e1, e2, e3], c0."""
        n = erb_feat.shape[0]
        skips = []
        x = erb_feat
        for conv in self.erb_convs:
            x = conv(x)
            skips.append(x)
        c0 = self.df_convs[0](df_in)
        c1 = self.df_convs[1](c0)
        cf = torch.relu(self.df_linear(flatten_positions(c1)))
        emb = self.gru(torch.cat((flatten_positions(skips[3]), cf), dim=-1).reshape(1, n, -1))
        return emb, skips, c0

    def reset(self) -> None:
        self.gru.reset()


def flatten_positions(x: Tensor) -> Tensor:
    """(N, C, 1, P) -> (N, P * C), channel varying fastest."""
    return x.permute(0, 2, 3, 1).reshape(x.shape[0], -1)


def encoder_inputs(
    cfg: DfnEncoderConfig, windows: Tensor, bank: Tensor
) -> tuple[Tensor, Tensor, Tensor]:
    """Scaled histories, ERB features (N, 1, kt, E) and deep-filter input (N, 2, kt, D)."""
    n, planes, bins, frames = windows.shape
    if (planes, bins, frames) != (2, cfg.bins, cfg.df_order):
        raise ValueError(
            f"expected (N, 2, {cfg.bins}, {cfg.df_order}) input, got {tuple(windows.shape)}"
        )
    x = windows.contiguous() * torch.from_numpy(np.array(cfg.input_scale))
    start = cfg.window_start
    window = x[..., start : start + cfg.input_kernel[0]].permute(0, 1, 3, 2)  # (N, 2, kt, F)
    power = window[:, :1] ** 2 + window[:, 1:] ** 2
    erb_feat = 10.0 * torch.log10(power @ bank + 1e-10) / 40.0
    return x, erb_feat, window[..., : cfg.df_bins]


class VadHead(nn.Module):
    """Blocks on the frame embedding seen as a one-channel map (N, 1, 1, emb), a linear over
    the embedding axis (emb -> 1), the permute (0, 2, 3, 1), a linear over channels (C_v -> 1)
    and a sigmoid: one speech probability per frame. Record: first block, linear1, linear2,
    further blocks."""

    def __init__(self, cfg: VadHeadConfig, embedding_size: int) -> None:
        super().__init__()
        block = dict(lookahead=cfg.lookahead, bias=cfg.conv_bias)
        self.first_block = Conv2dNormAct(1, cfg.channels, cfg.kernel, **block)
        self.linear1 = nn.Linear(embedding_size, 1, bias=cfg.linear_bias)
        self.linear2 = nn.Linear(cfg.channels, 1, bias=cfg.linear_bias)
        self.blocks = nn.ModuleList(
            Conv2dNormAct(cfg.channels, cfg.channels, cfg.kernel, **block)
            for _ in range(cfg.blocks)
        )

    def forward(self, emb: Tensor) -> Tensor:
        """(1, N, emb) -> (N,) probabilities."""
        x = self.first_block(emb.reshape(emb.shape[1], 1, 1, -1))
        for block in self.blocks:
            x = block(x)
        x = self.linear2(self.linear1(x).permute(0, 2, 3, 1))
        return torch.sigmoid(x).reshape(-1)


class FilmFusion(nn.Module):
    """linear1 -> SiLU -> linear2 on the speaker embedding gives 2 * emb values: the first half
    scales the frame embedding, the second half is added to it."""

    def __init__(self, cfg: SpeakerFusionConfig, embedding_size: int, *, bias: bool) -> None:
        super().__init__()
        self.linear1 = nn.Linear(cfg.speaker_embedding_size, cfg.hidden_size, bias=bias)
        self.linear2 = nn.Linear(cfg.hidden_size, 2 * embedding_size, bias=bias)

    def forward(self, emb: Tensor, speaker: Tensor) -> Tensor:
        scale, shift = self.linear2(nn.functional.silu(self.linear1(speaker))).chunk(2, dim=-1)
        return emb * scale + shift


class ErbDecoder(nn.Module):
    """Record: the squeezed GRU, then the eight blocks in the attribute order below."""

    def __init__(self, cfg: DfnConfig) -> None:
        super().__init__()
        c = cfg.channels
        common = dict(separable=cfg.separable, bias=cfg.conv_bias)
        spread = dict(pad_time=True, **common)
        self.gru = SqueezedGru(
            cfg.embedding_size,
            cfg.embedding_size,
            cfg.erb_decoder_layers,
            cfg.groups,
            out_features=c * cfg.erb_bands // 4,
            linear_bias=cfg.linear_bias,
            gru_bias=cfg.gru_bias,
        )
        self.lateral3 = Conv2dNormAct(c, c, (1, 1), **common)
        self.block3 = Conv2dNormAct(c, c, cfg.kernel, **spread)
        self.lateral2 = Conv2dNormAct(c, c, (1, 1), **common)
        self.up2 = Conv2dNormAct(c, 2 * c, cfg.kernel, **spread)
        self.lateral1 = Conv2dNormAct(c, c, (1, 1), **common)
        self.up1 = Conv2dNormAct(c, 2 * c, cfg.kernel, **spread)
        self.lateral0 = Conv2dNormAct(c, c, (1, 1), **common)
        activation = Activation.SIGMOID if cfg.erb_activation is None else cfg.erb_activation
        self.output = Conv2dNormAct(c, 1, cfg.kernel, activation=activation, **spread)
        self.channels = c

    @property
    def convs(self) -> tuple[Conv2dNormAct, ...]:
        """The eight blocks in record order."""
        return (
            self.lateral3,
            self.block3,
            self.lateral2,
            self.up2,
            self.lateral1,
            self.up1,
            self.lateral0,
            self.output,
        )

    def forward(self, emb: Tensor, skips: list[Tensor]) -> Tensor:
        """-> band gains (N, 1, 1, E)."""
        n = emb.shape[1]
        x = self.gru(emb).reshape(n, 1, -1, self.channels).permute(0, 3, 1, 2)
        e0, e1, e2, e3 = skips
        x = self.block3(self.lateral3(e3) + x)
        x = pixel_shuffle_freq(self.up2(self.lateral2(e2) + x), 2)
        x = pixel_shuffle_freq(self.up1(self.lateral1(e1) + x), 2)
        return self.output(self.lateral0(e0) + x)


class DfDecoder(nn.Module):
    """Record: the squeezed GRU, the 1 x 1 convolution of c0 (`conv`), the output grouped linear (`output`).

    Coefficient layout, shared by `output` and `conv`: bin d, then plane p (real, imaginary),
    then tap k, channel p * K + k of bin d; the grouped linear's feature d * 2K + p * K + k.
    """

    def __init__(self, cfg: DfnConfig) -> None:
        super().__init__()
        k, d = cfg.df_order, cfg.df_bins
        self.gru = SqueezedGru(
            cfg.embedding_size,
            cfg.embedding_size,
            cfg.df_decoder_layers,
            cfg.groups,
            linear_bias=cfg.linear_bias,
            gru_bias=cfg.gru_bias,
        )
        self.conv = Conv2dNormAct(
            cfg.channels, 2 * k, (1, 1), separable=cfg.separable, bias=cfg.conv_bias
        )
        self.output = GroupedLinear(cfg.embedding_size, 2 * k * d, cfg.groups, bias=cfg.linear_bias)
        self.activation = Activation.TANH if cfg.df_activation is None else cfg.df_activation
        self.order, self.bins = k, d

    def forward(self, emb: Tensor, c0: Tensor) -> Tensor:
        """-> coefficients (N, 2, D, K) for the complex filter."""
        n = emb.shape[1]
        coef = activate(self.output(self.gru(emb)), self.activation).reshape(
            n, self.bins, 2 * self.order
        )
        coef = coef + self.conv(c0).permute(0, 2, 3, 1).reshape(n, self.bins, 2 * self.order)
        return coef.reshape(n, self.bins, 2, self.order).permute(0, 2, 1, 3)


class Dfn(nn.Module):
    """Streaming reference: one call per frame on the runner's (1, 2, F, K) history.

    Record mapping: `erb_filter_bank`, `encoder`, `erb_decoder` (GRU, then the eight blocks),
    `df_decoder` (GRU, conv, output), `vad_decoder`, `film`, `inverse_erb`.
    """

    def __init__(self, config: DfnConfig) -> None:
        super().__init__()
        cfg = self.config = config
        bank, inverse = erb_matrices(
            cfg.sample_rate, cfg.fft_size, cfg.erb_bands, cfg.min_band_bins
        )
        self.register_buffer("erb_filter_bank", bank)
        self.encoder = DfnEncoder(cfg)
        self.erb_decoder = ErbDecoder(cfg)
        self.df_decoder = DfDecoder(cfg)
        self.vad_decoder = VadHead(cfg.vad, cfg.embedding_size) if cfg.vad is not None else None
        self.film = (
            FilmFusion(cfg.speaker_fusion, cfg.embedding_size, bias=cfg.linear_bias)
            if cfg.speaker_fusion is not None
            else None
        )
        self.register_buffer("inverse_erb", inverse)
        self._speaker: Tensor | None = None
        self.eval()

    @property
    def history_frames(self) -> int:
        return self.config.df_order

    @property
    def lookahead_frames(self) -> int:
        """Output lag in frames: the produced frame is this many frames older than the newest."""
        return self.config.df_lookahead

    @property
    def speech_probability(self) -> bool:
        return self.vad_decoder is not None

    @property
    def speaker_embedding(self) -> Tensor | None:
        return self._speaker

    def set_speaker_embedding(self, embedding: Tensor) -> None:
        if self.config.speaker_fusion is None:
            raise ValueError("this network takes no speaker embedding")
        expected = self.config.speaker_fusion.speaker_embedding_size
        embedding = torch.as_tensor(embedding, dtype=torch.float32).reshape(-1)
        if embedding.numel() != expected:
            raise ValueError(
                f"speaker embedding has {embedding.numel()} values, the network expects {expected}"
            )
        self._speaker = embedding.clone()

    def randomize(self, seed: int) -> Dfn:
        randomize_(self, seed)
        return self

    def reset(self) -> None:
        """Zeroes the recurrent states; a speaker embedding stays."""
        self.encoder.reset()
        self.erb_decoder.gru.reset()
        self.df_decoder.gru.reset()

    def forward(self, history: Tensor) -> FrameOutput:
        if history.shape[0] != 1:
            raise ValueError(
                f"a streaming call takes one (1, 2, F, K) history, got {tuple(history.shape)}"
            )
        return FrameOutput(*self.forward_sequence(history))

    def forward_sequence(self, windows: Tensor) -> tuple[Tensor, Tensor | None]:
        """N consecutive histories (N, 2, F, K) -> (N, 2, F, 1) spectra and (N,) probabilities
        (or None), equal to N streaming calls."""
        cfg = self.config
        if self.film is not None and self._speaker is None:
            raise RuntimeError("a target-speaker network needs a speaker embedding before it runs")
        x, erb_feat, df_in = encoder_inputs(cfg, windows, self.erb_filter_bank)
        emb, skips, c0 = self.encoder(erb_feat, df_in)
        if self.film is not None:
            emb = self.film(emb, self._speaker)
        probability = self.vad_decoder(emb) if self.vad_decoder is not None else None

        gains = self.erb_decoder(emb, skips)[:, 0, 0, :] @ self.inverse_erb  # (N, F)
        masked = x[..., cfg.produced_frame] * gains[:, None, :]  # (N, 2, F)
        coef = self.df_decoder(emb, c0)
        filtered = complex_filter(x[:, :, : cfg.df_bins, :], coef)
        y = torch.cat((filtered, masked[:, :, cfg.df_bins :, None]), dim=2)
        return y / torch.from_numpy(np.array(cfg.input_scale)), probability
