/*
 * Turns interleaved complex spectra into a fixed-size speaker embedding, after validating and
 * binding the parameter tensors. build first checks that every required block and sub-block is
 * present, then checks every shape with shape_error, and only then stores each tensor's data()
 * pointer in Block, Dense and Norm records. forward builds log-mel features normalised per band,
 * runs the blocks so that each one writes the buffer the next one reads, pools the last block's
 * (3072, T) output into attention-weighted means and deviations, then applies batch norm and a
 * projection. Every temporary comes from the two arenas that arena_floats sizes. An optional probe
 * records each block's excitation and each channel's attention-weight sum.
 */
#include "ravlet/custom_layers/titanet.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>

#include "ravlet/kernels.h"
#include "zor/common/check.h"

namespace ravlet {

namespace {

// Added to mel energies before the log so a silent band gives a finite value, about -16.6, instead
// of minus infinity.
constexpr float kLogFloor = 0x1p-24f;
// Added to each band's standard deviation before inverting, so a constant band (sd 0) maps to
// zeros rather than dividing by zero.
constexpr float kFeatureEps = 1e-5f;
// Pooled channels whose attention logits are formed at a time: the (tile, T) logits are the
// only pooling temporary, so the (3072, T) weights never exist in full.
constexpr std::size_t kPoolTile = 64;

// Formats dims as "(a, b, c)": the separator is added only once s holds more than "(", so {80}
// gives "(80)" and {3072, 128, 1} gives "(3072, 128, 1)".
std::string shape_text(std::initializer_list<std::size_t> dims) {
  std::string s = "(";
  for (std::size_t d : dims) s += (s.size() > 1 ? ", " : "") + std::to_string(d);
  return s + ")";
}

// Empty when `t` is contiguous with exactly `dims`.
std::string expect(const Tensor& t, std::initializer_list<std::size_t> dims,
                   const std::string& what) {
  // An empty tensor always fails, and rank and contiguity are checked before any size is read.
  bool ok = !t.empty() && t.ndim() == dims.size() && t.is_contiguous();
  std::size_t i = 0;
  // Because && short-circuits, once ok is false size() is no longer called, so a tensor of lower
  // rank is never asked for a dimension it lacks.
  for (std::size_t d : dims) ok = ok && t.size(static_cast<std::int64_t>(i++)) == d;
  if (ok) return {};
  std::string got = "(";
  for (std::size_t k = 0; k < t.ndim(); ++k)
    got += (k ? ", " : "") + std::to_string(t.size(static_cast<std::int64_t>(k)));
  got += ")";
  // Marks a tensor whose sizes may match but whose layout has gaps, so the message does not look
  // self-contradictory.
  if (!t.empty() && !t.is_contiguous()) got += " with gaps";
  return what + " must be " + shape_text(dims) + ", got " + got;
}

// An absent bias is accepted; a present one must be a contiguous vector of n.
std::string expect_bias(const std::optional<Tensor>& b, std::size_t n, const std::string& what) {
  return b ? expect(*b, {n}, what + " bias") : std::string();
}

// Returns the first failure in the order weight, bias, running mean, running variance, each of
// which must be (c).
std::string expect_norm(const BatchNormParams& p, std::size_t c, const std::string& what) {
  for (const auto& [t, name] : {std::pair{&p.weight, "weight"}, std::pair{&p.bias, "bias"},
                                std::pair{&p.running_mean, "running mean"},
                                std::pair{&p.running_var, "running variance"}}) {
    if (std::string e = expect(*t, {c}, what + " " + name); !e.empty()) return e;
  }
  return {};
}

// Absent biases become nullptr, which dense_rows, dense_vector and depthwise all treat as no bias.
const float* bias_of(const std::optional<Tensor>& b) { return b ? b->data() : nullptr; }

// out (rows x T) = W (rows x cols) x in (cols x T) + bias, all contiguous.
void dense_rows(const float* w, const float* bias, std::size_t rows, std::size_t cols,
                const float* in, std::size_t frames, float* out) {
  // The bias is written first so that gemm accumulates onto it; the last gemm argument is true
  // only then, otherwise gemm overwrites out.
  if (bias != nullptr) {
    for (std::size_t r = 0; r < rows; ++r) std::fill_n(out + r * frames, frames, bias[r]);
  }
  const auto T = static_cast<std::ptrdiff_t>(frames);
  kernels().gemm(rows, frames, cols, w, static_cast<std::ptrdiff_t>(cols), 1, in, T, 1, out, T,
                 bias != nullptr);
}

// y (n) = W (n x cols) x (cols) + bias.
void dense_vector(const float* w, const float* bias, std::size_t n, std::size_t cols,
                  const float* x, float* y) {
  // Computed as a 1 x n product: x is the single row of A with unit column stride, and B reads w
  // with unit row stride and column stride cols, so B(k, j) = w[j * cols + k], the transpose of W.
  if (bias != nullptr) std::copy_n(bias, n, y);
  kernels().gemm(1, n, cols, x, 0, 1, w, 1, static_cast<std::ptrdiff_t>(cols), y, 0,
                 bias != nullptr);
}

// Inference batch norm of `channels` rows of `frames`, then ReLU when asked.
template <bool kRelu>
void normalise_rows(float* y, std::size_t channels, std::size_t frames, const float* gamma,
                    const float* beta, const float* mean, const float* var, float eps) {
  for (std::size_t c = 0; c < channels; ++c) {
    // The four parameters fold into one multiply-add per element; for example gamma 2, var + eps
    // 4, mean 0.5 and beta 1 give scale 1 and shift 0.5.
    const float scale = gamma[c] / std::sqrt(var[c] + eps);
    const float shift = beta[c] - mean[c] * scale;
    float* row = y + c * frames;
    for (std::size_t t = 0; t < frames; ++t) {
      const float v = row[t] * scale + shift;
      row[t] = kRelu ? std::max(v, 0.0f) : v;
    }
  }
}

// Sum of a row in double precision, in four independent chains so the additions overlap.
double row_sum(const float* x, std::size_t n) {
  // Tail elements past the last multiple of four all go to chain 0; n = 0 returns 0.
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t t = 0;
  for (; t + 4 <= n; t += 4) {
    for (std::size_t k = 0; k < 4; ++k) s[k] += x[t + k];
  }
  for (; t < n; ++t) s[0] += x[t];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

void relu(float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = std::max(y[i], 0.0f);
}

// Depthwise 1-D convolution with centred zero padding: out[c][t] = bias[c] +
// sum_j w[c][j] x[c][t + j - k/2]. Tap by tap over the valid range of t, so the inner loop is a
// plain multiply-add over contiguous rows that the compiler vectorises; the depthwise steps
// are a few percent of the network's work, the pointwise GEMMs the rest.
void depthwise(const float* x, const float* w, const float* bias, std::size_t channels,
               std::size_t frames, std::size_t k, float* out) {
  // Half the kernel on each side, so an odd kernel is centred: k = 3 gives pad 1 and output t
  // reads inputs t - 1 to t + 1.
  const std::ptrdiff_t pad = static_cast<std::ptrdiff_t>(k / 2);
  const auto T = static_cast<std::ptrdiff_t>(frames);
  for (std::size_t c = 0; c < channels; ++c) {
    const float* in = x + c * frames;
    float* o = out + c * frames;
    std::fill_n(o, frames, bias != nullptr ? bias[c] : 0.0f);
    for (std::size_t j = 0; j < k; ++j) {
      const float wj = w[c * k + j];
      // Tap j reads in[t + shift], which lies in the row only for t in [-shift, T - shift) clipped
      // to [0, T); for T = 10 and k = 5, j = 0 has shift -2 and covers t = 2..9, leaving o[0] and
      // o[1] at bias plus other taps.
      const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(j) - pad;
      const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(0, -shift);
      // A shift of T or more makes hi no larger than lo, and that tap adds nothing.
      const std::ptrdiff_t hi = std::min<std::ptrdiff_t>(T, T - shift);
      const float* src = in + shift;
      for (std::ptrdiff_t t = lo; t < hi; ++t) o[t] += wj * src[t];
    }
  }
}

}  // namespace

// Returns the first mismatch as a message, or an empty string when every tensor has the shape the
// fixed geometry demands.
std::string TitaNet::shape_error(const TitaNetParams& p) {
  // Rank and emptiness are checked before size(0) is read, since expect needs F to build the
  // expected shape.
  if (p.mel_filter_bank.empty() || p.mel_filter_bank.ndim() != 2 || p.mel_filter_bank.size(0) == 0)
    return "mel filter bank must be (F, 80)";
  const std::size_t F = p.mel_filter_bank.size(0);
  if (std::string e = expect(p.mel_filter_bank, {F, kTitaNetMelBands}, "mel filter bank");
      !e.empty())
    return e;
  for (std::size_t b = 0; b < kTitaNetBlocks; ++b) {
    const TitaNetBlockGeometry& g = kTitaNetGeometry[b];
    const std::string name = "block " + std::to_string(b);
    // Presence is checked here too, so shape_error can be called on its own without dereferencing
    // an empty optional.
    if (!p.blocks[b]) return "Block should exist";
    const JasperBlockParams& bp = *p.blocks[b];
    for (std::size_t s = 0; s < g.sub_blocks; ++s) {
      if (!bp.sub_blocks[s]) return "Block should exist";
      const JasperConvBlockParams& sp = *bp.sub_blocks[s];
      // Only the first sub-block takes the block's input width; later ones map out_channels to
      // out_channels.
      const std::size_t cin = s == 0 ? g.in_channels : g.out_channels;
      const std::string sub = name + " sub-block " + std::to_string(s);
      for (std::string e :
           {expect(sp.depthwise.weight, {cin, 1, g.kernel}, sub + " depthwise"),
            expect_bias(sp.depthwise.bias, cin, sub + " depthwise"),
            expect(sp.pointwise.weight, {g.out_channels, cin, 1}, sub + " pointwise"),
            expect_bias(sp.pointwise.bias, g.out_channels, sub + " pointwise"),
            expect_norm(sp.norm, g.out_channels, sub + " norm")}) {
        if (!e.empty()) return e;
      }
    }
    // The squeeze-and-excitation hidden width uses integer division of the block's output
    // channels.
    const std::size_t r = g.out_channels / kTitaNetSeReduction;
    for (std::string e : {expect(bp.se_reduce.weight, {r, g.out_channels}, name + " se_reduce"),
                          expect_bias(bp.se_reduce.bias, r, name + " se_reduce"),
                          expect(bp.se_expand.weight, {g.out_channels, r}, name + " se_expand"),
                          expect_bias(bp.se_expand.bias, g.out_channels, name + " se_expand")}) {
      if (!e.empty()) return e;
    }
    // The residual branch is required, and its shapes checked, only where the geometry asks for
    // it.
    if (g.residual) {
      if (!bp.residual) return "Residual input should exist";
      for (std::string e :
           {expect(bp.residual->pointwise.weight, {g.out_channels, g.in_channels, 1},
                   name + " residual pointwise"),
            expect_bias(bp.residual->pointwise.bias, g.out_channels, name + " residual pointwise"),
            expect_norm(bp.residual->norm, g.out_channels, name + " residual norm")}) {
        if (!e.empty()) return e;
      }
    }
  }
  // The head maps C pooled channels to A attention channels and back, while pool_norm and
  // projection take 2C inputs: the means followed by the deviations.
  constexpr std::size_t C = kTitaNetPooledChannels, A = kTitaNetAttentionChannels;
  for (std::string e : {expect(p.attention_in.weight, {A, C, 1}, "attention_in"),
                        expect_bias(p.attention_in.bias, A, "attention_in"),
                        expect_norm(p.attention_norm, A, "attention_norm"),
                        expect(p.attention_out.weight, {C, A, 1}, "attention_out"),
                        expect_bias(p.attention_out.bias, C, "attention_out"),
                        expect_norm(p.pool_norm, 2 * C, "pool_norm"),
                        expect(p.projection.weight, {kTitaNetEmbeddingSize, 2 * C}, "projection"),
                        expect_bias(p.projection.bias, kTitaNetEmbeddingSize, "projection")}) {
    if (!e.empty()) return e;
  }
  return {};
}

// Missing blocks abort through ZOR_CHECK before shape_error runs, and any shape message aborts
// through ZOR_FAILF, so a net is never built from mismatched tensors.
TitaNet TitaNet::build(const TitaNetParams& p) {
  for (std::size_t b = 0; b < kTitaNetBlocks; ++b) {
    ZOR_CHECK(p.blocks[b].has_value(), "Block should exist");
    for (std::size_t s = 0; s < kTitaNetGeometry[b].sub_blocks; ++s)
      ZOR_CHECK(p.blocks[b]->sub_blocks[s].has_value(), "Block should exist");
    ZOR_CHECK(!kTitaNetGeometry[b].residual || p.blocks[b]->residual.has_value(),
              "Residual input should exist");
  }
  if (const std::string e = shape_error(p); !e.empty()) ZOR_FAILF("TitaNet: %s", e.c_str());

  const auto norm = [](const BatchNormParams& n) {
    return Norm{n.weight.data(), n.bias.data(), n.running_mean.data(), n.running_var.data()};
  };
  const auto dense = [](const Tensor& w, const std::optional<Tensor>& bias) {
    // The input width is numel / size(0), so (out, in, 1) convolution weights and (out, in) linear
    // weights both give in.
    return Dense{w.data(), bias_of(bias), w.size(0), w.numel() / w.size(0)};
  };
  TitaNet net;
  // The mel bank's row count is the number of frequency bins that forward expects, half the
  // spectra's column count.
  net.bins_ = p.mel_filter_bank.size(0);
  net.mel_ = p.mel_filter_bank.data();
  for (std::size_t b = 0; b < kTitaNetBlocks; ++b) {
    const JasperBlockParams& bp = *p.blocks[b];
    Block& block = net.blocks_[b];
    block.geometry = kTitaNetGeometry[b];
    for (std::size_t s = 0; s < block.geometry.sub_blocks; ++s) {
      const JasperConvBlockParams& sp = *bp.sub_blocks[s];
      block.subs[s] = SubBlock{sp.depthwise.weight.data(), bias_of(sp.depthwise.bias),
                               dense(sp.pointwise.weight, sp.pointwise.bias), norm(sp.norm)};
    }
    block.se_reduce = dense(bp.se_reduce.weight, bp.se_reduce.bias);
    block.se_expand = dense(bp.se_expand.weight, bp.se_expand.bias);
    if (block.geometry.residual) {
      // Residual fields are filled only for residual blocks, and run_block reads them only when
      // this flag is set.
      block.residual = true;
      block.residual_pointwise = dense(bp.residual->pointwise.weight, bp.residual->pointwise.bias);
      block.residual_norm = norm(bp.residual->norm);
    }
  }
  net.attention_in_ = dense(p.attention_in.weight, p.attention_in.bias);
  net.attention_norm_ = norm(p.attention_norm);
  net.attention_out_ = dense(p.attention_out.weight, p.attention_out.bias);
  net.pool_norm_ = norm(p.pool_norm);
  net.projection_ = dense(p.projection.weight, p.projection.bias);
  return net;
}

// Worst-case float counts for the two arenas forward draws from, for a given frame count and bin
// count.
TitaNet::ArenaFloats TitaNet::arena_floats(std::size_t frames, std::size_t bins) noexcept {
  // Stack: the power spectrum, then (never at the same time, but counted together) the
  // squeeze-and-excitation vectors and the pooling tile with the pooled statistics.
  const std::size_t C = kTitaNetPooledChannels;
  // The 2 C + C / reduction term is the squeeze-and-excitation buffer sized for the widest,
  // 3072-channel case.
  const std::size_t stack =
      frames * bins + 2 * C + C / kTitaNetSeReduction + kPoolTile * frames + 2 * C;
  // Heap: one (3072, T) and two (1024, T) buffers the blocks pass between each other.
  return {stack, (C + 2 * 1024) * frames};
}

// Maps in (in_channels, T) to out (C, T) using scratch for the depthwise output and later the
// residual branch. in must alias neither out nor scratch, because the residual path reads in after
// both have been overwritten.
void TitaNet::run_block(const Block& b, const float* in, float* out, float* scratch,
                        std::size_t frames, StackArena& stack,
                        std::vector<float>* excitation) const {
  const TitaNetBlockGeometry& g = b.geometry;
  const std::size_t C = g.out_channels;
  const float* cur = in;
  for (std::size_t s = 0; s < g.sub_blocks; ++s) {
    const SubBlock& sub = b.subs[s];
    const std::size_t cin = s == 0 ? g.in_channels : C;
    // On later sub-blocks cur is out: depthwise finishes reading out into scratch before the
    // pointwise product overwrites out.
    depthwise(cur, sub.depthwise, sub.depthwise_bias, cin, frames, g.kernel, scratch);
    dense_rows(sub.pointwise.weight, sub.pointwise.bias, C, cin, scratch, frames, out);
    // The block's last sub-block leaves its ReLU to the end of the block.
    if (s + 1 < g.sub_blocks) {
      normalise_rows<true>(out, C, frames, sub.norm.weight, sub.norm.bias, sub.norm.mean,
                           sub.norm.var, kTitaNetBlockNormEps);
    } else {
      normalise_rows<false>(out, C, frames, sub.norm.weight, sub.norm.bias, sub.norm.mean,
                            sub.norm.var, kTitaNetBlockNormEps);
    }
    cur = out;
  }

  // Squeeze-and-excitation: channel means -> reduce -> ReLU -> expand -> sigmoid.
  const std::size_t r = C / kTitaNetSeReduction;
  const Tensor se = stack.allocate({2 * C + r});
  float* mean = se.data();
  float* hidden = mean + C;
  float* weight = hidden + r;
  for (std::size_t c = 0; c < C; ++c) {
    // Means are summed in double and divided by the frame count, which forward guarantees is at
    // least one.
    mean[c] = static_cast<float>(row_sum(out + c * frames, frames) / static_cast<double>(frames));
  }
  dense_vector(b.se_reduce.weight, b.se_reduce.bias, r, C, mean, hidden);
  relu(hidden, r);
  dense_vector(b.se_expand.weight, b.se_expand.bias, C, r, hidden, weight);
  kernels().sigmoid(weight, C);
  // The probe copy is taken after the sigmoid and before the weights scale the rows.
  if (excitation != nullptr) excitation->assign(weight, weight + C);
  for (std::size_t c = 0; c < C; ++c) {
    float* row = out + c * frames;
    for (std::size_t t = 0; t < frames; ++t) row[t] *= weight[c];
  }

  if (b.residual) {
    // The residual projection reads the block's untouched input and reuses scratch, which the
    // sub-blocks no longer need.
    dense_rows(b.residual_pointwise.weight, b.residual_pointwise.bias, C, g.in_channels, in, frames,
               scratch);
    normalise_rows<false>(scratch, C, frames, b.residual_norm.weight, b.residual_norm.bias,
                          b.residual_norm.mean, b.residual_norm.var, kTitaNetBlockNormEps);
    for (std::size_t i = 0; i < C * frames; ++i) out[i] += scratch[i];
  }
  // This is the ReLU deferred from the last sub-block, now applied after the excitation and the
  // residual sum.
  relu(out, C * frames);
}

// Attention pooling of h (C, T). The attention activations occupy the first A * T floats of
// scratch, and the logits are formed kPoolTile channels at a time. Each channel gets a softmax
// over time, then the weighted mean m1 and the deviation sqrt(E[h^2] - m1^2).
void TitaNet::pool(const float* h, float* scratch, std::size_t frames, float* pooled,
                   StackArena& stack, std::vector<float>* sums) const {
  constexpr std::size_t C = kTitaNetPooledChannels, A = kTitaNetAttentionChannels;
  // a = tanh(norm(ReLU(conv_in(h)))), (128, T) in the scratch buffer.
  float* a = scratch;
  dense_rows(attention_in_.weight, attention_in_.bias, A, C, h, frames, a);
  relu(a, A * frames);
  normalise_rows<false>(a, A, frames, attention_norm_.weight, attention_norm_.bias,
                        attention_norm_.mean, attention_norm_.var, kTitaNetPoolNormEps);
  kernels().tanh(a, A * frames);
  if (sums != nullptr) sums->assign(C, 0.0f);

  const Tensor tile = stack.allocate({kPoolTile, frames});
  for (std::size_t c0 = 0; c0 < C; c0 += kPoolTile) {
    // The last tile is shortened when C is not a multiple of kPoolTile.
    const std::size_t rows = std::min(kPoolTile, C - c0);
    const float* bias = attention_out_.bias != nullptr ? attention_out_.bias + c0 : nullptr;
    // W is row-major (C, A), so channel c0's row starts at c0 * A; the bias pointer is offset the
    // same way.
    dense_rows(attention_out_.weight + c0 * A, bias, rows, A, a, frames, tile.data());
    for (std::size_t i = 0; i < rows; ++i) {
      const std::size_t c = c0 + i;
      float* e = tile.data() + i * frames;
      // Softmax over time: subtract the row maximum, exponentiate, normalise by the sum.
      const float top = *std::max_element(e, e + frames);
      for (std::size_t t = 0; t < frames; ++t) e[t] -= top;
      kernels().exp(e, frames);
      double total = 0.0;
      for (std::size_t t = 0; t < frames; ++t) total += e[t];
      const float inv = static_cast<float>(1.0 / total);
      const float* hr = h + c * frames;
      // The normalised weights, then both moments, each in four chains as in row_sum.
      for (std::size_t t = 0; t < frames; ++t) e[t] *= inv;
      double a1[4] = {0.0, 0.0, 0.0, 0.0}, a2[4] = {0.0, 0.0, 0.0, 0.0};
      std::size_t t = 0;
      for (; t + 4 <= frames; t += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
          const double ah = static_cast<double>(e[t + k]) * hr[t + k];
          a1[k] += ah;
          a2[k] += ah * hr[t + k];
        }
      }
      for (; t < frames; ++t) {
        const double ah = static_cast<double>(e[t]) * hr[t];
        a1[0] += ah;
        a2[0] += ah * hr[t];
      }
      const double m1 = (a1[0] + a1[1]) + (a1[2] + a1[3]);
      const double m2 = (a2[0] + a2[1]) + (a2[2] + a2[3]);
      // Only a probe gets this re-summed weight total, which shows how far the normalised weights
      // drift from 1.
      const double weights = sums != nullptr ? row_sum(e, frames) : 1.0;
      if (sums != nullptr) (*sums)[c] = static_cast<float>(weights);
      // Means fill pooled[0, C) and deviations pooled[C, 2C), the layout pool_norm and the
      // projection expect.
      pooled[c] = static_cast<float>(m1);
      // Rounding can leave a tiny negative variance for a channel that barely moves.
      pooled[C + c] = static_cast<float>(std::sqrt(std::max(m2 - m1 * m1, 0.0)));
    }
  }
}

// spectra is (T, 2F) with each bin's real and imaginary parts adjacent; rows may be any stride
// apart, but columns must be unit stride.
Tensor TitaNet::forward(const Tensor& spectra, Arenas arenas, TitaNetProbe* probe) const {
  ZOR_CHECKF(spectra.ndim() == 2 && spectra.size(1) == 2 * bins_ && spectra.size(0) >= 1 &&
                 spectra.stride(1) == 1,
             "TitaNet takes (T >= 1, %zu) spectra with unit column stride", 2 * bins_);
  const std::size_t T = spectra.size(0), F = bins_, M = kTitaNetMelBands;
  // big receives the last block's output, q starts with the (80, T) features, and r is every
  // block's scratch; their sizes must match arena_floats' heap count.
  Tensor big = arenas.heap.allocate({kTitaNetPooledChannels * T});
  Tensor q = arenas.heap.allocate({1024 * T});
  Tensor r = arenas.heap.allocate({1024 * T});

  // Features: ln(power x mel bank + 2^-24) as (80, T), normalised per band over time.
  {
    const Tensor power = arenas.stack.allocate({T, F});
    for (std::size_t t = 0; t < T; ++t) {
      const float* s = spectra.data() + t * spectra.stride(0);
      float* p = power.data() + t * F;
      // Power of bin f is re^2 + im^2 of the pair at columns 2f and 2f + 1.
      for (std::size_t f = 0; f < F; ++f) p[f] = s[2 * f] * s[2 * f] + s[2 * f + 1] * s[2 * f + 1];
    }
    // (80 x F) bank^T times (F x T) power^T, both read through transposed strides.
    kernels().gemm(M, T, F, mel_, 1, static_cast<std::ptrdiff_t>(M), power.data(), 1,
                   static_cast<std::ptrdiff_t>(F), q.data(), static_cast<std::ptrdiff_t>(T), false);
  }
  for (std::size_t m = 0; m < M; ++m) {
    float* row = q.data() + m * T;
    double sum = 0.0;
    for (std::size_t t = 0; t < T; ++t) {
      row[t] = std::log(row[t] + kLogFloor);
      sum += row[t];
    }
    const double mean = sum / static_cast<double>(T);
    double sq = 0.0;
    for (std::size_t t = 0; t < T; ++t) sq += (row[t] - mean) * (row[t] - mean);
    // Unbiased; one frame has no deviation and its features become 0.
    const double sd = T > 1 ? std::sqrt(sq / static_cast<double>(T - 1)) : 0.0;
    const double inv = 1.0 / (sd + kFeatureEps);
    for (std::size_t t = 0; t < T; ++t) row[t] = static_cast<float>((row[t] - mean) * inv);
  }

  // Blocks alternate between the two wide buffers; the third is every block's scratch.
  float* io[2] = {q.data(), big.data()};
  for (std::size_t b = 0; b < kTitaNetBlocks; ++b) {
    run_block(blocks_[b], io[b % 2], io[(b + 1) % 2], r.data(), T, arenas.stack,
              probe != nullptr ? &probe->excitation[b] : nullptr);
  }
  static_assert(kTitaNetBlocks % 2 == 1, "the last block must write the (3072, T) buffer");

  // The embedding is owned rather than arena-backed, so it outlives the arenas' reuse on the next
  // call.
  Tensor out = Tensor::owned({kTitaNetEmbeddingSize});
  {
    const Tensor pooled = arenas.stack.allocate({2 * kTitaNetPooledChannels});
    // The attention activations reuse r, which the blocks no longer need.
    pool(big.data(), r.data(), T, pooled.data(), arenas.stack,
         probe != nullptr ? &probe->attention_sums : nullptr);
    // The pooled vector is treated as 2C rows of one frame, so batch norm applies per statistic.
    normalise_rows<false>(pooled.data(), 2 * kTitaNetPooledChannels, 1, pool_norm_.weight,
                          pool_norm_.bias, pool_norm_.mean, pool_norm_.var, kTitaNetPoolNormEps);
    dense_vector(projection_.weight, projection_.bias, kTitaNetEmbeddingSize,
                 2 * kTitaNetPooledChannels, pooled.data(), out.data());
  }
  return out;
}

}  // namespace ravlet
