"""Streaming behaviour and output geometry of the reference networks on small configurations."""

import dataclasses

import pytest
import torch

from modelkit import presets
from modelkit.reference import (
    Activation,
    Dfn,
    DfnConfig,
    DfnVadConfig,
    FastEnhancer,
    FastEnhancerConfig,
    HistoryBuffer,
    PassthroughConfig,
    SpeakerFusionConfig,
    VadHeadConfig,
    build,
    history_windows,
)

FE_BASE = dict(
    fft_size=32,
    channels=4,
    input_freq_kernel=4,
    freq_stride=2,
    decoder_freq_kernel=3,
    decoder_layers=1,
    encoder_freq_kernel=3,
    encoder_lookahead=0,
    encoder_stages=2,
    lookahead_stages=0,
    frames=3,
    rnnformer_blocks=0,
    rnnformer_width=6,
    rnnformer_freqs=5,
    rnnformer_hidden=7,
)
DFN_BASE = dict(
    sample_rate=16000,
    fft_size=64,
    hop_size=32,
    erb_bands=8,
    df_bins=6,
    df_order=4,
    df_lookahead=1,
    conv_lookahead=0,
    input_kernel=(2, 3),
    kernel=(2, 3),
    channels=6,
    separable=True,
    embedding_size=12,
    encoder_layers=1,
    groups=3,
)
SPEAKER = SpeakerFusionConfig(speaker_embedding_size=5, hidden_size=7)

CONFIGS = {
    "fe-no-rnnformer-h8-0": FastEnhancerConfig(**FE_BASE),
    "fe-lookahead-gelu": FastEnhancerConfig(
        **{
            **FE_BASE,
            "freq_stride": 4,
            "input_freq_kernel": 3,
            "encoder_lookahead": 2,
            "encoder_stages": 3,
            "lookahead_stages": 2,
            "decoder_layers": 2,
            "frames": 4,
            "rnnformer_blocks": 2,
            "rnnformer_width": 5,
            "rnnformer_freqs": 3,
            "rnnformer_hidden": 4,
            "activation": Activation.GELU,
            "linear_bias": False,
        }
    ),
    "fe-no-stages-silu": FastEnhancerConfig(
        **{
            **FE_BASE,
            "encoder_stages": 0,
            "decoder_layers": 0,
            "encoder_lookahead": 1,
            "rnnformer_blocks": 1,
            "activation": Activation.SILU,
            "conv_bias": False,
        }
    ),
    "dfn": DfnConfig(**DFN_BASE, df_decoder_layers=2),
    "dfn-vad": DfnConfig(
        **{
            **DFN_BASE,
            "df_order": 5,
            "df_lookahead": 2,
            "conv_lookahead": 1,
            "input_kernel": (3, 1),
        },
        erb_decoder_layers=2,
        erb_activation=Activation.SILU,
        df_activation=Activation.IDENTITY,
        vad=VadHeadConfig(channels=3, kernel=(1, 3), blocks=2),
    ),
    "dfn-tse": DfnConfig(
        **{**DFN_BASE, "separable": False, "gru_bias": False, "groups": 1},
        speaker_fusion=SPEAKER,
        vad=VadHeadConfig(channels=2, kernel=(1, 1)),
    ),
    "dfnvad": DfnVadConfig(**DFN_BASE, vad=VadHeadConfig(channels=3, kernel=(1, 2))),
}
RECURRENT = [name for name, cfg in CONFIGS.items() if getattr(cfg, "rnnformer_blocks", 1) > 0]


def make(name, seed=7):
    net = build(CONFIGS[name], seed)
    if getattr(net.config, "speaker_fusion", None) is not None:
        net.set_speaker_embedding(torch.linspace(-1.0, 1.0, SPEAKER.speaker_embedding_size))
    return net


def random_frames(net, count, seed=11):
    gen = torch.Generator().manual_seed(seed)
    return torch.randn(count, 2, net.config.fft_size // 2 + 1, generator=gen)


def stream(net, frames):
    """Feeds frames one call each as a runner does; spectra (N, 2, F) and probabilities (N,)."""
    hist = HistoryBuffer(frames.shape[2], net.history_frames)
    spectra, probs = [], []
    with torch.inference_mode():
        for frame in frames:
            out = net(hist.push(frame))
            if out.spectrum is not None:
                assert out.spectrum.shape == (1, 2, frames.shape[2], 1)
                spectra.append(out.spectrum[0, :, :, 0])
            if out.speech_probability is not None:
                assert out.speech_probability.shape == (1,)
                probs.append(out.speech_probability[0])
    stack = lambda xs: torch.stack(xs) if xs else None  # noqa: E731
    return stack(spectra), stack(probs)


def split_sequence(net, result):
    """forward_sequence returns spectra, (spectra, probs) or probs depending on the network."""
    if isinstance(result, tuple):
        spec, prob = result
    elif result.dim() == 1:
        spec, prob = None, result
    else:
        spec, prob = result, None
    return (None if spec is None else spec[..., 0]), prob


def assert_close_scaled(a, b, rel=2e-5):
    assert (a is None) == (b is None)
    if a is not None:
        scale = max(float(b.abs().max()), 1e-6)
        torch.testing.assert_close(a, b, rtol=0, atol=rel * scale)


@pytest.mark.parametrize("name", CONFIGS)
def test_streaming_equals_whole_sequence_and_state_is_carried(name):
    frames = random_frames(make(name), 12)
    spec, prob = stream(make(name), frames)
    windows = history_windows(frames, make(name).history_frames)
    with torch.inference_mode():
        whole = split_sequence(None, make(name).forward_sequence(windows))
    assert_close_scaled(spec, whole[0])
    assert_close_scaled(prob, whole[1])

    net = make(name)
    assert (spec is not None) == (not isinstance(net.config, DfnVadConfig))
    assert (prob is not None) == (getattr(net.config, "vad", None) is not None)
    if prob is not None:
        assert bool(((prob >= 0) & (prob <= 1)).all())
    if isinstance(net, FastEnhancer):
        assert bool((spec[:, :, -1] == 0).all())  # the Nyquist bin
    if name in RECURRENT:
        # Frames evaluated each from a fresh state must differ, or the comparison above proved nothing.
        with torch.inference_mode():
            fresh = [split_sequence(None, make(name).forward_sequence(w[None])) for w in windows]
        ref = whole[0] if whole[0] is not None else whole[1]
        alone = torch.cat([f[0] if f[0] is not None else f[1] for f in fresh])
        assert not torch.allclose(alone, ref, atol=1e-4)


@pytest.mark.parametrize("name", CONFIGS)
def test_reset_mid_stream_behaves_as_a_fresh_network(name):
    frames = random_frames(make(name), 10)
    net = make(name)
    hist = HistoryBuffer(frames.shape[2], net.history_frames)
    with torch.inference_mode():
        for frame in frames[:6]:
            net(hist.push(frame))
        net.reset()
        hist.reset()
        after = [net(hist.push(frame)) for frame in frames[6:]]
    fresh = stream(make(name), frames[6:])
    for i, out in enumerate(after):
        for got, want in zip(out, fresh):
            if want is None:
                assert got is None
            else:
                assert torch.equal(got.reshape(-1), want[i].reshape(-1))


def set_bias(linears, values):
    """Writes a feature vector into the biases of a grouped linear, group by group."""
    with torch.no_grad():
        for lin, part in zip(linears, values.chunk(len(linears))):
            lin.weight.zero_()
            lin.bias.copy_(part)


@pytest.mark.parametrize("lookahead, stride", [(0, 2), (2, 2), (1, 4)])
def test_fastenhancer_output_lags_by_its_lookahead_with_shuffled_taps(lookahead, stride):
    """Coefficients fixed through the up-sampling bias: at tap T-1-h8 the bin f*r + j gets
    (j + 1) + 0.5i, every other tap 0. The output must be the input frame h8 calls back with
    exactly those gains; a wrong shuffle order, tap order or plane order breaks it."""
    cfg = FastEnhancerConfig(
        **{
            **FE_BASE,
            "encoder_lookahead": lookahead,
            "freq_stride": stride,
            "frames": 4,
            "lookahead_stages": min(lookahead, 1),
            "rnnformer_blocks": 1,
        }
    )
    net = FastEnhancer(cfg).randomize(3)
    taps, tap = cfg.frames, cfg.frames - 1 - lookahead
    bias = torch.zeros(2 * stride * taps)
    for j in range(stride):
        bias[j * 2 * taps + tap] = j + 1.0
        bias[j * 2 * taps + taps + tap] = 0.5
    with torch.no_grad():
        net.upsample_block.conv.weight.zero_()
        net.upsample_block.conv.bias.copy_(bias)
    assert net.lookahead_frames == lookahead
    frames = random_frames(net, 9)
    spec, _ = stream(net, frames)
    half = cfg.fft_size // 2
    gain = torch.tensor([(b % stride) + 1.0 for b in range(half)])
    src = frames[: len(frames) - lookahead]
    want_re = src[:, 0, :half] * gain - src[:, 1, :half] * 0.5
    want_im = src[:, 1, :half] * gain + src[:, 0, :half] * 0.5
    torch.testing.assert_close(spec[lookahead:, 0, :half], want_re)
    torch.testing.assert_close(spec[lookahead:, 1, :half], want_im)


def test_dfn_output_lags_by_its_deep_filter_lookahead():
    """ERB gains fixed at 1 and the filter fixed to (1 + 0.01 d) + 0.5i at the produced frame's
    tap: bins below D are that complex gain times the frame `lookahead` calls back, the rest are
    that frame unchanged."""
    cfg = dataclasses.replace(
        CONFIGS["dfn-vad"], erb_activation=Activation.IDENTITY, df_activation=Activation.IDENTITY
    )
    net = Dfn(cfg).randomize(4)
    k, d, p = cfg.df_order, cfg.df_bins, cfg.produced_frame
    with torch.no_grad():
        net.erb_decoder.output.norm.weight.zero_()
        net.erb_decoder.output.norm.bias.fill_(1.0)
        net.df_decoder.conv.norm.weight.zero_()
        net.df_decoder.conv.norm.bias.zero_()
    coef = torch.zeros(d, 2, k)
    coef[:, 0, p] = 1.0 + 0.01 * torch.arange(d)
    coef[:, 1, p] = 0.5
    set_bias(net.df_decoder.output.linears, coef.reshape(-1))
    lag = net.lookahead_frames
    assert lag == cfg.df_lookahead == k - 1 - p

    frames = random_frames(net, 9)
    spec, prob = stream(net, frames)
    src = frames[: len(frames) - lag]
    g_re = coef[:, 0, p]
    torch.testing.assert_close(
        spec[lag:, 0, :d], src[:, 0, :d] * g_re - src[:, 1, :d] * 0.5, rtol=1e-4, atol=1e-5
    )
    torch.testing.assert_close(
        spec[lag:, 1, :d], src[:, 1, :d] * g_re + src[:, 0, :d] * 0.5, rtol=1e-4, atol=1e-5
    )
    torch.testing.assert_close(spec[lag:, :, d:], src[:, :, d:], rtol=1e-4, atol=1e-5)
    assert prob is not None


@pytest.mark.parametrize(
    "name, unseen, seen",
    [("fe-no-rnnformer-h8-0", [0, 1], 2), ("fe-lookahead-gelu", [0], 1), ("dfn-vad", [0, 4], 3)],
)
def test_frames_outside_the_encoder_view_enter_only_through_the_filter(name, unseen, seen):
    """The encoder sees the last h8 + 1 frames (FastEnhancer) or its window, which may end
    before the newest frame (Dfn); other frames reach the output only linearly, through the
    complex filter."""
    net = make(name)
    bins = net.config.fft_size // 2 + 1
    gen = torch.Generator().manual_seed(2)
    x = torch.randn(1, 2, bins, net.history_frames, generator=gen)
    delta = torch.zeros_like(x)

    def response(frame, amount):
        delta.zero_()
        delta[..., frame] = amount * torch.randn(
            2, bins, generator=torch.Generator().manual_seed(frame)
        )
        net.reset()
        with torch.inference_mode():
            return net(x + delta).spectrum - base

    net.reset()
    with torch.inference_mode():
        base = net(x).spectrum
    for frame in unseen:
        torch.testing.assert_close(
            response(frame, 2.0), 2.0 * response(frame, 1.0), rtol=1e-3, atol=1e-4
        )
    assert not torch.allclose(response(seen, 2.0), 2.0 * response(seen, 1.0), rtol=1e-3, atol=1e-4)


def test_target_speaker_embedding_is_checked_kept_and_used():
    net = build(CONFIGS["dfn-tse"], 7)
    hist = HistoryBuffer(33, net.history_frames)
    x = hist.push(random_frames(net, 1)[0])
    with pytest.raises(RuntimeError, match="speaker embedding"):
        net(x)
    with pytest.raises(ValueError, match="has 4 values, the network expects 5"):
        net.set_speaker_embedding(torch.zeros(4))
    with torch.inference_mode():
        net.set_speaker_embedding(torch.ones(5))
        one = net(x).spectrum
        net.reset()
        assert torch.equal(net.speaker_embedding, torch.ones(5))
        assert torch.equal(net(x).spectrum, one)
        net.reset()
        net.set_speaker_embedding(-torch.ones(5))
        assert not torch.allclose(net(x).spectrum, one)
    with pytest.raises(ValueError, match="takes no speaker embedding"):
        make("dfn").set_speaker_embedding(torch.zeros(5))


def test_passthrough_returns_the_newest_frame_untouched_without_lag():
    net = build(PassthroughConfig(fft_size=32), 1)
    frames = random_frames(net, 3)
    spec, prob = stream(net, frames)
    assert torch.equal(spec, frames) and prob is None and net.lookahead_frames == 0


@pytest.mark.parametrize(
    "factory, changes, error",
    [
        (FastEnhancerConfig, {"decoder_layers": 3}, ValueError),
        (FastEnhancerConfig, {"freq_stride": 3}, ValueError),
        (FastEnhancerConfig, {"encoder_lookahead": 3}, ValueError),
        (FastEnhancerConfig, {"activation": Activation.LEAKY_RELU}, ValueError),
        (DfnConfig, {"upsample": 1}, NotImplementedError),
        (DfnConfig, {"conv_lookahead": 2}, ValueError),
        (DfnConfig, {"input_kernel": (4, 3)}, ValueError),
        (DfnConfig, {"df_activation": Activation.LEAKY_RELU}, ValueError),
        (DfnConfig, {"groups": 5}, ValueError),
        (DfnConfig, {"vad": dict(channels=2, kernel=(1, 3), blocks=5)}, ValueError),
        (DfnConfig, {"vad": dict(channels=2, kernel=(2, 3))}, ValueError),
        (DfnConfig, {"vad": dict(channels=2, kernel=(1, 3), lookahead=1)}, ValueError),
        (DfnConfig, {"vad": dict(source=1, channels=2, kernel=(1, 3))}, ValueError),
    ],
)
def test_inconsistent_configurations_are_refused(factory, changes, error):
    base = FE_BASE if factory is FastEnhancerConfig else DFN_BASE
    with pytest.raises(error):
        if "vad" in changes:
            changes = {**changes, "vad": VadHeadConfig(**changes["vad"])}
        build(factory(**{**base, **changes}))


@pytest.mark.parametrize("preset", presets.all_presets(), ids=lambda p: p.name)
def test_presets_build_and_run_a_frame(preset):
    net = build(preset.network, 1)
    if getattr(preset.network, "speaker_fusion", None) is not None:
        net.set_speaker_embedding(torch.zeros(preset.network.speaker_fusion.speaker_embedding_size))
    bins = preset.fft_size // 2 + 1
    spec, prob = stream(net, random_frames(net, 1))
    assert (spec is None or spec.shape == (1, 2, bins)) and (prob is None or prob.shape == (1,))
    # the 16 kHz detector has no look-ahead: its decision lags by the STFT only
    lookahead = (
        1
        if isinstance(preset.network, FastEnhancerConfig)
        else 0
        if preset.name == "dfn-vad-small"
        else 2
    )
    assert net.lookahead_frames == lookahead
    assert preset.network.fft_size == preset.fft_size
