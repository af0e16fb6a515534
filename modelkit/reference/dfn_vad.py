"""DfnVad: the deep-filtering encoder followed by the VAD head; one speech probability per call."""

from __future__ import annotations

from dataclasses import dataclass

from torch import Tensor, nn

from .blocks import randomize_
from .dfn import DfnEncoder, DfnEncoderConfig, VadHead, VadHeadConfig, encoder_inputs, erb_matrices
from .streaming import FrameOutput


@dataclass(frozen=True, kw_only=True)
class DfnVadConfig(DfnEncoderConfig):
    """The detector's VAD record carries C_v, the kernel and the further blocks; its head
    reads the frame embedding, as in Dfn."""

    vad: VadHeadConfig


class DfnVad(nn.Module):
    """Streaming reference of the detector network. Record mapping: `erb_filter_bank`, `encoder`, `vad_decoder`."""

    def __init__(self, config: DfnVadConfig) -> None:
        super().__init__()
        cfg = self.config = config
        bank, _ = erb_matrices(cfg.sample_rate, cfg.fft_size, cfg.erb_bands, cfg.min_band_bins)
        self.register_buffer("erb_filter_bank", bank)
        self.encoder = DfnEncoder(cfg)
        self.vad_decoder = VadHead(cfg.vad, cfg.embedding_size)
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
            raise ValueError(
                f"a streaming call takes one (1, 2, F, K) history, got {tuple(history.shape)}"
            )
        return FrameOutput(None, self.forward_sequence(history))

    def forward_sequence(self, windows: Tensor) -> Tensor:
        """N consecutive histories (N, 2, F, K) -> (N,) probabilities, equal to N streaming calls."""
        _, erb_feat, df_in = encoder_inputs(self.config, windows, self.erb_filter_bank)
        emb, _, _ = self.encoder(erb_feat, df_in)
        return self.vad_decoder(emb)
