// Field-by-field decoding of every record of the metadata section, in file order.

#include "records_decode.h"

#include "tensor_decode.h"

namespace zor::model::detail {

// Overloads are found by argument-dependent lookup from the generic ones (ByteReader lives in
// this namespace), so they are file-local through `static` rather than an unnamed namespace.

// Each record type has one `read` overload; optionals and fixed-capacity slots are generic.

static void read(ByteReader& r, TensorView& t) { t = read_tensor(r); }
// Every u64 field of every record goes through this overload, so it fixes the encoding of all of
// them.
static void read(ByteReader& r, std::uint64_t& v) { v = r.u64(); }
static void read(ByteReader& r, float& v) { v = r.f32(); }
// A pair is two consecutive u64 values, first then second.
static void read(ByteReader& r, U64Pair& p) {
  p.first = r.u64();
  p.second = r.u64();
}

// Nanoseconds of a billion or more are carried into seconds, so 2 s plus 2500000000 ns becomes 4 s
// plus 500000000 ns. A u32 holds at most 4294967295, so at most 4 seconds are carried, and fail is
// called if that addition overflows the u64 seconds.
static void read(ByteReader& r, Duration& d) {
  std::uint64_t seconds = r.u64("duration seconds");
  std::uint32_t nanos = r.u32("duration nanoseconds");
  if (nanos >= 1000000000u) {
    if (__builtin_add_overflow(seconds, nanos / 1000000000u, &seconds))
      fail("Overflow in duration seconds");
    nanos %= 1000000000u;
  }
  d = Duration{seconds, nanos};
}

// The reader is given kActivationCount as the number of alternatives. The resulting index is cast
// straight to Activation, so the enum order is the file order.
static void read(ByteReader& r, Activation& a) {
  a = static_cast<Activation>(r.variant("Activation", kActivationCount));
}

// Names the type in option_tag's messages; types without a specialization are named value.
// NetworkVadConfig and VadConfig share the name VadConfig.
template <typename T>
constexpr const char* kTypeName = "value";
template <>
constexpr const char* kTypeName<TensorView> = "Tensor";
template <>
constexpr const char* kTypeName<std::uint64_t> = "u64";
template <>
constexpr const char* kTypeName<float> = "f32";
template <>
constexpr const char* kTypeName<Activation> = "Activation";
template <>
constexpr const char* kTypeName<LinearParams> = "LinearParams";
template <>
constexpr const char* kTypeName<BatchNormParams> = "BatchNorm2dParams";
template <>
constexpr const char* kTypeName<GruLayerParams> = "GruLayerParams";
template <>
constexpr const char* kTypeName<Conv2dNormActParams> = "Conv2dNormActParams";
template <>
constexpr const char* kTypeName<RnnFormerBlockParams> = "RnnFormerBlockParams";
template <>
constexpr const char* kTypeName<DecoderLayerParams> = "DecoderLayerParams";
template <>
constexpr const char* kTypeName<GroupedLinearParams> = "GroupedLinearParams";
template <>
constexpr const char* kTypeName<SpeakerFusionConfig> = "SpeakerFusionConfig";
template <>
constexpr const char* kTypeName<NetworkVadConfig> = "VadConfig";
template <>
constexpr const char* kTypeName<VadDecoderParams> = "VadDecoderParams";
template <>
constexpr const char* kTypeName<FilmFusionParams> = "FilmFusionParams";
template <>
constexpr const char* kTypeName<JasperConvBlockParams> = "JasperConvBlockParams";
template <>
constexpr const char* kTypeName<JasperResidualParams> = "JasperResidualParams";
template <>
constexpr const char* kTypeName<JasperBlockParams> = "JasperBlockParams";
template <>
constexpr const char* kTypeName<UnetEncoderStageParams> = "UnetEncoderStageParams";
template <>
constexpr const char* kTypeName<VadConfig> = "VadConfig";
template <>
constexpr const char* kTypeName<DynamicOaConfig> = "DynamicOaConfig";
template <>
constexpr const char* kTypeName<StreamingConfig> = "StreamingConfig";

// Declared ahead because non-template overloads below, such as the Conv2dNormActParams one with
// its optional pointwise and norm, read optionals before the definition further down.
template <typename T>
static void read(ByteReader& r, std::optional<T>& o);

// Reads all N elements in order with no length prefix, so N is fixed by the type, not by the file.
template <typename T, std::size_t N>
static void read(ByteReader& r, std::array<T, N>& a) {
  for (auto& x : a) read(r, x);
}

// The count is read first, then all N slot items whatever count says, so every slot is encoded and
// empty ones appear as absent optionals. count is not compared with N here.
template <typename T, std::size_t N>
static void read(ByteReader& r, Slots<T, N>& s) {
  s.count = r.u64("item count");
  read(r, s.items);
}

// Member reads follow the file's field order, so swapping two lines in any record overload changes
// the format.
static void read(ByteReader& r, LinearParams& p) {
  read(r, p.weight);
  read(r, p.bias);
}

static void read(ByteReader& r, BatchNormParams& p) {
  read(r, p.weight);
  read(r, p.bias);
  read(r, p.running_mean);
  read(r, p.running_var);
}

static void read(ByteReader& r, GruLayerParams& p) {
  read(r, p.weight_ih);
  read(r, p.weight_hh);
  read(r, p.bias_ih);
  read(r, p.bias_hh);
}

static void read(ByteReader& r, Conv2dNormActParams& p) {
  read(r, p.conv);
  read(r, p.pointwise);
  read(r, p.norm);
}

static void read(ByteReader& r, RnnFormerBlockParams& p) {
  read(r, p.gru);
  read(r, p.a);
  read(r, p.b);
  read(r, p.c);
  read(r, p.d);
}

static void read(ByteReader& r, DecoderLayerParams& p) {
  read(r, p.block1);
  read(r, p.block2);
}

// The fifteen hyper-parameters are read as u64 in the order of this list, followed by the
// activation and encoder_count, before any weights.
static void read(ByteReader& r, FastEnhancerParams& p) {
  for (std::uint64_t* h :
       {&p.hyper.fft_size, &p.hyper.channels, &p.hyper.input_freq_kernel, &p.hyper.freq_stride,
        &p.hyper.decoder_freq_kernel, &p.hyper.decoder_layers, &p.hyper.encoder_freq_kernel,
        &p.hyper.encoder_lookahead, &p.hyper.encoder_stages, &p.hyper.lookahead_stages,
        &p.hyper.frames, &p.hyper.rnnformer_blocks, &p.hyper.rnnformer_width,
        &p.hyper.rnnformer_freqs, &p.hyper.rnnformer_hidden})
    *h = r.u64();
  read(r, p.activation);
  p.encoder_count = r.u64();
  read(r, p.input_block);
  read(r, p.encoder_stage_blocks);
  read(r, p.bottleneck_linear_in);
  read(r, p.bottleneck_linear_out);
  read(r, p.bottleneck_block_in);
  read(r, p.bottleneck_block_out);
  read(r, p.rnnformer);
  p.decoder_count = r.u64();
  read(r, p.merge_block);
  read(r, p.upsample_block);
  read(r, p.decoder_layer_blocks);
}

// DfnCommon is read first in both DFN records; input_kernel and kernel are U64Pair values, so each
// takes two u64 reads.
static void read(ByteReader& r, DfnCommon& c) {
  read(r, c.fft_size);
  read(r, c.hop_size);
  read(r, c.erb_bands);
  read(r, c.df_bins);
  read(r, c.df_order);
  read(r, c.df_lookahead);
  read(r, c.conv_lookahead);
  read(r, c.input_kernel);
  read(r, c.kernel);
  read(r, c.channels);
}

static void read(ByteReader& r, SpeakerFusionConfig& c) {
  read(r, c.speaker_embedding_size);
  read(r, c.hidden_size);
}

static void read(ByteReader& r, NetworkVadConfig& c) {
  read(r, c.source);
  read(r, c.channels);
  read(r, c.kernel);
  read(r, c.blocks);
  read(r, c.lookahead);
}

// Unlike NetworkVadConfig, this head config has no source or lookahead field.
static void read(ByteReader& r, DfnVadHeadConfig& c) {
  read(r, c.channels);
  read(r, c.kernel);
  read(r, c.blocks);
}

static void read(ByteReader& r, SqueezedGruParams& p) {
  read(r, p.input);
  read(r, p.gru);
  read(r, p.output);
}

static void read(ByteReader& r, DfnEncoderParams& p) {
  read(r, p.erb_convs);
  read(r, p.df_convs);
  read(r, p.df_linear);
  read(r, p.gru);
}

static void read(ByteReader& r, VadDecoderParams& p) {
  read(r, p.first_block);
  read(r, p.linear1);
  read(r, p.linear2);
  read(r, p.blocks);
}

static void read(ByteReader& r, FilmFusionParams& p) {
  read(r, p.linear1);
  read(r, p.linear2);
}

static void read(ByteReader& r, DfnParams& p) {
  read(r, p.common);
  // separable and the upsample variant index sit between common and embedding_size. DfnVadParams
  // has the boolean in the same place but no upsample field.
  p.separable = r.boolean();
  p.upsample = static_cast<UpsampleConv>(r.variant("UpsampleConv", kUpsampleConvCount));
  read(r, p.embedding_size);
  read(r, p.encoder_layers);
  read(r, p.erb_decoder_layers);
  read(r, p.df_decoder_layers);
  read(r, p.groups);
  read(r, p.erb_activation);
  read(r, p.df_activation);
  // Speaker fusion and the VAD config precede all tensors. Both go through the optional overload,
  // so their presence tags are in the file even when absent.
  read(r, p.speaker_fusion);
  read(r, p.vad);
  read(r, p.erb_filter_bank);
  read(r, p.encoder);
  read(r, p.erb_decoder_gru);
  read(r, p.erb_decoder_convs);
  read(r, p.df_decoder_gru);
  read(r, p.df_decoder_conv);
  read(r, p.df_output);
  // The VAD decoder and FiLM weights are optional and follow df_output, with inverse_erb read
  // last.
  read(r, p.vad_decoder);
  read(r, p.film);
  read(r, p.inverse_erb);
}

static void read(ByteReader& r, DfnVadParams& p) {
  read(r, p.common);
  p.separable = r.boolean();
  read(r, p.embedding_size);
  read(r, p.encoder_layers);
  read(r, p.groups);
  read(r, p.vad);
  read(r, p.erb_filter_bank);
  read(r, p.encoder);
  read(r, p.vad_decoder);
}

static void read(ByteReader& r, JasperConvBlockParams& p) {
  read(r, p.depthwise);
  read(r, p.pointwise);
  read(r, p.norm);
}

static void read(ByteReader& r, JasperResidualParams& p) {
  read(r, p.pointwise);
  read(r, p.norm);
}

static void read(ByteReader& r, JasperBlockParams& p) {
  read(r, p.sub_blocks);
  read(r, p.se_reduce);
  read(r, p.se_expand);
  read(r, p.residual);
}

// blocks is a slot array, so its count and every slot's presence tag precede the attention
// weights.
static void read(ByteReader& r, TitaNetParams& p) {
  read(r, p.mel_filter_bank);
  read(r, p.blocks);
  read(r, p.attention_in);
  read(r, p.attention_norm);
  read(r, p.attention_out);
  read(r, p.pool_norm);
  read(r, p.projection);
}

static void read(ByteReader& r, LayerConfig& c) {
  read(r, c.hidden_sizes);
  read(r, c.output_size);
  read(r, c.hidden_activation);
  read(r, c.output_activation);
  read(r, c.dropout);
}

static void read(ByteReader& r, ConvBnParams& p) {
  read(r, p.conv);
  read(r, p.norm);
}

static void read(ByteReader& r, AudioInsightCrnnParams& p) {
  read(r, p.sizes);
  read(r, p.pairs);
  read(r, p.gru_sizes);
  read(r, p.score_count);
  read(r, p.quality_head);
  read(r, p.risk_head);
  read(r, p.stages);
  read(r, p.gru);
  read(r, p.quality_layers);
  read(r, p.risk_layers);
}

static void read(ByteReader& r, UnetEncoderStageParams& p) {
  read(r, p.first);
  read(r, p.second);
}

static void read(ByteReader& r, ObservabilityUnetParams& p) {
  read(r, p.sizes);
  read(r, p.kernel);
  read(r, p.attention_sizes);
  read(r, p.quality_head);
  read(r, p.risk_head);
  read(r, p.stages);
  read(r, p.attention);
  read(r, p.quality_layers);
  read(r, p.risk_layers);
}

// This alternative carries no bytes; it reads nothing and leaves the reader position where it was.
static void read(ByteReader&, PassthroughParams&) {}

static void read(ByteReader& r, StftConfig& s) {
  // sample_rate is read as a four-byte field, unlike the sizes read after it through the u64
  // overload.
  s.sample_rate = r.u32("sample_rate");
  read(r, s.fft_size);
  read(r, s.window_size);
  // The counts 1 and 2 passed to variant are the numbers of accepted alternatives for WindowType
  // and WindowSymmetry.
  s.window_type = static_cast<WindowType>(r.variant("WindowType", 1));
  s.window_symmetry = static_cast<WindowSymmetry>(r.variant("WindowSymmetry", 2));
  read(r, s.hop_size);
}

// The two durations each take a u64 and a u32 through the Duration overload, with nanoseconds
// normalised into seconds.
static void read(ByteReader& r, VadConfig& c) {
  read(r, c.sensitivity);
  read(r, c.minimum_speech_duration);
  read(r, c.speech_hold_duration);
}

static void read(ByteReader& r, DynamicOaConfig& c) {
  read(r, c.smoothing_time);
  read(r, c.minimum_speech_duration);
  read(r, c.speech_hold_duration);
  read(r, c.vad_threshold_low_clip);
  read(r, c.vad_threshold_max);
  read(r, c.max_dry_wet);
  read(r, c.routing_threshold);
  read(r, c.routing_delay);
}

static void read(ByteReader& r, StreamingConfig& c) {
  read(r, c.hop_frames);
  read(r, c.history_frames);
}

// Every metadata record with fields starts with its StftConfig, which ModelContainer::stft returns
// for that alternative.
static void read(ByteReader& r, EnhancementMetadata& m) {
  read(r, m.stft);
  read(r, m.lookahead_frames);
  read(r, m.default_enhancement_level);
  read(r, m.enhancement_level_scale);
  read(r, m.vad);
  read(r, m.dynamic_oa);
}

static void read(ByteReader& r, TseEnhancementMetadata& m) {
  read(r, m.stft);
  read(r, m.lookahead_frames);
  read(r, m.max_enrollment_frames);
  read(r, m.default_enhancement_level);
  read(r, m.enhancement_level_scale);
  read(r, m.vad);
  read(r, m.dynamic_oa);
}

static void read(ByteReader& r, VadMetadata& m) {
  read(r, m.stft);
  read(r, m.lookahead_frames);
  read(r, m.vad);
}

static void read(ByteReader& r, AnalysisMetadata& m) {
  read(r, m.stft);
  read(r, m.window_frames);
  read(r, m.min_frames);
  read(r, m.risk_weights);
  read(r, m.streaming);
}

// Like the passthrough network, legacy enhancement metadata has no encoded fields.
static void read(ByteReader&, LegacyEnhancementMetadata&) {}

static void read(ByteReader& r, EnrollmentMetadata& m) {
  read(r, m.stft);
  read(r, m.sizes);
}

// The presence tag is read first. When it is set, the value is default-constructed in place and
// then filled; otherwise any earlier value is cleared.
template <typename T>
static void read(ByteReader& r, std::optional<T>& o) {
  if (r.option_tag(kTypeName<T>)) {
    o.emplace();
    read(r, *o);
  } else {
    o.reset();
  }
}

// Decodes the variant with `index` into `v`, choosing the alternative at run time.
template <typename Variant, std::size_t I = 0>
static void read_alternative(ByteReader& r, Variant& v, std::size_t index) {
  if constexpr (I < std::variant_size_v<Variant>) {
    if (index == I) {
      // emplace replaces whatever alternative v held and returns a reference to the new one, which
      // is then filled from the reader.
      read(r, v.template emplace<I>());
      return;
    }
    read_alternative<Variant, I + 1>(r, v, index);
  }
}

template <typename Variant>
static void read_enum(ByteReader& r, Variant& v, const char* name) {
  // The file's index is the position of the alternative in the std::variant type, so reordering
  // alternatives changes which record a given index selects.
  const std::uint32_t index =
      r.variant(name, static_cast<std::uint32_t>(std::variant_size_v<Variant>));
  read_alternative(r, v, index);
}

// Field order is the id string, the persistent, stack and heap byte counts, then the network and
// metadata variants. Tensors met along the way go through read_tensor via the TensorView overload.
ModelContainer read_model_container(ByteReader& r) {
  ModelContainer c;
  c.id = r.string();
  c.persistent_bytes = r.u64();
  c.stack_bytes = r.u64();
  c.heap_bytes = r.u64();
  read_enum(r, c.network, "ModelNetwork");
  read_enum(r, c.metadata, "ModelMetadata");
  return c;
}

}  // namespace zor::model::detail
