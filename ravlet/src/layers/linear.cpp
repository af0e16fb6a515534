/*
 * Builds a fully connected layer that maps the last dimension of an input from in_features to
 * out_features, using a weight matrix of shape (out_features, in_features) and an optional bias.
 * `build` checks the shapes and keeps views of the parameter tensors. `pack_weights` may be called
 * afterwards to store a transposed, 64-byte-aligned copy of the weight in the kernel's packed
 * layout. `forward` treats the input as a matrix of rows and runs one of two kernel calls. If a
 * packed weight exists it runs the packed GEMM with the bias. Otherwise it runs the plain strided
 * GEMM on top of rows seeded from the bias.
 */
#include <cstdint>
#include <memory>

#include "common.h"
#include "ravlet/kernels.h"
#include "ravlet/layers.h"
#include "ravlet/ops.h"

namespace ravlet {

Linear Linear::build(const LinearConfig& config, const LinearParams& params) {
  Linear l;
  l.config_ = config;
  ZOR_CHECKF(!params.weight.empty() && params.weight.ndim() == 2 &&
                 params.weight.size(0) == config.out_features &&
                 params.weight.size(1) == config.in_features,
             "Linear weight must be (%zu, %zu)", config.out_features, config.in_features);
  // `view` points at the params' data rather than copying it, so the layer reads the weight from
  // wherever `params.weight` keeps it.
  l.weight_ = params.weight.view();
  if (config.bias) {
    ZOR_CHECK(params.bias.has_value(),
              "Linear layer was configured with bias but none was provided");
    detail::check_param(*params.bias, config.out_features, "Linear bias");
    l.bias_ = params.bias->view();
  }
  return l;
}

PackedWeight PackedWeight::transposed(const Tensor& w) {
  ZOR_CHECK(w.ndim() == 2, "a packed weight is a matrix");
  const KernelTable& k = kernels();
  const std::size_t n = w.size(0), depth = w.size(1);
  PackedWeight p;
  // 16 spare floats to start on a 64-byte boundary.
  p.storage_ = std::make_unique<float[]>(k.packed_size(n, depth) + 16);
  const auto addr = reinterpret_cast<std::uintptr_t>(p.storage_.get());
  // This skips ahead to the next 64-byte boundary. For example, if addr % 64 == 16, then (64 - 16)
  // % 64 = 48 bytes = 12 floats are skipped. At most 60 bytes (15 floats) are ever skipped, which
  // the 16 spare floats cover.
  p.data_ = p.storage_.get() + ((64 - addr % 64) % 64) / sizeof(float);
  // The two strides are passed in swapped order (stride(1) first, then stride(0)), so the (n,
  // depth) weight is read as its transpose before packing.
  k.pack_b(n, depth, w.data(), static_cast<std::ptrdiff_t>(w.stride(1)),
           static_cast<std::ptrdiff_t>(w.stride(0)), p.data_);
  return p;
}

void Linear::pack_weights() { packed_ = PackedWeight::transposed(weight_); }

Tensor Linear::forward(const Tensor& x, Arenas arenas) const {
  const std::size_t in = config_.in_features, out_n = config_.out_features;
  ZOR_CHECKF(x.size(-1) == in, "Linear: input has %zu features, the layer takes %zu", x.size(-1),
             in);
  // A matrix view of the input: rows with one stride, features with another. Up to two
  // dimensions any layout works as is; more need contiguous leading dimensions.
  Tensor copy;
  const Tensor* src = &x;
  if (x.ndim() > 2 && !x.is_contiguous()) {
    copy = contiguous(x, arenas.stack);
    src = &copy;
  }
  // The `in == 0` guard only avoids a division by zero. For example, a contiguous (2, 3, 8) input
  // with in = 8 gives 48 / 8 = 6 rows.
  const std::size_t rows = src->numel() / (in == 0 ? 1 : in);
  // A 1-D input is a single row, so it gets row stride 0. For a contiguous input with more than
  // two dimensions, stride(-2) equals `in`, so the flattened leading dimensions form evenly spaced
  // rows.
  const auto rsa = static_cast<std::ptrdiff_t>(src->ndim() == 1 ? 0 : src->stride(-2));
  const auto csa = static_cast<std::ptrdiff_t>(src->stride(-1));

  Dims dims = x.shape();
  // Shapes are stored right-aligned in kMaxDims slots, so slot 3 is always the last dimension. The
  // output keeps the input's shape with its last size replaced by out_features.
  dims[3] = out_n;
  Tensor y = arenas.heap.allocate(
      std::span<const std::size_t>(dims.data() + kMaxDims - x.ndim(), x.ndim()));
  if (packed_) {
    kernels().gemm_packed_bias(rows, out_n, in, src->data(), rsa, csa, packed_.data(), y.data(),
                               static_cast<std::ptrdiff_t>(out_n), bias_ ? bias_->data() : nullptr);
    return y;
  }
  // In the unpacked path, y is seeded row by row with bias_ before gemm runs with its final
  // argument set to true; matmul, by contrast, passes false.
  detail::fill_rows(y.data(), rows, out_n, out_n, bias_);
  kernels().gemm(rows, out_n, in, src->data(), rsa, csa, weight_.data(),
                 static_cast<std::ptrdiff_t>(weight_.stride(1)),
                 static_cast<std::ptrdiff_t>(weight_.stride(0)), y.data(),
                 static_cast<std::ptrdiff_t>(out_n), true);
  return y;
}

}  // namespace ravlet
