"""Reference networks -> .zormodel files.

An exporter walks a reference module (its parameters are named and ordered after the records),
writes the network record, the metadata with the network's true output lag, and arena sizes
that bound what the engine's forward step can ever take: every temporary and every layer output
of one call counted as if none were released, so neither the stack nor the heap can run out
whatever the release order.
"""

from __future__ import annotations

import contextvars
import enum
import math

import numpy as np
import torch
from torch import nn

from . import container
from . import records as R
from .reference import (
    Activation,
    Dfn,
    DfnEncoderConfig,
    DfnVad,
    FastEnhancer,
    FastEnhancerConfig,
    Passthrough,
)
from .reference.blocks import GroupedLinear, SqueezedGru
from .reference.dfn import DfnEncoder, VadHead
from .reference.titanet import POOLED_CHANNELS, SE_REDUCTION, TitaNet
from .schema import Record

_ARENA_ALIGN = 64  # bytes; every arena allocation is rounded up to it
_F32 = 4


def _array(t) -> np.ndarray:
    return t.detach().cpu().numpy().astype(np.float32, copy=True)


# The record walk converts each parameter with the context's leaf function: a float32 copy when
# exporting; the importer walks with the identity to get a record whose leaves are the module's
# own tensors. A context variable, so a walk in another thread or task is never affected.
_leaf_fn: contextvars.ContextVar = contextvars.ContextVar("modelkit_export_leaf", default=_array)


def _leaf(t):
    return _leaf_fn.get()(t)


def _opt(t):
    return None if t is None else _leaf(t)


def _linear(m: nn.Linear | nn.Conv2d) -> R.LinearParams:
    return R.LinearParams(weight=_leaf(m.weight), bias=_opt(m.bias))


def _norm(m: nn.BatchNorm2d) -> R.BatchNormParams:
    return R.BatchNormParams(
        weight=_leaf(m.weight),
        bias=_leaf(m.bias),
        running_mean=_leaf(m.running_mean),
        running_var=_leaf(m.running_var),
    )


def _block(m, *, conv_only: bool = False) -> R.Conv2dNormActParams:
    if conv_only:
        return R.Conv2dNormActParams(conv=_linear(m.conv))
    return R.Conv2dNormActParams(
        conv=_linear(m.conv),
        pointwise=None if m.pointwise is None else _linear(m.pointwise),
        norm=None if m.norm is None else _norm(m.norm),
    )


def _gru(m: nn.GRU) -> list[R.GruLayerParams]:
    def get(name: str, layer: int):
        return _opt(getattr(m, f"{name}_l{layer}", None))

    return [
        R.GruLayerParams(
            weight_ih=get("weight_ih", l),
            weight_hh=get("weight_hh", l),
            bias_ih=get("bias_ih", l),
            bias_hh=get("bias_hh", l),
        )
        for l in range(m.num_layers)
    ]


def _padded(items: list, n: int = 8) -> list:
    return items + [None] * (n - len(items))


def _grouped(m: GroupedLinear) -> list[R.LinearParams]:
    return [_linear(lin) for lin in m.linears]


def _squeezed(m: SqueezedGru) -> R.SqueezedGruParams:
    return R.SqueezedGruParams(
        input=_grouped(m.input),
        gru=_gru(m.gru),
        output=None if m.output is None else _grouped(m.output),
    )


def _dfn_encoder(m: DfnEncoder) -> R.DfnEncoderParams:
    return R.DfnEncoderParams(
        erb_convs=[_block(c) for c in m.erb_convs],
        df_convs=[_block(c) for c in m.df_convs],
        df_linear=_grouped(m.df_linear),
        gru=_squeezed(m.gru),
    )


def _vad_decoder(m: VadHead) -> R.VadDecoderParams:
    return R.VadDecoderParams(
        first_block=_block(m.first_block),
        linear1=_linear(m.linear1),
        linear2=_linear(m.linear2),
        blocks=[_block(b) for b in m.blocks],
    )


def _dfn_common(cfg: DfnEncoderConfig) -> dict:
    return dict(
        fft_size=cfg.fft_size,
        hop_size=cfg.hop_size,
        erb_bands=cfg.erb_bands,
        df_bins=cfg.df_bins,
        df_order=cfg.df_order,
        df_lookahead=cfg.df_lookahead,
        conv_lookahead=cfg.conv_lookahead,
        input_kernel=list(cfg.input_kernel),
        kernel=list(cfg.kernel),
        channels=cfg.channels,
        separable=cfg.separable,
        embedding_size=cfg.embedding_size,
        encoder_layers=cfg.encoder_layers,
        groups=cfg.groups,
    )


def _activation(a) -> R.Activation | None:
    return None if a is None else R.Activation(int(a))


def dfn_vad_record(net: DfnVad) -> R.DfnVad:
    v = net.config.vad
    return R.DfnVad(
        **_dfn_common(net.config),
        vad=R.DfnVadHeadConfig(channels=v.channels, kernel=list(v.kernel), blocks=v.blocks),
        erb_filter_bank=_array(net.erb_filter_bank),
        encoder=_dfn_encoder(net.encoder),
        vad_decoder=_vad_decoder(net.vad_decoder),
    )


def dfn_record(net: Dfn) -> R.Dfn:
    cfg = net.config
    v, sf = cfg.vad, cfg.speaker_fusion
    return R.Dfn(
        **_dfn_common(cfg),
        upsample=R.UpsampleConv(cfg.upsample),
        erb_decoder_layers=cfg.erb_decoder_layers,
        df_decoder_layers=cfg.df_decoder_layers,
        erb_activation=_activation(cfg.erb_activation),
        df_activation=_activation(cfg.df_activation),
        speaker_fusion=None
        if sf is None
        else R.SpeakerFusionConfig(
            speaker_embedding_size=sf.speaker_embedding_size, hidden_size=sf.hidden_size
        ),
        vad=None
        if v is None
        else R.NetworkVadConfig(
            source=v.source,
            channels=v.channels,
            kernel=list(v.kernel),
            blocks=v.blocks,
            lookahead=v.lookahead,
        ),
        erb_filter_bank=_array(net.erb_filter_bank),
        encoder=_dfn_encoder(net.encoder),
        erb_decoder_gru=_squeezed(net.erb_decoder.gru),
        erb_decoder_convs=[_block(c) for c in net.erb_decoder.convs],
        df_decoder_gru=_squeezed(net.df_decoder.gru),
        df_decoder_conv=_block(net.df_decoder.conv),
        df_output=_grouped(net.df_decoder.output),
        vad_decoder=None if net.vad_decoder is None else _vad_decoder(net.vad_decoder),
        film=None
        if net.film is None
        else R.FilmFusionParams(
            linear1=_linear(net.film.linear1), linear2=_linear(net.film.linear2)
        ),
        inverse_erb=_array(net.inverse_erb),
    )


def fast_enhancer_record(net: FastEnhancer) -> R.FastEnhancer:
    cfg = net.config
    h = dict(zip(R.FAST_ENHANCER_HYPER, cfg.hyper_parameters()))
    blocks = [
        R.RnnFormerBlockParams(
            gru=_gru(b.gru), a=_linear(b.a), b=_linear(b.b), c=_linear(b.c), d=_linear(b.d)
        )
        for b in net.rnnformer
    ]
    layers = [
        R.DecoderLayerParams(block1=_block(layer.block1), block2=_block(layer.block2))
        for layer in net.decoder_layer_blocks
    ]
    return R.FastEnhancer(
        **h,
        activation=R.Activation(int(cfg.activation)),
        encoder_count=len(net.encoder_stage_blocks),
        input_block=_block(net.input_block),
        encoder_stage_blocks=_padded([_block(s) for s in net.encoder_stage_blocks]),
        bottleneck_linear_in=_linear(net.bottleneck_linear_in),
        bottleneck_linear_out=_linear(net.bottleneck_linear_out),
        bottleneck_block_in=_block(net.bottleneck_block_in),
        bottleneck_block_out=_block(net.bottleneck_block_out),
        rnnformer=blocks,
        decoder_count=len(layers),
        merge_block=_block(net.merge_block),
        upsample_block=_block(net.upsample_block, conv_only=True),
        decoder_layer_blocks=_padded(layers),
    )


# ---- Arena sizes -------------------------------------------------------------------------
# The allocation plan of each network: its forward step's temporaries (stack) and outputs (heap)
# layer by layer, in the order of ravlet/src/custom_layers/*.cpp, summed as a bound.
# tests/engine/arena_plan_test.cpp holds these sizes and the engine's measured high-water marks
# for every preset to recorded values, so neither side changes unseen.


class _Budget:
    """Sums arena allocations, each rounded up to the arena alignment."""

    def __init__(self) -> None:
        self.stack = 0
        self.heap = 0

    @staticmethod
    def _bytes(elements: int) -> int:
        return math.ceil(elements * _F32 / _ARENA_ALIGN) * _ARENA_ALIGN

    def temp(self, *elements: int) -> None:
        self.stack += sum(self._bytes(e) for e in elements)

    def out(self, *elements: int) -> None:
        self.heap += sum(self._bytes(e) for e in elements)

    def layer(self, inp: int, out: int, unfolded: int = 0) -> None:
        # A copy of the input (re-layout or padding) and one of the padded input, the unfolded
        # input of a convolution; the output, and a second output for a norm or pointwise step.
        self.temp(inp, inp, unfolded)
        self.out(out, out, out)

    def conv(self, cin: int, cout: int, time: int, fin: int, fout: int, kt: int, kf: int) -> None:
        """A convolution block producing `time` frames from an input padded (or windowed) to
        time + kt - 1 frames."""
        padded = cin * (time + kt - 1) * (fin + kf - 1)
        self.layer(padded, cout * time * fout, cin * kt * kf * time * fout)

    def gru(self, inp: int, hidden: int, layers: int) -> None:
        self.temp(3 * hidden, 3 * hidden)  # gate rows
        for layer in range(layers):
            self.layer(inp if layer == 0 else hidden, hidden)

    def squeezed(self, inp: int, hidden: int, layers: int, out: int = 0) -> None:
        self.layer(inp, hidden)
        self.gru(hidden, hidden, layers)
        if out:
            self.layer(hidden, out)


def fast_enhancer_arena_bytes(cfg: FastEnhancerConfig) -> tuple[int, int, int]:
    """(persistent, stack, heap) bytes for one FastEnhancer runner."""
    c, w, q, t = cfg.channels, cfg.rnnformer_width, cfg.rnnformer_freqs, cfg.frames
    fh, fp, frames = cfg.fft_size // 2, cfg.encoder_positions, cfg.encoder_lookahead + 1
    b = _Budget()
    conv = b.conv

    conv(2, c, frames, fh, fp, 1, cfg.input_freq_kernel)
    for k in range(cfg.encoder_stages):
        conv(
            c, c, frames, fp, fp, frames if k < cfg.lookahead_stages else 1, cfg.encoder_freq_kernel
        )
    b.layer(c * fp, c * q)  # bottleneck linear in
    conv(c, w, 1, q, q, 1, 1)
    b.out(q * w)
    for _ in range(cfg.rnnformer_blocks):
        b.temp(3 * q * w, 3 * q * w)  # GRU gate rows
        b.layer(q * w, q * w)  # GRU
        b.layer(q * w, q * w)  # A
        b.layer(q * w, w * cfg.rnnformer_hidden)  # B
        b.layer(w * cfg.rnnformer_hidden, q * w)  # C
        b.layer(q * w, q * w)  # D
    conv(w, c, 1, q, q, 1, 1)
    b.layer(c * q, c * fp)  # bottleneck linear out
    for _ in range(cfg.decoder_layers):
        b.temp(2 * c * fp)
        conv(2 * c, c, 1, fp, fp, 1, 1)
        conv(c, c, 1, fp, fp, 1, cfg.decoder_freq_kernel)
    b.temp(2 * c * fp)
    conv(2 * c, c, 1, fp, fp, 1, 1)
    conv(c, 2 * cfg.freq_stride * t, 1, fp, fp, 1, cfg.input_freq_kernel)
    b.out(2 * t * fh, 2 * (fh + 1))  # pixel shuffle, output spectrum
    persistent = cfg.rnnformer_blocks * b._bytes(q * w)
    return persistent, b.stack, b.heap


def _dfn_encoder_bytes(b: _Budget, cfg: DfnEncoderConfig) -> None:
    c, e, d, emb = cfg.channels, cfg.erb_bands, cfg.df_bins, cfg.embedding_size
    bins, kt, (_, kfi), (kt2, kf) = cfg.bins, cfg.input_kernel[0], cfg.input_kernel, cfg.kernel
    b.temp(
        2 * bins * cfg.df_order, kt * bins, c * e // 2, c * d // 2
    )  # scaled history, power, GRU input
    b.out(kt * e)  # ERB features
    b.conv(1, c, 1, e, e, kt, kfi)
    b.conv(c, c, 1, e, e // 2, kt2, kf)
    b.conv(c, c, 1, e // 2, e // 4, kt2, kf)
    b.conv(c, c, 1, e // 4, e // 4, kt2, kf)
    b.conv(2, c, 1, d, d, kt, kfi)
    b.conv(c, c, 1, d, d // 2, kt2, kf)
    b.layer(c * d // 2, c * e // 4)
    b.squeezed(c * e // 2, emb, cfg.encoder_layers)


def _vad_head_bytes(
    b: _Budget, channels: int, kernel: tuple[int, int], blocks: int, emb: int
) -> None:
    b.conv(1, channels, 1, emb, emb, kernel[0], kernel[1])
    for _ in range(blocks):
        b.conv(channels, channels, 1, emb, emb, kernel[0], kernel[1])
    b.layer(channels * emb, channels)
    b.layer(channels, 1)


def _states_bytes(b: _Budget, emb: int, *layers: int) -> int:
    return sum(n * b._bytes(emb) for n in layers)


def dfn_vad_arena_bytes(cfg) -> tuple[int, int, int]:
    """(persistent, stack, heap) bytes for one DfnVad runner."""
    b = _Budget()
    _dfn_encoder_bytes(b, cfg)
    _vad_head_bytes(b, cfg.vad.channels, cfg.vad.kernel, cfg.vad.blocks, cfg.embedding_size)
    return _states_bytes(b, cfg.embedding_size, cfg.encoder_layers), b.stack, b.heap


def dfn_arena_bytes(cfg) -> tuple[int, int, int]:
    """(persistent, stack, heap) bytes for one Dfn runner."""
    c, e, d, k, emb, bins = (
        cfg.channels,
        cfg.erb_bands,
        cfg.df_bins,
        cfg.df_order,
        cfg.embedding_size,
        cfg.bins,
    )
    kt, kf = cfg.kernel
    b = _Budget()
    _dfn_encoder_bytes(b, cfg)
    persistent = _states_bytes(
        b, emb, cfg.encoder_layers, cfg.erb_decoder_layers, cfg.df_decoder_layers
    )
    if cfg.speaker_fusion is not None:
        b.layer(cfg.speaker_fusion.speaker_embedding_size, cfg.speaker_fusion.hidden_size)
        b.layer(cfg.speaker_fusion.hidden_size, 2 * emb)
        persistent += b._bytes(2 * emb)
    if cfg.vad is not None:
        _vad_head_bytes(b, cfg.vad.channels, cfg.vad.kernel, cfg.vad.blocks, emb)
    b.squeezed(emb, emb, cfg.erb_decoder_layers, c * e // 4)
    for positions in (e // 4, e // 2, e):
        b.conv(c, c, 1, positions, positions, 1, 1)  # lateral
        b.conv(c, c if positions == e // 4 else 2 * c, 1, positions, positions, kt, kf)
    b.out(c * e // 2, c * e)  # pixel shuffles
    b.conv(c, c, 1, e, e, 1, 1)  # lateral 0
    b.conv(c, 1, 1, e, e, kt, kf)
    b.out(bins)  # bin gains
    b.squeezed(emb, emb, cfg.df_decoder_layers)
    b.layer(emb, 2 * k * d)
    b.conv(c, 2 * k, 1, d, d, 1, 1)
    b.out(2 * bins)
    return persistent, b.stack, b.heap


def titanet_record(net: TitaNet) -> R.TitaNet:
    """The weights only: the geometry is fixed in the engine."""

    def sub(m) -> R.JasperConvBlockParams:
        return R.JasperConvBlockParams(
            depthwise=_linear(m.depthwise), pointwise=_linear(m.pointwise), norm=_norm(m.norm)
        )

    blocks = [
        R.JasperBlockParams(
            sub_blocks=[sub(s) for s in b.sub_blocks],
            se_reduce=_linear(b.se_reduce),
            se_expand=_linear(b.se_expand),
            residual=None
            if b.residual is None
            else R.JasperResidualParams(
                pointwise=_linear(b.residual.pointwise), norm=_norm(b.residual.norm)
            ),
        )
        for b in net.blocks
    ]
    return R.TitaNet(
        mel_filter_bank=_array(net.mel_filter_bank),
        blocks=blocks,
        attention_in=_linear(net.attention_in),
        attention_norm=_norm(net.attention_norm),
        attention_out=_linear(net.attention_out),
        pool_norm=_norm(net.pool_norm),
        projection=_linear(net.projection),
    )


# The engine's TitaNet call on T frames of F bins (ravlet::TitaNet::arena_floats): three heap
# buffers of 3072 T, 1024 T and 1024 T floats; on the stack the power spectrum (T F), the
# squeeze-and-excitation vectors (2 C + C / 8) and the pooled statistics (2 C) with a tile of
# 64 attention rows (64 T), C = 3072. Its allocation pattern is fixed, so the bound is the exact
# sum plus one alignment step per allocation rather than the every-layer budget of the other
# networks, which would reserve about six times more for a long utterance.
def titanet_arena_bytes(max_frames: int, bins: int) -> tuple[int, int, int]:
    """(persistent, stack, heap) bytes for an enrollment runner of `max_frames` frames."""
    c, t = POOLED_CHANNELS, max_frames
    stack = t * bins + 2 * c + c // SE_REDUCTION + 64 * t + 2 * c
    heap = (c + 2 * 1024) * t
    return 0, stack * _F32 + 4 * _ARENA_ALIGN, heap * _F32 + 3 * _ARENA_ALIGN


# Default enrollment buffer: 30 s at a 10 ms hop.
ENROLLMENT_MAX_FRAMES = 3000


def stft(sample_rate: int, fft_size: int, hop_size: int) -> R.StftConfig:
    return R.StftConfig(
        sample_rate=sample_rate,
        fft_size=fft_size,
        window_size=fft_size,
        window_type=R.WindowType.HANN,
        window_symmetry=R.WindowSymmetry.PERIODIC,
        hop_size=hop_size,
    )


def export(
    net: nn.Module,
    *,
    sample_rate: int | None = None,
    hop_size: int | None = None,
    model_id: str = "modelkit-export",
    **metadata,
) -> R.ModelContainer:
    """The model container of a reference network.

    The metadata kind follows the network: `Analysis` for the analysis networks (STFT and window
    from their configuration; `risk_weights` and `streaming` may be given), `Vad` for DfnVad
    (`vad` defaults to sensitivity 0.5, no minimum speech, no hold), `TseEnhancement` for a Dfn with speaker conditioning
    (`max_enrollment_frames` defaults to 500), `Enrollment` for TitaNet (`max_frames` defaults
    to 3000, `min_frames` to 1), `Enhancement` otherwise. `sample_rate` and
    `hop_size` default to the configuration's for the deep-filtering networks (whose input
    scale depends on the hop, so another hop is refused); a FastEnhancer's hop defaults to half
    the FFT. `metadata` takes the optional fields of the metadata record. `lookahead_frames` is
    always the network's own output lag.
    """
    if "lookahead_frames" in metadata:
        raise TypeError("lookahead_frames is the network's own output lag and cannot be set")
    from . import export_analysis
    from .reference.analysis import AudioInsightCrnn, ObservabilityUnet

    if isinstance(net, (AudioInsightCrnn, ObservabilityUnet)):
        return export_analysis.export(
            net, sample_rate=sample_rate, hop_size=hop_size, model_id=model_id, **metadata
        )
    cfg = net.config
    if isinstance(net, TitaNet):
        return _export_titanet(
            net, sample_rate=sample_rate, hop_size=hop_size, model_id=model_id, **metadata
        )
    fft_size = cfg.fft_size
    kind = R.Enhancement
    if isinstance(net, FastEnhancer):
        network = fast_enhancer_record(net)
        persistent, stack, heap = fast_enhancer_arena_bytes(cfg)
    elif isinstance(net, Passthrough):
        network, (persistent, stack, heap) = R.Passthrough(), (0, 0, 0)
    elif isinstance(net, (Dfn, DfnVad)):
        if hop_size not in (None, cfg.hop_size):
            raise ValueError(f"the network was built for hop {cfg.hop_size}, not {hop_size}")
        hop_size = cfg.hop_size
        sample_rate = sample_rate or cfg.sample_rate
        if isinstance(net, DfnVad):
            network, kind = dfn_vad_record(net), R.Vad
            persistent, stack, heap = dfn_vad_arena_bytes(cfg)
            metadata.setdefault(
                "vad",
                R.VadConfig(sensitivity=0.5, minimum_speech_duration=0.0, speech_hold_duration=0.0),
            )
        else:
            network = dfn_record(net)
            persistent, stack, heap = dfn_arena_bytes(cfg)
            if cfg.speaker_fusion is not None:
                kind = R.TseEnhancement
                metadata.setdefault("max_enrollment_frames", 500)
    else:
        raise TypeError(f"no exporter for {type(net).__name__}")
    if sample_rate is None:
        raise TypeError("sample_rate is required for this network")
    meta = kind(
        stft=stft(sample_rate, fft_size, hop_size or fft_size // 2),
        lookahead_frames=net.lookahead_frames,
        **metadata,
    )
    return R.ModelContainer(
        id=model_id,
        persistent_bytes=persistent,
        stack_bytes=stack,
        heap_bytes=heap,
        network=network,
        metadata=meta,
    )


def _export_titanet(
    net: TitaNet,
    *,
    sample_rate: int | None,
    hop_size: int | None,
    model_id: str,
    max_frames: int = ENROLLMENT_MAX_FRAMES,
    min_frames: int = 1,
) -> R.ModelContainer:
    """`Enrollment` metadata: sizes (max_frames, min_frames, 192, 0); the STFT is the
    configuration's (the mel filter bank is built for it)."""
    cfg = net.config
    for name, value, own in (
        ("sample_rate", sample_rate, cfg.sample_rate),
        ("hop_size", hop_size, cfg.hop_size),
    ):
        if value not in (None, own):
            raise ValueError(f"the network was built for {name} {own}, not {value}")
    if not 1 <= max_frames <= 1 << 20 or not 0 <= min_frames <= max_frames:
        raise ValueError(
            f"max_frames {max_frames} must lie in 1..{1 << 20} and min_frames {min_frames} in 0..max_frames"
        )
    persistent, stack, heap = titanet_arena_bytes(max_frames, cfg.bins)
    meta = R.Enrollment(
        stft=stft(cfg.sample_rate, cfg.fft_size, cfg.hop_size),
        sizes=[max_frames, min_frames, net.embedding_size, 0],
    )
    return R.ModelContainer(
        id=model_id,
        persistent_bytes=persistent,
        stack_bytes=stack,
        heap_bytes=heap,
        network=titanet_record(net),
        metadata=meta,
    )


def save(net: nn.Module, path, **kw) -> bytes:
    """Exports `net` (see `export`) to `path`; returns the file's bytes."""
    return container.save(export(net, **kw), path)


def _copy_into(live, stored, where: str = "network") -> None:
    """Copies a decoded record's arrays into the tensors of a record of the same shape whose
    leaves are a module's parameters."""
    if isinstance(live, torch.Tensor):
        if stored is None or tuple(stored.shape) != tuple(live.shape):
            raise ValueError(
                f"{where}: stored {None if stored is None else stored.shape}, module has {tuple(live.shape)}"
            )
        with torch.no_grad():
            live.copy_(torch.from_numpy(np.array(stored, np.float32)))
    elif isinstance(live, (list, tuple)):
        for i, (a, b) in enumerate(zip(live, stored)):
            _copy_into(a, b, f"{where}[{i}]")
    elif isinstance(live, Record):
        for name, _ in live.FIELDS:
            _copy_into(getattr(live, name), getattr(stored, name), f"{where}.{name}")
    elif live is None and stored is not None and not isinstance(stored, (int, float, enum.Enum)):
        raise ValueError(f"{where}: the file carries a tensor the module has no place for")


def import_fast_enhancer(path) -> tuple[FastEnhancer, R.StftConfig]:
    """A FastEnhancer model file back as the reference module (eval mode, state reset) and the
    STFT it runs at: the inverse of `save`."""
    model = container.load(path)
    record = model.network
    if not isinstance(record, R.FastEnhancer):
        raise TypeError(f"{path}: holds a {type(record).__name__} network, not a FastEnhancer")
    hyper = {h: int(getattr(record, h)) for h in R.FAST_ENHANCER_HYPER}
    with_bias = record.input_block.conv.bias is not None
    linear_bias = record.bottleneck_linear_in.bias is not None
    net = FastEnhancer(
        FastEnhancerConfig(
            **hyper,
            activation=Activation(int(record.activation)),
            conv_bias=with_bias,
            linear_bias=linear_bias,
        )
    )
    token = _leaf_fn.set(lambda t: t)
    try:
        live = fast_enhancer_record(net)
    finally:
        _leaf_fn.reset(token)
    _copy_into(live, record)
    net.eval()
    net.reset()
    return net, model.metadata.stft
