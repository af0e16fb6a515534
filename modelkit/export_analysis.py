"""Analysis networks -> model records, `Analysis` metadata and arena sizes.

The arena sizes bound what the engine's forward step takes. Heap: every output counted as if
none were released, in the manner of the other exporters; the engine runs AudioInsightCrnn's
segments one after another and releases everything a segment allocated before the next begins,
so one segment is counted, not all of them. Stack: the largest single layer's temporaries,
since every layer releases its stack temporaries before it returns and these networks hold
nothing on the stack between layers.
"""

from __future__ import annotations

from . import records as R
from .export import _Budget, _gru, _linear, _norm, stft
from .reference.analysis import (
    QUALITY_SCORES,
    AnalysisHeadConfig,
    AudioInsightCrnn,
    AudioInsightCrnnConfig,
    Head,
    ObservabilityUnet,
    ObservabilityUnetConfig,
)

# Weights of the three risk classes (w0, w1, w2 in file order). The analysis path computes
# risk = p0 * w1 + p2 * w0 + p1 * w2: class 0 (low risk) adds nothing, class 1 (moderate) half,
# class 2 (high) all.
DEFAULT_RISK_WEIGHTS = (1.0, 0.0, 0.5)


class _LayerStack(_Budget):
    """A budget whose stack is the largest one layer takes: each `temp` call is one layer's."""

    def temp(self, *elements: int) -> None:
        self.stack = max(self.stack, sum(self._bytes(e) for e in elements))


def _layer_config(cfg: AnalysisHeadConfig) -> R.LayerConfig:
    hidden = list(cfg.hidden_sizes)
    return R.LayerConfig(
        hidden_sizes=hidden + [None] * (3 - len(hidden)),
        output_size=cfg.output_size,
        hidden_activation=R.Activation(int(cfg.hidden_activation)),
        output_activation=R.Activation(int(cfg.output_activation)),
        dropout=float(cfg.dropout),
    )


def _layers(head: Head) -> list[R.LinearParams]:
    return [_linear(layer) for layer in head.layers]


def _conv_bn(m) -> R.ConvBnParams:
    return R.ConvBnParams(conv=_linear(m.conv), norm=_norm(m.norm))


def audio_insight_crnn_record(net: AudioInsightCrnn) -> R.AudioInsightCrnn:
    cfg = net.config
    return R.AudioInsightCrnn(
        sizes=[
            cfg.input_bins,
            cfg.segment_frames,
            cfg.segment_hop,
            cfg.base_channels,
            cfg.gru_hidden,
        ],
        pairs=[
            list(cfg.conv_kernel),
            list(cfg.conv_padding),
            list(cfg.pool_kernel),
            list(cfg.pool_stride),
        ],
        gru_sizes=[cfg.gru_layers, cfg.gru_input, cfg.pooled_freqs],
        score_count=QUALITY_SCORES,
        quality_head=_layer_config(cfg.quality_head),
        risk_head=_layer_config(cfg.risk_head),
        stages=[_conv_bn(s) for s in net.stages],
        gru=_gru(net.gru),
        quality_layers=_layers(net.quality_layers),
        risk_layers=_layers(net.risk_layers),
    )


def observability_unet_record(net: ObservabilityUnet) -> R.ObservabilityUnet:
    cfg = net.config
    return R.ObservabilityUnet(
        sizes=[cfg.input_bins, cfg.base_channels, cfg.stage_count],
        kernel=list(cfg.kernel),
        attention_sizes=[cfg.attention_dim, cfg.pooled_freqs, QUALITY_SCORES],
        quality_head=_layer_config(cfg.quality_head),
        risk_head=_layer_config(cfg.risk_head),
        stages=[
            R.UnetEncoderStageParams(first=_conv_bn(s.first), second=_conv_bn(s.second))
            for s in net.stages
        ],
        attention=_linear(net.attention),
        quality_layers=_layers(net.quality_layers),
        risk_layers=_layers(net.risk_layers),
    )


def _heads_bytes(b: _Budget, inp: int, *heads: AnalysisHeadConfig) -> None:
    for head in heads:
        sizes = [inp, *head.hidden_sizes, head.output_size]
        for a, c in zip(sizes, sizes[1:]):
            b.layer(a, c)


def _conv_stage(
    b: _Budget, cin: int, cout: int, t: int, f: int, kernel, padding
) -> tuple[int, int]:
    to = t + 2 * padding[0] - kernel[0] + 1
    fo = f + 2 * padding[1] - kernel[1] + 1
    b.layer(cin * t * f, cout * to * fo, cin * kernel[0] * kernel[1] * to * fo)  # convolution
    b.layer(cout * to * fo, cout * to * fo)  # batch norm
    return to, fo


def _pool(b: _Budget, c: int, t: int, f: int, kernel, stride) -> tuple[int, int]:
    to, fo = (t - kernel[0]) // stride[0] + 1, (f - kernel[1]) // stride[1] + 1
    b.layer(c * t * f, c * to * fo)
    return to, fo


def audio_insight_crnn_arena_bytes(cfg: AudioInsightCrnnConfig) -> tuple[int, int, int]:
    """(persistent, stack, heap) bytes for one AudioInsightCrnn runner."""
    b = _LayerStack()
    k, h, layers = cfg.segments, cfg.gru_hidden, cfg.gru_layers
    b.out(cfg.window_frames * cfg.input_bins, k * cfg.gru_input)  # log band powers, GRU input
    t, f, cin = cfg.segment_frames, cfg.input_bins, 1
    for i in range(6):
        cout = cfg.stage_channels(i)
        t, f = _conv_stage(b, cin, cout, t, f, cfg.conv_kernel, cfg.conv_padding)
        if i % 2 == 1:
            t, f = _pool(b, cout, t, f, cfg.pool_kernel, cfg.pool_stride)
        cin = cout
    b.temp(k * cfg.gru_input, layers * h, 3 * h, 3 * h)  # input copy, scratch state, gate rows
    b.out(*([k * h] * layers), h)  # per-layer outputs, the mean over segments
    _heads_bytes(b, h, cfg.quality_head, cfg.risk_head)
    return 0, b.stack, b.heap


def observability_unet_arena_bytes(cfg: ObservabilityUnetConfig) -> tuple[int, int, int]:
    """(persistent, stack, heap) bytes for one ObservabilityUnet runner."""
    b = _LayerStack()
    t, f, cin = cfg.window_frames, cfg.input_bins, 1
    b.out(t * f)
    same = (cfg.kernel[0] // 2, cfg.kernel[1] // 2)
    for i in range(cfg.stage_count):
        c = cfg.stage_channels(i)
        _conv_stage(b, cin, c, t, f, cfg.kernel, same)
        _conv_stage(b, c, c, t, f, cfg.kernel, same)
        t, f = _pool(b, c, t, f, (2, 2), (2, 2))
        cin = c
    d = cfg.attention_dim
    b.out(t * d)  # per-step features
    b.layer(t * d, t * d)  # layer norm
    b.out(t, d)  # attention weights, pooled features
    _heads_bytes(b, d, cfg.quality_head, cfg.risk_head)
    return 0, b.stack, b.heap


def export(
    net,
    *,
    sample_rate: int | None,
    hop_size: int | None,
    model_id: str,
    risk_weights=DEFAULT_RISK_WEIGHTS,
    streaming=None,
) -> R.ModelContainer:
    cfg = net.config
    if hop_size not in (None, cfg.hop_size):
        raise ValueError(f"the network was built for hop {cfg.hop_size}, not {hop_size}")
    if sample_rate not in (None, cfg.sample_rate):
        raise ValueError(f"the network was built for {cfg.sample_rate} Hz, not {sample_rate}")
    if isinstance(net, AudioInsightCrnn):
        network, sizes = audio_insight_crnn_record(net), audio_insight_crnn_arena_bytes(cfg)
    else:
        network, sizes = observability_unet_record(net), observability_unet_arena_bytes(cfg)
    meta = R.Analysis(
        stft=stft(cfg.sample_rate, cfg.fft_size, cfg.hop_size),
        window_frames=cfg.window_frames,
        min_frames=cfg.min_frames,
        risk_weights=[float(w) for w in risk_weights],
        streaming=streaming,
    )
    persistent, stack, heap = sizes
    return R.ModelContainer(
        id=model_id,
        persistent_bytes=persistent,
        stack_bytes=stack,
        heap_bytes=heap,
        network=network,
        metadata=meta,
    )


def small_example(
    network: str = "unet", seed: int = 1, model_id: str = "analysis-example"
) -> R.ModelContainer:
    """A small random-weight analysis model for tests: 16 kHz, FFT 64, hop 32, 50-frame window."""
    from .reference import build

    window = dict(sample_rate=16000, fft_size=64, hop_size=32, window_frames=50, min_frames=10)
    if network == "unet":
        cfg = ObservabilityUnetConfig(
            **window, input_bins=16, base_channels=2, stage_count=2, pooled_freqs=2
        )
    elif network == "crnn":
        cfg = AudioInsightCrnnConfig(
            **window,
            input_bins=16,
            segment_frames=10,
            segment_hop=5,
            base_channels=2,
            gru_hidden=8,
            pooled_freqs=1,
        )
    else:
        raise ValueError(f"network must be 'unet' or 'crnn', not {network!r}")
    return export(build(cfg, seed=seed), sample_rate=None, hop_size=None, model_id=model_id)
