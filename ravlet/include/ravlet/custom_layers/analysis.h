#pragma once

// The audio-quality analysis networks. Each runs once over a whole analysis window of complex
// spectra (frames x bins, interleaved (re, im) pairs) and returns two heads: seven quality
// scores and three risk-class probabilities. No state is kept between calls.
//
// Both share the front end: the power of each frame's bins is averaged into `input_bins` bands
// (band j takes bins [floor(j B / n), ceil((j + 1) B / n)), PyTorch's adaptive pooling rule)
// and taken as ln(power + 1e-8), giving a (frames, input_bins) log-power map.
//
// AudioInsightCrnn mirrors the `AudioInsightCrnn` record: the map is cut into segments of
// `segment_frames` frames every `segment_hop` frames; six convolution stages (widths b, b, 2b,
// 2b, 4b, 4b; convolution, batch norm, ReLU; max pooling after stages 2, 4 and 6) run on each
// segment; the result is averaged over time and over `pooled_freqs` frequency ranges into one
// feature vector per segment; a GRU runs over the segments and its outputs are averaged.
//
// ObservabilityUnet mirrors the `ObservabilityUnet` record: `stage_count` U-Net encoder stages
// (two same-padded convolutions with batch norm and ReLU, then 2 x 2 max pooling; widths b,
// 2b, 4b, ...) over the whole map; each remaining time step is averaged into `pooled_freqs`
// frequency ranges, layer-normalised (no affine), scored by the 1 x 1 attention convolution,
// and the steps are pooled with the softmax of their scores over time.
//
// Heads: the linear layers of a layer-configuration record, hidden activation between them,
// the output activation after the last; the risk head is then a softmax over its values.
//
// build() checks every tensor shape against the geometry and refuses (nullopt, with a reason)
// instead of stopping: the file's shapes are not validated at load for these networks.

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "ravlet/arena.h"
#include "ravlet/layers.h"
#include "ravlet/tensor.h"

namespace ravlet {

inline constexpr std::size_t kQualityScores = 7;
inline constexpr std::size_t kRiskClasses = 3;
inline constexpr float kAnalysisPowerFloor = 1e-8f;

struct AnalysisHeadConfig {
  std::array<std::optional<std::size_t>, 3> hidden_sizes;  // the present ones, in order
  std::size_t output_size = 0;
  Activation hidden_activation = Activation::kRelu;
  Activation output_activation = Activation::kIdentity;
};

// Hidden layers in order, then the output layer.
struct AnalysisHeadParams {
  std::array<std::optional<LinearParams>, 4> layers;
};

class AnalysisHead {
 public:
  static std::optional<AnalysisHead> build(std::size_t in, const AnalysisHeadConfig& config,
                                           const AnalysisHeadParams& params, const char** why);
  // (1, in) -> (1, output_size) from the heap arena.
  Tensor forward(const Tensor& x, Arenas arenas) const;
  std::size_t out_features() const noexcept { return out_; }

 private:
  std::array<std::optional<Linear>, 4> layers_;
  std::size_t count_ = 0;
  std::size_t out_ = 0;
  Activation hidden_ = Activation::kRelu;
  Activation output_ = Activation::kIdentity;
};

// ConvBnParams and the network parameter structs below mirror the file's records of the same
// names.
struct ConvBnParams {
  Conv2dParams conv;
  BatchNormParams norm;
};

// The two heads of one call.
struct AnalysisOutput {
  std::array<float, kQualityScores> quality{};
  std::array<float, kRiskClasses> risk{};
};

// ---- AudioInsightCrnn --------------------------------------------------------------------

inline constexpr std::size_t kCrnnStages = 6;

struct AudioInsightCrnnConfig {
  std::size_t input_bins = 0;
  std::size_t segment_frames = 0;
  std::size_t segment_hop = 0;
  std::size_t base_channels = 0;
  std::size_t gru_hidden = 0;
  Size2 conv_kernel, conv_padding, pool_kernel, pool_stride;  // (time, frequency)
  std::size_t gru_layers = 0;
  std::size_t gru_input = 0;  // stage-6 channels x pooled_freqs
  std::size_t pooled_freqs = 0;
  std::size_t score_count = 0;
  AnalysisHeadConfig quality_head, risk_head;

  std::size_t stage_channels(std::size_t i) const noexcept { return base_channels << (i / 2); }
};

struct AudioInsightCrnnParams {
  std::array<ConvBnParams, kCrnnStages> stages;
  GruParams gru;
  AnalysisHeadParams quality_layers, risk_layers;
};

class AudioInsightCrnn {
 public:
  // `bins`: complex values per frame of the window; `frames`: frames per window.
  static std::optional<AudioInsightCrnn> build(const AudioInsightCrnnConfig& config,
                                               const AudioInsightCrnnParams& params,
                                               std::size_t bins, std::size_t frames,
                                               const char** why);
  // `window`: frames x bins interleaved (re, im) pairs.
  AnalysisOutput forward(std::span<const float> window, Arenas arenas) const;
  const AudioInsightCrnnConfig& config() const noexcept { return config_; }
  std::size_t segments() const noexcept { return segments_; }

 private:
  AudioInsightCrnnConfig config_;
  std::size_t bins_ = 0, frames_ = 0, segments_ = 0;
  std::array<std::optional<Conv2d>, kCrnnStages> convs_;
  std::array<std::optional<BatchNorm2d>, kCrnnStages> norms_;
  std::optional<MaxPool2d> pool_;
  std::optional<Gru> gru_;
  std::optional<AnalysisHead> quality_, risk_;
};

// ---- ObservabilityUnet -------------------------------------------------------------------

inline constexpr std::size_t kMaxUnetStages = 8;

struct UnetEncoderStageParams {
  ConvBnParams first, second;
};

struct ObservabilityUnetConfig {
  std::size_t input_bins = 0;
  std::size_t base_channels = 0;
  std::size_t stage_count = 0;
  Size2 kernel;                   // odd (time, frequency), same padding
  std::size_t attention_dim = 0;  // last stage's channels x pooled_freqs
  std::size_t pooled_freqs = 0;
  std::size_t score_count = 0;
  AnalysisHeadConfig quality_head, risk_head;

  std::size_t stage_channels(std::size_t i) const noexcept { return base_channels << i; }
};

struct ObservabilityUnetParams {
  std::array<std::optional<UnetEncoderStageParams>, kMaxUnetStages> stages;
  Conv2dParams attention;  // (1, attention_dim, 1, 1), optional bias (1)
  AnalysisHeadParams quality_layers, risk_layers;
};

class ObservabilityUnet {
 public:
  static std::optional<ObservabilityUnet> build(const ObservabilityUnetConfig& config,
                                                const ObservabilityUnetParams& params,
                                                std::size_t bins, std::size_t frames,
                                                const char** why);
  AnalysisOutput forward(std::span<const float> window, Arenas arenas) const;
  const ObservabilityUnetConfig& config() const noexcept { return config_; }

 private:
  struct Stage {
    std::optional<Conv2d> conv1, conv2;
    std::optional<BatchNorm2d> norm1, norm2;
  };
  ObservabilityUnetConfig config_;
  std::size_t bins_ = 0, frames_ = 0;
  std::array<Stage, kMaxUnetStages> stages_;
  std::optional<MaxPool2d> pool_;
  std::optional<LayerNorm> layer_norm_;
  Tensor attention_weight_;  // (1, D)
  float attention_bias_ = 0.0f;
  std::optional<AnalysisHead> quality_, risk_;
};

// The shared front end: (frames, input_bins) log band powers from the heap arena.
Tensor analysis_log_power(std::span<const float> window, std::size_t frames, std::size_t bins,
                          std::size_t input_bins, HeapArena& heap);

}  // namespace ravlet
