/*
 * Implements inference-time normalisation layers that compute one fresh output of the same shape
 * from a single input. BatchNorm uses stored per-channel running statistics turned into a scale
 * and a shift. LayerNorm normalises each row of the last dimension with that row's own mean and
 * variance, then optionally applies a per-element weight and bias. Both copy a strided input to a
 * contiguous buffer in the stack arena, then read it with plain pointer arithmetic. They write
 * into a new heap-arena tensor.
 */
#include <cmath>

#include "common.h"
#include "ravlet/layers.h"
#include "ravlet/ops.h"

namespace ravlet {

namespace {

// The input as a contiguous tensor: itself, or a stack copy held by `copy`.
const Tensor& contiguous_input(const Tensor& x, Tensor& copy, StackArena& stack) {
  if (x.is_contiguous()) return x;
  copy = contiguous(x, stack);
  return copy;
}

// The shape is right-aligned in kMaxDims slots, so the last ndim slots hold the real dimensions.
Tensor heap_like(const Tensor& x, HeapArena& heap) {
  return heap.allocate(
      std::span<const std::size_t>(x.shape().data() + kMaxDims - x.ndim(), x.ndim()));
}

}  // namespace

BatchNorm BatchNorm::build(const BatchNormConfig& config, const BatchNormParams& params) {
  BatchNorm l;
  l.config_ = config;
  const std::size_t c = config.channels;
  detail::check_param(params.weight, c, "BatchNorm weight");
  detail::check_param(params.bias, c, "BatchNorm bias");
  detail::check_param(params.running_mean, c, "BatchNorm running mean");
  detail::check_param(params.running_var, c, "BatchNorm running variance");
  l.weight_ = params.weight.view();
  l.bias_ = params.bias.view();
  l.mean_ = params.running_mean.view();
  l.var_ = params.running_var.view();
  return l;
}

Tensor BatchNorm::forward(const Tensor& x, Arenas arenas, std::size_t spatial_dims) const {
  ZOR_CHECKF(x.ndim() == spatial_dims + 1 || x.ndim() == spatial_dims + 2,
             "BatchNorm over %zu spatial dimensions got a %zu-dimensional input", spatial_dims,
             x.ndim());
  // This is the negative index of the channel dimension. With spatial_dims = 2 it is -3, which
  // selects C in both (C, H, W) and (N, C, H, W).
  const auto cdim = -static_cast<std::int64_t>(spatial_dims) - 1;
  const std::size_t C = x.size(cdim);
  ZOR_CHECKF(C == config_.channels, "BatchNorm input has %zu channels, the layer takes %zu", C,
             config_.channels);
  Tensor copy;
  const Tensor& src = contiguous_input(x, copy, arenas.stack);
  Tensor y = heap_like(x, arenas.heap);
  // inner is the number of elements in one channel plane. For example, (2, 3, 4, 5) gives inner =
  // 20 and outer = 120 / 60 = 2, so plane (o, c) starts at (o * 3 + c) * 20.
  const std::size_t inner = x.stride(cdim);
  const std::size_t outer = x.numel() / (C * inner);
  for (std::size_t o = 0; o < outer; ++o) {
    for (std::size_t c = 0; c < C; ++c) {
      // This folds (x - mean) / sqrt(var + eps) * w + b into x * scale + shift. For example, w =
      // 2, var = 3, eps = 1, mean = 1, b = 0 gives scale = 1 and shift = -1.
      const float scale = weight_.data()[c] / std::sqrt(var_.data()[c] + config_.eps);
      const float shift = bias_.data()[c] - mean_.data()[c] * scale;
      const float* in = src.data() + (o * C + c) * inner;
      float* out = y.data() + (o * C + c) * inner;
      for (std::size_t i = 0; i < inner; ++i) out[i] = in[i] * scale + shift;
    }
  }
  return y;
}

LayerNorm LayerNorm::build(const LayerNormConfig& config, const LayerNormParams& params) {
  LayerNorm l;
  l.config_ = config;
  // A non-affine LayerNorm keeps neither weight nor bias. An affine one requires a weight and
  // treats the bias as optional.
  if (config.affine) {
    ZOR_CHECK(params.weight.has_value(),
              "LayerNorm is configured as affine but no weight was provided");
    detail::check_param(*params.weight, config.size, "LayerNorm weight");
    l.weight_ = params.weight->view();
    if (params.bias) {
      detail::check_param(*params.bias, config.size, "LayerNorm bias");
      l.bias_ = params.bias->view();
    }
  }
  return l;
}

Tensor LayerNorm::forward(const Tensor& x, Arenas arenas) const {
  const std::size_t n = config_.size;
  ZOR_CHECKF(x.size(-1) == n, "LayerNorm over %zu got rows of %zu", n, x.size(-1));
  Tensor copy;
  const Tensor& src = contiguous_input(x, copy, arenas.stack);
  Tensor y = heap_like(x, arenas.heap);
  // A size of 0 yields zero rows instead of a division by zero.
  const std::size_t rows = n == 0 ? 0 : x.numel() / n;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* in = src.data() + r * n;
    float* out = y.data() + r * n;
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += in[i];
    const float mean = sum / static_cast<float>(n);
    float var = 0.0f;
    for (std::size_t i = 0; i < n; ++i) var += (in[i] - mean) * (in[i] - mean);
    // The variance divides by n, not n - 1. For example, the row [1, 3] has mean 2 and variance 1,
    // so the outputs are about -1 and 1 before any affine step.
    const float inv = 1.0f / std::sqrt(var / static_cast<float>(n) + config_.eps);
    for (std::size_t i = 0; i < n; ++i) {
      float v = (in[i] - mean) * inv;
      if (weight_) v *= weight_->data()[i];
      if (bias_) v += bias_->data()[i];
      out[i] = v;
    }
  }
  return y;
}

}  // namespace ravlet
