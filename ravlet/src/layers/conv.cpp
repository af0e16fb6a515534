#include <algorithm>
#include <cstring>
#include <memory>

#include "common.h"
#include "ravlet/kernels.h"
#include "ravlet/layers.h"
#include "ravlet/ops.h"

namespace ravlet {

namespace {

// Unfolds channels [0, channels) of an input plane stack (element (ch, h, w) at
// x[ch * cs + h * hs + w * ws]) into cols (channels * kH * kW, Ho * Wo); taps that fall into
// the padding (top rows and left columns before the input, the rest after it) are zero. The
// columns a tap reads inside the row are worked out once per tap, so the copy itself has no
// bounds checks (a plain copy at unit strides): with a check per element this loop took as
// long as the GEMM after it. Reading the padding and the strides here spares a padded or
// contiguous copy of the input.
void im2col(const float* x, std::ptrdiff_t cs, std::ptrdiff_t hs, std::ptrdiff_t ws,
            std::size_t channels, std::size_t H, std::size_t W, const Conv2dConfig& c,
            std::size_t top, std::size_t left, std::size_t Ho, std::size_t Wo, float* cols) {
  const auto ph = static_cast<std::ptrdiff_t>(top);
  const auto pw = static_cast<std::ptrdiff_t>(left);
  const auto sw = static_cast<std::ptrdiff_t>(c.stride.w);
  const auto w_in = static_cast<std::ptrdiff_t>(W);
  const auto w_out = static_cast<std::ptrdiff_t>(Wo);
  const std::size_t n = Ho * Wo;
  const bool unit = ws == 1 && sw == 1;
  for (std::size_t kw = 0; kw < c.kernel.w; ++kw) {
    // Output columns [lo, hi) read input column ow * sw + woff inside [0, W).
    const auto woff = static_cast<std::ptrdiff_t>(kw * c.dilation.w) - pw;
    const std::ptrdiff_t lo = std::min(w_out, woff >= 0 ? 0 : (-woff + sw - 1) / sw);
    const std::ptrdiff_t hi =
        std::max(lo, woff > w_in - 1 ? lo : std::min(w_out, (w_in - 1 - woff) / sw + 1));
    for (std::size_t ch = 0; ch < channels; ++ch) {
      const float* plane = x + static_cast<std::ptrdiff_t>(ch) * cs;
      for (std::size_t kh = 0; kh < c.kernel.h; ++kh) {
        float* row = cols + ((ch * c.kernel.h + kh) * c.kernel.w + kw) * n;
        for (std::size_t oh = 0; oh < Ho; ++oh) {
          float* dst = row + oh * Wo;
          const auto ih = static_cast<std::ptrdiff_t>(oh * c.stride.h + kh * c.dilation.h) - ph;
          if (ih < 0 || ih >= static_cast<std::ptrdiff_t>(H)) {
            std::memset(dst, 0, Wo * sizeof(float));
            continue;
          }
          const float* src = plane + ih * hs;
          std::fill(dst, dst + lo, 0.0f);
          if (unit) {
            std::memcpy(dst + lo, src + lo + woff,
                        static_cast<std::size_t>(hi - lo) * sizeof(float));
          } else {
            for (std::ptrdiff_t ow = lo; ow < hi; ++ow) dst[ow] = src[(ow * sw + woff) * ws];
          }
          std::fill(dst + hi, dst + w_out, 0.0f);
        }
      }
    }
  }
}

}  // namespace

std::size_t Conv2d::out_size(std::size_t in, std::size_t k, std::size_t s, std::size_t p,
                             std::size_t d) const {
  ZOR_CHECK(s > 0, "convolution stride of 0");
  const std::size_t span = d * (k - 1) + 1;
  ZOR_CHECKF(in + 2 * p >= span, "convolution window of %zu exceeds the padded input of %zu", span,
             in + 2 * p);
  return (in + 2 * p - span) / s + 1;
}

Conv2d Conv2d::build(const Conv2dConfig& config, const Conv2dParams& params) {
  Conv2d l;
  l.config_ = config;
  Conv2dConfig& c = l.config_;
  ZOR_CHECKF(c.groups >= 1 && c.in_channels % c.groups == 0 && c.out_channels % c.groups == 0,
             "convolution groups %zu must divide %zu input and %zu output channels", c.groups,
             c.in_channels, c.out_channels);
  ZOR_CHECK(c.stride.h > 0 && c.stride.w > 0, "convolution stride of 0");
  ZOR_CHECK(c.kernel.h > 0 && c.kernel.w > 0 && c.dilation.h > 0 && c.dilation.w > 0,
            "convolution kernel and dilation must be positive");
  const std::size_t k = c.in_channels / c.groups * c.kernel.h * c.kernel.w;
  detail::check_param(params.weight, c.out_channels * k, "Conv weight");
  l.weight_ = params.weight.view().reshape({static_cast<std::int64_t>(c.out_channels), -1});
  if (c.bias) {
    ZOR_CHECK(params.bias.has_value(), "Conv layer was configured with bias but none was provided");
    detail::check_param(*params.bias, c.out_channels, "Conv bias");
    l.bias_ = params.bias->view();
  }
  const bool depthwise_ok = c.kernel.h == 3 && c.kernel.w == 3 && c.groups == c.in_channels &&
                            c.out_channels == c.in_channels;
  // Winograd's scratch (transformed input and products, (tile + 2) / tile (C_in kH + C_out)
  // Ho Wo floats, at most twice C_in kH + C_out) stays within what the exporter's arena plan
  // counts for an im2col layer (the unfolded input, 3 C_in kH Ho Wo, and two padded copies of
  // the input, each at least C_in Ho Wo) as long as the outputs are no more than the inputs.
  const bool winograd_ok = c.groups == 1 && c.kernel.w == 3 && c.stride.w == 1 &&
                           c.dilation.w == 1 && c.out_channels <= c.in_channels;
  if (c.algorithm == ConvAlgorithm::kAuto) {
    c.algorithm = depthwise_ok   ? ConvAlgorithm::kDepthwise3x3
                  : c.groups > 1 ? ConvAlgorithm::kGroupedIm2col
                  : winograd_ok  ? ConvAlgorithm::kWinograd
                                 : ConvAlgorithm::kIm2col;
  }
  ZOR_CHECK(c.algorithm != ConvAlgorithm::kDepthwise3x3 || depthwise_ok,
            "depthwise 3x3 convolution needs a 3x3 kernel and one filter per channel");
  ZOR_CHECK(c.algorithm != ConvAlgorithm::kWinograd || winograd_ok,
            "Winograd convolution needs a kernel 3 wide with unit stride and dilation there, no "
            "groups and at most as many outputs as inputs");
  if (c.algorithm == ConvAlgorithm::kWinograd) l.transform_weights();
  ZOR_CHECK(c.algorithm != ConvAlgorithm::kIm2col || c.groups == 1,
            "im2col convolution needs groups = 1");
  return l;
}

void Conv2d::fuse_relu() {
  ZOR_CHECK(config_.algorithm != ConvAlgorithm::kDepthwise3x3,
            "the depthwise kernel has no fused activation");
  relu_ = true;
}

void Conv2d::fold_affine(const float* scale, const float* shift) {
  const std::size_t co = config_.out_channels, k = weight_.numel() / co;
  auto folded = std::make_unique<float[]>(co * (k + 1));
  float* w = folded.get();
  float* b = w + co * k;
  for (std::size_t o = 0; o < co; ++o) {
    const float* src = weight_.data() + o * k;
    for (std::size_t p = 0; p < k; ++p) w[o * k + p] = src[p] * scale[o];
    b[o] = (bias_ ? bias_->data()[o] * scale[o] : 0.0f) + shift[o];
  }
  weight_ = Tensor::borrow(w, co * k, {co, k});
  bias_ = Tensor::borrow(b, co, {co});
  config_.bias = true;
  folded_ = std::move(folded);
  if (config_.algorithm == ConvAlgorithm::kWinograd) transform_weights();
}

// F(2, 3) along the width: two outputs from four inputs d0..d3 and a filter g0..g2 take four
// products instead of six,
//   m0 = (d0 - d2) g0,  m1 = (d1 + d2)(g0 + g1 + g2) / 2,  m2 = (d2 - d1)(g0 - g1 + g2) / 2,
//   m3 = (d1 - d3) g2,  y0 = m0 + m1 + m2,  y1 = m1 - m2 - m3,
// so each filter becomes four (U0..U3 below) and the convolution four GEMMs of two thirds
// of the work between them. The transforms only add and halve, so the results stay within
// single-precision rounding of the direct sums.
//
// With AVX2 and narrower vectors the tiles are four outputs wide, F(4, 3): six products for
// twelve, half the work, from six inputs; the transforms scale by up to 8 and the results
// stay within about 1e-6 of the largest output (four times F(2, 3)'s rounding). With AVX-512
// the F(4, 3) products would be 16 columns wide on a 64-wide row, one vector, too narrow for
// the register tiles, and F(2, 3) is faster.
void Conv2d::transform_weights() {
  const std::size_t co = config_.out_channels, kk = config_.in_channels * config_.kernel.h;
  winograd_tile_ = kernels().isa == Isa::kAvx512 ? 2 : 4;
  const std::size_t planes = winograd_tile_ + 2;
  winograd_ = std::make_unique<float[]>(planes * co * kk);
  float* u = winograd_.get();
  const float* w = weight_.data();
  for (std::size_t o = 0; o < co; ++o) {
    for (std::size_t r = 0; r < kk; ++r) {
      const float* g = w + (o * kk + r) * 3;
      const std::size_t at = o * kk + r;
      if (winograd_tile_ == 2) {
        u[at] = g[0];
        u[co * kk + at] = 0.5f * (g[0] + g[1] + g[2]);
        u[2 * co * kk + at] = 0.5f * (g[0] - g[1] + g[2]);
        u[3 * co * kk + at] = g[2];
        continue;
      }
      // G g, G's rows (1/4, 0, 0), -(1, 1, 1)/6, -(1, -1, 1)/6, (1/24, 1/12, 1/6),
      // (1/24, -1/12, 1/6), (0, 0, 1); in double, rounded once.
      const double g0 = g[0], g1 = g[1], g2 = g[2];
      const double rows[6] = {g0 / 4,
                              -(g0 + g1 + g2) / 6,
                              -(g0 - g1 + g2) / 6,
                              g0 / 24 + g1 / 12 + g2 / 6,
                              g0 / 24 - g1 / 12 + g2 / 6,
                              g2};
      for (std::size_t p = 0; p < 6; ++p) u[p * co * kk + at] = static_cast<float>(rows[p]);
    }
  }
}

void Conv2d::forward_winograd(const Plane& x, const ConvPadding& pad, const Tensor& out,
                              Arenas arenas) const {
  const Conv2dConfig& c = config_;
  const std::size_t H = x.height, W = x.width;
  const std::size_t Ho = out.size(-2), Wo = out.size(-1);
  const std::size_t tile = winograd_tile_, planes = tile + 2;
  const std::size_t T = Wo / tile, n = Ho * T;
  const std::size_t kk = c.in_channels * c.kernel.h, co = c.out_channels;
  const auto left = static_cast<std::ptrdiff_t>(pad.left);
  Tensor v = arenas.stack.allocate({planes * kk * n});
  Tensor m = arenas.stack.allocate({planes * co * n});
  float* v0 = v.data();
  const KernelTable& kt = kernels();
  const WinogradInputFn input = tile == 2 ? kt.winograd_input : kt.winograd4_input;
  const WinogradOutputFn output = tile == 2 ? kt.winograd_output : kt.winograd4_output;
  for (std::size_t ch = 0; ch < c.in_channels; ++ch) {
    const float* plane = x.data + static_cast<std::ptrdiff_t>(ch) * x.cs;
    for (std::size_t kh = 0; kh < c.kernel.h; ++kh) {
      const std::size_t r = ch * c.kernel.h + kh;
      for (std::size_t oh = 0; oh < Ho; ++oh) {
        float* vr = v0 + r * n + oh * T;
        const auto ih = static_cast<std::ptrdiff_t>(oh * c.stride.h + kh * c.dilation.h) -
                        static_cast<std::ptrdiff_t>(pad.top);
        if (ih < 0 || ih >= static_cast<std::ptrdiff_t>(H)) {
          for (std::size_t q = 0; q < planes; ++q) std::fill_n(vr + q * kk * n, T, 0.0f);
          continue;
        }
        const float* row = plane + ih * x.hs;
        if (x.ws == 1) {
          input(row, left, W, T, vr, kk * n);
          continue;
        }
        // Strided rows (a transposed view) are gathered first, into the products' space, which
        // holds at least (tile + 2) T >= Wo + 2 >= W floats and is not yet in use.
        float* gathered = m.data();
        for (std::size_t i = 0; i < W; ++i)
          gathered[i] = row[static_cast<std::ptrdiff_t>(i) * x.ws];
        input(gathered, left, W, T, vr, kk * n);
      }
    }
  }
  for (std::size_t p = 0; p < planes; ++p) {
    kt.gemm(co, n, kk, winograd_.get() + p * co * kk, static_cast<std::ptrdiff_t>(kk), 1,
            v0 + p * kk * n, static_cast<std::ptrdiff_t>(n), 1, m.data() + p * co * n,
            static_cast<std::ptrdiff_t>(n), false);
  }
  // Row oh of an output channel holds its tiles oh * T .. oh * T + T - 1 (Wo = tile T), so
  // the n = Ho * T tiles of a channel run straight on.
  for (std::size_t o = 0; o < co; ++o) {
    output(m.data() + o * n, co * n, n, bias_ ? bias_->data()[o] : 0.0f, relu_,
           out.data() + o * Ho * Wo);
  }
}

void Conv2d::forward_item(const Plane& x, const ConvPadding& pad, const Tensor& out,
                          Arenas arenas) const {
  const Conv2dConfig& c = config_;
  const std::size_t H = x.height, W = x.width;
  const std::size_t Ho = out.size(-2), Wo = out.size(-1);
  if (c.algorithm == ConvAlgorithm::kWinograd && Wo % winograd_tile_ == 0 && Wo > 0) {
    forward_winograd(x, pad, out, arenas);
    return;
  }
  if (c.algorithm == ConvAlgorithm::kDepthwise3x3) {
    Depthwise3x3Args args{x.data,
                          weight_.data(),
                          bias_ ? bias_->data() : nullptr,
                          out.data(),
                          H,
                          W,
                          Ho,
                          Wo,
                          c.stride.h,
                          c.stride.w,
                          c.padding.h,
                          c.padding.w,
                          c.dilation.h,
                          c.dilation.w};
    kernels().depthwise3x3(args, 0, c.in_channels);
    return;
  }
  const std::size_t G = c.groups;
  const std::size_t cin_g = c.in_channels / G, cout_g = c.out_channels / G;
  const std::size_t k = cin_g * c.kernel.h * c.kernel.w;
  const std::size_t n = Ho * Wo;
  // A 1 x 1 kernel without stride or padding reads each channel's plane as a row of B, when
  // the plane is contiguous.
  const bool direct = c.kernel.h == 1 && c.kernel.w == 1 && c.stride.h == 1 && c.stride.w == 1 &&
                      pad.top + pad.bottom + pad.left + pad.right == 0 && x.ws == 1 &&
                      (H == 1 || x.hs == static_cast<std::ptrdiff_t>(W));
  // A wide kernel along a single output row (the up-sampling block's 8 taps): one padded copy
  // of the input rows and a GEMM per tap reading it in place, shifted by the tap, instead of
  // unfolding every tap into its own copy (the unfolded input ran past L1 and cost as much as
  // an eighth of the product). The padded rows hold W + left + right floats, at most what the
  // unfolded input would hold when that is at least kW dilations.
  const std::size_t kw = c.kernel.w, dw = c.dilation.w;
  const std::size_t wp = W + pad.left + pad.right;
  if (G == 1 && !direct && c.kernel.h == 1 && kw >= 4 && c.stride.w == 1 && Ho == 1 &&
      pad.top == 0 && H >= 1 && wp >= kw * dw) {
    const std::size_t cin = c.in_channels, co = c.out_channels;
    Tensor padded = arenas.stack.allocate({cin, wp});
    for (std::size_t ch = 0; ch < cin; ++ch) {
      const float* src = x.data + static_cast<std::ptrdiff_t>(ch) * x.cs;
      float* dst = padded.data() + ch * wp;
      std::fill_n(dst, pad.left, 0.0f);
      if (x.ws == 1) {
        std::memcpy(dst + pad.left, src, W * sizeof(float));
      } else {
        for (std::size_t i = 0; i < W; ++i)
          dst[pad.left + i] = src[static_cast<std::ptrdiff_t>(i) * x.ws];
      }
      std::fill_n(dst + pad.left + W, pad.right, 0.0f);
    }
    const KernelTable& kt = kernels();
    const auto rsa = static_cast<std::ptrdiff_t>(cin * kw), csa = static_cast<std::ptrdiff_t>(kw);
    const auto rsb = static_cast<std::ptrdiff_t>(wp), rsc = static_cast<std::ptrdiff_t>(Wo);
    for (std::size_t t = 0; t < kw; ++t) {
      const float* a = weight_.data() + t;
      const float* b = padded.data() + t * dw;
      if (t == 0) {
        kt.gemm_bias_act(co, Wo, cin, a, rsa, csa, b, rsb, 1, out.data(), rsc,
                         bias_ ? bias_->data() : nullptr, false);
      } else {
        kt.gemm(co, Wo, cin, a, rsa, csa, b, rsb, 1, out.data(), rsc, true);
      }
    }
    if (relu_) {
      float* y = out.data();
      for (std::size_t i = 0; i < co * Wo; ++i) y[i] = y[i] > 0.0f ? y[i] : 0.0f;
    }
    return;
  }
  Tensor cols;
  if (!direct) cols = arenas.stack.allocate({k, n});
  for (std::size_t g = 0; g < G; ++g) {
    const float* xg = x.data + static_cast<std::ptrdiff_t>(g * cin_g) * x.cs;
    const float* b = xg;
    std::ptrdiff_t rsb = x.cs;
    if (!direct) {
      im2col(xg, x.cs, x.hs, x.ws, cin_g, H, W, c, pad.top, pad.left, Ho, Wo, cols.data());
      b = cols.data();
      rsb = static_cast<std::ptrdiff_t>(n);
    }
    float* og = out.data() + g * cout_g * n;
    kernels().gemm_bias_act(
        cout_g, n, k, weight_.data() + g * cout_g * k, static_cast<std::ptrdiff_t>(k), 1, b, rsb, 1,
        og, static_cast<std::ptrdiff_t>(n), bias_ ? bias_->data() + g * cout_g : nullptr, relu_);
  }
}

Tensor Conv2d::forward_any(const Tensor& x, std::size_t item_dims, const ConvPadding& pad,
                           Arenas arenas) const {
  const Conv2dConfig& c = config_;
  const bool batched = x.ndim() == item_dims + 1;
  ZOR_CHECKF(x.size(batched ? 1 : 0) == c.in_channels,
             "convolution input has %zu channels, the layer takes %zu", x.size(batched ? 1 : 0),
             c.in_channels);
  // The depthwise kernel wants contiguous planes; im2col and the direct path read any strides.
  Tensor copy;
  const Tensor* src = &x;
  if (c.algorithm == ConvAlgorithm::kDepthwise3x3 && !x.is_contiguous()) {
    copy = contiguous(x, arenas.stack);
    src = &copy;
  }
  const std::size_t N = batched ? x.size(0) : 1;
  const std::size_t H = item_dims == 3 ? x.size(-2) : 1, W = x.size(-1);
  auto out_len = [&](std::size_t in, std::size_t before, std::size_t after, std::size_t k,
                     std::size_t s, std::size_t d) {
    ZOR_CHECK(s > 0, "convolution stride of 0");
    const std::size_t span = d * (k - 1) + 1;
    ZOR_CHECKF(in + before + after >= span,
               "convolution window of %zu exceeds the padded input of %zu", span,
               in + before + after);
    return (in + before + after - span) / s + 1;
  };
  const std::size_t Ho = out_len(H, pad.top, pad.bottom, c.kernel.h, c.stride.h, c.dilation.h);
  const std::size_t Wo = out_len(W, pad.left, pad.right, c.kernel.w, c.stride.w, c.dilation.w);
  const std::size_t out_item = c.out_channels * Ho * Wo;
  Tensor out = batched ? arenas.heap.allocate({N, c.out_channels, Ho, Wo})
                       : arenas.heap.allocate({c.out_channels, Ho, Wo});
  const auto stride = [&](std::int64_t d) { return static_cast<std::ptrdiff_t>(src->stride(d)); };
  const std::int64_t cdim = batched ? 1 : 0;
  Plane item{src->data(), stride(cdim), item_dims == 3 ? stride(-2) : 0, stride(-1), H, W};
  for (std::size_t i = 0; i < N; ++i) {
    Tensor oi = Tensor::borrow(out.data() + i * out_item, out_item, {c.out_channels, Ho, Wo});
    forward_item(item, pad, oi, arenas);
    if (batched) item.data += stride(0);
  }
  if (item_dims == 2) {
    const auto co = static_cast<std::int64_t>(c.out_channels);
    const auto wo = static_cast<std::int64_t>(Wo);
    return batched ? std::move(out).reshape_owned({static_cast<std::int64_t>(N), co, wo})
                   : std::move(out).reshape_owned({co, wo});
  }
  return out;
}

Tensor Conv2d::forward(const Tensor& x, Arenas arenas) const {
  ZOR_CHECK(x.ndim() == 3 || x.ndim() == 4, "Conv2D only works for 3D and 4D inputs");
  return forward_any(x, 3, symmetric_padding(), arenas);
}

Tensor Conv2d::forward_padded(const Tensor& x, const ConvPadding& pad, Arenas arenas) const {
  ZOR_CHECK(x.ndim() == 3 || x.ndim() == 4, "Conv2D only works for 3D and 4D inputs");
  ZOR_CHECK(config_.algorithm != ConvAlgorithm::kDepthwise3x3 && config_.padding.h == 0 &&
                config_.padding.w == 0,
            "explicit padding needs an im2col convolution without padding of its own");
  return forward_any(x, 3, pad, arenas);
}

Conv1d Conv1d::build(const Conv1dConfig& c, const Conv1dParams& params) {
  Conv2dConfig c2;
  c2.in_channels = c.in_channels;
  c2.out_channels = c.out_channels;
  c2.kernel = {1, c.kernel};
  c2.stride = {1, c.stride};
  c2.padding = {0, c.padding};
  c2.dilation = {1, c.dilation};
  c2.groups = c.groups;
  c2.bias = c.bias;
  c2.algorithm = c.groups > 1 ? ConvAlgorithm::kGroupedIm2col : ConvAlgorithm::kIm2col;
  Conv1d l;
  l.conv_ = Conv2d::build(c2, params);
  return l;
}

Tensor Conv1d::forward(const Tensor& x, Arenas arenas) const {
  ZOR_CHECK(x.ndim() == 2 || x.ndim() == 3, "Conv1D only works for 2D and 3D inputs");
  return conv_.forward_any(x, 2, conv_.symmetric_padding(), arenas);
}

}  // namespace ravlet
