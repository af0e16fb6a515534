/*
 * Conv2dNormAct configures one convolution, followed by a 1x1 pointwise one when its channels
 * split into groups, folds a batch norm into the last of them, fuses ReLU into it where the
 * algorithm allows, and pads frequency symmetrically and time before and after by a lookahead.
 * GroupedLinear applies independent per-group weight blocks through gemm. SqueezedGru chains a
 * grouped linear with ReLU, a GRU whose state lives in the persistent region across calls, and an
 * optional grouped output. The helpers permute views, copy to the heap, shuffle channels into
 * frequency and apply complex filters.
 */
#include "ravlet/custom_layers/blocks.h"

#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "ravlet/kernels.h"
#include "ravlet/ops.h"
#include "zor/common/check.h"

namespace ravlet {

namespace {

Conv2dConfig conv_config(std::size_t in, std::size_t out, Size2 kernel, Size2 stride,
                         Size2 dilation, std::size_t groups, bool bias) {
  Conv2dConfig c;
  c.in_channels = in;
  c.out_channels = out;
  c.kernel = kernel;
  c.stride = stride;
  c.dilation = dilation;
  c.groups = groups;
  c.bias = bias;
  return c;
}

}  // namespace

Conv2dNormActConfig block_config(std::size_t in, std::size_t out, Size2 kernel,
                                 std::optional<Activation> act) {
  Conv2dNormActConfig c;
  c.in_channels = in;
  c.out_channels = out;
  c.kernel = kernel;
  c.activation = act;
  return c;
}

Linear linear_layer(std::size_t in, std::size_t out, const LinearParams& params) {
  return Linear::build(LinearConfig{in, out, params.bias.has_value()}, params);
}

Conv2dNormAct Conv2dNormAct::build(const Conv2dNormActConfig& config,
                                   const Conv2dNormActParams& params) {
  ZOR_CHECK(!config.activation || *config.activation != Activation::kLeakyRelu,
            "LeakyReLU activation is not supported in Conv2dNormAct");
  Conv2dNormAct b;
  b.config_ = config;
  // A separable block groups the first convolution by the greatest common divisor of the channel
  // counts: 16 in, 24 out gives 8 groups; a gcd of 1 leaves groups at 1 and no pointwise layer is
  // built.
  const std::size_t groups =
      config.separable ? std::gcd(config.in_channels, config.out_channels) : 1;
  // Only the frequency axis is strided and dilated; time stride and dilation stay 1.
  b.conv_ = Conv2d::build(conv_config(config.in_channels, config.out_channels, config.kernel,
                                      Size2{1, config.freq_stride}, Size2{1, config.freq_dilation},
                                      groups, params.conv.bias.has_value()),
                          params.conv);
  if (groups != 1) {
    ZOR_CHECK(params.pointwise.has_value(),
              "Conv2dNormAct is configured with a separable layer but no weights were provided");
    // The 1x1 out-to-out convolution follows the grouped one and mixes across its groups.
    b.pointwise_ =
        Conv2d::build(conv_config(config.out_channels, config.out_channels, Size2{1, 1},
                                  Size2{1, 1}, Size2{1, 1}, 1, params.pointwise->bias.has_value()),
                      *params.pointwise);
  }
  if (config.normalised) {
    ZOR_CHECK(params.norm.has_value(),
              "Conv2dNormAct is configured with a norm layer but no weights were provided");
    // Checked as the layer would be, then folded into the last convolution: the engine's
    // norm is the inference one, a per-channel affine map.
    (void)BatchNorm2d::build(BatchNormConfig{config.out_channels, 1e-5f}, *params.norm);
    const BatchNormParams& n = *params.norm;
    // Inference batch norm is the per-channel map scale * x + shift with scale = weight / sqrt(var
    // + eps) and shift = bias - mean * scale; it goes into the last convolution because the norm
    // follows the whole stack.
    std::vector<float> scale(config.out_channels), shift(config.out_channels);
    for (std::size_t c = 0; c < config.out_channels; ++c) {
      scale[c] = n.weight.data()[c] / std::sqrt(n.running_var.data()[c] + 1e-5f);
      shift[c] = n.bias.data()[c] - n.running_mean.data()[c] * scale[c];
    }
    (b.pointwise_ ? *b.pointwise_ : b.conv_).fold_affine(scale.data(), shift.data());
  }
  // A ReLU after an im2col convolution is applied as its sums are stored.
  Conv2d& last = b.pointwise_ ? *b.pointwise_ : b.conv_;
  // The fusion decision looks at the last convolution; when ReLU isn't fused, run applies it
  // afterwards.
  if (config.activation == Activation::kRelu && last.algorithm() != ConvAlgorithm::kDepthwise3x3) {
    last.fuse_relu();
    b.fused_relu_ = true;
  }
  if (config.pad_freq) {
    // Frequency padding covers the dilated kernel span, the smaller half first: kernel 3, dilation
    // 2 pads 2 and 2; kernel 4, dilation 1 pads 1 and 2.
    const std::size_t total = (config.kernel.w - 1) * config.freq_dilation;
    b.pad_f_before_ = total / 2;
    b.pad_f_after_ = total - total / 2;
  }
  if (config.pad_time) {
    ZOR_CHECKF(config.lookahead < config.kernel.h,
               "Conv2dNormAct lookahead %zu needs a time kernel above it, got %zu",
               config.lookahead, config.kernel.h);
    // Time padding totals kernel.h - 1 so the frame count is kept, lookahead frames after and the
    // rest before: kernel 3 with lookahead 0 pads 2 and 0, with lookahead 1 pads 1 and 1.
    b.pad_t_before_ = config.kernel.h - 1 - config.lookahead;
    b.pad_t_after_ = config.lookahead;
  }
  return b;
}

Tensor Conv2dNormAct::run(const Tensor& x, std::size_t t_before, std::size_t t_after,
                          Arenas arenas) const {
  Tensor y;
  // The padding path follows the first convolution's algorithm: others pad inside forward_padded,
  // while depthwise 3x3 gets an explicitly padded tensor from the stack arena, skipped when no
  // padding is set.
  if (conv_.algorithm() != ConvAlgorithm::kDepthwise3x3) {
    y = conv_.forward_padded(x, ConvPadding{t_before, t_after, pad_f_before_, pad_f_after_},
                             arenas);
  } else if (pad_f_before_ + pad_f_after_ + t_before + t_after > 0) {
    const Tensor padded = pad(x, pad_f_before_, pad_f_after_, t_before, t_after, arenas.stack);
    y = conv_.forward(padded, arenas);
  } else {
    y = conv_.forward(x, arenas);
  }
  if (pointwise_) y = pointwise_->forward(y, arenas);
  if (!fused_relu_) apply_activation(y, config_.activation);
  return y;
}

Tensor Conv2dNormAct::forward(const Tensor& x, Arenas arenas) const {
  return run(x, pad_t_before_, pad_t_after_, arenas);
}

// Runs on only the first kernel.h frames with no time padding, which with unit time stride yields
// one output frame; it needs no leading padding, so pad_time off or lookahead kernel.h - 1.
Tensor Conv2dNormAct::forward_first_frame(const Tensor& x, Arenas arenas) const {
  const std::size_t kt = config_.kernel.h;
  ZOR_CHECKF(pad_t_before_ == 0 && x.ndim() == kMaxDims && x.size(2) >= kt,
             "first frame of a block with %zu frames of padding before, kernel %zu, on %zu frames",
             pad_t_before_, kt, x.ndim() == kMaxDims ? x.size(2) : 0);
  return run(x.view({{}, {}, {0, static_cast<std::int64_t>(kt)}, {}}), 0, 0, arenas);
}

GroupedLinear GroupedLinear::build(std::size_t in_features, std::size_t out_features,
                                   std::size_t groups, const GroupedLinearParams& params) {
  // Both widths must split evenly: 64 in, 32 out, 4 groups gives 16 inputs to 8 outputs per group.
  ZOR_CHECKF(groups >= 1 && groups <= kMaxLinearGroups && in_features % groups == 0 &&
                 out_features % groups == 0,
             "grouped linear %zu -> %zu does not split into %zu groups", in_features, out_features,
             groups);
  GroupedLinear g;
  g.in_ = in_features;
  g.out_ = out_features;
  g.groups_ = groups;
  const std::size_t gi = in_features / groups, go = out_features / groups;
  for (std::size_t k = 0; k < groups; ++k) {
    ZOR_CHECK(params.groups[k].has_value(), "Params should exist");
    const LinearParams& p = *params.groups[k];
    ZOR_CHECKF(!p.weight.empty() && p.weight.ndim() == 2 && p.weight.size(0) == go &&
                   p.weight.size(1) == gi,
               "grouped linear weight must be (%zu, %zu)", go, gi);
    g.weights_[k] = p.weight.view();
    if (p.bias) {
      ZOR_CHECKF(p.bias->numel() == go && p.bias->is_contiguous(),
                 "grouped linear bias must hold %zu values", go);
      g.biases_[k] = p.bias->view();
    }
  }
  return g;
}

// Group k reads input columns from k * gi and writes output columns from k * go; each output block
// is set to its bias, or zeros, before the gemm call on that block. out may be a strided view as
// long as its last stride is 1.
void GroupedLinear::forward_into(const Tensor& x, const Tensor& out) const {
  ZOR_CHECKF(x.ndim() == 2 && out.ndim() == 2 && x.size(1) == in_ && out.size(1) == out_ &&
                 out.size(0) == x.size(0) && out.stride(1) == 1,
             "grouped linear: (%zu x %zu) into (%zu x %zu)", x.size(0), x.size(1), out.size(0),
             out.size(1));
  const std::size_t rows = x.size(0), gi = in_ / groups_, go = out_ / groups_;
  // With one row the row stride is never stepped, so 0 is passed instead of x's.
  const auto rsa = static_cast<std::ptrdiff_t>(rows == 1 ? 0 : x.stride(0));
  const auto csa = static_cast<std::ptrdiff_t>(x.stride(1));
  const auto rsc = static_cast<std::ptrdiff_t>(out.stride(0));
  for (std::size_t k = 0; k < groups_; ++k) {
    float* o = out.data() + k * go;
    for (std::size_t r = 0; r < rows; ++r) {
      float* row = o + static_cast<std::ptrdiff_t>(r) * rsc;
      for (std::size_t j = 0; j < go; ++j) row[j] = biases_[k] ? biases_[k]->data()[j] : 0.0f;
    }
    const Tensor& w = weights_[k];
    // The weight's strides are passed column first, so its (go, gi) storage is read transposed, as
    // gi by go.
    kernels().gemm(rows, go, gi, x.data() + static_cast<std::ptrdiff_t>(k * gi) * csa, rsa, csa,
                   w.data(), static_cast<std::ptrdiff_t>(w.stride(1)),
                   static_cast<std::ptrdiff_t>(w.stride(0)), o, rsc, true);
  }
}

Tensor GroupedLinear::forward(const Tensor& x, Arenas arenas) const {
  Tensor y = arenas.heap.allocate({x.size(0), out_});
  forward_into(x, y);
  return y;
}

SqueezedGru SqueezedGru::build(std::size_t in_features, std::size_t hidden, std::size_t layers,
                               std::size_t groups, std::size_t out_features,
                               const SqueezedGruParams& params, PersistentRegion& persistent) {
  SqueezedGru s;
  // The input layer maps in_features to hidden, so the GRU runs at hidden width for both input and
  // state; bias use follows layer 0 alone.
  s.input_ = GroupedLinear::build(in_features, hidden, groups, params.input);
  ZOR_CHECK(params.gru.layers[0].has_value(), "GruParams missing layer parameters");
  GruConfig gc;
  gc.input_size = hidden;
  gc.hidden_size = hidden;
  gc.num_layers = layers;
  gc.bias = params.gru.layers[0]->bias_ih.has_value();
  s.gru_ = Gru::build(gc, params.gru);
  if (out_features != 0) {
    ZOR_CHECK(params.output.has_value(),
              "SqueezedGru is configured with an output layer but no weights were provided");
    s.output_ = GroupedLinear::build(hidden, out_features, groups, *params.output);
  }
  // The state is allocated once from the persistent region, so it carries across forward calls
  // until reset zeroes it.
  s.state_ = s.gru_.make_state(persistent);
  return s;
}

Tensor SqueezedGru::forward(const Tensor& x, Arenas arenas) {
  Tensor y;
  {
    // The scope releases h before the output layer allocates; the ReLU runs on h in place and the
    // GRU updates state_.
    const Tensor h = input_.forward(x, arenas);
    apply_activation(h, Activation::kRelu);
    y = gru_.forward(h, arenas, &state_);
  }
  if (!output_) return y;
  Tensor z = output_->forward(y, arenas);
  apply_activation(z, Activation::kRelu);
  return z;
}

void SqueezedGru::reset() { fill(state_, 0.0f); }

// Output dimension k is input dimension p[k]; data is shared and only shape and strides are
// reordered, so (0, 2, 1, 3) swaps dims 1 and 2.
Tensor permuted_view(const Tensor& t, std::size_t p0, std::size_t p1, std::size_t p2,
                     std::size_t p3) {
  ZOR_CHECK(t.ndim() == kMaxDims, "permuted_view needs a four-dimensional tensor");
  const std::size_t p[kMaxDims] = {p0, p1, p2, p3};
  Dims shape{}, strides{};
  for (std::size_t k = 0; k < kMaxDims; ++k) {
    ZOR_CHECKF(p[k] < kMaxDims, "permutation index %zu out of range", p[k]);
    shape[k] = t.shape()[p[k]];
    strides[k] = t.strides()[p[k]];
  }
  return Tensor::strided(t.data(), t.len(), kMaxDims, shape, strides);
}

Tensor to_heap(const Tensor& t, HeapArena& heap) {
  // The shape array is read from its tail, where a tensor of ndim dimensions keeps its sizes; the
  // copy gathers a strided input into the new heap tensor.
  Tensor out =
      heap.allocate(std::span<const std::size_t>(t.shape().data() + kMaxDims - t.ndim(), t.ndim()));
  copy_into(t, out);
  return out;
}

Tensor pixel_shuffle_freq(const Tensor& x, std::size_t factor, HeapArena& heap) {
  ZOR_CHECK(x.ndim() == kMaxDims, "pixel shuffle needs a four-dimensional tensor");
  const std::size_t n = x.size(0), rc = x.size(1), t = x.size(2), f = x.size(3);
  ZOR_CHECKF(factor > 0 && rc % factor == 0, "%zu channels do not split into %zu sub-pixels", rc,
             factor);
  const std::size_t c = rc / factor;
  Tensor out = heap.allocate({n, c, t, f * factor});
  // Output (n, c', t, f * r + j) seen as (n, c', t, f, j) is input (n, j * c + c', t, f).
  for (std::size_t j = 0; j < factor; ++j) {
    const Tensor src = x.view(
        {{}, {static_cast<std::int64_t>(j * c), static_cast<std::int64_t>((j + 1) * c)}, {}, {}});
    Dims strides = out.strides();
    strides[3] *= factor;
    const Tensor dst =
        Tensor::strided(out.data() + j, out.len() - j, kMaxDims, src.shape(), strides);
    copy_into(src, dst);
  }
  return out;
}

// Each output value sums the K taps of x times c as complex numbers, channel 0 real and channel 1
// imaginary: x = 1 + 2i, c = 3 + 4i gives -5 + 10i. Strides are read from each tensor, so strided
// views are accepted.
void complex_filter(const Tensor& x, const Tensor& c, const Tensor& out) {
  ZOR_CHECK(x.ndim() == kMaxDims && c.ndim() == kMaxDims && out.ndim() == kMaxDims,
            "complex filter needs four-dimensional tensors");
  // x and c are (A, 2, B, K) and out is (A, 2, B, 1).
  ZOR_CHECKF(x.same_dims(c) && x.size(1) == 2 && out.size(0) == x.size(0) && out.size(1) == 2 &&
                 out.size(2) == x.size(2) && out.size(3) == 1,
             "complex filter: spectra, coefficients and output disagree in shape");
  const std::size_t A = x.size(0), B = x.size(2), K = x.size(3);
  const Dims& xs = x.strides();
  const Dims& cs = c.strides();
  const Dims& os = out.strides();
  for (std::size_t a = 0; a < A; ++a) {
    for (std::size_t b = 0; b < B; ++b) {
      const float* xr = x.data() + a * xs[0] + b * xs[2];
      const float* xi = xr + xs[1];
      const float* cr = c.data() + a * cs[0] + b * cs[2];
      const float* ci = cr + cs[1];
      float re = 0.0f, im = 0.0f;
      for (std::size_t k = 0; k < K; ++k) {
        const float vr = xr[k * xs[3]], vi = xi[k * xs[3]];
        const float wr = cr[k * cs[3]], wi = ci[k * cs[3]];
        re += vr * wr - vi * wi;
        im += vi * wr + vr * wi;
      }
      float* o = out.data() + a * os[0] + b * os[2];
      o[0] = re;
      o[os[1]] = im;
    }
  }
}

}  // namespace ravlet
