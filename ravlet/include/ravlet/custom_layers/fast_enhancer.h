#pragma once

// FastEnhancer: convolutional encoder, RNN-former bottleneck and decoder predicting a complex
// multi-tap filter that is applied to the frame history. One call per frame; the RNN-former's
// recurrent states live in the persistent region handed to build().

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "ravlet/custom_layers/blocks.h"

namespace ravlet {

inline constexpr std::size_t kMaxFastEnhancerItems = 8;

// Mirrors the file's FastEnhancerHyper (h1 .. h15) field for field, plus the activation.
struct FastEnhancerConfig {
  std::size_t fft_size = 0;           // the network models fft_size / 2 bins
  std::size_t channels = 0;           // C
  std::size_t input_freq_kernel = 0;  // frequency kernel of the input and up-sampling blocks
  std::size_t freq_stride = 1;        // input frequency stride, output up-sampling factor
  std::size_t decoder_freq_kernel = 0;
  std::size_t decoder_layers = 0;
  std::size_t encoder_freq_kernel = 0;
  std::size_t encoder_lookahead = 0;  // L: frames the encoder looks past the produced one
  std::size_t encoder_stages = 0;
  std::size_t lookahead_stages = 0;
  std::size_t frames = 0;  // T: history length and filter taps
  std::size_t rnnformer_blocks = 0;
  std::size_t rnnformer_width = 0;   // W
  std::size_t rnnformer_freqs = 0;   // frequency tokens inside the RNN-former
  std::size_t rnnformer_hidden = 0;  // hidden size of the frequency MLP
  Activation activation = Activation::kRelu;

  std::size_t bins() const noexcept { return fft_size / 2 + 1; }
  std::size_t encoder_positions() const noexcept { return fft_size / 2 / freq_stride; }
};

// Mirrors the file's RnnFormerBlockParams.
struct RnnFormerBlockParams {
  GruParams gru;
  LinearParams a, b, c, d;
};

// Mirrors the file's DecoderLayerParams.
struct FastEnhancerDecoderLayerParams {
  Conv2dNormActParams block1, block2;
};

// Mirrors the file's FastEnhancerParams, with the same field names; the counts and the
// activation live in the config.
struct FastEnhancerParams {
  FastEnhancerConfig config;
  Conv2dNormActParams input_block;
  std::array<std::optional<Conv2dNormActParams>, kMaxFastEnhancerItems> encoder_stage_blocks;
  LinearParams bottleneck_linear_in, bottleneck_linear_out;
  Conv2dNormActParams bottleneck_block_in, bottleneck_block_out;
  std::array<std::optional<RnnFormerBlockParams>, kMaxFastEnhancerItems> rnnformer;
  Conv2dNormActParams merge_block, upsample_block;
  std::array<std::optional<FastEnhancerDecoderLayerParams>, kMaxFastEnhancerItems>
      decoder_layer_blocks;
};

class FastEnhancer {
 public:
  // Stops the program on missing records or geometry the network cannot run; the model
  // reader refuses such files before they get here.
  static FastEnhancer build(const FastEnhancerParams& params, PersistentRegion& persistent);

  // history (1, 2, F, T), oldest frame first -> enhanced spectrum (1, 2, F, 1) from the heap
  // arena; its last bin is zero.
  Tensor forward(const Tensor& history, Arenas arenas);
  // Zeroes every recurrent state.
  void reset();
  const FastEnhancerConfig& config() const noexcept { return config_; }

 private:
  struct RnnFormerBlock {
    Gru gru;
    Linear a, b, c, d;
    Tensor state;  // (1, tokens, W) in the persistent region
  };
  struct DecoderLayer {
    Conv2dNormAct block1, block2;
  };
  void run_rnnformer(RnnFormerBlock& block, const Tensor& x, Arenas arenas) const;

  FastEnhancerConfig config_;
  std::vector<Conv2dNormAct> encoder_;  // input block, then the stages
  std::optional<Linear> linear_in_, linear_out_;
  std::optional<Conv2dNormAct> block_in_, block_out_, merge_, upsample_;
  std::vector<RnnFormerBlock> rnnformer_;
  std::vector<DecoderLayer> decoder_;
};

}  // namespace ravlet
