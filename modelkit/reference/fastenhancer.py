"""FastEnhancer: convolutional encoder, RNN-former bottleneck, decoder, complex output filter."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass

import torch
from torch import Tensor, nn

from .blocks import (
    Activation,
    Conv2dNormAct,
    check_block_activation,
    complex_filter,
    pixel_shuffle_freq,
    randomize_,
)
from .streaming import FrameOutput

MAX_ITEMS = 8  # capacity of the stage, block and decoder-layer sequences of the record


@dataclass(frozen=True, kw_only=True)
class FastEnhancerConfig:
    """Hyper-parameters h1..h15 and the activation, in record order, plus the bias choices of
    the reference (bias presence is carried by the exported tensors, not by a field)."""

    fft_size: int  # h1
    channels: int  # h2
    input_freq_kernel: int  # h3: frequency kernel of the input and up-sampling blocks
    freq_stride: int  # h4: input frequency stride, output up-sampling factor
    decoder_freq_kernel: int  # h5
    decoder_layers: int  # h6
    encoder_freq_kernel: int  # h7
    encoder_lookahead: int  # h8
    encoder_stages: int  # h9
    lookahead_stages: int  # h10
    frames: int  # h11: history length T and taps of the output filter
    rnnformer_blocks: int  # h12
    rnnformer_width: int  # h13
    rnnformer_freqs: int  # h14
    rnnformer_hidden: int  # h15
    activation: Activation = Activation.RELU
    conv_bias: bool = True
    linear_bias: bool = True

    def __post_init__(self) -> None:
        half = self.fft_size // 2
        if self.fft_size < 2 or self.fft_size % 2:
            raise ValueError(f"FFT size {self.fft_size} must be even and positive")
        if self.freq_stride < 1 or half % self.freq_stride:
            raise ValueError(f"stride {self.freq_stride} must divide the {half} modelled bins")
        for name in ("encoder_stages", "rnnformer_blocks", "decoder_layers"):
            if not 0 <= getattr(self, name) <= MAX_ITEMS:
                raise ValueError(f"{name} = {getattr(self, name)} must lie in 0..{MAX_ITEMS}")
        if self.decoder_layers > self.encoder_stages:
            raise ValueError(
                f"{self.decoder_layers} decoder layers need as many encoder stages, got {self.encoder_stages}"
            )
        if not 0 <= self.lookahead_stages <= self.encoder_stages:
            raise ValueError(
                f"lookahead stages {self.lookahead_stages} exceed the {self.encoder_stages} stages"
            )
        if not 0 <= self.encoder_lookahead < self.frames:
            raise ValueError(
                f"lookahead {self.encoder_lookahead} must be below the history length {self.frames}"
            )
        for name in (
            "channels",
            "input_freq_kernel",
            "decoder_freq_kernel",
            "encoder_freq_kernel",
            "rnnformer_width",
            "rnnformer_freqs",
            "rnnformer_hidden",
        ):
            if getattr(self, name) < 1:
                raise ValueError(f"{name} must be positive, got {getattr(self, name)}")
        check_block_activation(self.activation)

    @property
    def bins(self) -> int:
        """F: bins of the STFT frame the network receives."""
        return self.fft_size // 2 + 1

    @property
    def encoder_positions(self) -> int:
        """F': frequency positions of the encoder."""
        return self.fft_size // 2 // self.freq_stride

    def hyper_parameters(self) -> tuple[int, ...]:
        """h1..h15 as written to the model file."""
        names = [f.name for f in dataclasses.fields(self)][:15]
        return tuple(int(getattr(self, n)) for n in names)


class RnnFormerBlock(nn.Module):
    """A GRU across time (frequency positions as independent batch items) and a two-layer MLP
    across frequency, each with a residual path. Record: GRU stack, linears A, B, C, D."""

    def __init__(self, width: int, tokens: int, hidden: int, *, linear_bias: bool) -> None:
        super().__init__()
        self.gru = nn.GRU(width, width, 1, bias=True)
        self.a = nn.Linear(width, width, bias=linear_bias)
        self.b = nn.Linear(tokens, hidden, bias=linear_bias)
        self.c = nn.Linear(hidden, tokens, bias=linear_bias)
        self.d = nn.Linear(width, width, bias=linear_bias)
        self.state = torch.zeros(1, tokens, width)

    def reset(self) -> None:
        self.state = torch.zeros_like(self.state)

    def forward(self, x: Tensor, carry: bool = True) -> Tensor:
        # x: (B, N, tokens, W); each item's N frames are one sequence, its tokens batch items.
        # With `carry` (streaming, B = 1) the state continues from the previous call; without it
        # every sequence starts from zero, which is what training on whole clips needs.
        b, n, tokens, width = x.shape
        seq = x.permute(1, 0, 2, 3).reshape(n, b * tokens, width)
        if carry:
            if b != 1:
                raise ValueError(f"a carried state serves one stream, got a batch of {b}")
            out, self.state = self.gru(seq, self.state)
        else:
            out, _ = self.gru(seq)
        x = x + self.a(out.reshape(n, b, tokens, width).permute(1, 0, 2, 3))
        y = self.c(torch.relu(self.b(x.permute(0, 1, 3, 2)))).permute(0, 1, 3, 2)
        return x + self.d(y)


class DecoderLayer(nn.Module):
    def __init__(self, cfg: FastEnhancerConfig) -> None:
        super().__init__()
        c = cfg.channels
        self.block1 = Conv2dNormAct(2 * c, c, (1, 1), activation=cfg.activation, bias=cfg.conv_bias)
        self.block2 = Conv2dNormAct(
            c, c, (1, cfg.decoder_freq_kernel), activation=cfg.activation, bias=cfg.conv_bias
        )

    def forward(self, x: Tensor) -> Tensor:
        return self.block2(self.block1(x))


class FastEnhancer(nn.Module):
    """Streaming reference: one call per frame on the runner's (1, 2, F, T) history.

    Mirrors the file's FastEnhancerParams: each submodule carries the name of its record field
    (`input_block`, `encoder_stage_blocks`, `bottleneck_linear_in` / `_out`,
    `bottleneck_block_in` / `_out`, `rnnformer`, `merge_block`, `upsample_block` (only its `conv`
    is exported), `decoder_layer_blocks`), and the config those of FastEnhancerHyper.
    """

    def __init__(self, config: FastEnhancerConfig) -> None:
        super().__init__()
        cfg = self.config = config
        c, w, act, cb = cfg.channels, cfg.rnnformer_width, cfg.activation, cfg.conv_bias
        self.input_block = Conv2dNormAct(
            2, c, (1, cfg.input_freq_kernel), freq_stride=cfg.freq_stride, activation=act, bias=cb
        )
        self.encoder_stage_blocks = nn.ModuleList(
            Conv2dNormAct(
                c,
                c,
                (cfg.encoder_lookahead + 1, cfg.encoder_freq_kernel),
                lookahead=cfg.encoder_lookahead,
                pad_time=True,
                activation=act,
                bias=cb,
            )
            if k < cfg.lookahead_stages
            else Conv2dNormAct(c, c, (1, cfg.encoder_freq_kernel), activation=act, bias=cb)
            for k in range(cfg.encoder_stages)
        )
        self.bottleneck_linear_in = nn.Linear(
            cfg.encoder_positions, cfg.rnnformer_freqs, bias=cfg.linear_bias
        )
        self.bottleneck_linear_out = nn.Linear(
            cfg.rnnformer_freqs, cfg.encoder_positions, bias=cfg.linear_bias
        )
        self.bottleneck_block_in = Conv2dNormAct(c, w, (1, 1), activation=None, bias=cb)
        self.bottleneck_block_out = Conv2dNormAct(w, c, (1, 1), activation=None, bias=cb)
        self.rnnformer = nn.ModuleList(
            RnnFormerBlock(
                w, cfg.rnnformer_freqs, cfg.rnnformer_hidden, linear_bias=cfg.linear_bias
            )
            for _ in range(cfg.rnnformer_blocks)
        )
        self.merge_block = Conv2dNormAct(2 * c, c, (1, 1), activation=act, bias=cb)
        self.upsample_block = Conv2dNormAct(
            c,
            2 * cfg.freq_stride * cfg.frames,
            (1, cfg.input_freq_kernel),
            activation=None,
            normalised=False,
            bias=cb,
        )
        self.decoder_layer_blocks = nn.ModuleList(
            DecoderLayer(cfg) for _ in range(cfg.decoder_layers)
        )
        self.eval()

    @property
    def history_frames(self) -> int:
        return self.config.frames

    @property
    def lookahead_frames(self) -> int:
        """Output lag in frames: the encoder's kept frame is h8 frames older than the newest."""
        return self.config.encoder_lookahead

    @property
    def speech_probability(self) -> bool:
        return False

    def randomize(self, seed: int) -> FastEnhancer:
        randomize_(self, seed)
        return self

    def reset(self) -> None:
        for block in self.rnnformer:
            block.reset()

    def forward(self, history: Tensor) -> FrameOutput:
        if history.shape[0] != 1:
            raise ValueError(
                f"a streaming call takes one (1, 2, F, T) history, got {tuple(history.shape)}"
            )
        return FrameOutput(self.forward_sequence(history), None)

    def forward_sequence(self, windows: Tensor, *, carry: bool = True) -> Tensor:
        """N consecutive histories (N, 2, F, T) -> N produced frames (N, 2, F, 1).

        Equal to N streaming calls: the RNN-former runs the N frames as one sequence, every
        other layer treats them as independent batch items. A batch of independent sequences
        (B, N, 2, F, T) -> (B, N, 2, F, 1) is accepted with `carry=False`: each starts from a
        zero state and none is kept (training).
        """
        cfg = self.config
        batched = windows.dim() == 5
        if batched and carry:
            raise ValueError(
                "a batch of sequences cannot carry one stream's state; pass carry=False"
            )
        if not batched:
            windows = windows[None]
        batch, n, planes, bins, frames = windows.shape
        if (planes, bins, frames) != (2, cfg.bins, cfg.frames):
            raise ValueError(
                f"expected (N, 2, {cfg.bins}, {cfg.frames}) input, got {tuple(windows.shape[1:])}"
            )
        xp = windows.reshape(batch * n, planes, bins, frames)[:, :, :-1, :]
        e = xp.permute(0, 1, 3, 2)[:, :, -(cfg.encoder_lookahead + 1) :, :]
        kept = [self.input_block(e)]
        for stage in self.encoder_stage_blocks:
            kept.append(stage(kept[-1]))
        # Lookahead stages have filled frame 0 with what they saw of the later frames.
        kept = [s[:, :, :1, :] for s in kept]

        b = kept[-1]
        x = self.bottleneck_linear_in(b.permute(0, 2, 1, 3)).permute(0, 2, 1, 3)
        x = self.bottleneck_block_in(x)  # (B*N, W, 1, tokens)
        width, tokens = x.shape[1], x.shape[3]
        x = x.reshape(batch, n, width, tokens).permute(0, 1, 3, 2)  # (B, N, tokens, W)
        for block in self.rnnformer:
            x = block(x, carry)
        x = self.bottleneck_block_out(x.permute(0, 1, 3, 2).reshape(batch * n, width, 1, tokens))
        x = self.bottleneck_linear_out(x.permute(0, 2, 1, 3)).permute(0, 2, 1, 3) + b

        skips = iter(reversed(kept))
        for layer in self.decoder_layer_blocks:
            x = layer(torch.cat((x, next(skips)), dim=1))
        x = self.merge_block(torch.cat((x, next(skips)), dim=1))
        x = pixel_shuffle_freq(self.upsample_block(x), cfg.freq_stride)  # (B*N, 2T, 1, bins-1)

        coef = x.reshape(batch * n, 2, cfg.frames, bins - 1).permute(0, 1, 3, 2)
        y = complex_filter(xp, coef)
        y = torch.cat((y, y.new_zeros(batch * n, 2, 1, 1)), dim=2)
        return y.reshape(batch, n, 2, bins, 1) if batched else y
