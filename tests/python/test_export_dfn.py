"""The exporter on the deep-filtering networks: the metadata kind follows the network, the lag
is the deep-filter lookahead, the STFT is the configuration's, and a hop the network was not
built for is refused. (Numerics: tests/engine/runners_dfn_test.cpp.)"""

import pytest

from modelkit import container, export
from modelkit import records as R
from modelkit.reference import DfnConfig, DfnVadConfig, SpeakerFusionConfig, VadHeadConfig, build

BASE = dict(
    sample_rate=16000,
    fft_size=64,
    hop_size=32,
    erb_bands=8,
    df_bins=6,
    df_order=5,
    df_lookahead=2,
    conv_lookahead=1,
    input_kernel=(3, 3),
    kernel=(1, 3),
    channels=4,
    separable=True,
    embedding_size=8,
    encoder_layers=2,
    groups=2,
)
HEAD = VadHeadConfig(channels=2, kernel=(1, 3), blocks=1)


@pytest.mark.parametrize(
    "config, kind, network, gru_layers, film",
    [
        (DfnConfig(**BASE), R.Enhancement, R.Dfn, 2 + 1 + 1, 0),
        (DfnConfig(**BASE, vad=HEAD, erb_decoder_layers=2), R.Enhancement, R.Dfn, 2 + 2 + 1, 0),
        (
            DfnConfig(
                **BASE, speaker_fusion=SpeakerFusionConfig(speaker_embedding_size=5, hidden_size=3)
            ),
            R.TseEnhancement,
            R.Dfn,
            2 + 1 + 1,
            1,
        ),
        (DfnVadConfig(**BASE, vad=HEAD), R.Vad, R.DfnVad, 2, 0),
    ],
)
def test_metadata_lag_and_persistent_state_follow_the_network(
    config, kind, network, gru_layers, film, tmp_path
):
    export.save(build(config, seed=2), tmp_path / "m.zormodel")
    model = container.load(tmp_path / "m.zormodel")
    assert isinstance(model.metadata, kind) and isinstance(model.network, network)
    md = model.metadata
    assert md.lookahead_frames == config.df_lookahead
    assert (md.stft.sample_rate, md.stft.fft_size, md.stft.hop_size) == (16000, 64, 32)
    # One 64-byte hidden state (8 floats, rounded up) per GRU layer, and the FiLM scale and shift.
    assert model.persistent_bytes == 64 * gru_layers + 64 * film
    assert model.stack_bytes > 0 and model.heap_bytes > 0
    if kind is R.Vad:
        assert md.vad.sensitivity == 0.5


def test_a_hop_other_than_the_networks_is_refused():
    net = build(DfnVadConfig(**BASE, vad=HEAD), seed=1)
    with pytest.raises(ValueError, match="hop 32"):
        export.export(net, hop_size=16)
    with pytest.raises(TypeError, match="lookahead_frames"):
        export.export(net, lookahead_frames=0)
