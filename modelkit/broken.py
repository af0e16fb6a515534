"""Deliberately broken containers, one per defect the reader must refuse, with the outcome the
engine must report. `CASES` maps a case name to (expected status, container error kind or None
for checks made after decoding, builder)."""

from __future__ import annotations

import struct
import zlib

import numpy as np

from . import examples as E
from . import records as R
from .container import MAGIC, Corruption, assemble, encode_metadata, write_container
from .schema import Duration, RawBytes, TensorRef, encode_varint

OK = 0
MODEL_INVALID = 100
VERSION_UNSUPPORTED = 101

BAD_MAGIC = bytes([0xD3, 0x5A, 0x7E, 0x91, 0x0C])


def base() -> R.ModelContainer:
    return E.model(R.Passthrough(), E.enhancement(E.stft(16000, 320, 160)))


def with_tensor(tensor) -> R.ModelContainer:
    """A Dfn model whose ERB filter bank is `tensor`."""
    network = E.dfn()
    network.erb_filter_bank = tensor
    return E.model(network, E.enhancement(E.stft(16000, 32, 16)))


def corrupt(**kw) -> bytes:
    return write_container(base(), Corruption(**kw))


def framed_raw(header_fields: bytes, body: bytes) -> bytes:
    """A container whose header after the magic is `header_fields` verbatim."""
    header = MAGIC + header_fields
    return struct.pack("<H", len(header)) + header + body


def header_crc_ok(version_field: bytes, body: bytes) -> bytes:
    covered = MAGIC + version_field + encode_varint(len(body)) + encode_varint(zlib.crc32(body), 32)
    return framed_raw(covered[5:] + encode_varint(zlib.crc32(covered), 32), body)


def no_padding() -> bytes:
    """A container whose metadata ends exactly on a 64-byte boundary of the file."""
    for n in range(64):
        m = base()
        m.id = "x" * n
        metadata, region = encode_metadata(m)
        data = assemble(metadata, region)
        h = struct.unpack_from("<H", data)[0]
        if (6 + h + len(metadata)) % 64 == 0:
            assert len(data) == 6 + h + len(metadata)
            return data
    raise AssertionError("no id length gives an aligned metadata end")


def with_metadata(metadata) -> bytes:
    return write_container(E.model(R.Passthrough(), metadata))


def stft_model(**kw) -> bytes:
    cfg = E.stft(16000, 320, 160)
    for k, v in kw.items():
        setattr(cfg, k, v)
    return with_metadata(E.enhancement(cfg))


def fast_enhancer_without_stage() -> bytes:
    net = E.fast_enhancer()
    net.encoder_stage_blocks[1] = None
    return write_container(E.model(net, E.enhancement(E.stft(16000, 32, 16))))


def dfn_with(**kw) -> bytes:
    net = E.dfn()
    for k, v in kw.items():
        setattr(net, k, v)
    return write_container(E.model(net, E.enhancement(E.stft(16000, 32, 16))))


def bad_variant(field: str) -> bytes:
    m = base()
    setattr(m, field, RawBytes(encode_varint(7, 32)))
    return write_container(m)


def utf8_id(raw: bytes) -> bytes:
    m = base()
    m.id = RawBytes(encode_varint(len(raw)) + raw)
    return write_container(m)


def enhancement_with(**kw) -> bytes:
    md = E.enhancement(E.stft(16000, 320, 160))
    for k, v in kw.items():
        setattr(md, k, v)
    return with_metadata(md)


def vad_with_fast_enhancer() -> bytes:
    return write_container(
        E.model(
            E.fast_enhancer(),
            R.Vad(stft=E.stft(16000, 32, 16), lookahead_frames=0, vad=E.vad_config()),
        )
    )


CASES = {
    # name: (status, container error kind or None, builder)
    "empty": (MODEL_INVALID, "Decode", lambda: b""),
    "one-byte": (MODEL_INVALID, "Decode", lambda: b"\x05"),
    "header-past-end": (MODEL_INVALID, "Decode", lambda: struct.pack("<H", 40) + MAGIC),
    "header-shorter-than-magic": (
        MODEL_INVALID,
        "Decode",
        lambda: struct.pack("<H", 3) + MAGIC[:3],
    ),
    "header-fields-truncated": (MODEL_INVALID, "Decode", lambda: framed_raw(b"\x07", b"")),
    "varint-tag-254": (MODEL_INVALID, "Decode", lambda: framed_raw(b"\xfe" + bytes(16), b"")),
    "u32-version-in-u64-form": (
        MODEL_INVALID,
        "Decode",
        lambda: framed_raw(b"\xfd" + struct.pack("<Q", 7) + bytes(8), b""),
    ),
    "wrong-magic": (MODEL_INVALID, "BadMagic", lambda: corrupt(magic=BAD_MAGIC)),
    "wrong-magic-version-6": (
        MODEL_INVALID,
        "BadMagic",
        lambda: corrupt(magic=BAD_MAGIC, version=6),
    ),
    "version-6": (VERSION_UNSUPPORTED, "UnsupportedVersion", lambda: corrupt(version=6)),
    "version-8": (VERSION_UNSUPPORTED, "UnsupportedVersion", lambda: corrupt(version=8)),
    "header-crc": (MODEL_INVALID, "HeaderChecksumMismatch", lambda: corrupt(header_crc_xor=1)),
    "body-crc": (MODEL_INVALID, "BodyChecksumMismatch", lambda: corrupt(body_crc_xor=0x80000000)),
    "appended-byte": (MODEL_INVALID, "SizeMismatch", lambda: corrupt(append=b"\0")),
    "body-len-short": (MODEL_INVALID, "SizeMismatch", lambda: corrupt(body_len_delta=-1)),
    "body-shorter-than-metadata-len": (
        MODEL_INVALID,
        "Decode",
        lambda: header_crc_ok(b"\x07", b"\x01\x00"),
    ),
    "metadata-len-past-body": (
        MODEL_INVALID,
        "Decode",
        lambda: header_crc_ok(b"\x07", struct.pack("<I", 9) + b"abc"),
    ),
    "padding-short": (MODEL_INVALID, "Decode", lambda: corrupt(padding_shortfall=1)),
    "trailing-metadata": (MODEL_INVALID, "Decode", lambda: corrupt(metadata_extra=b"\0")),
    "metadata-truncated": (
        MODEL_INVALID,
        "Decode",
        lambda: assemble(encode_metadata(base())[0][:-1], b""),
    ),
    "bad-option-tag": (
        MODEL_INVALID,
        "Decode",
        lambda: enhancement_with(default_enhancement_level=RawBytes(b"\x02")),
    ),
    "bad-network-index": (MODEL_INVALID, "Decode", lambda: bad_variant("network")),
    "bad-metadata-index": (MODEL_INVALID, "Decode", lambda: bad_variant("metadata")),
    "bad-activation-index": (
        MODEL_INVALID,
        "Decode",
        lambda: dfn_with(erb_activation=RawBytes(b"\x01\x07")),
    ),
    "bad-bool": (MODEL_INVALID, "Decode", lambda: dfn_with(separable=RawBytes(b"\x02"))),
    "bad-window-type": (MODEL_INVALID, "Decode", lambda: stft_model(window_type=RawBytes(b"\x01"))),
    "invalid-utf8-id": (MODEL_INVALID, "Decode", lambda: utf8_id(b"ab\xff")),
    "surrogate-utf8-id": (MODEL_INVALID, "Decode", lambda: utf8_id(b"\xed\xa0\x80")),
    "id-with-nul": (MODEL_INVALID, None, lambda: utf8_id(b"a\0b")),
    "duration-overflow": (
        MODEL_INVALID,
        "Decode",
        lambda: enhancement_with(
            vad=R.VadConfig(
                sensitivity=1.0,
                minimum_speech_duration=Duration((1 << 64) - 1, 1_999_999_999),
                speech_hold_duration=Duration(),
            )
        ),
    ),
    "tensor-past-region": (
        MODEL_INVALID,
        "Decode",
        lambda: write_container(with_tensor(TensorRef(0, 1 << 40, 1, (1, 1, 1, 1), (0, 0, 0, 1)))),
    ),
    "tensor-end-before-start": (
        MODEL_INVALID,
        "Decode",
        lambda: write_container(with_tensor(TensorRef(8, 4, 1, (1, 1, 1, 1), (0, 0, 0, 1)))),
    ),
    "tensor-odd-length": (
        MODEL_INVALID,
        "Decode",
        lambda: write_container(with_tensor(TensorRef(0, 6, 1, (1, 1, 1, 1), (0, 0, 0, 1)))),
    ),
    "tensor-unaligned": (
        MODEL_INVALID,
        "Decode",
        lambda: write_container(with_tensor(TensorRef(2, 6, 1, (1, 1, 1, 1), (0, 0, 0, 1)))),
    ),
    "tensor-ndim-0": (
        MODEL_INVALID,
        "Decode",
        lambda: write_container(with_tensor(TensorRef(0, 4, 0, (1, 1, 1, 1), (0, 0, 0, 1)))),
    ),
    "tensor-ndim-5": (
        MODEL_INVALID,
        "Decode",
        lambda: write_container(with_tensor(TensorRef(0, 4, 5, (1, 1, 1, 1), (0, 0, 0, 1)))),
    ),
    "tensor-shape-past-elements": (
        MODEL_INVALID,
        "Decode",
        lambda: write_container(with_tensor(TensorRef(0, 20, 2, (1, 1, 2, 3), (0, 0, 3, 1)))),
    ),
    "tensor-stride-overflow": (
        MODEL_INVALID,
        "Decode",
        lambda: write_container(with_tensor(TensorRef(0, 8, 1, (1, 1, 1, 2), (0, 0, 0, 1 << 63)))),
    ),
    "tensor-shape-overflow": (
        MODEL_INVALID,
        "Decode",
        lambda: write_container(
            with_tensor(TensorRef(0, 4, 2, (1, 1, 1 << 40, 1 << 40), (0, 0, 0, 0)))
        ),
    ),
    "stft-rate-0": (MODEL_INVALID, None, lambda: stft_model(sample_rate=0)),
    "stft-hop-0": (MODEL_INVALID, None, lambda: stft_model(hop_size=0)),
    "stft-fft-0": (MODEL_INVALID, None, lambda: stft_model(fft_size=0, window_size=0)),
    "stft-fft-past-transform-limit": (
        MODEL_INVALID,
        None,
        lambda: stft_model(fft_size=1 << 18, window_size=1 << 18),
    ),
    "stft-hop-past-fft": (MODEL_INVALID, None, lambda: stft_model(hop_size=321)),
    "stft-window-past-fft": (MODEL_INVALID, None, lambda: stft_model(window_size=321)),
    "stft-symmetric-window-1": (
        MODEL_INVALID,
        None,
        lambda: stft_model(window_size=1, window_symmetry=R.WindowSymmetry.SYMMETRIC),
    ),
    "analysis-min-past-window": (
        MODEL_INVALID,
        None,
        lambda: with_metadata(
            R.Analysis(stft=E.stft(16000, 512, 256), window_frames=10, min_frames=11)
        ),
    ),
    "fast-enhancer-missing-stage": (MODEL_INVALID, None, fast_enhancer_without_stage),
    "fast-enhancer-stride-0": (
        MODEL_INVALID,
        None,
        lambda: write_container(
            E.model(_set(E.fast_enhancer(), freq_stride=0), E.enhancement(E.stft(16000, 32, 16)))
        ),
    ),
    "dfn-transposed-upsampling": (
        MODEL_INVALID,
        None,
        lambda: dfn_with(upsample=R.UpsampleConv.TRANSPOSED),
    ),
    "dfn-groups-0": (MODEL_INVALID, None, lambda: dfn_with(groups=0)),
    "dfn-vad-head-without-decoder": (
        MODEL_INVALID,
        None,
        lambda: dfn_with(vad=R.NetworkVadConfig(source=0, channels=2, kernel=[1, 3], blocks=0)),
    ),
    "dfn-vad-head-time-kernel": (
        MODEL_INVALID,
        None,
        lambda: dfn_with(
            vad=R.NetworkVadConfig(source=0, channels=2, kernel=[2, 3], blocks=1),
            vad_decoder=E.dfn(vad_head=True).vad_decoder,
        ),
    ),
    "dfn-vad-head-source": (
        MODEL_INVALID,
        None,
        lambda: dfn_with(
            vad=R.NetworkVadConfig(source=1, channels=2, kernel=[1, 3], blocks=1),
            vad_decoder=E.dfn(vad_head=True).vad_decoder,
        ),
    ),
    "fast-enhancer-linear-shape": (
        MODEL_INVALID,
        None,
        lambda: write_container(
            E.model(
                _set(
                    E.fast_enhancer(),
                    bottleneck_linear_in=R.LinearParams(weight=np.zeros((4, 7), np.float32)),
                ),
                E.enhancement(E.stft(16000, 32, 16)),
            )
        ),
    ),
    "fast-enhancer-conv-rank": (
        MODEL_INVALID,
        None,
        lambda: write_container(
            E.model(
                _set(
                    E.fast_enhancer(),
                    merge_block=R.Conv2dNormActParams(
                        conv=R.LinearParams(weight=np.zeros((4, 8), np.float32)),
                        norm=E.Weights().norm(4),
                    ),
                ),
                E.enhancement(E.stft(16000, 32, 16)),
            )
        ),
    ),
    "fast-enhancer-missing-norm": (
        MODEL_INVALID,
        None,
        lambda: write_container(
            E.model(
                _set(E.fast_enhancer(), input_block=E.Weights().block(4, 2, 1, 3, norm=False)),
                E.enhancement(E.stft(16000, 32, 16)),
            )
        ),
    ),
    "dfn-filter-bank-shape": (
        MODEL_INVALID,
        None,
        lambda: dfn_with(erb_filter_bank=np.zeros((16, 8), np.float32)),
    ),
    "dfn-separable-without-pointwise": (MODEL_INVALID, None, lambda: dfn_with(separable=True)),
    "dfn-gru-bias-shape": (
        MODEL_INVALID,
        None,
        lambda: dfn_with(
            df_decoder_gru=R.SqueezedGruParams(
                input=E.Weights().grouped(8, 8, 2),
                gru=[_set(E.Weights().gru_layer(8, 8), bias_ih=np.zeros(23, np.float32))],
            )
        ),
    ),
    # Accepted files.
    "dfn-separable": (
        OK,
        None,
        lambda: write_container(
            E.model(E.dfn(separable=True), E.enhancement(E.stft(16000, 32, 16)))
        ),
    ),
    "extra-header-bytes": (OK, None, lambda: corrupt(header_extra=b"\x01\x02\x03")),
    "no-padding": (OK, None, no_padding),
    "vad-metadata-with-fast-enhancer": (OK, None, vad_with_fast_enhancer),
    "tensor-broadcast-stride-0": (
        OK,
        None,
        lambda: write_container(with_tensor(TensorRef(0, 4, 2, (1, 1, 17, 8), (0, 0, 0, 0)))),
    ),
    "tensor-empty-dimension": (
        OK,
        None,
        lambda: write_container(
            E.model(
                _set(
                    E.titanet(width=1 / 64),
                    mel_filter_bank=TensorRef(0, 0, 2, (1, 1, 0, 80), (0, 0, 80, 1)),
                ),
                R.Enrollment(stft=E.stft(16000, 512, 160), sizes=[100, 1, 192, 0]),
            )
        ),
    ),
}


def _set(record, **kw):
    for k, v in kw.items():
        setattr(record, k, v)
    return record


def valid_cases() -> dict:
    from .container import write_container as wc

    return {name: (OK, None, (lambda m=m: wc(m))) for name, m in E.every_variant().items()}


def all_cases() -> dict:
    return {**valid_cases(), **CASES}


__all__ = ["CASES", "all_cases", "valid_cases", "np"]
