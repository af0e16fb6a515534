"""The processing path at the model's native rate, in PyTorch: analysis of each hop, the
network's streaming call, weighted overlap-add synthesis, and the plain mix with the delayed
input below full enhancement level. It defines what the engine's processor produces with the
block size equal to the hop, and it is the differentiable path training runs through.
"""

from __future__ import annotations

from dataclasses import dataclass

import torch
from torch import Tensor

from .streaming import history_windows

TWO_PI = 6.2831855  # the float the engine's window builder uses for 2 pi


@dataclass(frozen=True)
class StftGeometry:
    """FFT size w, hop h and window length n of a model's STFT; Hann window, periodic unless
    `symmetric`, centred in the FFT frame when shorter than it."""

    fft_size: int
    hop_size: int
    window_size: int | None = None
    symmetric: bool = False

    def __post_init__(self) -> None:
        n = self.window_length
        if not 1 <= n <= self.fft_size:
            raise ValueError(f"window_size {n} must be in [1, {self.fft_size}]")
        if not 1 <= self.hop_size <= n:
            raise ValueError(f"hop_size {self.hop_size} must be in [1, {n}]")

    @property
    def window_length(self) -> int:
        return self.fft_size if self.window_size is None else self.window_size

    @property
    def bins(self) -> int:
        return self.fft_size // 2 + 1

    def analysis_window(self) -> Tensor:
        n, w = self.window_length, self.fft_size
        out = torch.zeros(w, dtype=torch.float32)
        if n == 1:
            values = torch.ones(1)
        else:
            denominator = torch.tensor(float(n - 1 if self.symmetric else n), dtype=torch.float32)
            i = torch.arange(n, dtype=torch.float32)
            values = 0.5 - 0.5 * torch.cos(
                torch.tensor(TWO_PI, dtype=torch.float32) * i / denominator
            )
        start = (w - n) // 2
        out[start : start + n] = values
        return out

    def synthesis_window(self) -> Tensor:
        """Analysis window over the per-phase sum of squares, over w: analysis followed by
        synthesis reproduces the input delayed by w - h."""
        a, h, w = self.analysis_window(), self.hop_size, self.fft_size
        sums = torch.zeros(h, dtype=torch.float32)
        sums.index_add_(0, torch.arange(w) % h, a * a)
        s = sums[torch.arange(w) % h]
        return torch.where(s > 1e-10, a / s / w, torch.zeros_like(a))

    def analyse(self, audio: Tensor) -> Tensor:
        """(..., L) samples, L a multiple of the hop -> (..., L / h, 2, F) spectra, one per hop,
        each over the last w samples with zeros before the start."""
        w, h = self.fft_size, self.hop_size
        if audio.shape[-1] % h:
            raise ValueError(f"{audio.shape[-1]} samples are not a whole number of {h}-sample hops")
        padded = torch.nn.functional.pad(audio, (w - h, 0))
        frames = padded.unfold(-1, w, h) * self.analysis_window()
        spec = torch.fft.rfft(frames, n=w)
        return torch.stack((spec.real, spec.imag), dim=-2)

    def synthesise(self, spectra: Tensor) -> Tensor:
        """(..., N, 2, F) spectra -> (..., N * h) samples: the h samples emitted per hop."""
        w, h = self.fft_size, self.hop_size
        lead, (n, _, bins) = spectra.shape[:-3], spectra.shape[-3:]
        real = spectra[..., 0, :].clone()
        imag = spectra[..., 1, :].clone()
        imag[..., 0] = 0.0
        imag[..., bins - 1] = 0.0
        # irfft divides by w; the synthesis window already carries that factor.
        frames = torch.fft.irfft(torch.complex(real, imag), n=w) * (w * self.synthesis_window())
        flat = frames.reshape(-1, n, w).transpose(1, 2)  # (B, w, N)
        length = (n - 1) * h + w
        out = torch.nn.functional.fold(flat, (1, length), (1, w), stride=(1, h))
        return out.reshape(*lead, length)[..., : n * h]


def audio_delay(geometry: StftGeometry, lookahead_frames: int) -> int:
    """Samples between input and output at the native rate with blocks of one hop."""
    return geometry.fft_size + geometry.hop_size * (lookahead_frames - 1)


def enhance(
    net, audio: Tensor, geometry: StftGeometry, *, carry: bool = True, level: float = 1.0
) -> Tensor:
    """Output of a network over whole signals: (L,) or (B, L) with L a multiple of the hop.

    With `carry` a single stream runs through the network's streaming state (reset first);
    without it a batch of independent clips runs from zero state, differentiably (FastEnhancer
    only). Below `level` 1 the wet output is mixed with the input delayed by the wet path's
    latency, as the processor's plain mix does: level * wet + (1 - level) * dry.
    """
    if not 0.0 <= level <= 1.0:
        raise ValueError(f"level {level} must be in [0, 1]")
    spectra = geometry.analyse(audio)
    windows = history_windows(spectra, net.history_frames)
    if carry:
        if audio.dim() != 1:
            raise ValueError("a carried state serves one stream; pass a 1-D signal")
        net.reset()
        out = net.forward_sequence(windows)
    else:
        out = net.forward_sequence(windows, carry=False)
    if isinstance(out, tuple):  # networks with a speech probability return it beside the spectra
        out = out[0]
    wet = geometry.synthesise(out[..., 0])
    if level == 1.0:
        return wet
    latency = audio_delay(geometry, net.lookahead_frames)
    dry = torch.nn.functional.pad(audio, (latency, 0))[..., : audio.shape[-1]]
    level_t = torch.tensor(level, dtype=torch.float32)
    return level_t * wet + (1.0 - level_t) * dry


def pad_to_hops(audio: Tensor, hop: int) -> Tensor:
    """Zero-pads the last axis up to a whole number of hops."""
    return torch.nn.functional.pad(audio, (0, (-audio.shape[-1]) % hop))


def si_sdr(estimate: Tensor, reference: Tensor, eps: float = 1e-8) -> Tensor:
    """Scale-invariant signal-to-distortion ratio in dB over the last axis."""
    estimate = estimate - estimate.mean(-1, keepdim=True)
    reference = reference - reference.mean(-1, keepdim=True)
    scale = (estimate * reference).sum(-1, keepdim=True) / (
        (reference * reference).sum(-1, keepdim=True) + eps
    )
    target = scale * reference
    noise = estimate - target
    return 10 * torch.log10(((target * target).sum(-1) + eps) / ((noise * noise).sum(-1) + eps))


__all__ = ["StftGeometry", "audio_delay", "enhance", "pad_to_hops", "si_sdr"]
