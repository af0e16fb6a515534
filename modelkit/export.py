"""Reference networks -> .zormodel files.

An exporter walks a reference module (its parameters are named and ordered after the records),
writes the network record, the metadata with the network's true output lag, and arena sizes
that bound what the engine's forward step can ever take: every temporary and every layer output
of one call counted as if none were released, so neither the stack nor the heap can run out
whatever the release order.
"""

from __future__ import annotations

import math

import numpy as np
from torch import nn

from . import container
from . import records as R
from .reference import FastEnhancer, FastEnhancerConfig, Passthrough

_ARENA_ALIGN = 64  # bytes; every arena allocation is rounded up to it
_F32 = 4


def _array(t) -> np.ndarray:
    return t.detach().cpu().numpy().astype(np.float32, copy=True)


def _opt(t):
    return None if t is None else _array(t)


def _linear(m: nn.Linear | nn.Conv2d) -> R.LinearParams:
    return R.LinearParams(weight=_array(m.weight), bias=_opt(m.bias))


def _norm(m: nn.BatchNorm2d) -> R.BatchNormParams:
    return R.BatchNormParams(weight=_array(m.weight), bias=_array(m.bias),
                             running_mean=_array(m.running_mean), running_var=_array(m.running_var))


def _block(m, *, conv_only: bool = False) -> R.Conv2dNormActParams:
    if conv_only:
        return R.Conv2dNormActParams(conv=_linear(m.conv))
    return R.Conv2dNormActParams(
        conv=_linear(m.conv),
        pointwise=None if m.pointwise is None else _linear(m.pointwise),
        norm=None if m.norm is None else _norm(m.norm))


def _gru(m: nn.GRU) -> list[R.GruLayerParams]:
    def get(name: str, layer: int):
        return _opt(getattr(m, f"{name}_l{layer}", None))

    return [R.GruLayerParams(weight_ih=get("weight_ih", l), weight_hh=get("weight_hh", l),
                             bias_ih=get("bias_ih", l), bias_hh=get("bias_hh", l))
            for l in range(m.num_layers)]


def _padded(items: list, n: int = 8) -> list:
    return items + [None] * (n - len(items))


def fast_enhancer_record(net: FastEnhancer) -> R.FastEnhancer:
    cfg = net.config
    h = dict(zip(R.FAST_ENHANCER_HYPER, cfg.hyper_parameters()))
    blocks = [R.RnnFormerBlockParams(gru=_gru(b.gru), a=_linear(b.a), b=_linear(b.b), c=_linear(b.c),
                                     d=_linear(b.d)) for b in net.rnnformer]
    layers = [R.DecoderLayerParams(block1=_block(layer.block1), block2=_block(layer.block2))
              for layer in net.decoder_layer_blocks]
    return R.FastEnhancer(
        **h, activation=R.Activation(int(cfg.activation)), encoder_count=len(net.encoder_stage_blocks),
        input_block=_block(net.input_block),
        encoder_stage_blocks=_padded([_block(s) for s in net.encoder_stage_blocks]),
        bottleneck_linear_in=_linear(net.bottleneck_linear_in), bottleneck_linear_out=_linear(net.bottleneck_linear_out),
        bottleneck_block_in=_block(net.bottleneck_block_in), bottleneck_block_out=_block(net.bottleneck_block_out),
        rnnformer=blocks, decoder_count=len(layers), merge_block=_block(net.merge_block),
        upsample_block=_block(net.upsample_block, conv_only=True), decoder_layer_blocks=_padded(layers))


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


def fast_enhancer_arena_bytes(cfg: FastEnhancerConfig) -> tuple[int, int, int]:
    """(persistent, stack, heap) bytes for one FastEnhancer runner."""
    c, w, q, t = cfg.channels, cfg.rnnformer_width, cfg.rnnformer_freqs, cfg.frames
    fh, fp, frames = cfg.fft_size // 2, cfg.encoder_positions, cfg.encoder_lookahead + 1
    b = _Budget()

    def conv(cin: int, cout: int, time: int, fin: int, fout: int, kt: int, kf: int) -> None:
        padded = cin * (time + kt - 1) * (fin + kf - 1)
        b.layer(padded, cout * time * fout, cin * kt * kf * time * fout)

    conv(2, c, frames, fh, fp, 1, cfg.input_freq_kernel)
    for k in range(cfg.encoder_stages):
        conv(c, c, frames, fp, fp, frames if k < cfg.lookahead_stages else 1, cfg.encoder_freq_kernel)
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


def stft(sample_rate: int, fft_size: int, hop_size: int) -> R.StftConfig:
    return R.StftConfig(sample_rate=sample_rate, fft_size=fft_size, window_size=fft_size,
                        window_type=R.WindowType.HANN, window_symmetry=R.WindowSymmetry.PERIODIC,
                        hop_size=hop_size)


def export(net: nn.Module, *, sample_rate: int, hop_size: int | None = None,
           model_id: str = "modelkit-export", **metadata) -> R.ModelContainer:
    """The model container of a reference network with `Enhancement` metadata.

    `hop_size` defaults to half the FFT; `metadata` takes the optional fields of the metadata
    record (default enhancement level, VAD and dynamic-mix settings). `lookahead_frames` is
    always the network's own output lag.
    """
    if "lookahead_frames" in metadata:
        raise TypeError("lookahead_frames is the network's own output lag and cannot be set")
    fft_size = net.config.fft_size
    if isinstance(net, FastEnhancer):
        network = fast_enhancer_record(net)
        persistent, stack, heap = fast_enhancer_arena_bytes(net.config)
    elif isinstance(net, Passthrough):
        network, (persistent, stack, heap) = R.Passthrough(), (0, 0, 0)
    else:
        raise TypeError(f"no exporter for {type(net).__name__}")
    meta = R.Enhancement(stft=stft(sample_rate, fft_size, hop_size or fft_size // 2),
                         lookahead_frames=net.lookahead_frames, **metadata)
    return R.ModelContainer(id=model_id, persistent_bytes=persistent, stack_bytes=stack,
                            heap_bytes=heap, network=network, metadata=meta)


def save(net: nn.Module, path, **kw) -> bytes:
    """Exports `net` (see `export`) to `path`; returns the file's bytes."""
    return container.save(export(net, **kw), path)
