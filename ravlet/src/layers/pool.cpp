/*
 * Implements 2-D max pooling over the last two dimensions of 3-D or 4-D float inputs. `planes_of`
 * reduces an input to a count of contiguous H x W planes, copying it to the stack arena when it is
 * strided. Each layer then loops plane by plane into a new heap tensor whose last two sizes are
 * replaced by the output height and width. MaxPool2d uses fixed windows with stride, padding,
 * dilation and optional ceil rounding, and its sizes come from `out_size`. AdaptiveMaxPool2d
 * splits each plane into a fixed grid of possibly overlapping bins.
 */
#include <cmath>

#include "common.h"
#include "ravlet/layers.h"
#include "ravlet/ops.h"

namespace ravlet {

namespace {

// Describes count planes of H x W elements, laid out one after another.
struct Planes {
  std::size_t count, H, W;
};

// (C, H, W) or (N, C, H, W) as a count of contiguous planes; copies a strided input.
Planes planes_of(const Tensor& x, Tensor& copy, const Tensor*& src, StackArena& stack,
                 const char* what) {
  ZOR_CHECKF(x.ndim() == 3 || x.ndim() == 4, "%s works on 3D and 4D inputs, got %zuD", what,
             x.ndim());
  src = &x;
  if (!x.is_contiguous()) {
    copy = contiguous(x, stack);
    src = &copy;
  }
  const std::size_t H = x.size(-2), W = x.size(-1);
  // The guard only avoids a division by zero when H or W is 0.
  return {x.numel() / (H * W == 0 ? 1 : H * W), H, W};
}

Tensor heap_with_hw(const Tensor& x, std::size_t Ho, std::size_t Wo, HeapArena& heap) {
  Dims d = x.shape();
  // For a 3-D or 4-D input, the right-aligned slots 2 and 3 are H and W.
  d[2] = Ho;
  d[3] = Wo;
  return heap.allocate(std::span<const std::size_t>(d.data() + kMaxDims - x.ndim(), x.ndim()));
}

}  // namespace

std::size_t MaxPool2d::out_size(std::size_t in, std::size_t k, std::size_t s, std::size_t p,
                                std::size_t d, bool ceil_mode) {
  ZOR_CHECK(s > 0, "pooling stride of 0");
  // This is the input distance covered by one dilated window. For example, k = 3 and d = 2 give
  // span = 5.
  const std::size_t span = d * (k - 1) + 1;
  ZOR_CHECKF(in + 2 * p >= span, "pooling window of %zu exceeds the padded input of %zu", span,
             in + 2 * p);
  // The check above ensures num cannot wrap around as an unsigned value. For example, in = 6, k =
  // 3, s = 2, p = 0, d = 1 gives span = 3 and num = 3, so floor mode returns 3 / 2 + 1 = 2.
  const std::size_t num = in + 2 * p - span;
  if (!ceil_mode) return num / s + 1;
  // For the same example, ceil mode gets g = 2. Since 2 * 2 = 4 < 6, it returns 3, and the third
  // window starts at 4 and runs past the end of the input.
  const std::size_t g = (num + s - 1) / s;
  // The last window must start inside the input or its left padding.
  return s * g < in + p ? g + 1 : g;
}

MaxPool2d MaxPool2d::build(const MaxPool2dConfig& config) {
  MaxPool2d l;
  l.config_ = config;
  // A stride of 0 in the config means the stride defaults to the kernel size in that direction.
  if (l.config_.stride.h == 0) l.config_.stride.h = config.kernel.h;
  if (l.config_.stride.w == 0) l.config_.stride.w = config.kernel.w;
  ZOR_CHECK(config.kernel.h > 0 && config.kernel.w > 0, "pooling kernel must be positive");
  return l;
}

Tensor MaxPool2d::forward(const Tensor& x, Arenas arenas) const {
  const MaxPool2dConfig& c = config_;
  Tensor copy;
  const Tensor* src = nullptr;
  const Planes p = planes_of(x, copy, src, arenas.stack, "MaxPool2d");
  const std::size_t Ho =
      out_size(p.H, c.kernel.h, c.stride.h, c.padding.h, c.dilation.h, c.ceil_mode);
  const std::size_t Wo =
      out_size(p.W, c.kernel.w, c.stride.w, c.padding.w, c.dilation.w, c.ceil_mode);
  Tensor y = heap_with_hw(x, Ho, Wo, arenas.heap);
  for (std::size_t q = 0; q < p.count; ++q) {
    const float* in = src->data() + q * p.H * p.W;
    float* out = y.data() + q * Ho * Wo;
    for (std::size_t oh = 0; oh < Ho; ++oh) {
      for (std::size_t ow = 0; ow < Wo; ++ow) {
        // The maximum starts at -infinity. Window positions that fall in padding or outside the
        // input are skipped, so a window with no valid position stays at -infinity.
        float m = -INFINITY;
        for (std::size_t kh = 0; kh < c.kernel.h; ++kh) {
          // The row index is computed as a signed value so that positions in the top padding
          // become negative and can be skipped.
          const auto ih = static_cast<std::ptrdiff_t>(oh * c.stride.h + kh * c.dilation.h) -
                          static_cast<std::ptrdiff_t>(c.padding.h);
          if (ih < 0 || ih >= static_cast<std::ptrdiff_t>(p.H)) continue;
          for (std::size_t kw = 0; kw < c.kernel.w; ++kw) {
            const auto iw = static_cast<std::ptrdiff_t>(ow * c.stride.w + kw * c.dilation.w) -
                            static_cast<std::ptrdiff_t>(c.padding.w);
            if (iw < 0 || iw >= static_cast<std::ptrdiff_t>(p.W)) continue;
            const float v = in[ih * static_cast<std::ptrdiff_t>(p.W) + iw];
            // A NaN wins, as in the usual definition.
            if (v > m || std::isnan(v)) m = v;
          }
        }
        out[oh * Wo + ow] = m;
      }
    }
  }
  return y;
}

AdaptiveMaxPool2d AdaptiveMaxPool2d::build(const AdaptiveMaxPool2dConfig& config) {
  ZOR_CHECK(config.output.h > 0 && config.output.w > 0, "adaptive pooling output must be positive");
  AdaptiveMaxPool2d l;
  l.config_ = config;
  return l;
}

Tensor AdaptiveMaxPool2d::forward(const Tensor& x, Arenas arenas) const {
  Tensor copy;
  const Tensor* src = nullptr;
  const Planes p = planes_of(x, copy, src, arenas.stack, "AdaptiveMaxPool2d");
  const std::size_t Ho = config_.output.h, Wo = config_.output.w;
  // Non-zero H and W guarantee that every bin below holds at least one element.
  ZOR_CHECKF(p.H > 0 && p.W > 0, "adaptive pooling of an empty %zu x %zu input", p.H, p.W);
  Tensor y = heap_with_hw(x, Ho, Wo, arenas.heap);
  for (std::size_t q = 0; q < p.count; ++q) {
    const float* in = src->data() + q * p.H * p.W;
    float* out = y.data() + q * Ho * Wo;
    for (std::size_t i = 0; i < Ho; ++i) {
      // Bins run from floor(i * H / Ho) to ceil((i + 1) * H / Ho), so neighbouring bins can
      // overlap. For example, H = 5 and Ho = 3 give rows [0, 2), [1, 4) and [3, 5).
      const std::size_t h0 = i * p.H / Ho, h1 = ((i + 1) * p.H + Ho - 1) / Ho;
      for (std::size_t j = 0; j < Wo; ++j) {
        const std::size_t w0 = j * p.W / Wo, w1 = ((j + 1) * p.W + Wo - 1) / Wo;
        float m = -INFINITY;
        for (std::size_t h = h0; h < h1; ++h) {
          for (std::size_t w = w0; w < w1; ++w) {
            const float v = in[h * p.W + w];
            if (v > m || std::isnan(v)) m = v;
          }
        }
        out[i * Wo + j] = m;
      }
    }
  }
  return y;
}

}  // namespace ravlet
