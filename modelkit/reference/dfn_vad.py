"""DfnVad: the deep-filtering encoder followed by the VAD head; one speech probability per call."""

from __future__ import annotations

from dataclasses import dataclass

from torch import Tensor, nn

from .blocks import randomize_
from .dfn import DfnEncoder, DfnEncoderConfig, VadHead, VadHeadConfig, encoder_inputs, erb_matrices
from .streaming import FrameOutput


@dataclass(frozen=True, kw_only=True)
class DfnVadConfig(DfnEncoderConfig):
    """The VAD head's blocks use the network's kernel (item 9); its record has no kernel."""

    vad: VadHeadConfig

    def __post_init__(self) -> None:
        super().__post_init__()
        if self.vad.kernel not in (None, self.kernel):
            raise ValueError(f"the detector's VAD blocks use the network kernel {self.kernel}, not {self.vad.kernel}")
        self.vad.check_window(self.kernel, self.input_kernel[0])


class DfnVad(nn.Module):
    """Streaming reference of the detector network. Record mapping: `erb_filter_bank`, `encoder`, `vad_decoder`."""

    def __init__(self, config: DfnVadConfig) -> None:
        super().__init__()
        cfg = self.config = config
        bank, _ = erb_matrices(cfg.sample_rate, cfg.fft_size, cfg.erb_bands, cfg.min_band_bins)
        self.register_buffer("erb_filter_bank", bank)
        self.encoder = DfnEncoder(cfg)
        self.vad_decoder = VadHead(cfg.vad, cfg.kernel, cfg.erb_bands)
        self.eval()

    @property
    def history_frames(self) -> int:
        return self.config.df_order

    @property
    def lookahead_frames(self) -> int:
        return self.config.df_lookahead

    @property
    def speech_probability(self) -> bool:
        return True

    def randomize(self, seed: int) -> DfnVad:
        randomize_(self, seed)
        return self

    def reset(self) -> None:
        self.encoder.reset()

    def forward(self, history: Tensor) -> FrameOutput:
        if history.shape[0] != 1:
            raise ValueError(f"a streaming call takes one (1, 2, F, K) history, got {tuple(history.shape)}")
        return FrameOutput(None, self.forward_sequence(history))

    def forward_sequence(self, windows: Tensor) -> Tensor:
        """N consecutive histories (N, 2, F, K) -> (N,) probabilities, equal to N streaming calls.

        The head reads the ERB features; the encoder still runs every call because its
        recurrent state is part of the network's streaming state.
        """
        _, erb_feat, df_in = encoder_inputs(self.config, windows, self.erb_filter_bank)
        self.encoder(erb_feat, df_in)
        return self.vad_decoder(erb_feat)
