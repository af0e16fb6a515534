// FastEnhancer on its own: built from plain parameter structs with random weights, run frame by
// frame on a runner-style history. Numerics against the PyTorch reference are checked in
// tests/python/test_golden_fastenhancer.py.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "allocation_counter.h"
#include "ravlet/arena.h"
#include "ravlet/custom_layers/fast_enhancer.h"
#include "ravlet/ops.h"

namespace ravlet {
namespace {

// Draws every weight tensor from one seeded Mersenne Twister, so two objects built with the same
// seed yield identical parameters, and the order of calls decides which values each tensor
// receives.
class Weights {
 public:
  explicit Weights(unsigned seed) : rng_(seed) {}
  // Fills a newly owned tensor of the given shape with values drawn uniformly from [lo, hi).
  Tensor operator()(std::initializer_list<std::size_t> dims, float lo = -0.3f, float hi = 0.3f) {
    Tensor t = Tensor::owned(dims);
    std::uniform_real_distribution<float> u(lo, hi);
    for (std::size_t i = 0; i < t.numel(); ++i) t.data()[i] = u(rng_);
    return t;
  }
  LinearParams linear(std::size_t out, std::size_t in) {
    return {(*this)({out, in}), (*this)({out})};
  }
  // Builds a convolution with bias and, unless norm is false, a batch norm whose first and last
  // tensors come from strictly positive ranges while the middle two straddle zero.
  Conv2dNormActParams block(std::size_t out, std::size_t in, std::size_t kt, std::size_t kf,
                            bool norm = true) {
    Conv2dNormActParams p;
    p.conv = {(*this)({out, in, kt, kf}), (*this)({out})};
    if (norm) {
      p.norm = BatchNormParams{(*this)({out}, 0.5f, 1.5f), (*this)({out}), (*this)({out}),
                               (*this)({out}, 0.5f, 2.0f)};
    }
    return p;
  }

 private:
  std::mt19937 rng_;
};

// Shapes follow the config. The input block takes the real and imaginary planes as two channels.
// The bottleneck linears map encoder_positions() to rnnformer_freqs and back. Block channels chain
// between C, W and 2C.
FastEnhancerParams make_params(const FastEnhancerConfig& c, unsigned seed) {
  Weights w(seed);
  FastEnhancerParams p;
  p.config = c;
  const std::size_t C = c.channels, W = c.rnnformer_width, Q = c.rnnformer_freqs;
  p.input_block = w.block(C, 2, 1, c.input_freq_kernel);
  for (std::size_t k = 0; k < c.encoder_stages; ++k) {
    // Only the first lookahead_stages stages get a time kernel of encoder_lookahead + 1 frames,
    // and the rest are one frame wide. For example, small_config gives stage 0 a 2-frame kernel
    // and stage 1 a 1-frame kernel.
    p.encoder_stage_blocks[k] =
        w.block(C, C, k < c.lookahead_stages ? c.encoder_lookahead + 1 : 1, c.encoder_freq_kernel);
  }
  p.bottleneck_linear_in = w.linear(Q, c.encoder_positions());
  p.bottleneck_linear_out = w.linear(c.encoder_positions(), Q);
  p.bottleneck_block_in = w.block(W, C, 1, 1);
  p.bottleneck_block_out = w.block(C, W, 1, 1);
  for (std::size_t k = 0; k < c.rnnformer_blocks; ++k) {
    RnnFormerBlockParams b;
    // The GRU weight and bias tensors have 3 * W rows, one W-row slice for each gate of a GRU
    // layer.
    b.gru.layers[0] = GruLayerParams{w({3 * W, W}), w({3 * W, W}), w({3 * W}), w({3 * W})};
    b.a = w.linear(W, W);
    b.b = w.linear(c.rnnformer_hidden, Q);
    b.c = w.linear(Q, c.rnnformer_hidden);
    b.d = w.linear(W, W);
    p.rnnformer[k] = std::move(b);
  }
  for (std::size_t j = 0; j < c.decoder_layers; ++j) {
    // The first block of each decoder layer reduces 2C channels to C. The second spans
    // decoder_freq_kernel bins at one frame.
    p.decoder_layer_blocks[j] = FastEnhancerDecoderLayerParams{
        w.block(C, 2 * C, 1, 1), w.block(C, C, 1, c.decoder_freq_kernel)};
  }
  p.merge_block = w.block(C, 2 * C, 1, 1);
  // A norm on the up-sampling record must be ignored; giving one checks that it is.
  p.upsample_block = w.block(2 * c.freq_stride * c.frames, C, 1, c.input_freq_kernel);
  return p;
}

// Small sizes keep each forward pass cheap, because one test runs ten thousand frames. Two encoder
// stages with one lookahead stage exercise both encoder kernel widths.
FastEnhancerConfig small_config() {
  FastEnhancerConfig c;
  c.fft_size = 32;
  c.channels = 4;
  c.input_freq_kernel = 4;
  c.freq_stride = 2;
  c.decoder_freq_kernel = 3;
  c.decoder_layers = 2;
  c.encoder_freq_kernel = 3;
  c.encoder_lookahead = 1;
  c.encoder_stages = 2;
  c.lookahead_stages = 1;
  c.frames = 3;
  c.rnnformer_blocks = 2;
  c.rnnformer_width = 6;
  c.rnnformer_freqs = 4;
  c.rnnformer_hidden = 5;
  return c;
}

// A network with its runner-style storage and history.
struct Harness {
  // Members initialise in declaration order, and net and history depend on params and storage,
  // which are declared first. history borrows the storage input buffer of 2 * bins * frames
  // floats, viewed as {1, 2, bins, frames}, so values written through storage->input() are what
  // forward() reads.
  explicit Harness(const FastEnhancerConfig& c, unsigned seed = 1)
      : params(make_params(c, seed)),
        storage(std::make_unique<ModelStorage>(1 << 14, 1 << 18, 1 << 18, 2 * c.bins() * c.frames)),
        net(FastEnhancer::build(params, storage->persistent())),
        history(Tensor::borrow(storage->input(), 2 * c.bins() * c.frames,
                               {1, 2, c.bins(), c.frames})) {}

  // Pushes one frame (2 * F values: real plane, imaginary plane) and returns the output.
  void step(const float* frame, float* out) {
    // The buffer holds 2F rows of T floats each, with the oldest frame first. Each row shifts left
    // by one and the new value lands in the last column; with T = 3, a row [a, b, c] becomes [b,
    // c, new]. memmove is needed because the source and destination overlap.
    const std::size_t F = net.config().bins(), T = net.config().frames;
    for (std::size_t r = 0; r < 2 * F; ++r) {
      float* row = storage->input() + r * T;
      std::memmove(row, row + 1, (T - 1) * sizeof(float));
      row[T - 1] = frame[r];
    }
    // Only the first 2F floats of the result are copied, which is one frame of both planes.
    const Tensor y = net.forward(history, storage->arenas());
    std::memcpy(out, y.data(), 2 * F * sizeof(float));
  }
  // Zeroing the history as well as the network state lets a replay of the same frames reproduce
  // the same outputs.
  void reset() {
    fill(history, 0.0f);
    net.reset();
  }

  FastEnhancerParams params;
  std::unique_ptr<ModelStorage> storage;
  FastEnhancer net;
  Tensor history;
};

// Produces n frames of 2F standard-normal values, stored frame after frame; the fixed seed makes
// the stream repeatable.
std::vector<float> random_frames(std::size_t n, std::size_t F, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<float> v(n * 2 * F);
  for (float& x : v) x = d(rng);
  return v;
}

// The name labels the trace, and the four counts override the matching fields of small_config.
struct Variant {
  const char* name;
  std::size_t rnnformer_blocks, lookahead, lookahead_stages, decoder_layers;
};

TEST(CustomLayersFastEnhancer, ResetReplaysTheStreamAndTheLastBinIsZero) {
  // Next to the default, these cover no RNN-former blocks, zero lookahead with no lookahead
  // stages, and two lookahead frames with no decoder layers.
  const Variant variants[] = {{"default", 2, 1, 1, 2},
                              {"no rnn-former", 0, 1, 1, 2},
                              {"no lookahead", 1, 0, 0, 1},
                              {"two lookahead stages", 1, 2, 2, 0}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    FastEnhancerConfig c = small_config();
    c.rnnformer_blocks = v.rnnformer_blocks;
    c.encoder_lookahead = v.lookahead;
    c.lookahead_stages = v.lookahead_stages;
    c.decoder_layers = v.decoder_layers;
    Harness h(c);
    const std::size_t F = c.bins(), n = 12;
    const std::vector<float> in = random_frames(n, F, 3);
    std::vector<float> first(n * 2 * F), again(n * 2 * F);
    for (std::size_t i = 0; i < n; ++i) h.step(&in[i * 2 * F], &first[i * 2 * F]);
    h.reset();
    for (std::size_t i = 0; i < n; ++i) h.step(&in[i * 2 * F], &again[i * 2 * F]);
    // The comparison is exact, so a reset that restores only part of the state fails here.
    EXPECT_EQ(first, again);
    double energy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // Offsets F - 1 and 2F - 1 are the last bin of the real and imaginary planes of frame i.
      EXPECT_EQ(first[i * 2 * F + F - 1], 0.0f);
      EXPECT_EQ(first[i * 2 * F + 2 * F - 1], 0.0f);
      for (std::size_t k = 0; k < 2 * F; ++k) {
        ASSERT_TRUE(std::isfinite(first[i * 2 * F + k]));
        energy += first[i * 2 * F + k] * first[i * 2 * F + k];
      }
    }
    // A positive energy rules out a network that passes the other checks by writing only zeros.
    EXPECT_GT(energy, 0.0);
    // Between calls the arenas are empty again.
    EXPECT_EQ(h.storage->stack().used(), 0u);
    EXPECT_EQ(h.storage->heap().used(), 0u);
  }
}

TEST(CustomLayersFastEnhancer, RunsTenThousandFramesWithoutAllocating) {
  Harness h(small_config());
  const std::size_t F = small_config().bins();
  const std::vector<float> in = random_frames(64, F, 5);
  std::vector<float> out(2 * F);
  // This first step runs before the scope opens, so one-time work done on the first call is not
  // counted.
  h.step(in.data(), out.data());
  zor::test::AllocationScope scope;
  for (std::size_t i = 0; i < 10000; ++i) {
    // The loop cycles through the 64 prepared frames.
    h.step(&in[(i % 64) * 2 * F], out.data());
    // A reset midway through the run must not allocate either.
    if (i == 5000) h.reset();
  }
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace ravlet
