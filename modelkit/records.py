"""Every record of a .zormodel file, in file order. Field names follow the engine's records."""

from __future__ import annotations

import enum

from .schema import (
    BOOL,
    DURATION,
    F32_,
    STR,
    TENSOR,
    U32,
    U64,
    EnumCodec,
    Fixed,
    Opt,
    Record,
    Slots,
    Variant,
    opt,
    rec,
)


class Activation(enum.IntEnum):
    RELU = 0
    LEAKY_RELU = 1
    GELU = 2
    SIGMOID = 3
    SILU = 4
    TANH = 5
    IDENTITY = 6


class UpsampleConv(enum.IntEnum):
    PIXEL_SHUFFLE = 0
    TRANSPOSED = 1


class WindowType(enum.IntEnum):
    HANN = 0


class WindowSymmetry(enum.IntEnum):
    PERIODIC = 0
    SYMMETRIC = 1


ACTIVATION = EnumCodec(Activation, "Activation")
PAIR = Fixed(U64, 2)

# ---- Layer records ---------------------------------------------------------------------------


class LinearParams(Record):
    """Linear (Out x In) or 2-D convolution (C_out x C_in/groups x kH x kW) weight, bias."""

    FIELDS = [("weight", TENSOR), ("bias", opt(TENSOR, "Tensor"))]


Conv2dParams = LinearParams


class BatchNormParams(Record):
    FIELDS = [
        ("weight", TENSOR),
        ("bias", TENSOR),
        ("running_mean", TENSOR),
        ("running_var", TENSOR),
    ]


class GruLayerParams(Record):
    FIELDS = [
        ("weight_ih", TENSOR),
        ("weight_hh", TENSOR),
        ("bias_ih", opt(TENSOR, "Tensor")),
        ("bias_hh", opt(TENSOR, "Tensor")),
    ]


GRU = Slots(rec(GruLayerParams), 4, "GruLayerParams")
GROUPED_LINEAR = Slots(rec(LinearParams), 8, "LinearParams")


class Conv2dNormActParams(Record):
    FIELDS = [
        ("conv", rec(LinearParams)),
        ("pointwise", opt(LinearParams)),
        ("norm", opt(BatchNormParams)),
    ]


CNA = rec(Conv2dNormActParams)

# ---- FastEnhancer -----------------------------------------------------------------------------

FAST_ENHANCER_HYPER = [
    "fft_size",
    "channels",
    "input_freq_kernel",
    "freq_stride",
    "decoder_freq_kernel",
    "decoder_layers",
    "encoder_freq_kernel",
    "encoder_lookahead",
    "encoder_stages",
    "lookahead_stages",
    "frames",
    "rnnformer_blocks",
    "rnnformer_width",
    "rnnformer_freqs",
    "rnnformer_hidden",
]


class RnnFormerBlockParams(Record):
    FIELDS = [
        ("gru", GRU),
        ("a", rec(LinearParams)),
        ("b", rec(LinearParams)),
        ("c", rec(LinearParams)),
        ("d", rec(LinearParams)),
    ]


class DecoderLayerParams(Record):
    FIELDS = [("block1", CNA), ("block2", CNA)]


class FastEnhancer(Record):
    FIELDS = [(h, U64) for h in FAST_ENHANCER_HYPER] + [
        ("activation", ACTIVATION),
        ("encoder_count", U64),
        ("input_block", CNA),
        ("encoder_stage_blocks", Fixed(opt(Conv2dNormActParams), 8)),
        ("bottleneck_linear_in", rec(LinearParams)),
        ("bottleneck_linear_out", rec(LinearParams)),
        ("bottleneck_block_in", CNA),
        ("bottleneck_block_out", CNA),
        ("rnnformer", Slots(rec(RnnFormerBlockParams), 8, "RnnFormerBlockParams")),
        ("decoder_count", U64),
        ("merge_block", CNA),
        ("upsample_block", CNA),
        ("decoder_layer_blocks", Fixed(opt(DecoderLayerParams), 8)),
    ]


# ---- Deep filtering ---------------------------------------------------------------------------

DFN_COMMON = [
    ("fft_size", U64),
    ("hop_size", U64),
    ("erb_bands", U64),
    ("df_bins", U64),
    ("df_order", U64),
    ("df_lookahead", U64),
    ("conv_lookahead", U64),
    ("input_kernel", PAIR),
    ("kernel", PAIR),
    ("channels", U64),
]


class SpeakerFusionConfig(Record):
    FIELDS = [("speaker_embedding_size", U64), ("hidden_size", U64)]


class NetworkVadConfig(Record):
    """VAD head of a Dfn network: source (0 = frame embedding), C_v, block kernel (time 1),
    further blocks, block lookahead (0)."""

    FIELDS = [
        ("source", U64),
        ("channels", U64),
        ("kernel", PAIR),
        ("blocks", U64),
        ("lookahead", U64),
    ]


class DfnVadHeadConfig(Record):
    """VAD head of a DfnVad network (four u64): C_v, block kernel (time 1, frequency),
    further blocks."""

    FIELDS = [("channels", U64), ("kernel", PAIR), ("blocks", U64)]


class SqueezedGruParams(Record):
    FIELDS = [
        ("input", GROUPED_LINEAR),
        ("gru", GRU),
        ("output", Opt(GROUPED_LINEAR, "GroupedLinearParams")),
    ]


class DfnEncoderParams(Record):
    FIELDS = [
        ("erb_convs", Fixed(CNA, 4)),
        ("df_convs", Fixed(CNA, 2)),
        ("df_linear", GROUPED_LINEAR),
        ("gru", rec(SqueezedGruParams)),
    ]


class VadDecoderParams(Record):
    FIELDS = [
        ("first_block", CNA),
        ("linear1", rec(LinearParams)),
        ("linear2", rec(LinearParams)),
        ("blocks", Slots(CNA, 4, "Conv2dNormActParams")),
    ]


class FilmFusionParams(Record):
    FIELDS = [("linear1", rec(LinearParams)), ("linear2", rec(LinearParams))]


class Dfn(Record):
    FIELDS = DFN_COMMON + [
        ("separable", BOOL),
        ("upsample", EnumCodec(UpsampleConv, "UpsampleConv")),
        ("embedding_size", U64),
        ("encoder_layers", U64),
        ("erb_decoder_layers", U64),
        ("df_decoder_layers", U64),
        ("groups", U64),
        ("erb_activation", Opt(ACTIVATION, "Activation")),
        ("df_activation", Opt(ACTIVATION, "Activation")),
        ("speaker_fusion", opt(SpeakerFusionConfig)),
        ("vad", opt(NetworkVadConfig, "VadConfig")),
        ("erb_filter_bank", TENSOR),
        ("encoder", rec(DfnEncoderParams)),
        ("erb_decoder_gru", rec(SqueezedGruParams)),
        ("erb_decoder_convs", Fixed(CNA, 8)),
        ("df_decoder_gru", rec(SqueezedGruParams)),
        ("df_decoder_conv", CNA),
        ("df_output", GROUPED_LINEAR),
        ("vad_decoder", opt(VadDecoderParams)),
        ("film", opt(FilmFusionParams)),
        ("inverse_erb", TENSOR),
    ]


class DfnVad(Record):
    FIELDS = DFN_COMMON + [
        ("separable", BOOL),
        ("embedding_size", U64),
        ("encoder_layers", U64),
        ("groups", U64),
        ("vad", rec(DfnVadHeadConfig)),
        ("erb_filter_bank", TENSOR),
        ("encoder", rec(DfnEncoderParams)),
        ("vad_decoder", rec(VadDecoderParams)),
    ]


# ---- Speaker embedding ------------------------------------------------------------------------


class JasperConvBlockParams(Record):
    FIELDS = [
        ("depthwise", rec(LinearParams)),
        ("pointwise", rec(LinearParams)),
        ("norm", rec(BatchNormParams)),
    ]


class JasperResidualParams(Record):
    FIELDS = [("pointwise", rec(LinearParams)), ("norm", rec(BatchNormParams))]


class JasperBlockParams(Record):
    FIELDS = [
        ("sub_blocks", Slots(rec(JasperConvBlockParams), 3, "JasperConvBlockParams")),
        ("se_reduce", rec(LinearParams)),
        ("se_expand", rec(LinearParams)),
        ("residual", opt(JasperResidualParams)),
    ]


class TitaNet(Record):
    FIELDS = [
        ("mel_filter_bank", TENSOR),
        ("blocks", Slots(rec(JasperBlockParams), 5, "JasperBlockParams")),
        ("attention_in", rec(LinearParams)),
        ("attention_norm", rec(BatchNormParams)),
        ("attention_out", rec(LinearParams)),
        ("pool_norm", rec(BatchNormParams)),
        ("projection", rec(LinearParams)),
    ]


# ---- Analysis networks ------------------------------------------------------------------------


class LayerConfig(Record):
    """Head geometry: up to three hidden sizes, the output size, hidden and output activation,
    dropout (training only)."""

    FIELDS = [
        ("hidden_sizes", Fixed(Opt(U64, "u64"), 3)),
        ("output_size", U64),
        ("hidden_activation", ACTIVATION),
        ("output_activation", ACTIVATION),
        ("dropout", F32_),
    ]


LINEAR_STACK = Slots(rec(LinearParams), 4, "LinearParams")


class ConvBnParams(Record):
    FIELDS = [("conv", rec(LinearParams)), ("norm", rec(BatchNormParams))]


class AudioInsightCrnn(Record):
    FIELDS = [
        (
            "sizes",
            Fixed(U64, 5),
        ),  # input_bins, segment_frames, segment_hop, base_channels, gru_hidden
        ("pairs", Fixed(PAIR, 4)),  # conv kernel, conv padding, pool kernel, pool stride
        ("gru_sizes", Fixed(U64, 3)),  # gru_layers, gru_input, pooled_freqs
        ("score_count", U64),
        ("quality_head", rec(LayerConfig)),
        ("risk_head", rec(LayerConfig)),
        ("stages", Fixed(rec(ConvBnParams), 6)),
        ("gru", GRU),
        ("quality_layers", LINEAR_STACK),
        ("risk_layers", LINEAR_STACK),
    ]


class UnetEncoderStageParams(Record):
    FIELDS = [("first", rec(ConvBnParams)), ("second", rec(ConvBnParams))]


class ObservabilityUnet(Record):
    FIELDS = [
        ("sizes", Fixed(U64, 3)),  # input_bins, base_channels, stage_count
        ("kernel", PAIR),
        ("attention_sizes", Fixed(U64, 3)),  # attention_dim, pooled_freqs, score_count
        ("quality_head", rec(LayerConfig)),
        ("risk_head", rec(LayerConfig)),
        ("stages", Slots(rec(UnetEncoderStageParams), 8, "UnetEncoderStageParams")),
        ("attention", rec(LinearParams)),
        ("quality_layers", LINEAR_STACK),
        ("risk_layers", LINEAR_STACK),
    ]


class Passthrough(Record):
    FIELDS = []


NETWORKS = [AudioInsightCrnn, Passthrough, Dfn, DfnVad, FastEnhancer, ObservabilityUnet, TitaNet]
MODEL_NETWORK = Variant("ModelNetwork", NETWORKS, default=NETWORKS.index(Passthrough))

# ---- Metadata ---------------------------------------------------------------------------------


class StftConfig(Record):
    FIELDS = [
        ("sample_rate", U32),
        ("fft_size", U64),
        ("window_size", U64),
        ("window_type", EnumCodec(WindowType, "WindowType")),
        ("window_symmetry", EnumCodec(WindowSymmetry, "WindowSymmetry")),
        ("hop_size", U64),
    ]


class VadConfig(Record):
    FIELDS = [
        ("sensitivity", F32_),
        ("minimum_speech_duration", DURATION),
        ("speech_hold_duration", DURATION),
    ]


class DynamicOaConfig(Record):
    FIELDS = [
        ("smoothing_time", DURATION),
        ("minimum_speech_duration", DURATION),
        ("speech_hold_duration", DURATION),
        ("vad_threshold_low_clip", F32_),
        ("vad_threshold_max", F32_),
        ("max_dry_wet", F32_),
        ("routing_threshold", F32_),
        ("routing_delay", DURATION),
    ]


class StreamingConfig(Record):
    """hop_frames: frames between streamed windows; history_frames: frames kept before one."""

    FIELDS = [("hop_frames", U64), ("history_frames", U64)]


_ENHANCEMENT_TAIL = [
    ("default_enhancement_level", Opt(F32_, "f32")),
    ("enhancement_level_scale", Opt(F32_, "f32")),
    ("vad", opt(VadConfig)),
    ("dynamic_oa", opt(DynamicOaConfig)),
]


class Enhancement(Record):
    FIELDS = [("stft", rec(StftConfig)), ("lookahead_frames", U64)] + _ENHANCEMENT_TAIL


class TseEnhancement(Record):
    FIELDS = [
        ("stft", rec(StftConfig)),
        ("lookahead_frames", U64),
        ("max_enrollment_frames", U64),
    ] + _ENHANCEMENT_TAIL


class Vad(Record):
    FIELDS = [("stft", rec(StftConfig)), ("lookahead_frames", U64), ("vad", rec(VadConfig))]


class Analysis(Record):
    FIELDS = [
        ("stft", rec(StftConfig)),
        ("window_frames", U64),
        ("min_frames", U64),
        ("risk_weights", Fixed(F32_, 3)),
        ("streaming", opt(StreamingConfig)),
    ]


class LegacyEnhancement(Record):
    FIELDS = []


class Enrollment(Record):
    """sizes: max_frames (enrollment input buffer), min_frames, embedding_size, reserved."""

    FIELDS = [("stft", rec(StftConfig)), ("sizes", Fixed(U64, 4))]


METADATA = [Enhancement, TseEnhancement, Vad, Analysis, LegacyEnhancement, Enrollment]
MODEL_METADATA = Variant("ModelMetadata", METADATA, default=METADATA.index(LegacyEnhancement))


class ModelContainer(Record):
    FIELDS = [
        ("id", STR),
        ("persistent_bytes", U64),
        ("stack_bytes", U64),
        ("heap_bytes", U64),
        ("network", MODEL_NETWORK),
        ("metadata", MODEL_METADATA),
    ]
