"""Building blocks shared by the reference networks.

Every module keeps its parameters under the names and in the order of the model-file records
they are exported to, so an exporter walks a module and writes what it finds: a bias or an
optional block that is None is written as an absent optional value.
"""

from __future__ import annotations

import enum
import math

import torch
from torch import Tensor, nn
from torch.nn import functional as F

BATCH_NORM_EPS = 1e-5


class Activation(enum.IntEnum):
    """Activation variants in their on-disk index order."""

    RELU = 0
    LEAKY_RELU = 1
    GELU = 2
    SIGMOID = 3
    SILU = 4
    TANH = 5
    IDENTITY = 6


def activate(x: Tensor, activation: Activation | None) -> Tensor:
    if activation is None or activation == Activation.IDENTITY:
        return x
    if activation == Activation.RELU:
        return torch.relu(x)
    if activation == Activation.GELU:
        return F.gelu(x)  # the exact erf form, not the tanh approximation
    if activation == Activation.SIGMOID:
        return torch.sigmoid(x)
    if activation == Activation.SILU:
        return F.silu(x)
    if activation == Activation.TANH:
        return torch.tanh(x)
    raise ValueError(f"Unsupported activation {activation!r}")


def check_block_activation(activation: Activation | None) -> None:
    if activation == Activation.LEAKY_RELU:
        raise ValueError("LeakyReLU activation is not supported in Conv2dNormAct")
    if activation is not None:
        Activation(activation)


def centred_padding(total: int) -> tuple[int, int]:
    return total // 2, total - total // 2


class Conv2dNormAct(nn.Module):
    """pad -> convolution -> pointwise convolution (separable) -> batch norm -> activation.

    Tensors are (batch, channels, time, frequency). `conv`, `pointwise` and `norm` are the three
    fields of the block's record; `pointwise` and `norm` are None when the configuration has
    no use for them.
    """

    batch_statistics = False  # set by a training run on the blocks it trains

    def __init__(
        self,
        in_channels: int,
        out_channels: int,
        kernel: tuple[int, int],
        *,
        lookahead: int = 0,
        freq_stride: int = 1,
        freq_dilation: int = 1,
        activation: Activation | None = Activation.RELU,
        pad_time: bool = False,
        pad_freq: bool = True,
        separable: bool = False,
        normalised: bool = True,
        bias: bool = True,
    ) -> None:
        super().__init__()
        kt, kf = kernel
        if min(kt, kf, freq_stride, freq_dilation) < 1:
            raise ValueError(
                f"kernel {kernel}, stride {freq_stride} and dilation {freq_dilation} must be positive"
            )
        if pad_time and not 0 <= lookahead <= kt - 1:
            raise ValueError(
                f"lookahead {lookahead} must lie in 0..{kt - 1} for a time kernel of {kt}"
            )
        check_block_activation(activation)
        self.kernel = (kt, kf)
        self.lookahead = lookahead
        self.freq_stride = freq_stride
        self.freq_dilation = freq_dilation
        self.activation = activation
        self.pad_time = pad_time
        self.pad_freq = pad_freq
        self.groups = math.gcd(in_channels, out_channels) if separable else 1
        self.conv = nn.Conv2d(
            in_channels,
            out_channels,
            (kt, kf),
            stride=(1, freq_stride),
            dilation=(1, freq_dilation),
            groups=self.groups,
            bias=bias,
        )
        self.pointwise = (
            nn.Conv2d(out_channels, out_channels, 1, bias=bias) if self.groups != 1 else None
        )
        self.norm = nn.BatchNorm2d(out_channels, eps=BATCH_NORM_EPS) if normalised else None

    def padding(self) -> tuple[int, int, int, int]:
        """(freq before, freq after, time before, time after) zero padding."""
        kt, kf = self.kernel
        f_before, f_after = (
            centred_padding((kf - 1) * self.freq_dilation) if self.pad_freq else (0, 0)
        )
        t_before, t_after = (kt - 1 - self.lookahead, self.lookahead) if self.pad_time else (0, 0)
        return f_before, f_after, t_before, t_after

    def forward(self, x: Tensor) -> Tensor:
        pad = self.padding()
        if any(pad):
            x = F.pad(x, pad)
        x = self.conv(x)
        if self.pointwise is not None:
            x = self.pointwise(x)
        if self.norm is not None:
            n = self.norm
            # Only a training run opts in to batch statistics (updating the running ones the
            # engine is given); otherwise the block computes what the engine computes.
            batch_stats = self.training and self.batch_statistics
            x = F.batch_norm(
                x,
                n.running_mean,
                n.running_var,
                n.weight,
                n.bias,
                batch_stats,
                n.momentum or 0.0,
                n.eps,
            )
        return activate(x, self.activation)


def pixel_shuffle_freq(x: Tensor, factor: int) -> Tensor:
    """(N, r*c, T, F) -> (N, c, T, F*r): channel j*c + c' at f goes to channel c' at f*r + j.

    The channel index varies slowest over j, which is the reverse of torch.nn.PixelShuffle.
    """
    n, rc, t, f = x.shape
    if rc % factor:
        raise ValueError(f"{rc} channels do not split into {factor} sub-pixels")
    c = rc // factor
    return x.reshape(n, factor, c, t, f).permute(0, 2, 3, 4, 1).reshape(n, c, t, f * factor)


def complex_filter(x: Tensor, coef: Tensor) -> Tensor:
    """Complex multi-tap filter: (A, 2, B, K) spectra and coefficients -> (A, 2, B, 1).

    Tap k weights frame k; the sum is accumulated tap by tap from zero, the order the engine uses.
    """
    if x.dim() != 4 or x.shape != coef.shape or x.shape[1] != 2:
        raise ValueError(
            f"complex filter needs two (A, 2, B, K) tensors, got {tuple(x.shape)} and {tuple(coef.shape)}"
        )
    xr, xi = x[:, 0], x[:, 1]
    cr, ci = coef[:, 0], coef[:, 1]
    re = torch.zeros_like(xr[..., :1])
    im = torch.zeros_like(re)
    for k in range(x.shape[-1]):
        re = re + (
            xr[..., k : k + 1] * cr[..., k : k + 1] - xi[..., k : k + 1] * ci[..., k : k + 1]
        )
        im = im + (
            xi[..., k : k + 1] * cr[..., k : k + 1] + xr[..., k : k + 1] * ci[..., k : k + 1]
        )
    return torch.stack((re, im), dim=1)


class GroupedLinear(nn.Module):
    """Features split into `groups` consecutive equal parts, one linear layer each, concatenated."""

    MAX_GROUPS = 8

    def __init__(
        self, in_features: int, out_features: int, groups: int, *, bias: bool = True
    ) -> None:
        super().__init__()
        if not 1 <= groups <= self.MAX_GROUPS:
            raise ValueError(f"group count {groups} must lie in 1..{self.MAX_GROUPS}")
        if in_features % groups or out_features % groups:
            raise ValueError(
                f"{in_features} -> {out_features} features do not split into {groups} groups"
            )
        self.groups = groups
        self.linears = nn.ModuleList(
            nn.Linear(in_features // groups, out_features // groups, bias=bias)
            for _ in range(groups)
        )

    def forward(self, x: Tensor) -> Tensor:
        parts = x.chunk(self.groups, dim=-1)
        return torch.cat([lin(part) for lin, part in zip(self.linears, parts)], dim=-1)


class SqueezedGru(nn.Module):
    """grouped linear (`input`) -> ReLU -> GRU -> optional (grouped linear (`output`) -> ReLU), on (1, N, features).

    N consecutive frames form one sequence; the hidden state is carried from call to call.
    """

    MAX_LAYERS = 4

    def __init__(
        self,
        in_features: int,
        hidden: int,
        layers: int,
        groups: int,
        *,
        out_features: int | None = None,
        linear_bias: bool = True,
        gru_bias: bool = True,
    ) -> None:
        super().__init__()
        if not 1 <= layers <= self.MAX_LAYERS:
            raise ValueError(f"GRU layer count {layers} must lie in 1..{self.MAX_LAYERS}")
        self.input = GroupedLinear(in_features, hidden, groups, bias=linear_bias)
        self.gru = nn.GRU(hidden, hidden, layers, bias=gru_bias, batch_first=True)
        self.output = (
            GroupedLinear(hidden, out_features, groups, bias=linear_bias)
            if out_features is not None
            else None
        )
        self.state = torch.zeros(layers, 1, hidden)

    def reset(self) -> None:
        self.state = torch.zeros_like(self.state)

    def forward(self, x: Tensor) -> Tensor:
        y, self.state = self.gru(torch.relu(self.input(x)), self.state)
        if self.output is not None:
            y = torch.relu(self.output(y))
        return y


def randomize_(module: nn.Module, seed: int) -> nn.Module:
    """Seeded random weights and batch-norm statistics that keep activations in a sane range.

    Statistics are far from the identity (mean 0, variance 1) so that a reader that skips or
    misorders them is caught.
    """
    gen = torch.Generator().manual_seed(seed)

    def uniform_(t: Tensor, lo: float, hi: float) -> None:
        t.copy_(torch.rand(t.shape, generator=gen) * (hi - lo) + lo)

    with torch.no_grad():
        for m in module.modules():
            if isinstance(m, (nn.BatchNorm1d, nn.BatchNorm2d)):
                uniform_(m.weight, 0.5, 1.5)
                uniform_(m.bias, -0.2, 0.2)
                uniform_(m.running_mean, -0.2, 0.2)
                uniform_(m.running_var, 0.5, 2.0)
            elif isinstance(m, (nn.Conv1d, nn.Conv2d, nn.Linear)):
                fan_in = m.weight[0].numel()
                m.weight.copy_(torch.randn(m.weight.shape, generator=gen) / math.sqrt(fan_in))
                if m.bias is not None:
                    uniform_(m.bias, -0.1, 0.1)
            elif isinstance(m, nn.GRU):
                bound = 1.0 / math.sqrt(m.hidden_size)
                for p in m.parameters():
                    uniform_(p, -bound, bound)
    return module
