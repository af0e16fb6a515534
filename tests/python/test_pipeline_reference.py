"""The engine's processing path against the PyTorch pipeline (analysis, streaming network,
overlap-add, plain mix) on FastEnhancer and deep-filtering models: random weights of several
shapes, full and partial enhancement levels, and the bundled model."""

import numpy as np
import pytest
import torch
import zor_sdk as z

from modelkit import export, presets
from modelkit.reference import DfnConfig, FastEnhancerConfig, VadHeadConfig, build
from modelkit.reference.pipeline import StftGeometry, audio_delay, enhance
from zor_enhance import default_model_path

# Single-precision level relative to the output's peak: the engine and PyTorch sum in different
# orders through ~30 layers and an FFT.
TOLERANCE = 2e-5


def _small(lookahead: int, stages: int, blocks: int) -> FastEnhancerConfig:
    return FastEnhancerConfig(
        fft_size=128,
        channels=8,
        input_freq_kernel=4,
        freq_stride=2,
        decoder_freq_kernel=3,
        decoder_layers=min(2, stages),
        encoder_freq_kernel=3,
        encoder_lookahead=lookahead,
        encoder_stages=stages,
        lookahead_stages=min(1, stages) if lookahead else 0,
        frames=3,
        rnnformer_blocks=blocks,
        rnnformer_width=6,
        rnnformer_freqs=8,
        rnnformer_hidden=12,
    )


_DFN = dict(
    sample_rate=16000,
    fft_size=64,
    hop_size=32,
    erb_bands=8,
    df_bins=6,
    df_order=5,
    df_lookahead=2,
    conv_lookahead=1,
    input_kernel=(3, 3),
    kernel=(2, 3),
    channels=6,
    separable=True,
    embedding_size=12,
    encoder_layers=1,
    groups=3,
    erb_decoder_layers=2,
    df_decoder_layers=2,
)

# name: (network, sample rate, hop, enhancement level)
CASES = {
    "preset-t": (presets.fastenhancer("T").network, 16000, 256, 1.0),
    "no-lookahead": (_small(0, 2, 1), 8000, 64, 1.0),
    "no-rnnformer-level-0.3": (_small(1, 1, 0), 8000, 48, 0.3),
    "dfn": (DfnConfig(**_DFN), 16000, 32, 1.0),
    "dfn-level-0.6": (DfnConfig(**_DFN), 16000, 32, 0.6),
    "dfn-vad-head-level-0.6": (
        DfnConfig(**_DFN, vad=VadHeadConfig(channels=3, kernel=(1, 3), blocks=2)),
        16000,
        32,
        0.6,
    ),
    "dfn-preset-vad-head": (presets.dfn(vad=True).network, 48000, 480, 1.0),
}


def engine_output(path, audio: np.ndarray, level: float = 1.0) -> tuple[np.ndarray, int]:
    model = z.Model.from_file(path)
    config = z.ProcessorConfig.optimal(model)
    processor = z.Processor(model, config)
    processor.get_context().set_parameter(z.ProcessorParameter.EnhancementLevel, level)
    block = config.block_size
    out = np.concatenate(
        [processor.process(audio[i : i + block]) for i in range(0, len(audio), block)]
    )
    return out, processor.get_context().get_audio_delay()


def speechy(n: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    envelope = np.repeat(rng.uniform(0.0, 0.3, n // 400 + 1), 400)[:n]
    return (rng.standard_normal(n) * envelope).astype(np.float32)


@pytest.mark.parametrize("name", sorted(CASES))
def test_engine_matches_pytorch_pipeline(tmp_path, name):
    config, rate, hop, level = CASES[name]
    net = build(config, seed=11)
    path = tmp_path / f"{name}.zormodel"
    export.save(net, path, sample_rate=rate, hop_size=hop)
    geometry = StftGeometry(config.fft_size, hop)
    audio = speechy(hop * 120, seed=5)
    ours, delay = engine_output(path, audio, level)
    with torch.inference_mode():
        ref = enhance(net, torch.from_numpy(audio), geometry, level=level).numpy()
    assert delay == audio_delay(geometry, net.lookahead_frames)
    peak = np.abs(ref).max()
    assert peak > 0
    np.testing.assert_allclose(ours, ref, atol=TOLERANCE * peak, rtol=0)


def test_bundled_model_matches_its_pytorch_module():
    with default_model_path() as path:
        net, stft = export.import_fast_enhancer(path)
        geometry = StftGeometry(stft.fft_size, stft.hop_size, stft.window_size)
        audio = speechy(stft.hop_size * 200, seed=9)
        ours, delay = engine_output(path, audio)
    with torch.inference_mode():
        ref = enhance(net, torch.from_numpy(audio), geometry).numpy()
    assert delay == audio_delay(geometry, net.lookahead_frames)
    np.testing.assert_allclose(ours, ref, atol=TOLERANCE * np.abs(ref).max(), rtol=0)
