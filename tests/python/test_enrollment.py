"""Speaker enrollment: the TitaNet reference's features, its exporter, and enrollment through
the engine's test hooks into a target-speaker network, against the reference end to end.
(The golden comparison at full length and the runner's refusals: tests/engine/
runners_enrollment_test.cpp.)"""

import numpy as np
import pytest
import torch
import zor_sdk_testing

from modelkit import container, export, presets
from modelkit import records as R
from modelkit.reference import (
    DfnConfig,
    HistoryBuffer,
    SpeakerFusionConfig,
    TitaNetConfig,
    build,
)
from modelkit.reference.titanet import BLOCKS

hooks = zor_sdk_testing

# 8 kHz, 129 bins, no bias anywhere: the paths the golden case (16 kHz, biases) does not take.
BARE = TitaNetConfig(
    sample_rate=8000, fft_size=256, hop_size=80, conv_bias=False, linear_bias=False
)


@pytest.fixture(scope="module")
def bare_net():
    torch.set_num_threads(1)
    return build(BARE, seed=4)


def spectra(frames: int, bins: int, seed: int = 0) -> np.ndarray:
    return np.random.default_rng(seed).standard_normal((frames, 2, bins)).astype(np.float32)


def test_features_are_normalised_with_the_unbiased_deviation_and_vanish_for_one_frame(bare_net):
    x = bare_net.features(torch.from_numpy(spectra(5, BARE.bins)))[0].numpy()
    np.testing.assert_allclose(x.mean(axis=1), 0.0, atol=1e-5)
    # Divided by (s + 1e-5) with s over T - 1: the deviation with ddof=1 is just below 1.
    np.testing.assert_allclose(x.std(axis=1, ddof=1), 1.0, atol=1e-4)
    one = bare_net.embed(torch.from_numpy(spectra(1, BARE.bins)))
    assert not bare_net.features(torch.from_numpy(spectra(1, BARE.bins))).any()
    assert one.embedding.shape == (192,) and torch.isfinite(one.embedding).all()


def test_export_writes_weights_and_enrollment_metadata(bare_net, tmp_path):
    export.save(bare_net, tmp_path / "t.zormodel", max_frames=40, min_frames=3)
    model = container.load(tmp_path / "t.zormodel")
    md, net = model.metadata, model.network
    assert isinstance(md, R.Enrollment) and isinstance(net, R.TitaNet)
    assert md.sizes == [40, 3, 192, 0]
    assert (md.stft.sample_rate, md.stft.fft_size, md.stft.hop_size) == (8000, 256, 80)
    assert model.persistent_bytes == 0
    assert np.array_equal(net.mel_filter_bank, bare_net.mel_filter_bank.numpy())
    for g, block, module in zip(BLOCKS, net.blocks, bare_net.blocks):
        assert len([s for s in block.sub_blocks if s is not None]) == g.sub_blocks
        sub = block.sub_blocks[0]
        assert (
            sub.depthwise.weight.shape == (g.in_channels, 1, g.kernel)
            and sub.depthwise.bias is None
        )
        assert np.array_equal(sub.norm.running_var, module.sub_blocks[0].norm.running_var.numpy())
        assert (block.residual is not None) == g.residual
    assert net.attention_in.weight.shape == (128, 3072, 1) and net.projection.weight.shape == (
        192,
        6144,
    )

    with pytest.raises(ValueError, match="built for hop_size 80, not 160"):
        export.export(bare_net, hop_size=160)
    with pytest.raises(ValueError, match="max_frames 0 must lie in"):
        export.export(bare_net, max_frames=0)


def test_engine_enrollment_conditions_a_target_speaker_network_like_the_reference(
    bare_net, tmp_path
):
    export.save(bare_net, tmp_path / "t.zormodel", max_frames=30)
    tse = build(
        DfnConfig(
            **presets.DFN_TINY_GEOMETRY,
            speaker_fusion=SpeakerFusionConfig(speaker_embedding_size=192, hidden_size=7),
        ),
        seed=2,
    )
    export.save(tse, tmp_path / "tse.zormodel")
    utterance = spectra(23, BARE.bins, seed=1)
    frames = spectra(12, tse.config.bins, seed=2)

    embedding, output = hooks.enroll_and_enhance(
        str(tmp_path / "t.zormodel"),
        np.ascontiguousarray(utterance.transpose(0, 2, 1)),
        str(tmp_path / "tse.zormodel"),
        frames,
    )
    ours = np.frombuffer(embedding, np.float32)
    ref = bare_net(torch.from_numpy(utterance)).numpy()
    assert np.abs(ours - ref).max() <= 1e-5 * np.abs(ref).max()

    tse.set_speaker_embedding(torch.from_numpy(ref))
    history = HistoryBuffer(tse.config.bins, tse.history_frames)
    with torch.inference_mode():
        expected = np.stack(
            [tse(history.push(torch.from_numpy(f))).spectrum[0, :, :, 0].numpy() for f in frames]
        )
    got = np.frombuffer(output, np.float32).reshape(expected.shape)
    assert np.all(np.abs(got - expected) <= 1e-4 * (1 + np.abs(expected)))

    too_long = np.zeros((31, BARE.bins, 2), np.float32)
    with pytest.raises(
        ValueError, match=r"invalid input\): the utterance has 31 frames, the model takes 1 to 30"
    ):
        hooks.enrollment_embed(str(tmp_path / "t.zormodel"), too_long)
