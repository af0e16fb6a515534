"""FastEnhancer: convolutional encoder, RNN-former bottleneck, decoder, complex output filter."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass

import torch
from torch import Tensor, nn

from .blocks import Activation, Conv2dNormAct, check_block_activation, complex_filter, pixel_shuffle_freq, randomize_
from .streaming import FrameOutput

MAX_ITEMS = 8  # capacity of the stage, block and decoder-layer sequences of the record


@dataclass(frozen=True, kw_only=True)
class FastEnhancerConfig:
    """Hyper-parameters h1..h15 and the activation, in record order, plus the bias choices of
    the reference (bias presence is carried by the exported tensors, not by a field)."""

    fft_size: int  # h1
    channels: int  # h2
    input_kernel: int  # h3: frequency kernel of the input and up-sampling blocks
    stride: int  # h4: input frequency stride, output up-sampling factor
    decoder_kernel: int  # h5
    decoder_layers: int  # h6
    encoder_kernel: int  # h7
    lookahead: int  # h8
    encoder_stages: int  # h9
    lookahead_stages: int  # h10
    frames: int  # h11: history length T and taps of the output filter
    rnnformer_blocks: int  # h12
    width: int  # h13
    freq_tokens: int  # h14
    freq_hidden: int  # h15
    activation: Activation = Activation.RELU
    conv_bias: bool = True
    linear_bias: bool = True

    def __post_init__(self) -> None:
        half = self.fft_size // 2
        if self.fft_size < 2 or self.fft_size % 2:
            raise ValueError(f"FFT size {self.fft_size} must be even and positive")
        if self.stride < 1 or half % self.stride:
            raise ValueError(f"stride {self.stride} must divide the {half} modelled bins")
        for name in ("encoder_stages", "rnnformer_blocks", "decoder_layers"):
            if not 0 <= getattr(self, name) <= MAX_ITEMS:
                raise ValueError(f"{name} = {getattr(self, name)} must lie in 0..{MAX_ITEMS}")
        if self.decoder_layers > self.encoder_stages:
            raise ValueError(
                f"{self.decoder_layers} decoder layers need as many encoder stages, got {self.encoder_stages}"
            )
        if not 0 <= self.lookahead_stages <= self.encoder_stages:
            raise ValueError(f"lookahead stages {self.lookahead_stages} exceed the {self.encoder_stages} stages")
        if not 0 <= self.lookahead < self.frames:
            raise ValueError(f"lookahead {self.lookahead} must be below the history length {self.frames}")
        for name in ("channels", "input_kernel", "decoder_kernel", "encoder_kernel", "width", "freq_tokens", "freq_hidden"):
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
        return self.fft_size // 2 // self.stride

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

    def forward(self, x: Tensor) -> Tensor:
        # x: (1, N, tokens, W); the N frames are one sequence, the tokens are batch items.
        out, self.state = self.gru(x[0], self.state)
        x = x + self.a(out)[None]
        y = self.c(torch.relu(self.b(x.permute(0, 1, 3, 2)))).permute(0, 1, 3, 2)
        return x + self.d(y)


class DecoderLayer(nn.Module):
    def __init__(self, cfg: FastEnhancerConfig) -> None:
        super().__init__()
        c = cfg.channels
        self.block1 = Conv2dNormAct(2 * c, c, (1, 1), activation=cfg.activation, bias=cfg.conv_bias)
        self.block2 = Conv2dNormAct(c, c, (1, cfg.decoder_kernel), activation=cfg.activation, bias=cfg.conv_bias)

    def forward(self, x: Tensor) -> Tensor:
        return self.block2(self.block1(x))


class FastEnhancer(nn.Module):
    """Streaming reference: one call per frame on the runner's (1, 2, F, T) history.

    Record mapping: encoder = `input_block`, `stages`; bottleneck linears = `linear_in`,
    `linear_out`; bottleneck blocks = `block_in`, `block_out`; RNN-former = `rnnformer`;
    decoder = `merge`, `upsample` (only its `conv` is exported), `decoder`.
    """

    def __init__(self, config: FastEnhancerConfig) -> None:
        super().__init__()
        cfg = self.config = config
        c, w, act, cb = cfg.channels, cfg.width, cfg.activation, cfg.conv_bias
        self.input_block = Conv2dNormAct(
            2, c, (1, cfg.input_kernel), freq_stride=cfg.stride, activation=act, bias=cb
        )
        self.stages = nn.ModuleList(
            Conv2dNormAct(c, c, (cfg.lookahead + 1, cfg.encoder_kernel), lookahead=cfg.lookahead, pad_time=True,
                          activation=act, bias=cb)
            if k < cfg.lookahead_stages
            else Conv2dNormAct(c, c, (1, cfg.encoder_kernel), activation=act, bias=cb)
            for k in range(cfg.encoder_stages)
        )
        self.linear_in = nn.Linear(cfg.encoder_positions, cfg.freq_tokens, bias=cfg.linear_bias)
        self.linear_out = nn.Linear(cfg.freq_tokens, cfg.encoder_positions, bias=cfg.linear_bias)
        self.block_in = Conv2dNormAct(c, w, (1, 1), activation=None, bias=cb)
        self.block_out = Conv2dNormAct(w, c, (1, 1), activation=None, bias=cb)
        self.rnnformer = nn.ModuleList(
            RnnFormerBlock(w, cfg.freq_tokens, cfg.freq_hidden, linear_bias=cfg.linear_bias)
            for _ in range(cfg.rnnformer_blocks)
        )
        self.merge = Conv2dNormAct(2 * c, c, (1, 1), activation=act, bias=cb)
        self.upsample = Conv2dNormAct(
            c, 2 * cfg.stride * cfg.frames, (1, cfg.input_kernel), activation=None, normalised=False, bias=cb
        )
        self.decoder = nn.ModuleList(DecoderLayer(cfg) for _ in range(cfg.decoder_layers))
        self.eval()

    @property
    def history_frames(self) -> int:
        return self.config.frames

    @property
    def lookahead_frames(self) -> int:
        """Output lag in frames: the encoder's kept frame is h8 frames older than the newest."""
        return self.config.lookahead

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
            raise ValueError(f"a streaming call takes one (1, 2, F, T) history, got {tuple(history.shape)}")
        return FrameOutput(self.forward_sequence(history), None)

    def forward_sequence(self, windows: Tensor) -> Tensor:
        """N consecutive histories (N, 2, F, T) -> N produced frames (N, 2, F, 1).

        Equal to N streaming calls: the RNN-former runs the N frames as one sequence, every
        other layer treats them as independent batch items.
        """
        cfg = self.config
        n, planes, bins, frames = windows.shape
        if (planes, bins, frames) != (2, cfg.bins, cfg.frames):
            raise ValueError(f"expected (N, 2, {cfg.bins}, {cfg.frames}) input, got {tuple(windows.shape)}")
        xp = windows[:, :, :-1, :].contiguous()
        e = xp.permute(0, 1, 3, 2)[:, :, -(cfg.lookahead + 1) :, :]
        kept = [self.input_block(e)]
        for stage in self.stages:
            kept.append(stage(kept[-1]))
        # Lookahead stages have filled frame 0 with what they saw of the later frames.
        kept = [s[:, :, :1, :] for s in kept]

        b = kept[-1]
        x = self.linear_in(b.permute(0, 2, 1, 3)).permute(0, 2, 1, 3)
        x = self.block_in(x).permute(2, 0, 3, 1)  # (1, N, tokens, W)
        for block in self.rnnformer:
            x = block(x)
        x = self.block_out(x.permute(1, 3, 0, 2))
        x = self.linear_out(x.permute(0, 2, 1, 3)).permute(0, 2, 1, 3) + b

        skips = iter(reversed(kept))
        for layer in self.decoder:
            x = layer(torch.cat((x, next(skips)), dim=1))
        x = self.merge(torch.cat((x, next(skips)), dim=1))
        x = pixel_shuffle_freq(self.upsample(x), cfg.stride)  # (N, 2T, 1, bins-1)

        coef = x.reshape(n, 2, cfg.frames, bins - 1).permute(0, 1, 3, 2)
        y = complex_filter(xp, coef)
        return torch.cat((y, y.new_zeros(n, 2, 1, 1)), dim=2)
