#pragma once

// Deep filtering: ERB-band gains for the whole spectrum plus a complex multi-frame filter for
// the lowest bins (Dfn), with an optional voice-activity head and optional FiLM speaker
// conditioning; and the detector network that shares its encoder (DfnVad). One call per
// frame on the runner's (1, 2, F, K) history; recurrent states live in the persistent region
// handed to build().

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "ravlet/custom_layers/blocks.h"

namespace ravlet {

inline constexpr std::size_t kMaxVadHeadBlocks = 4;

// Items shared by Dfn and DfnVad: the file's DfnCommon plus the encoder sizes of DfnParams and
// DfnVadParams, under the same names.
struct DfnEncoderConfig {
  std::size_t fft_size = 0, hop_size = 0;
  std::size_t erb_bands = 0;  // E
  std::size_t df_bins = 0;    // D
  std::size_t df_order = 0;   // K: filter taps and history length
  std::size_t df_lookahead = 0;
  std::size_t conv_lookahead = 0;
  Size2 input_kernel, kernel;  // (time, frequency)
  std::size_t channels = 0;    // C
  bool separable = false;
  std::size_t embedding_size = 0;
  std::size_t encoder_layers = 1;
  std::size_t groups = 1;

  std::size_t bins() const noexcept { return fft_size / 2 + 1; }
  // History frame the network produces (oldest = 0).
  std::size_t produced_frame() const noexcept { return df_order - 1 - df_lookahead; }
  // First frame of the encoder window of input_kernel.h frames.
  std::size_t window_start() const noexcept {
    return produced_frame() + 1 + conv_lookahead - input_kernel.h;
  }
  // 2 * hop / N^2, in single precision as the reference computes it.
  float input_scale() const noexcept {
    return static_cast<float>(2 * hop_size) / static_cast<float>(fft_size * fft_size);
  }
};

// Mirrors the file's DfnEncoderParams.
struct DfnEncoderParams {
  std::array<Conv2dNormActParams, 4> erb_convs;
  std::array<Conv2dNormActParams, 2> df_convs;
  GroupedLinearParams df_linear;
  SqueezedGruParams gru;
};

// The VAD head sees the frame embedding as a one-channel map of one frame. Mirrors the file's
// NetworkVadConfig (Dfn) and DfnVadHeadConfig (DfnVad, lookahead 0).
struct VadHeadConfig {
  std::size_t channels = 0;  // C_v
  Size2 kernel;              // time 1
  std::size_t blocks = 0;    // further blocks after the first
  std::size_t lookahead = 0;
};

// Mirrors the file's VadDecoderParams.
struct VadDecoderParams {
  Conv2dNormActParams first_block;
  LinearParams linear1, linear2;
  std::array<std::optional<Conv2dNormActParams>, kMaxVadHeadBlocks> blocks;
};

// Mirrors the file's DfnVadParams; the sizes live in the configs.
struct DfnVadParams {
  DfnEncoderConfig config;
  VadHeadConfig vad;
  Tensor erb_filter_bank;  // (F, E)
  DfnEncoderParams encoder;
  VadDecoderParams vad_decoder;
};

// Mirrors the file's SpeakerFusionConfig.
struct SpeakerFusionConfig {
  std::size_t speaker_embedding_size = 0;  // S, the enrollment embedding length
  std::size_t hidden_size = 0;
};

// Mirrors the file's FilmFusionParams.
struct FilmFusionParams {
  LinearParams linear1, linear2;
};

// The sizes and options of the file's DfnParams, under its names.
struct DfnConfig : DfnEncoderConfig {
  std::size_t erb_decoder_layers = 1, df_decoder_layers = 1;
  std::optional<Activation> erb_activation;  // absent: sigmoid
  std::optional<Activation> df_activation;   // absent: tanh
  std::optional<VadHeadConfig> vad;
  std::optional<SpeakerFusionConfig> speaker_fusion;
};

// Mirrors the file's DfnParams, with the same field names.
struct DfnParams {
  DfnConfig config;
  Tensor erb_filter_bank;  // (F, E)
  DfnEncoderParams encoder;
  SqueezedGruParams erb_decoder_gru;
  // lateral 3, block 3, lateral 2, up-sampling 2, lateral 1, up-sampling 1, lateral 0, output
  std::array<Conv2dNormActParams, 8> erb_decoder_convs;
  SqueezedGruParams df_decoder_gru;
  Conv2dNormActParams df_decoder_conv;
  GroupedLinearParams df_output;
  std::optional<VadDecoderParams> vad_decoder;
  std::optional<FilmFusionParams> film;
  Tensor inverse_erb;  // (E, F)
};

// The scaled history, ERB features and deep-filter branch down to the frame embedding.
class DfnEncoder {
 public:
  struct Output {
    Tensor scaled;            // (1, 2, F, K), the history times the input scale (stack)
    std::array<Tensor, 4> e;  // ERB branch outputs e0..e3, (1, C, 1, E / 2^k) (heap)
    Tensor c0;                // first deep-filter output (1, C, 1, D) (heap)
    Tensor embedding;         // (1, emb) (heap)
  };
  static DfnEncoder build(const DfnEncoderConfig& config, const DfnEncoderParams& params,
                          const Tensor& erb_filter_bank, PersistentRegion& persistent);
  // Skips and c0 are only kept when `keep_skips`; the detector needs the embedding alone.
  Output forward(const Tensor& history, Arenas arenas, bool keep_skips);
  void reset() { gru_.reset(); }
  const DfnEncoderConfig& config() const noexcept { return config_; }

 private:
  DfnEncoderConfig config_;
  Tensor bank_;
  std::array<std::optional<Conv2dNormAct>, 4> erb_convs_;
  std::array<std::optional<Conv2dNormAct>, 2> df_convs_;
  GroupedLinear df_linear_;
  SqueezedGru gru_;
};

class VadHead {
 public:
  static VadHead build(const VadHeadConfig& config, std::size_t embedding_size,
                       const VadDecoderParams& params);
  // (1, emb) -> speech probability of the frame.
  float forward(const Tensor& embedding, Arenas arenas) const;

 private:
  std::size_t embedding_size_ = 0, channels_ = 0;
  std::optional<Conv2dNormAct> first_;
  std::array<std::optional<Conv2dNormAct>, kMaxVadHeadBlocks> blocks_;
  std::size_t block_count_ = 0;
  std::optional<Linear> linear1_, linear2_;
};

class DfnVad {
 public:
  static DfnVad build(const DfnVadParams& params, PersistentRegion& persistent);
  // history (1, 2, F, K), oldest frame first -> speech probability of the produced frame.
  float forward(const Tensor& history, Arenas arenas);
  void reset() { encoder_.reset(); }
  const DfnEncoderConfig& config() const noexcept { return encoder_.config(); }

 private:
  DfnEncoder encoder_;
  std::optional<VadHead> head_;
};

class Dfn {
 public:
  static Dfn build(const DfnParams& params, PersistentRegion& persistent);
  // history (1, 2, F, K) -> enhanced spectrum (1, 2, F, 1) of the produced frame from the heap
  // arena; `probability` receives the VAD head's output when there is one. A target-speaker
  // network needs set_speaker_embedding first.
  Tensor forward(const Tensor& history, Arenas arenas, std::optional<float>* probability);
  // Zeroes every recurrent state; the speaker conditioning stays.
  void reset();
  // Target-speaker networks: derives the FiLM scale and shift from the embedding (length
  // speaker_embedding_size()) once, into the persistent region. Not for the audio path of
  // other instances: it runs the two FiLM layers on the caller's arenas.
  void set_speaker_embedding(std::span<const float> embedding, Arenas arenas);
  bool conditioned() const noexcept { return film_ready_; }
  std::size_t speaker_embedding_size() const noexcept {
    return config_.speaker_fusion ? config_.speaker_fusion->speaker_embedding_size : 0;
  }
  const DfnConfig& config() const noexcept { return config_; }

 private:
  // erb_convs_ keeps the record's order: lateral 3, block 3, lateral 2, up-sampling 2,
  // lateral 1, up-sampling 1, lateral 0, output; each level's lateral and the step after it.
  static constexpr std::size_t lateral(std::size_t level) { return 6 - 2 * level; }
  static constexpr std::size_t after_lateral(std::size_t level) { return 7 - 2 * level; }

  DfnConfig config_;
  DfnEncoder encoder_;
  SqueezedGru erb_gru_, df_gru_;
  std::array<std::optional<Conv2dNormAct>, 8> erb_convs_;  // optional: built after the others
  std::optional<Conv2dNormAct> df_conv_;
  GroupedLinear df_output_;
  std::optional<VadHead> head_;
  std::optional<Linear> film1_, film2_;
  Tensor film_;  // (2 * emb): scale, then shift (persistent)
  bool film_ready_ = false;
  Tensor inverse_erb_;
  Activation df_activation_ = Activation::kTanh;
};

}  // namespace ravlet
