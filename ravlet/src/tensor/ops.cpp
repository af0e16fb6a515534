/*
 * Provides element-wise, layout and matrix operations on tensors whose up to four dimensions sit
 * right-aligned in four slots, with the unused leading slots of size 1. Each routine first uses
 * check_span to confirm that the furthest offset reached through the strides lies inside the
 * tensor's range. After that, the nested four-slot loops (walk2 or the row loops) index raw
 * pointers with no per-element checks. In-place operations write through dst. Operations that
 * produce new data allocate contiguous results from the StackArena and fill them through
 * copy_into. matmul hands its work to the kernel table's gemm.
 */
#include "ravlet/ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "ravlet/kernels.h"
#include "zor/common/check.h"

namespace ravlet {

namespace {

// Calls f(offset_a, offset_b) for every four-position index of `shape`, with offsets in two
// tensors of that shape. The innermost position runs as a plain loop.
template <class F>
void walk2(const Dims& shape, const Dims& sa, const Dims& sb, F&& f) {
  // The leading slots of a tensor with fewer than four dimensions have size 1, so these loops run
  // once for each of them.
  for (std::size_t i0 = 0; i0 < shape[0]; ++i0) {
    for (std::size_t i1 = 0; i1 < shape[1]; ++i1) {
      for (std::size_t i2 = 0; i2 < shape[2]; ++i2) {
        std::size_t oa = i0 * sa[0] + i1 * sa[1] + i2 * sa[2];
        std::size_t ob = i0 * sb[0] + i1 * sb[1] + i2 * sb[2];
        for (std::size_t i3 = 0; i3 < shape[3]; ++i3) f(oa + i3 * sa[3], ob + i3 * sb[3]);
      }
    }
  }
}

// Last element a walk over `shape` with strides `s` touches; checked against len once so the
// loops need no per-element check.
void check_span(const Tensor& t) {
  // The early return for an empty tensor keeps shape - 1 from wrapping around below.
  if (t.numel() == 0) return;
  std::size_t last = 0;
  // For example, shape (1, 1, 2, 3) with strides (6, 6, 3, 1) reaches 1 * 3 + 2 * 1 = 5, which
  // must be below len.
  for (std::size_t k = 0; k < kMaxDims; ++k) last += (t.shape()[k] - 1) * t.strides()[k];
  ZOR_CHECKF(last < t.len(), "element %zu outside the tensor's range of %zu", last, t.len());
}

void check_same_dims(const Tensor& a, const Tensor& b, const char* op) {
  ZOR_CHECKF(a.same_dims(b), "%s: dimensions differ ([%zu, %zu, %zu, %zu] vs [%zu, %zu, %zu, %zu])",
             op, a.shape()[0], a.shape()[1], a.shape()[2], a.shape()[3], b.shape()[0], b.shape()[1],
             b.shape()[2], b.shape()[3]);
}

template <class F>
void unary_inplace(const Tensor& dst, F&& f) {
  check_span(dst);
  float* d = dst.data();
  // Contiguous data is treated as one flat array of numel elements.
  if (dst.is_contiguous()) {
    const std::size_t n = dst.numel();
    for (std::size_t i = 0; i < n; ++i) d[i] = f(d[i]);
    return;
  }
  walk2(dst.shape(), dst.strides(), dst.strides(),
        [&](std::size_t o, std::size_t) { d[o] = f(d[o]); });
}

template <class F>
void binary_inplace(const Tensor& dst, const Tensor& src, F&& f, const char* op) {
  check_same_dims(dst, src, op);
  check_span(dst);
  check_span(src);
  float* d = dst.data();
  const float* s = src.data();
  const Dims& sd = dst.strides();
  const Dims& ss = src.strides();
  if (sd[3] == 1 && ss[3] == 1) {
    // Rows contiguous on both sides (concatenations, residual adds): a plain loop per row,
    // which the compiler vectorises, instead of an index computation per element.
    const Dims& shape = dst.shape();
    const std::size_t n = shape[3];
    for (std::size_t i0 = 0; i0 < shape[0]; ++i0) {
      for (std::size_t i1 = 0; i1 < shape[1]; ++i1) {
        for (std::size_t i2 = 0; i2 < shape[2]; ++i2) {
          float* dr = d + i0 * sd[0] + i1 * sd[1] + i2 * sd[2];
          const float* sr = s + i0 * ss[0] + i1 * ss[1] + i2 * ss[2];
          for (std::size_t i3 = 0; i3 < n; ++i3) dr[i3] = f(dr[i3], sr[i3]);
        }
      }
    }
    return;
  }
  walk2(dst.shape(), dst.strides(), src.strides(),
        [&](std::size_t od, std::size_t os) { d[od] = f(d[od], s[os]); });
}

Tensor alloc_like(const Dims& shape, std::size_t ndim, StackArena& stack) {
  return stack.allocate(std::span<const std::size_t>(shape.data() + kMaxDims - ndim, ndim));
}

}  // namespace

void copy_into(const Tensor& src, const Tensor& dst) {
  // The row-copy path is taken only when both last strides are 1 and rows hold more than one
  // element. Using memmove means each row copy stays defined even if source and destination
  // overlap.
  if (src.stride(-1) == 1 && dst.stride(-1) == 1 && dst.size(-1) > 1) {
    // Whole rows at a time (concatenations of channel planes).
    check_same_dims(dst, src, "copy");
    check_span(dst);
    check_span(src);
    const Dims& shape = dst.shape();
    const Dims& sd = dst.strides();
    const Dims& ss = src.strides();
    for (std::size_t i0 = 0; i0 < shape[0]; ++i0) {
      for (std::size_t i1 = 0; i1 < shape[1]; ++i1) {
        for (std::size_t i2 = 0; i2 < shape[2]; ++i2) {
          std::memmove(dst.data() + i0 * sd[0] + i1 * sd[1] + i2 * sd[2],
                       src.data() + i0 * ss[0] + i1 * ss[1] + i2 * ss[2], shape[3] * sizeof(float));
        }
      }
    }
    return;
  }
  // Any other stride combination falls back to an element-by-element copy.
  binary_inplace(
      dst, src, [](float, float s) { return s; }, "copy");
}

void fill(const Tensor& t, float value) {
  unary_inplace(t, [value](float) { return value; });
}

Tensor contiguous(const Tensor& t, StackArena& stack) {
  Tensor out = alloc_like(t.shape(), t.ndim(), stack);
  copy_into(t, out);
  return out;
}

Tensor permute(const Tensor& t, std::int64_t p0, std::int64_t p1, std::int64_t p2, std::int64_t p3,
               StackArena& stack) {
  // The result is always a 4-D tensor. Slot k takes the size and stride of t's dimension p[k], and
  // the strided view is then copied out contiguously.
  const std::int64_t p[4] = {p0, p1, p2, p3};
  Dims shape{}, strides{};
  for (int k = 0; k < 4; ++k) {
    ZOR_CHECKF(p[k] >= 0 && p[k] < 4 && static_cast<std::size_t>(p[k]) < t.ndim(),
               "permute: dimension %lld out of range for a %zu-dimensional tensor",
               static_cast<long long>(p[k]), t.ndim());
    shape[k] = t.size(p[k]);
    strides[k] = t.stride(p[k]);
  }
  Tensor src = Tensor::strided(t.data(), t.len(), 4, shape, strides);
  return contiguous(src, stack);
}

Tensor transpose(const Tensor& t, std::int64_t dim1, std::int64_t dim2, StackArena& stack) {
  const std::size_t a = t.position(dim1), b = t.position(dim2);
  ZOR_CHECK(a != b, "dim1 and dim2 must be different");
  Dims shape = t.shape(), strides = t.strides();
  std::swap(shape[a], shape[b]);
  std::swap(strides[a], strides[b]);
  // Only 2-D inputs where one side exceeds 64 take the tiled path. For example, a 100 x 100 matrix
  // is processed as 4 x 4 tiles, and the last row and column of tiles hold 4 elements on their
  // short side.
  if (t.ndim() == 2 && (shape[2] > 64 || shape[3] > 64)) {
    // Large matrices: 32 x 32 tiles keep both the reads and the writes within a few lines.
    check_span(t);
    Tensor out = alloc_like(shape, 2, stack);
    const std::size_t rows = shape[2], cols = shape[3];
    const std::size_t rs = strides[2], cs = strides[3];
    const float* s = t.data();
    float* d = out.data();
    constexpr std::size_t kTile = 32;
    for (std::size_t i0 = 0; i0 < rows; i0 += kTile) {
      for (std::size_t j0 = 0; j0 < cols; j0 += kTile) {
        const std::size_t i1 = std::min(rows, i0 + kTile), j1 = std::min(cols, j0 + kTile);
        for (std::size_t i = i0; i < i1; ++i) {
          // The destination is written row by row with row length `cols`. The source is read
          // through the swapped strides, which gives the transpose.
          for (std::size_t j = j0; j < j1; ++j) d[i * cols + j] = s[i * rs + j * cs];
        }
      }
    }
    return out;
  }
  return contiguous(Tensor::strided(t.data(), t.len(), t.ndim(), shape, strides), stack);
}

Tensor concat(const Tensor& a, const Tensor& b, std::int64_t dim, StackArena& stack) {
  ZOR_CHECKF(a.ndim() == b.ndim(), "concat: %zu and %zu dimensions", a.ndim(), b.ndim());
  // All dimensions other than the joined one must match.
  const std::size_t p = a.position(dim);
  Dims shape = a.shape();
  for (std::size_t k = 0; k < kMaxDims; ++k) {
    if (k != p) {
      ZOR_CHECKF(a.shape()[k] == b.shape()[k],
                 "concat: sizes %zu and %zu differ outside the joined dimension", a.shape()[k],
                 b.shape()[k]);
    }
  }
  shape[p] = a.shape()[p] + b.shape()[p];
  Tensor out = alloc_like(shape, a.ndim(), stack);
  // A view of `out` along position p: range [start, end) there, everything elsewhere.
  auto slice = [&](std::size_t start, std::size_t end) {
    Dims sh = out.shape();
    sh[p] = end - start;
    // The slice keeps out's strides and starts start * stride[p] elements in. For example, joining
    // (2, 3) and (2, 5) on dim -1 gives out (2, 8), and b's slice starts at element 3 with shape
    // (2, 5) and strides (8, 1).
    return Tensor::strided(out.data() + start * out.strides()[p],
                           out.len() - start * out.strides()[p], out.ndim(), sh, out.strides());
  };
  // An operand with size 0 in the joined dimension is skipped, so no zero-width slice is created.
  if (a.shape()[p] > 0) copy_into(a, slice(0, a.shape()[p]));
  if (b.shape()[p] > 0) copy_into(b, slice(a.shape()[p], shape[p]));
  return out;
}

Tensor pad(const Tensor& t, std::size_t left, std::size_t right, std::size_t top,
           std::size_t bottom, StackArena& stack) {
  ZOR_CHECK(t.ndim() >= 2, "pad needs at least two dimensions");
  Dims shape = t.shape();
  shape[3] += left + right;
  shape[2] += top + bottom;
  Tensor out = alloc_like(shape, t.ndim(), stack);
  // The zero fill comes first, so every position outside the copied block stays 0.
  fill(out, 0.0f);
  Dims inner = t.shape();
  // The inner block starts `top` rows down and `left` columns in. For example, a 3 x 4 input
  // padded by 1 on every side gives a 5 x 6 output and start = 1 * 6 + 1 = 7.
  const std::size_t start = top * out.strides()[2] + left;
  Tensor dst =
      Tensor::strided(out.data() + start, out.len() - start, t.ndim(), inner, out.strides());
  copy_into(t, dst);
  return out;
}

void softmax(const Tensor& t) {
  check_span(t);
  const Dims& sh = t.shape();
  const Dims& st = t.strides();
  float* d = t.data();
  const std::size_t n = sh[3];
  for (std::size_t i0 = 0; i0 < sh[0]; ++i0) {
    for (std::size_t i1 = 0; i1 < sh[1]; ++i1) {
      for (std::size_t i2 = 0; i2 < sh[2]; ++i2) {
        float* row = d + i0 * st[0] + i1 * st[1] + i2 * st[2];
        const std::size_t s = st[3];
        float m = -INFINITY;
        for (std::size_t j = 0; j < n; ++j) {
          // NaNs are left out of the maximum. Subtracting the maximum before exp keeps every
          // exponent at or below e^0 = 1.
          if (!std::isnan(row[j * s]) && row[j * s] > m) m = row[j * s];
        }
        float sum = 0.0f;
        for (std::size_t j = 0; j < n; ++j) {
          row[j * s] = std::exp(row[j * s] - m);
          sum += row[j * s];
        }
        for (std::size_t j = 0; j < n; ++j) row[j * s] /= sum;
      }
    }
  }
}

void add(const Tensor& dst, const Tensor& src) {
  binary_inplace(
      dst, src, [](float x, float y) { return x + y; }, "add");
}
void mul(const Tensor& dst, const Tensor& src) {
  binary_inplace(
      dst, src, [](float x, float y) { return x * y; }, "mul");
}
void add(const Tensor& dst, float v) {
  unary_inplace(dst, [v](float x) { return x + v; });
}
void mul(const Tensor& dst, float v) {
  unary_inplace(dst, [v](float x) { return x * v; });
}

void add_row_bias(const Tensor& dst, const Tensor& bias) {
  ZOR_CHECKF(bias.numel() == dst.size(-1), "bias of %zu for rows of %zu", bias.numel(),
             dst.size(-1));
  check_span(dst);
  check_span(bias);
  // The bias has zero strides in every slot except the last, so each row of dst reads the same
  // bias values.
  Dims bs{0, 0, 0, bias.stride(-1)};
  const float* b = bias.data();
  float* d = dst.data();
  walk2(dst.shape(), dst.strides(), bs, [&](std::size_t od, std::size_t ob) { d[od] += b[ob]; });
}

void matmul(const Tensor& a, const Tensor& b, const Tensor& c) {
  ZOR_CHECKF(a.ndim() >= 2 && b.ndim() >= 2 && c.ndim() >= 2,
             "index out of range: matmul needs two dimensions per operand (%zu, %zu, %zu)",
             a.ndim(), b.ndim(), c.ndim());
  const std::size_t m = a.size(-2), k = a.size(-1), n = b.size(-1);
  ZOR_CHECKF(b.size(-2) == k && c.size(-2) == m && c.size(-1) == n,
             "matmul: (%zu x %zu) x (%zu x %zu) into (%zu x %zu)", m, k, b.size(-2), n, c.size(-2),
             c.size(-1));
  // Slots 0 and 1 must hold 1, so at most one leading dimension of size 1 is accepted beyond the
  // matrix itself.
  for (std::size_t p = 0; p < 2; ++p) {
    ZOR_CHECKF(a.shape()[p] == 1 && b.shape()[p] == 1 && c.shape()[p] == 1,
               "matmul: leading dimensions must be 1");
  }
  check_span(a);
  check_span(b);
  check_span(c);
  auto s = [](const Tensor& t, std::int64_t d) {
    // A dimension of size 1 gets stride 0, since only index 0 is ever used.
    return static_cast<std::ptrdiff_t>(t.size(d) == 1 ? 0 : t.stride(d));
  };
  const std::ptrdiff_t rsa = s(a, -2), csa = s(a, -1), rsb = s(b, -2), csb = s(b, -1);
  const std::ptrdiff_t rsc = static_cast<std::ptrdiff_t>(c.stride(-2));
  const std::ptrdiff_t csc = static_cast<std::ptrdiff_t>(c.stride(-1));
  const GemmFn gemm = kernels().gemm;
  // A unit column stride lets C be written row-major directly. With n == 1, the column stride is
  // never used.
  if (csc == 1 || n == 1) {
    gemm(m, n, k, a.data(), rsa, csa, b.data(), rsb, csb, c.data(), rsc, false);
  } else if (rsc == 1 || m == 1) {
    // A transposed destination: C^T = B^T A^T.
    gemm(n, m, k, b.data(), csb, rsb, a.data(), csa, rsa, c.data(), csc, false);
  } else {
    ZOR_FAIL("matmul: destination needs a unit stride in one of its last two dimensions");
  }
}

}  // namespace ravlet
