"""The input history a runner keeps for a network, and the per-frame result type."""

from __future__ import annotations

from typing import NamedTuple

import torch
from torch import Tensor


class FrameOutput(NamedTuple):
    """One call's result: the enhanced (1, 2, F, 1) spectrum of the produced frame (None for a
    detector) and the speech probability (None for a network without a VAD head)."""

    spectrum: Tensor | None
    speech_probability: Tensor | None


def as_planes(frame: Tensor) -> Tensor:
    """A frame given as F complex values or as (2, F) real and imaginary planes -> (2, F) f32."""
    if frame.is_complex():
        frame = torch.stack((frame.real, frame.imag))
    if frame.dim() != 2 or frame.shape[0] != 2:
        raise ValueError(
            f"a frame is F complex values or (2, F) planes, got shape {tuple(frame.shape)}"
        )
    return frame.to(torch.float32)


class HistoryBuffer:
    """The last T spectra, oldest first, viewed as the (1, 2, F, T) network input."""

    def __init__(self, bins: int, frames: int) -> None:
        if bins < 1 or frames < 1:
            raise ValueError(f"history needs at least one bin and one frame, got {bins} x {frames}")
        self.data = torch.zeros(1, 2, bins, frames)

    def reset(self) -> None:
        self.data.zero_()

    def push(self, frame: Tensor) -> Tensor:
        planes = as_planes(frame)
        self.data = torch.cat((self.data[..., 1:], planes[None, :, :, None]), dim=-1)
        return self.data


def history_windows(frames: Tensor, history: int) -> Tensor:
    """The inputs a runner hands over for each of N frames (..., N, 2, F) starting from zeros:
    (..., N, 2, F, T), window n ending with frame n."""
    pad = [0, 0] * 2 + [history - 1, 0]
    return torch.nn.functional.pad(frames, pad).unfold(-3, history, 1)
