// A recurrent + convolutional stack runs frame after frame without the general-purpose
// allocator once it is built.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "allocation_counter.h"
#include "ravlet/arena.h"
#include "ravlet/layers.h"
#include "ravlet/ops.h"

namespace ravlet {
namespace {

Tensor random_tensor(std::initializer_list<std::size_t> dims, std::mt19937& rng) {
  // The tensor is filled from the shared generator, so each parameter's values depend on the order
  // of these calls.
  Tensor t = Tensor::owned(dims);
  std::uniform_real_distribution<float> u(-0.3f, 0.3f);
  for (std::size_t i = 0; i < t.numel(); ++i) t.data()[i] = u(rng);
  return t;
}

TEST(RavletAlloc, GruConvStackRunsTenThousandFramesWithoutAllocating) {
  constexpr std::size_t C = 8, F = 32, H = 32;
  std::mt19937 rng(7);
  Conv2dParams dw{random_tensor({C, 1, 3, 3}, rng), random_tensor({C}, rng)};
  Conv2dParams pw{random_tensor({C, C, 1, 1}, rng), std::nullopt};
  Conv2dParams full{random_tensor({C, C, 2, 3}, rng), random_tensor({C}, rng)};
  BatchNormParams bn{random_tensor({C}, rng), random_tensor({C}, rng), random_tensor({C}, rng),
                     random_tensor({C}, rng)};
  // The running variance is shifted into [0.7, 1.3], which keeps it well away from zero.
  for (std::size_t i = 0; i < C; ++i) bn.running_var.data()[i] = 1.0f + bn.running_var.data()[i];
  GruParams gp;
  for (std::size_t l = 0; l < 2; ++l) {
    // The first GRU layer reads the flattened C × F = 256 convolution output. The second reads the
    // H = 32 hidden units of the first.
    const std::size_t in = l == 0 ? C * F : H;
    gp.layers[l] = GruLayerParams{random_tensor({3 * H, in}, rng), random_tensor({3 * H, H}, rng),
                                  random_tensor({3 * H}, rng), random_tensor({3 * H}, rng)};
  }
  LinearParams lp{random_tensor({F, H}, rng), random_tensor({F}, rng)};

  Conv2d depthwise = Conv2d::build({C, C, {3, 3}, {1, 1}, {1, 1}, {1, 1}, C, true}, dw);
  Conv2d pointwise = Conv2d::build({C, C, {1, 1}, {1, 1}, {0, 0}, {1, 1}, 1, false}, pw);
  Conv2d causal = Conv2d::build({C, C, {2, 3}, {1, 1}, {0, 1}, {1, 1}, 1, true}, full);
  BatchNorm2d norm = BatchNorm2d::build({C, 1e-5f}, bn);
  Gru gru = Gru::build({C * F, H, 2, true, false}, gp);
  Linear head = Linear::build({H, F, true}, lp);
  // Groups equal to the channel count with a 3×3 kernel must select the dedicated depthwise path.
  ASSERT_EQ(depthwise.algorithm(), ConvAlgorithm::kDepthwise3x3);

  // The last argument sizes the input region for the C × 2 × F tensor borrowed below.
  ModelStorage storage(1 << 16, 1 << 18, 1 << 18, C * 2 * F);
  Arenas arenas = storage.arenas();
  Tensor state = gru.make_state(storage.persistent());
  // Two frames of history, as a streaming model keeps them.
  Tensor input = Tensor::borrow(storage.input(), storage.input_len(), {C, 2, F});
  float checksum = 0.0f;
  // Input values come only from the frame index, so every frame is reproducible. The arena tensors
  // made inside are released when each call returns.
  auto frame = [&](std::size_t n) {
    for (std::size_t i = 0; i < input.numel(); ++i) {
      input.data()[i] = static_cast<float>((n * 31 + i * 7) % 19) / 19.0f - 0.5f;
    }
    Tensor a = depthwise.forward(input, arenas);
    apply_activation(a, Activation::kSilu);
    Tensor b = pointwise.forward(a, arenas);
    // A kernel two frames tall with no time padding collapses the two frames of history into one.
    Tensor c = causal.forward(b, arenas);  // (C, 1, F)
    Tensor d = norm.forward(c, arenas);
    apply_activation(d, Activation::kGelu);
    Tensor e = gru.forward(d.reshape({1, -1}), arenas, &state);
    Tensor y = head.forward(e, arenas);
    apply_activation(y, Activation::kSigmoid);
    // One output value per frame feeds the checksum, which is finally checked to be finite.
    checksum += y.data()[n % F];
  };
  // The first frame runs outside the counting scope, so whatever it does only once is not counted.
  frame(0);
  {
    zor::test::AllocationScope counter;
    for (std::size_t n = 1; n <= 10000; ++n) frame(n);
    EXPECT_EQ(counter.count(), 0u);
  }
  // With every temporary released, the stack and heap are empty again. A nonzero heap peak shows
  // the heap was in use.
  EXPECT_EQ(storage.stack().used(), 0u);
  EXPECT_EQ(storage.heap().used(), 0u);
  EXPECT_GT(storage.heap().peak(), 0u);
  EXPECT_TRUE(std::isfinite(checksum));
}

}  // namespace
}  // namespace ravlet
