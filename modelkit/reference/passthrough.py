"""Passthrough: no network; the runner hands the current spectrum back unchanged."""

from __future__ import annotations

from dataclasses import dataclass

from torch import Tensor, nn

from .streaming import FrameOutput


@dataclass(frozen=True, kw_only=True)
class PassthroughConfig:
    fft_size: int


class Passthrough(nn.Module):
    """The newest history frame, untouched: no lag, no speech probability, no state."""

    def __init__(self, config: PassthroughConfig) -> None:
        super().__init__()
        self.config = config

    history_frames = 1
    lookahead_frames = 0
    speech_probability = False

    def randomize(self, seed: int) -> Passthrough:
        return self

    def reset(self) -> None:
        pass

    def forward(self, history: Tensor) -> FrameOutput:
        return FrameOutput(history[..., -1:].clone(), None)
