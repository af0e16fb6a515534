#pragma once

// Helpers shared by the layer sources.

#include <optional>

#include "ravlet/tensor.h"
#include "zor/common/check.h"

namespace ravlet::detail {

inline std::optional<Tensor> view_of(const std::optional<Tensor>& t) {
  if (!t) return std::nullopt;
  return t->view();
}

// A weight or bias must be contiguous and hold exactly `n` elements.
inline void check_param(const Tensor& t, std::size_t n, const char* what) {
  ZOR_CHECKF(!t.empty() && t.numel() == n, "%s: expected %zu elements, got %zu", what, n,
             t.numel());
  ZOR_CHECKF(t.is_contiguous(), "%s: %zu elements, but not contiguous (strides %zu, %zu, %zu, %zu)",
             what, n, t.stride(0), t.ndim() > 1 ? t.stride(1) : 0, t.ndim() > 2 ? t.stride(2) : 0,
             t.ndim() > 3 ? t.stride(3) : 0);
}

// Fills each of `rows` rows (stride `row_stride`) of `out` with bias (or zeros).
inline void fill_rows(float* out, std::size_t rows, std::size_t cols, std::size_t row_stride,
                      const std::optional<Tensor>& bias) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* o = out + r * row_stride;
    if (bias) {
      const float* b = bias->data();
      for (std::size_t j = 0; j < cols; ++j) o[j] = b[j];
    } else {
      for (std::size_t j = 0; j < cols; ++j) o[j] = 0.0f;
    }
  }
}

}  // namespace ravlet::detail
