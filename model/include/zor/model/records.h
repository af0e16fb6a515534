#pragma once

// The decoded model file: layer records, architecture records and the per-kind metadata.
// Plain values; every tensor is a view into the mapping of the loaded model, so a record is
// valid only while the model that produced it is alive. Field order is the file's order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zor/model/tensor_view.h"

namespace zor::model {

// ---- Value types --------------------------------------------------------------------------

// Normalised: nanos < 1e9.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  double as_seconds() const { return static_cast<double>(seconds) + nanos * 1e-9; }
  friend bool operator==(const Duration&, const Duration&) = default;
};

struct U64Pair {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

enum class Activation : std::uint32_t {
  kRelu = 0,
  kLeakyRelu = 1,
  kGelu = 2,
  kSigmoid = 3,
  kSilu = 4,
  kTanh = 5,
  kIdentity = 6,
};
inline constexpr std::uint32_t kActivationCount = 7;

enum class UpsampleConv : std::uint32_t { kPixelShuffle = 0, kTransposed = 1 };
inline constexpr std::uint32_t kUpsampleConvCount = 2;

// ---- Layer records ------------------------------------------------------------------------

// Linear: weight (Out x In), bias (Out). A 2-D convolution has the same layout with a weight of
// (C_out x C_in/groups x kH x kW), and so do the 1-D convolutions of the speaker network.
struct LinearParams {
  TensorView weight;
  std::optional<TensorView> bias;
};
using Conv2dParams = LinearParams;

// Weight (gamma), bias (beta), running mean, running variance; all of length C.
struct BatchNormParams {
  TensorView weight;
  TensorView bias;
  TensorView running_mean;
  TensorView running_var;
};

struct GruLayerParams {
  TensorView weight_ih;  // 3H x I, gate rows reset, update, new
  TensorView weight_hh;  // 3H x H
  std::optional<TensorView> bias_ih;
  std::optional<TensorView> bias_hh;
};

// Fixed-capacity sequences: a count the builders do not rely on, then the slots. Slots past
// the configured number are absent.
template <typename T, std::size_t N>
struct Slots {
  std::uint64_t count = 0;
  std::array<std::optional<T>, N> items;
};

using GruParams = Slots<GruLayerParams, 4>;
using GroupedLinearParams = Slots<LinearParams, 8>;

struct Conv2dNormActParams {
  Conv2dParams conv;
  std::optional<Conv2dParams> pointwise;
  std::optional<BatchNormParams> norm;
};

// ---- FastEnhancer -------------------------------------------------------------------------

struct FastEnhancerHyper {
  std::uint64_t fft_size = 0;             // h1
  std::uint64_t channels = 0;             // h2
  std::uint64_t input_freq_kernel = 0;    // h3
  std::uint64_t freq_stride = 0;          // h4
  std::uint64_t decoder_freq_kernel = 0;  // h5
  std::uint64_t decoder_layers = 0;       // h6
  std::uint64_t encoder_freq_kernel = 0;  // h7
  std::uint64_t encoder_lookahead = 0;    // h8
  std::uint64_t encoder_stages = 0;       // h9
  std::uint64_t lookahead_stages = 0;     // h10
  std::uint64_t frames = 0;               // h11
  std::uint64_t rnnformer_blocks = 0;     // h12
  std::uint64_t rnnformer_width = 0;      // h13
  std::uint64_t rnnformer_freqs = 0;      // h14
  std::uint64_t rnnformer_hidden = 0;     // h15
};

struct RnnFormerBlockParams {
  GruParams gru;
  LinearParams a, b, c, d;
};

struct DecoderLayerParams {
  Conv2dNormActParams block1;
  Conv2dNormActParams block2;
};

struct FastEnhancerParams {
  FastEnhancerHyper hyper;
  Activation activation = Activation::kRelu;
  std::uint64_t encoder_count = 0;
  Conv2dNormActParams input_block;
  std::array<std::optional<Conv2dNormActParams>, 8> encoder_stage_blocks;
  LinearParams bottleneck_linear_in, bottleneck_linear_out;
  Conv2dNormActParams bottleneck_block_in, bottleneck_block_out;
  Slots<RnnFormerBlockParams, 8> rnnformer;
  std::uint64_t decoder_count = 0;
  Conv2dNormActParams merge_block;
  Conv2dNormActParams upsample_block;
  std::array<std::optional<DecoderLayerParams>, 8> decoder_layer_blocks;
};

// ---- Deep filtering (Dfn, DfnVad) ----------------------------------------------------------

// Items 1-10 shared by Dfn and DfnVad.
struct DfnCommon {
  std::uint64_t fft_size = 0;
  std::uint64_t hop_size = 0;
  std::uint64_t erb_bands = 0;  // E
  std::uint64_t df_bins = 0;    // D
  std::uint64_t df_order = 0;   // K, also the history length
  std::uint64_t df_lookahead = 0;
  std::uint64_t conv_lookahead = 0;
  U64Pair input_kernel;        // (time, frequency)
  U64Pair kernel;              // (time, frequency)
  std::uint64_t channels = 0;  // C
};

// Speaker conditioning sizes of a target-speaker network.
struct SpeakerFusionConfig {
  std::uint64_t speaker_embedding_size = 0;  // length of the enrollment embedding
  std::uint64_t hidden_size = 0;             // output of the first FiLM linear layer
};

// The VAD head reads the frame embedding; no other source exists.
inline constexpr std::uint64_t kVadSourceEmbedding = 0;

// VAD head geometry carried by a Dfn network.
struct NetworkVadConfig {
  std::uint64_t source = kVadSourceEmbedding;
  std::uint64_t channels = 0;   // C_v
  U64Pair kernel;               // (time, frequency) of every head block; time is 1
  std::uint64_t blocks = 0;     // further blocks after the first, 0 to 4
  std::uint64_t lookahead = 0;  // time lookahead of every head block; 0
};

// VAD head geometry carried by a DfnVad network (source embedding, lookahead 0).
struct DfnVadHeadConfig {
  std::uint64_t channels = 0;
  U64Pair kernel;
  std::uint64_t blocks = 0;
};

struct SqueezedGruParams {
  GroupedLinearParams input;
  GruParams gru;
  std::optional<GroupedLinearParams> output;
};

struct DfnEncoderParams {
  std::array<Conv2dNormActParams, 4> erb_convs;
  std::array<Conv2dNormActParams, 2> df_convs;
  GroupedLinearParams df_linear;
  SqueezedGruParams gru;
};

struct VadDecoderParams {
  Conv2dNormActParams first_block;
  LinearParams linear1, linear2;
  Slots<Conv2dNormActParams, 4> blocks;
};

struct FilmFusionParams {
  LinearParams linear1, linear2;
};

struct DfnParams {
  DfnCommon common;
  bool separable = false;
  UpsampleConv upsample = UpsampleConv::kPixelShuffle;
  std::uint64_t embedding_size = 0;
  std::uint64_t encoder_layers = 0;
  std::uint64_t erb_decoder_layers = 0;
  std::uint64_t df_decoder_layers = 0;
  std::uint64_t groups = 0;
  std::optional<Activation> erb_activation;  // absent: sigmoid
  std::optional<Activation> df_activation;   // absent: tanh
  std::optional<SpeakerFusionConfig> speaker_fusion;
  std::optional<NetworkVadConfig> vad;
  TensorView erb_filter_bank;  // F x E
  DfnEncoderParams encoder;
  SqueezedGruParams erb_decoder_gru;
  // lateral 3, block 3, lateral 2, up-sampling 2, lateral 1, up-sampling 1, lateral 0, output
  std::array<Conv2dNormActParams, 8> erb_decoder_convs;
  SqueezedGruParams df_decoder_gru;
  Conv2dNormActParams df_decoder_conv;
  GroupedLinearParams df_output;
  std::optional<VadDecoderParams> vad_decoder;
  std::optional<FilmFusionParams> film;
  TensorView inverse_erb;  // E x F
};

struct DfnVadParams {
  DfnCommon common;
  bool separable = false;
  std::uint64_t embedding_size = 0;
  std::uint64_t encoder_layers = 0;
  std::uint64_t groups = 0;
  DfnVadHeadConfig vad;
  TensorView erb_filter_bank;
  DfnEncoderParams encoder;
  VadDecoderParams vad_decoder;
};

// ---- Speaker embedding ---------------------------------------------------------------------

struct JasperConvBlockParams {
  Conv2dParams depthwise;
  Conv2dParams pointwise;
  BatchNormParams norm;
};

struct JasperResidualParams {
  Conv2dParams pointwise;
  BatchNormParams norm;
};

struct JasperBlockParams {
  Slots<JasperConvBlockParams, 3> sub_blocks;
  LinearParams se_reduce, se_expand;
  std::optional<JasperResidualParams> residual;
};

struct TitaNetParams {
  TensorView mel_filter_bank;
  Slots<JasperBlockParams, 5> blocks;
  Conv2dParams attention_in;
  BatchNormParams attention_norm;
  Conv2dParams attention_out;
  BatchNormParams pool_norm;
  LinearParams projection;
};

// ---- Analysis networks ----------------------------------------------------------------------

// A small multi-layer head: up to three hidden sizes, then the output size.
struct LayerConfig {
  std::array<std::optional<std::uint64_t>, 3> hidden_sizes;
  std::uint64_t output_size = 0;
  Activation hidden_activation = Activation::kRelu;
  Activation output_activation = Activation::kIdentity;
  float dropout = 0.0f;  // training only; ignored at inference
};

// The linear layers of a LayerConfig head: hidden layers in order, then the output layer.
using LinearStackParams = Slots<LinearParams, 4>;

struct ConvBnParams {
  Conv2dParams conv;
  BatchNormParams norm;
};

struct AudioInsightCrnnParams {
  // input_bins, segment_frames, segment_hop, base_channels, gru_hidden
  std::array<std::uint64_t, 5> sizes{};
  // conv kernel, conv padding, pool kernel, pool stride; each (time, frequency)
  std::array<U64Pair, 4> pairs{};
  // gru_layers, gru_input, pooled_freqs
  std::array<std::uint64_t, 3> gru_sizes{};
  std::uint64_t score_count = 0;
  LayerConfig quality_head, risk_head;
  std::array<ConvBnParams, 6> stages;
  GruParams gru;
  LinearStackParams quality_layers, risk_layers;
};

struct UnetEncoderStageParams {
  ConvBnParams first;
  ConvBnParams second;
};

struct ObservabilityUnetParams {
  // input_bins, base_channels, stage_count
  std::array<std::uint64_t, 3> sizes{};
  U64Pair kernel{};
  // attention_dim, pooled_freqs, score_count
  std::array<std::uint64_t, 3> attention_sizes{};
  LayerConfig quality_head, risk_head;
  Slots<UnetEncoderStageParams, 8> stages;
  Conv2dParams attention;
  LinearStackParams quality_layers, risk_layers;
};

// ---- ModelNetwork ----------------------------------------------------------------------------

struct PassthroughParams {};

// Alternatives in file index order.
using ModelNetwork =
    std::variant<AudioInsightCrnnParams, PassthroughParams, DfnParams, DfnVadParams,
                 FastEnhancerParams, ObservabilityUnetParams, TitaNetParams>;

enum class NetworkKind : std::uint32_t {
  kAudioInsightCrnn = 0,
  kPassthrough = 1,
  kDfn = 2,
  kDfnVad = 3,
  kFastEnhancer = 4,
  kObservabilityUnet = 5,
  kTitaNet = 6,
};

// ---- ModelMetadata ---------------------------------------------------------------------------

enum class WindowType : std::uint32_t { kHann = 0 };
enum class WindowSymmetry : std::uint32_t { kPeriodic = 0, kSymmetric = 1 };

struct StftConfig {
  std::uint32_t sample_rate = 0;
  std::uint64_t fft_size = 0;
  std::uint64_t window_size = 0;
  WindowType window_type = WindowType::kHann;
  WindowSymmetry window_symmetry = WindowSymmetry::kPeriodic;
  std::uint64_t hop_size = 0;
};

// The implicit STFT of LegacyEnhancement models.
inline constexpr StftConfig kLegacyStft{
    48000, 960, 960, WindowType::kHann, WindowSymmetry::kPeriodic, 480};

struct VadConfig {
  float sensitivity = 0.0f;
  Duration minimum_speech_duration;
  Duration speech_hold_duration;
};

struct DynamicOaConfig {
  Duration smoothing_time;
  Duration minimum_speech_duration;
  Duration speech_hold_duration;
  float vad_threshold_low_clip = 0.0f;
  float vad_threshold_max = 0.0f;
  float max_dry_wet = 0.0f;
  float routing_threshold = 0.0f;
  Duration routing_delay;
};

struct StreamingConfig {
  std::uint64_t hop_frames = 0;      // frames between two streamed analysis windows
  std::uint64_t history_frames = 0;  // frames of audio kept before the current window
};

struct EnhancementMetadata {
  StftConfig stft;
  std::uint64_t lookahead_frames = 0;
  std::optional<float> default_enhancement_level;
  std::optional<float> enhancement_level_scale;
  std::optional<VadConfig> vad;
  std::optional<DynamicOaConfig> dynamic_oa;
};

struct TseEnhancementMetadata {
  StftConfig stft;
  std::uint64_t lookahead_frames = 0;
  std::uint64_t max_enrollment_frames = 0;
  std::optional<float> default_enhancement_level;
  std::optional<float> enhancement_level_scale;
  std::optional<VadConfig> vad;
  std::optional<DynamicOaConfig> dynamic_oa;
};

struct VadMetadata {
  StftConfig stft;
  std::uint64_t lookahead_frames = 0;
  VadConfig vad;
};

struct AnalysisMetadata {
  StftConfig stft;
  std::uint64_t window_frames = 0;
  std::uint64_t min_frames = 0;
  std::array<float, 3> risk_weights{};
  std::optional<StreamingConfig> streaming;
};

struct LegacyEnhancementMetadata {};

struct EnrollmentMetadata {
  StftConfig stft;
  // max_frames, min_frames, embedding_size, reserved
  std::array<std::uint64_t, 4> sizes{};
};

using ModelMetadata = std::variant<EnhancementMetadata, TseEnhancementMetadata, VadMetadata,
                                   AnalysisMetadata, LegacyEnhancementMetadata, EnrollmentMetadata>;

enum class MetadataKind : std::uint32_t {
  kEnhancement = 0,
  kTseEnhancement = 1,
  kVad = 2,
  kAnalysis = 3,
  kLegacyEnhancement = 4,
  kEnrollment = 5,
};

// ---- ModelContainer --------------------------------------------------------------------------

struct ModelContainer {
  std::string id;
  std::uint64_t persistent_bytes = 0;
  std::uint64_t stack_bytes = 0;
  std::uint64_t heap_bytes = 0;
  ModelNetwork network;
  ModelMetadata metadata;
  // Every tensor of `network` in file order: a flat index for checks that need no structure
  // (bounds, zero-copy, weight totals).
  std::vector<TensorView> tensors;

  NetworkKind network_kind() const { return static_cast<NetworkKind>(network.index()); }
  MetadataKind metadata_kind() const { return static_cast<MetadataKind>(metadata.index()); }
  // The STFT the pipeline runs at: the stored one, or the implicit legacy one.
  const StftConfig& stft() const;
};

}  // namespace zor::model
