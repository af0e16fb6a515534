"""The detector's training pieces that decide what the shipped model and its defaults are:
frame labels, the batched network, and the decision logic the defaults are tuned with."""

import numpy as np
import pytest
import torch
import zor_sdk as z

import zor_enhance
from modelkit.reference import DfnVadConfig, VadHeadConfig, build, history_windows
from modelkit.reference.pipeline import StftGeometry
from modelkit.train_vad import (
    batched_probabilities,
    decision_lag,
    decisions,
    frame_labels,
    roc_auc,
)

V = z.VadParameter


@pytest.mark.parametrize(
    "start, stop, speech",
    [
        (10, 20, (10, 26)),  # hops 10..20 see the burst, then five hops (80 ms) of hangover
        (0, 3, (0, 9)),
        (30, 40, (30, 40)),  # the hangover runs past the end of the signal
    ],
)
def test_labels_follow_the_clean_energy_with_hangover(start, stop, speech):
    hop = 256
    x = np.zeros(40 * hop, np.float32)
    x[start * hop : stop * hop] = 0.3 * np.sin(np.arange((stop - start) * hop) * 0.2)
    x += 1e-5  # far below the 35 dB range: not speech
    # judged on one-hop windows centred on the hop times: the hops at either edge see half the burst
    lab = frame_labels(x, 16000, hop, hop)
    expected = np.zeros(40, np.float32)
    expected[speech[0] : speech[1]] = 1
    np.testing.assert_array_equal(lab, expected)
    assert not frame_labels(np.zeros(1000, np.float32), 16000, hop, 2 * hop).any()


def test_batched_streams_equal_separate_streaming_runs():
    cfg = DfnVadConfig(
        sample_rate=16000,
        fft_size=64,
        hop_size=32,
        erb_bands=8,
        df_bins=4,
        df_order=2,
        df_lookahead=0,
        conv_lookahead=0,
        input_kernel=(2, 3),
        kernel=(1, 3),
        channels=4,
        separable=True,
        embedding_size=8,
        groups=2,
        vad=VadHeadConfig(channels=2, kernel=(1, 3)),
    )
    net = build(cfg, seed=3)
    g = StftGeometry(64, 32)
    x = torch.randn(3, 32 * 50) * 0.3
    windows = history_windows(g.analyse(x), net.history_frames)
    with torch.inference_mode():
        together = batched_probabilities(net, windows)
        for i in range(3):
            net.reset()
            torch.testing.assert_close(
                together[i], net.forward_sequence(windows[i]), rtol=1e-5, atol=1e-6
            )


@pytest.mark.parametrize(
    "threshold, hold, minimum", [(0.5, 0.0, 0.0), (0.3, 0.128, 0.048), (0.7, 0.5, 0.016)]
)
def test_tuning_logic_makes_the_engine_decisions(threshold, hold, minimum):
    model = zor_enhance.load_default_vad_model()
    hop = model.get_optimal_block_size(16000)
    vad = z.Vad(model, z.ProcessorConfig(16000, hop))
    ctx = vad.get_context()
    for parameter, value in (
        (V.Sensitivity, threshold),
        (V.SpeechHoldDuration, hold),
        (V.MinimumSpeechDuration, minimum),
    ):
        ctx.set_parameter(parameter, value)
    rng = np.random.default_rng(4)
    # bursts of noise and tones of random lengths and levels, so the probability crosses often
    parts = [
        rng.choice([0.0, 0.02, 0.2])
        * np.sin(np.arange(n) * rng.uniform(0.05, 0.5))
        * rng.uniform(0.5, 1, n)
        for n in rng.integers(1, 40, 60) * hop
    ]
    x = np.concatenate(parts).astype(np.float32)
    probs, engine = [], []
    for k in range(0, len(x), hop):
        vad.process(x[k : k + hop])
        probs.append(ctx.raw_vad_probability())
        engine.append(ctx.is_speech_detected())
    probs = np.array(probs, np.float32)
    assert 0 < np.mean(probs > threshold) < 1
    ours = decisions(
        probs, np.float32(threshold), round(hold * 16000 / hop), round(minimum * 16000 / hop)
    )
    np.testing.assert_array_equal(ours, np.array(engine))


@pytest.mark.parametrize("shift", [0, 256, 400, 700])
def test_decision_lag_finds_a_known_shift(shift):
    hop, cell = 256, 160
    labels = np.repeat(np.random.default_rng(6).integers(0, 2, 60), 7).astype(np.float32)
    # the decision read after block k is the label of the audio `shift` samples before its end
    t = (np.arange(len(labels) * cell // hop) + 1) * hop - shift
    decided = labels[np.clip((t + cell // 2) // cell, 0, len(labels) - 1)] > 0.5
    assert abs(decision_lag([decided], [labels], hop, cell, 4 * hop) - shift) <= 16


def test_roc_auc_counts_ties_half():
    labels = np.array([0, 0, 1, 1], np.float32)
    assert roc_auc(np.array([0.1, 0.4, 0.35, 0.8]), labels) == 0.75
    assert roc_auc(np.ones(4), labels) == 0.5
    assert np.isnan(roc_auc(np.ones(3), np.ones(3)))


def test_shipped_geometry_runs_in_the_engine_as_in_the_reference(tmp_path):
    from modelkit import export, presets
    from modelkit.train_vad import stream_probabilities

    preset = presets.dfn_vad_small()
    net = build(preset.network, seed=7)
    path = tmp_path / "detector.zormodel"
    export.save(net, path)
    model = z.Model.from_file(path)
    hop = model.get_optimal_block_size(16000)
    assert (hop, preset.hop_size) == (256, 256)
    vad = z.Vad(model, z.ProcessorConfig(16000, hop))
    ctx = vad.get_context()
    assert ctx.get_prediction_delay() == preset.fft_size - hop  # the window's centre, no look-ahead
    rng = np.random.default_rng(5)
    x = (rng.standard_normal(hop * 80) * np.repeat(rng.uniform(0, 0.3, 80), hop)).astype(np.float32)
    engine = []
    for k in range(0, len(x), hop):
        vad.process(x[k : k + hop])
        engine.append(ctx.raw_vad_probability())
    net.eval()
    np.testing.assert_allclose(
        engine,
        stream_probabilities(net, StftGeometry(preset.fft_size, hop), x),
        rtol=1e-4,
        atol=1e-5,
    )


def test_a_resumed_detector_run_continues_where_it_stopped(tmp_path):
    from test_train_resume import tiny_pools

    from modelkit import train
    from modelkit import train_vad as T

    recipe = T.Recipe(
        batch=2,
        segment=0.5,
        warmup_steps=1,
        total_steps=4,
        validation_clips=2,
        validation_seconds=0.5,
    )
    straight = T.Trainer(recipe, tiny_pools())
    train.run(straight, tmp_path / "straight.pt", max_steps=4, validate_every=2)
    ckpt = tmp_path / "resumed.pt"
    train.run(T.Trainer(recipe, tiny_pools()), ckpt, max_steps=2, validate_every=2)
    second = T.Trainer(recipe, tiny_pools())
    train.run(second, ckpt, max_steps=4, validate_every=2)
    assert second.step == 4 and second.history == straight.history
    for name, value in straight.net.state_dict().items():
        assert torch.equal(second.net.state_dict()[name], value), name
    # a sitting with another mix is on record from the step it began
    babble = T.Trainer(recipe, tiny_pools(), T.VadMix(alone_babble=0.5))
    babble.load(ckpt)
    assert [(m["from_step"], m["alone_babble"]) for m in babble.mixes] == [(0, 0.0), (4, 0.5)]
    with pytest.raises(ValueError, match="lr"):
        T.Trainer(T.Recipe(**{**recipe.__dict__, "lr": 1e-2}), tiny_pools()).load(ckpt)
