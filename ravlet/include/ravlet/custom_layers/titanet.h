#pragma once

// TitaNet, the speaker-embedding network: log-mel features of a whole utterance, five blocks of
// depthwise-separable 1-D convolutions with squeeze-and-excitation (B0-B4, a geometry fixed
// here, not in the model file), attentive statistics pooling and a projection to a 192-value
// embedding. One call per utterance; nothing is kept between calls.
//
// The parameter structs mirror the model file's `TitaNet` record (zor::model::TitaNetParams)
// field by field, under the record's names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ravlet/arena.h"
#include "ravlet/layers.h"
#include "ravlet/tensor.h"

namespace ravlet {

struct TitaNetBlockGeometry {
  std::size_t in_channels, out_channels, sub_blocks, kernel;
  bool residual;
};

inline constexpr std::size_t kTitaNetMelBands = 80;
inline constexpr std::size_t kTitaNetBlocks = 5;
inline constexpr std::size_t kTitaNetMaxSubBlocks = 3;
inline constexpr std::size_t kTitaNetSeReduction = 8;
inline constexpr std::size_t kTitaNetAttentionChannels = 128;
inline constexpr std::size_t kTitaNetPooledChannels = 3072;
inline constexpr std::size_t kTitaNetEmbeddingSize = 192;
inline constexpr float kTitaNetBlockNormEps = 1e-3f;
inline constexpr float kTitaNetPoolNormEps = 1e-5f;

// B0..B4; stride and dilation 1 everywhere, odd kernels padded to keep the frame count.
inline constexpr std::array<TitaNetBlockGeometry, kTitaNetBlocks> kTitaNetGeometry{{
    {kTitaNetMelBands, 1024, 1, 3, false},
    {1024, 1024, 3, 7, true},
    {1024, 1024, 3, 11, true},
    {1024, 1024, 3, 15, true},
    {1024, kTitaNetPooledChannels, 1, 1, false},
}};

// The parameter structs below mirror the file's records of the same names, field for field.

// Depthwise (C_in, 1, k), pointwise (C_out, C_in, 1), batch norm (epsilon 0.001).
struct JasperConvBlockParams {
  Conv1dParams depthwise;
  Conv1dParams pointwise;
  BatchNormParams norm;
};

struct JasperResidualParams {
  Conv1dParams pointwise;  // (C_out, C_in, 1)
  BatchNormParams norm;
};

struct JasperBlockParams {
  std::uint64_t count = 0;  // carried by the file, not used
  std::array<std::optional<JasperConvBlockParams>, kTitaNetMaxSubBlocks> sub_blocks;
  LinearParams se_reduce;  // (C / 8, C)
  LinearParams se_expand;  // (C, C / 8)
  std::optional<JasperResidualParams> residual;
};

struct TitaNetParams {
  Tensor mel_filter_bank;         // (F, 80)
  std::uint64_t block_count = 0;  // carried by the file, not used
  std::array<std::optional<JasperBlockParams>, kTitaNetBlocks> blocks;
  Conv1dParams attention_in;       // (128, 3072, 1)
  BatchNormParams attention_norm;  // 128
  Conv1dParams attention_out;      // (3072, 128, 1)
  BatchNormParams pool_norm;       // 6144
  LinearParams projection;         // (192, 6144)
};

// What a call computed on the way, for checks: the squeeze-and-excitation weights of every
// block and, per pooled channel, the sum of its attention weights over time.
struct TitaNetProbe {
  std::array<std::vector<float>, kTitaNetBlocks> excitation;
  std::vector<float> attention_sums;
};

class TitaNet {
 public:
  // Stops with "Block should exist" / "Residual input should exist" for a missing block or
  // residual path, and with shape_error()'s text for a tensor of the wrong shape.
  static TitaNet build(const TitaNetParams& params);
  // Empty when every tensor has the shape the fixed geometry needs; else names the first that
  // does not, with the shape expected. Lets a caller refuse a model instead of stopping.
  static std::string shape_error(const TitaNetParams& params);

  // Spectrum bins F the mel filter bank takes.
  std::size_t bins() const noexcept { return bins_; }

  // spectra (T, 2F): T >= 1 frames of F interleaved (re, im) pairs, any row stride, unit column
  // stride. Returns the (192) embedding in general-purpose memory (the caller keeps it); every
  // temporary comes from the arenas (arena_floats gives how much: about 5120 T floats of heap
  // and (F + 64) T of stack).
  Tensor forward(const Tensor& spectra, Arenas arenas, TitaNetProbe* probe = nullptr) const;

  // The floats one call on T frames of F bins takes from each arena, before alignment: for a
  // model producer sizing the arenas.
  struct ArenaFloats {
    std::size_t stack, heap;
  };
  static ArenaFloats arena_floats(std::size_t frames, std::size_t bins) noexcept;

 private:
  // A weight matrix (rows x cols, contiguous) and its optional bias (rows).
  struct Dense {
    const float* weight = nullptr;
    const float* bias = nullptr;
    std::size_t rows = 0, cols = 0;
  };
  struct Norm {
    const float *weight = nullptr, *bias = nullptr, *mean = nullptr, *var = nullptr;
  };
  struct SubBlock {
    const float* depthwise = nullptr;  // (C_in, k)
    const float* depthwise_bias = nullptr;
    Dense pointwise;
    Norm norm;
  };
  struct Block {
    TitaNetBlockGeometry geometry{};
    std::array<SubBlock, kTitaNetMaxSubBlocks> subs;
    Dense se_reduce, se_expand;
    bool residual = false;
    Dense residual_pointwise;
    Norm residual_norm;
  };

  void run_block(const Block& b, const float* in, float* out, float* scratch, std::size_t frames,
                 StackArena& stack, std::vector<float>* excitation) const;
  void pool(const float* h, float* scratch, std::size_t frames, float* pooled, StackArena& stack,
            std::vector<float>* sums) const;

  std::size_t bins_ = 0;
  const float* mel_ = nullptr;  // (F, 80)
  std::array<Block, kTitaNetBlocks> blocks_;
  Dense attention_in_, attention_out_, projection_;
  Norm attention_norm_, pool_norm_;
};

}  // namespace ravlet
