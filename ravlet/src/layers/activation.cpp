/*
 * Applies an element-wise activation in place. ReLU and GELU are computed inline, sigmoid, SiLU
 * and tanh go to the kernel table, identity leaves the data alone and leaky ReLU fails. A
 * non-contiguous tensor is walked through its four shape entries instead of as one flat array.
 */
#include <cmath>

#include "ravlet/kernels.h"
#include "ravlet/layers.h"
#include "zor/common/check.h"

namespace ravlet {

namespace {

void apply_flat(float* x, std::size_t n, Activation act) {
  const KernelTable& k = kernels();
  switch (act) {
    case Activation::kRelu:
      for (std::size_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
      return;
    case Activation::kGelu:
      // 1 + erf(v) cancels for negative v; erfc(-v) is the same value without the loss.
      for (std::size_t i = 0; i < n; ++i) {
        const float v = x[i] * 0.70710678118654752f;
        x[i] = 0.5f * x[i] * (v < 0.0f ? std::erfc(-v) : 1.0f + std::erf(v));
      }
      return;
    case Activation::kSigmoid:
      return k.sigmoid(x, n);
    case Activation::kSilu:
      return k.silu(x, n);
    case Activation::kTanh:
      return k.tanh(x, n);
    case Activation::kIdentity:
      return;
    // Leaky ReLU falls out of the switch into the failure below, as does any value the cases do
    // not list.
    case Activation::kLeakyRelu:
      break;
  }
  ZOR_FAIL("Unsupported activation");
}

}  // namespace

void apply_activation(const Tensor& t, Activation act) {
  if (act == Activation::kIdentity) return;
  if (act == Activation::kLeakyRelu) ZOR_FAIL("Unsupported activation");
  if (t.is_contiguous()) return apply_flat(t.data(), t.numel(), act);
  const Dims& sh = t.shape();
  const Dims& st = t.strides();
  for (std::size_t a = 0; a < sh[0]; ++a) {
    for (std::size_t b = 0; b < sh[1]; ++b) {
      for (std::size_t c = 0; c < sh[2]; ++c) {
        // A unit innermost stride lets each run of sh[3] elements go to apply_flat as one array;
        // any other stride sends the elements one at a time.
        if (st[3] == 1) {
          apply_flat(t.data() + t.offset({a, b, c, 0}), sh[3], act);
        } else {
          for (std::size_t d = 0; d < sh[3]; ++d) {
            apply_flat(t.data() + t.offset({a, b, c, d}), 1, act);
          }
        }
      }
    }
  }
}

void apply_activation(const Tensor& t, std::optional<Activation> act) {
  if (act) apply_activation(t, *act);
}

}  // namespace ravlet
