"""Network configurations of the model sizes we ship, with the STFT they run at.

FastEnhancer T, B and S keep the published channel count C, RNN-former width W, frequency
tokens and block count; the other hyper-parameters are ours and the same for all three sizes.
The 48 kHz variants double the FFT and the input stride, so the encoder and everything after it
see the same 64 frequency positions as at 16 kHz.
"""

from __future__ import annotations

from dataclasses import dataclass

from modelkit.reference import (
    DfnConfig,
    DfnVadConfig,
    FastEnhancerConfig,
    SpeakerFusionConfig,
    VadHeadConfig,
)


@dataclass(frozen=True)
class Preset:
    """A network configuration with the STFT of its model file (Hann window, periodic)."""

    name: str
    sample_rate: int
    fft_size: int
    hop_size: int
    network: FastEnhancerConfig | DfnConfig | DfnVadConfig

    @property
    def window_size(self) -> int:
        return self.fft_size


# size: (C, W, frequency tokens, RNN-former blocks)
FASTENHANCER_SIZES = {
    "T": (24, 20, 16, 2),
    "B": (48, 36, 24, 3),
    "S": (64, 48, 36, 3),
}

# sample rate: (FFT size, hop size, input stride)
FASTENHANCER_RATES = {
    16000: (512, 256, 4),
    48000: (1024, 512, 8),
}


def fastenhancer(size: str, sample_rate: int = 16000) -> Preset:
    """FastEnhancer of size "T", "B" or "S" at 16000 or 48000 Hz."""
    try:
        channels, width, tokens, blocks = FASTENHANCER_SIZES[size]
        fft_size, hop_size, stride = FASTENHANCER_RATES[sample_rate]
    except KeyError:
        raise ValueError(
            f"no FastEnhancer preset {size!r} at {sample_rate} Hz; sizes {sorted(FASTENHANCER_SIZES)}, "
            f"rates {sorted(FASTENHANCER_RATES)}"
        ) from None
    config = FastEnhancerConfig(
        fft_size=fft_size,
        channels=channels,
        input_freq_kernel=2 * stride,
        freq_stride=stride,
        decoder_freq_kernel=3,
        decoder_layers=2,
        encoder_freq_kernel=3,
        encoder_lookahead=1,
        encoder_stages=2,
        lookahead_stages=1,
        frames=3,
        rnnformer_blocks=blocks,
        rnnformer_width=width,
        rnnformer_freqs=tokens,
        rnnformer_hidden=2 * tokens,
    )
    suffix = "" if sample_rate == 16000 else f"-{sample_rate // 1000}k"
    return Preset(f"fastenhancer-{size.lower()}{suffix}", sample_rate, fft_size, hop_size, config)


def _dfn_encoder_fields() -> dict:
    return dict(
        sample_rate=48000,
        fft_size=960,
        hop_size=480,
        erb_bands=32,
        df_bins=96,
        df_order=5,
        df_lookahead=2,
        conv_lookahead=2,
        input_kernel=(3, 3),
        kernel=(1, 3),
        channels=64,
        separable=True,
        embedding_size=256,
        encoder_layers=1,
        groups=8,
    )


# The smallest Dfn geometry that still has every part (ERB and deep-filter paths, lookahead,
# grouped layers): tests build networks from it in milliseconds.
DFN_TINY_GEOMETRY = dict(
    sample_rate=16000,
    fft_size=32,
    hop_size=16,
    erb_bands=8,
    df_bins=4,
    df_order=3,
    df_lookahead=1,
    conv_lookahead=0,
    input_kernel=(2, 3),
    kernel=(1, 3),
    channels=4,
    separable=False,
    embedding_size=8,
    encoder_layers=1,
    groups=2,
)

VAD_HEAD = VadHeadConfig(channels=16, kernel=(1, 3), blocks=1)


def dfn(*, vad: bool = False, speaker_embedding: int | None = None) -> Preset:
    """Dfn at 48 kHz: FFT 960, hop 480, 32 ERB bands, 96 deep-filter bins, order 5, lookahead 2;
    optionally with the VAD head and with FiLM conditioning on a speaker embedding of the given
    length."""
    fusion = (
        None
        if speaker_embedding is None
        else SpeakerFusionConfig(speaker_embedding_size=speaker_embedding, hidden_size=256)
    )
    config = DfnConfig(
        **_dfn_encoder_fields(),
        erb_decoder_layers=2,
        df_decoder_layers=2,
        speaker_fusion=fusion,
        vad=VAD_HEAD if vad else None,
    )
    name = "dfn" + ("-vad" if vad else "") + ("-tse" if fusion else "")
    return Preset(name, 48000, 960, 480, config)


def dfn_vad() -> Preset:
    """The detector network on the Dfn preset's encoder."""
    return Preset(
        "dfn-vad-detector", 48000, 960, 480, DfnVadConfig(**_dfn_encoder_fields(), vad=VAD_HEAD)
    )


def dfn_vad_small() -> Preset:
    """The detector we ship: 16 kHz, FFT 512, hop 256 (16 ms), 16 ERB bands, 16 deep-filter-branch
    bins, 24 channels, a 96-wide embedding; no look-ahead (the decision lags by the STFT only).
    About a third of the 48 kHz detector's cost per second of audio (docs/perf.md)."""
    config = DfnVadConfig(
        sample_rate=16000,
        fft_size=512,
        hop_size=256,
        erb_bands=16,
        df_bins=16,
        df_order=2,
        df_lookahead=0,
        conv_lookahead=0,
        input_kernel=(2, 3),
        kernel=(1, 3),
        channels=24,
        separable=True,
        embedding_size=96,
        encoder_layers=1,
        groups=4,
        vad=VadHeadConfig(channels=8, kernel=(1, 3), blocks=0),
    )
    return Preset("dfn-vad-small", 16000, 512, 256, config)


def all_presets() -> list[Preset]:
    fe = [fastenhancer(size, rate) for rate in FASTENHANCER_RATES for size in FASTENHANCER_SIZES]
    return fe + [dfn(), dfn(vad=True), dfn(speaker_embedding=192), dfn_vad(), dfn_vad_small()]
