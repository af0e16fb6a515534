/*
 * Builds and runs a streaming spectral enhancer and a voice-activity variant that share one
 * encoder. DfnEncoder scales a (1, 2, F, K) complex history, turns a kt-frame window into ERB
 * log-power features through four convolution blocks, runs a separate branch over the lowest D
 * bins, and squeezes both into a GRU embedding. VadHead maps an embedding to a sigmoid
 * probability, and DfnVad simply chains encoder and head. Dfn merges the encoder skips back up
 * into per-bin gains and predicts complex filter taps for the lowest D bins. With speaker fusion
 * configured, set_speaker_embedding must run before forward.
 */
#include "ravlet/custom_layers/dfn.h"

#include <cmath>
#include <cstring>

#include "ravlet/ops.h"
#include "zor/common/check.h"

namespace ravlet {

namespace {

// Starts from block_config and overrides only the frequency stride, time padding and separability;
// the activation defaults to ReLU.
Conv2dNormActConfig dfn_block(std::size_t in, std::size_t out, Size2 kernel, bool separable,
                              std::size_t freq_stride = 1, bool pad_time = false,
                              std::optional<Activation> act = Activation::kRelu) {
  Conv2dNormActConfig c = block_config(in, out, kernel, act);
  c.freq_stride = freq_stride;
  c.pad_time = pad_time;
  c.separable = separable;
  return c;
}

// (1, C, 1, P) -> its P * C values with the channel varying fastest, written into `dst`
// (1 x P * C, contiguous).
void flatten_positions_into(const Tensor& x, float* dst) {
  const std::size_t C = x.size(1), P = x.size(3);
  // The destination is viewed as (1, 1, P, C), so copying the (0, 2, 3, 1) permutation writes
  // channel-fastest order: for C = 2, P = 3, dst gets x[c0,p0], x[c1,p0], x[c0,p1], and so on; dst
  // must hold P * C floats.
  const Tensor out = Tensor::borrow(dst, P * C, {1, 1, P, C});
  copy_into(permuted_view(x, 0, 2, 3, 1), out);
}

}  // namespace

// ---- Encoder -----------------------------------------------------------------------------

DfnEncoder DfnEncoder::build(const DfnEncoderConfig& c, const DfnEncoderParams& p,
                             const Tensor& erb_filter_bank, PersistentRegion& persistent) {
  const std::size_t C = c.channels, E = c.erb_bands, D = c.df_bins, F = c.bins();
  // E must be a multiple of 4 because two stride-2 ERB blocks reduce E bands to E / 4 positions,
  // and D must be even because df_convs_[1] halves it; the sizes at the grouped linear and GRU
  // below rely on this.
  ZOR_CHECK(E >= 4 && E % 4 == 0 && D >= 2 && D % 2 == 0 && D <= F,
            "Dfn needs E a multiple of 4 and an even D within the bins");
  // The last condition keeps kt input frames available up to conv_lookahead frames past the
  // produced frame.
  ZOR_CHECK(c.df_lookahead < c.df_order && c.conv_lookahead <= c.df_lookahead &&
                c.input_kernel.h >= 1 &&
                c.produced_frame() + 1 + c.conv_lookahead >= c.input_kernel.h,
            "Dfn encoder window must lie inside the history");
  ZOR_CHECKF(
      erb_filter_bank.ndim() == 2 && erb_filter_bank.size(0) == F && erb_filter_bank.size(1) == E,
      "ERB filter bank must be (%zu, %zu)", F, E);
  DfnEncoder n;
  n.config_ = c;
  n.bank_ = erb_filter_bank.view();
  const bool sep = c.separable;
  // The input convolutions reduce their window to one frame; every later block sees that one
  // frame with zeros in its time padding.
  n.erb_convs_[0] = Conv2dNormAct::build(dfn_block(1, C, c.input_kernel, sep), p.erb_convs[0]);
  // With strides 2, 2, 1 the ERB positions go E, E / 2, E / 4, E / 4; for E = 32 that is 32, 16,
  // 8, 8.
  n.erb_convs_[1] = Conv2dNormAct::build(dfn_block(C, C, c.kernel, sep, 2, true), p.erb_convs[1]);
  n.erb_convs_[2] = Conv2dNormAct::build(dfn_block(C, C, c.kernel, sep, 2, true), p.erb_convs[2]);
  n.erb_convs_[3] = Conv2dNormAct::build(dfn_block(C, C, c.kernel, sep, 1, true), p.erb_convs[3]);
  n.df_convs_[0] = Conv2dNormAct::build(dfn_block(2, C, c.input_kernel, sep), p.df_convs[0]);
  n.df_convs_[1] = Conv2dNormAct::build(dfn_block(C, C, c.kernel, sep, 2, true), p.df_convs[1]);
  // Input is the flattened c1 (C channels over D / 2 positions); output is C * E / 4 values, the
  // second half of the C * E / 2 GRU input whose first half is the flattened e3.
  n.df_linear_ = GroupedLinear::build(C * D / 2, C * E / 4, c.groups, p.df_linear);
  n.gru_ = SqueezedGru::build(C * E / 2, c.embedding_size, c.encoder_layers, c.groups, 0, p.gru,
                              persistent);
  return n;
}

// What this step allocates is mirrored by the exporter's arena plan (modelkit/export.py);
// tests/engine/arena_plan_test.cpp fails when the two drift apart.
DfnEncoder::Output DfnEncoder::forward(const Tensor& history, Arenas arenas, bool keep_skips) {
  const DfnEncoderConfig& c = config_;
  const std::size_t F = c.bins(), K = c.df_order, E = c.erb_bands, D = c.df_bins, C = c.channels;
  const std::size_t kt = c.input_kernel.h, ws = c.window_start();
  ZOR_CHECKF(history.ndim() == 4 && history.size(0) == 1 && history.size(1) == 2 &&
                 history.size(2) == F && history.size(3) == K,
             "Unexpected input shape: Dfn takes a (1, 2, %zu, %zu) history", F, K);
  Output o;
  o.scaled = arenas.stack.allocate({1, 2, F, K});
  copy_into(history, o.scaled);
  // Dfn::forward divides its output by the same input_scale, so the scaling does not reach the
  // result.
  mul(o.scaled, c.input_scale());
  // The encoder window, time before frequency: (1, 2, kt, F).
  const Tensor window =
      permuted_view(o.scaled.view({{}, {}, {}, {i64(ws), i64(ws + kt)}}), 0, 1, 3, 2);

  // ERB features: 10 log10(band power + 1e-10) / 40, one input channel.
  Tensor erb = arenas.heap.allocate({1, 1, kt, E});
  {
    Tensor power = arenas.stack.allocate({kt, F});
    // The real and imaginary planes are channels 0 and 1 of a strided view, so the imaginary base
    // sits one channel stride past the real one and every access uses explicit strides.
    const float* re = window.data();
    const float* im = re + window.stride(1);
    for (std::size_t t = 0; t < kt; ++t) {
      for (std::size_t f = 0; f < F; ++f) {
        const float r = re[t * window.stride(2) + f * window.stride(3)];
        const float i = im[t * window.stride(2) + f * window.stride(3)];
        power.data()[t * F + f] = r * r + i * i;
      }
    }
    // (kt, F) power times the (F, E) bank gives (kt, E) band power, written straight into erb
    // through the reshape.
    matmul(power, bank_, erb.reshape({i64(kt), i64(E)}));
  }
  float* ev = erb.data();
  // Band power 1 gives 0, power 100 gives 0.5, and zero power gives -2.5 because of the 1e-10
  // floor.
  for (std::size_t j = 0; j < kt * E; ++j) ev[j] = 10.0f * std::log10(ev[j] + 1e-10f) / 40.0f;

  Tensor e0 = erb_convs_[0]->forward(erb, arenas);
  erb = Tensor();
  Tensor e1 = erb_convs_[1]->forward(e0, arenas);
  Tensor e2 = erb_convs_[2]->forward(e1, arenas);
  Tensor e3 = erb_convs_[3]->forward(e2, arenas);
  // This branch takes the scaled real and imaginary values of the lowest D bins across the
  // kt-frame window, as two input channels.
  Tensor c0 = df_convs_[0]->forward(window.view({{}, {}, {}, {0, i64(D)}}), arenas);

  // GRU input: flattened e3, then ReLU(grouped linear_layer(flattened c1)).
  Tensor in = arenas.stack.allocate({1, C * E / 2});
  // e3 is (1, C, 1, E / 4), so it fills exactly the first C * E / 4 entries.
  flatten_positions_into(e3, in.data());
  {
    const Tensor c1 = df_convs_[1]->forward(c0, arenas);
    const Tensor flat = arenas.stack.allocate({1, C * D / 2});
    flatten_positions_into(c1, flat.data());
    // dst borrows the second half of the GRU input, so the linear layer writes in place and the
    // ReLU touches only that half.
    const Tensor dst = Tensor::borrow(in.data() + C * E / 4, C * E / 4, {1, C * E / 4});
    df_linear_.forward_into(flat, dst);
    apply_activation(dst, Activation::kRelu);
  }
  o.embedding = gru_.forward(in, arenas);
  in = Tensor();
  // Skips are kept only on request: DfnVad passes false, and Dfn passes true because its decoder
  // consumes them.
  if (keep_skips) {
    o.e = {std::move(e0), std::move(e1), std::move(e2), std::move(e3)};
    o.c0 = std::move(c0);
  }
  return o;
}

// ---- VAD head ----------------------------------------------------------------------------

VadHead VadHead::build(const VadHeadConfig& c, std::size_t embedding_size,
                       const VadDecoderParams& p) {
  // blocks_ is a fixed array of kMaxVadHeadBlocks entries.
  ZOR_CHECK(c.blocks <= kMaxVadHeadBlocks, "VAD head holds at most 4 further blocks");
  VadHead h;
  h.embedding_size_ = embedding_size;
  h.channels_ = c.channels;
  // No time padding and never split: the head sees one frame of one channel.
  Conv2dNormActConfig first = dfn_block(1, c.channels, c.kernel, false);
  first.lookahead = c.lookahead;
  h.first_ = Conv2dNormAct::build(first, p.first_block);
  for (std::size_t k = 0; k < c.blocks; ++k) {
    ZOR_CHECK(p.blocks[k].has_value(), "Expected block");
    Conv2dNormActConfig b = dfn_block(c.channels, c.channels, c.kernel, false);
    b.lookahead = c.lookahead;
    h.blocks_[k] = Conv2dNormAct::build(b, *p.blocks[k]);
  }
  h.block_count_ = c.blocks;
  h.linear1_ = linear_layer(embedding_size, 1, p.linear1);
  h.linear2_ = linear_layer(c.channels, 1, p.linear2);
  return h;
}

float VadHead::forward(const Tensor& embedding, Arenas arenas) const {
  // The embedding is treated as one channel, one frame and embedding_size positions.
  Tensor x = first_->forward(embedding.reshape({1, 1, 1, i64(embedding_size_)}), arenas);
  for (std::size_t k = 0; k < block_count_; ++k) x = blocks_[k]->forward(x, arenas);
  // Linear over the embedding axis, then (after the permute) over the channels.
  Tensor y = linear1_->forward(x, arenas);  // (1, C_v, 1, 1)
  x = Tensor();
  const Tensor z = linear2_->forward(y.reshape({1, i64(channels_)}), arenas);  // (1, 1)
  apply_activation(z, Activation::kSigmoid);
  return z.data()[0];
}

// ---- DfnVad ------------------------------------------------------------------------------

DfnVad DfnVad::build(const DfnVadParams& p, PersistentRegion& persistent) {
  DfnVad n;
  n.encoder_ = DfnEncoder::build(p.config, p.encoder, p.erb_filter_bank, persistent);
  n.head_ = VadHead::build(p.vad, p.config.embedding_size, p.vad_decoder);
  return n;
}

float DfnVad::forward(const Tensor& history, Arenas arenas) {
  DfnEncoder::Output o = encoder_.forward(history, arenas, false);
  return head_->forward(o.embedding, arenas);
}

// ---- Dfn ---------------------------------------------------------------------------------

Dfn Dfn::build(const DfnParams& p, PersistentRegion& persistent) {
  const DfnConfig& c = p.config;
  const std::size_t C = c.channels, E = c.erb_bands, D = c.df_bins, K = c.df_order;
  const std::size_t emb = c.embedding_size, F = c.bins();
  const bool sep = c.separable;
  // An unset df_activation falls back to tanh in the assignment further down.
  ZOR_CHECK(!c.df_activation || *c.df_activation != Activation::kLeakyRelu,
            "Unsupported activation LeakyReLU in DfDecoder");
  ZOR_CHECKF(p.inverse_erb.ndim() == 2 && p.inverse_erb.size(0) == E && p.inverse_erb.size(1) == F,
             "inverse ERB matrix must be (%zu, %zu)", E, F);
  Dfn n;
  n.config_ = c;
  n.encoder_ = DfnEncoder::build(c, p.encoder, p.erb_filter_bank, persistent);
  // The C * E / 4 argument matches how the decoder later views this GRU's output: C channels over
  // E / 4 positions.
  n.erb_gru_ = SqueezedGru::build(emb, emb, c.erb_decoder_layers, c.groups, C * E / 4,
                                  p.erb_decoder_gru, persistent);
  const Size2 one{1, 1};
  const auto& r = p.erb_decoder_convs;
  for (std::size_t level = 0; level < 4; ++level) {
    n.erb_convs_[lateral(level)] =
        Conv2dNormAct::build(dfn_block(C, C, one, sep), r[lateral(level)]);
  }
  // After the laterals: block 3 keeps the width, up-sampling 2 and 1 double the channels for
  // the pixel shuffle, the output gives one band gain.
  n.erb_convs_[after_lateral(3)] =
      Conv2dNormAct::build(dfn_block(C, C, c.kernel, sep, 1, true), r[after_lateral(3)]);
  // The positions double per level through pixel shuffle: E / 4 at level 3, then E / 2, then E at
  // level 0, matching e2, e1 and e0. The 2C outputs shuffle back to C channels.
  for (std::size_t level = 2; level >= 1; --level) {
    n.erb_convs_[after_lateral(level)] =
        Conv2dNormAct::build(dfn_block(C, 2 * C, c.kernel, sep, 1, true), r[after_lateral(level)]);
  }
  n.erb_convs_[after_lateral(0)] = Conv2dNormAct::build(
      dfn_block(C, 1, c.kernel, sep, 1, true, c.erb_activation.value_or(Activation::kSigmoid)),
      r[after_lateral(0)]);
  n.df_gru_ =
      SqueezedGru::build(emb, emb, c.df_decoder_layers, c.groups, 0, p.df_decoder_gru, persistent);
  // Maps c0 to 2K channels over D positions, one channel per plane and tap.
  n.df_conv_ = Conv2dNormAct::build(dfn_block(C, 2 * K, one, sep), p.df_decoder_conv);
  n.df_output_ = GroupedLinear::build(emb, 2 * K * D, c.groups, p.df_output);
  n.df_activation_ = c.df_activation.value_or(Activation::kTanh);
  if (c.vad) {
    ZOR_CHECK(p.vad_decoder.has_value(), "Expected VAD decoder params");
    n.head_ = VadHead::build(*c.vad, emb, *p.vad_decoder);
  }
  if (c.speaker_fusion) {
    ZOR_CHECK(p.film.has_value(), "Expected conditioner params");
    n.film1_ = linear_layer(c.speaker_fusion->speaker_embedding_size, c.speaker_fusion->hidden_size,
                            p.film->linear1);
    n.film2_ = linear_layer(c.speaker_fusion->hidden_size, 2 * emb, p.film->linear2);
    // Holds emb scales followed by emb shifts, filled by set_speaker_embedding.
    n.film_ = persistent.allocate({2 * emb});
  }
  n.inverse_erb_ = p.inverse_erb.view();
  return n;
}

void Dfn::reset() {
  encoder_.reset();
  erb_gru_.reset();
  df_gru_.reset();
}

void Dfn::set_speaker_embedding(std::span<const float> embedding, Arenas arenas) {
  ZOR_CHECK(config_.speaker_fusion && embedding.size() == speaker_embedding_size(),
            "Dfn speaker embedding of the wrong length");
  const Tensor s = Tensor::borrow(embedding.data(), embedding.size(), {1, embedding.size()});
  Tensor h = film1_->forward(s, arenas);
  apply_activation(h, Activation::kSilu);
  const Tensor out = film2_->forward(h, arenas);
  // The first emb outputs become scales and the rest become shifts, applied to the embedding in
  // forward.
  copy_into(out.reshape({i64(out.numel())}), film_);
  film_ready_ = true;
}

// What this step allocates is mirrored by the exporter's arena plan (modelkit/export.py);
// tests/engine/arena_plan_test.cpp fails when the two drift apart.
Tensor Dfn::forward(const Tensor& history, Arenas arenas, std::optional<float>* probability) {
  const DfnConfig& c = config_;
  const std::size_t F = c.bins(), K = c.df_order, E = c.erb_bands, D = c.df_bins;
  const std::size_t C = c.channels, emb = c.embedding_size, p = c.produced_frame();
  // film_ stays meaningless until set_speaker_embedding has run, so forward refuses to proceed.
  ZOR_CHECK(!c.speaker_fusion || film_ready_,
            "TseEnhancementRunner was created with a Dfn model but has no speaker embedding");
  DfnEncoder::Output enc = encoder_.forward(history, arenas, true);
  const Tensor& x = enc.scaled;
  const Tensor& embedding = enc.embedding;
  if (c.speaker_fusion) {
    // Modulates the embedding in place before the VAD head and both decoder GRUs read it; for
    // example v = 0.5, scale 2 and shift 0.1 give 1.1.
    float* v = embedding.data();
    const float* f = film_.data();
    for (std::size_t j = 0; j < emb; ++j) v[j] = v[j] * f[j] + f[emb + j];
  }
  // A requested probability stays empty when the model has no VAD head.
  if (probability != nullptr) {
    *probability = head_ ? std::optional<float>(head_->forward(embedding, arenas)) : std::nullopt;
  }

  // ERB decoder: band gains, then one gain per bin.
  Tensor bin_gains = arenas.heap.allocate({1, F});
  {
    Tensor y;
    {
      const Tensor g = erb_gru_.forward(embedding, arenas);  // E/4 positions x C, C fastest
      // A channel stride of 1 and a position stride of C read the C-fastest GRU output as (1, C,
      // 1, E / 4) without copying.
      const Tensor gv = Tensor::strided(g.data(), g.len(), 4, Dims{1, C, 1, E / 4},
                                        Dims{C * E / 4, 1, C * E / 4, C});
      const Tensor t = erb_convs_[lateral(3)]->forward(enc.e[3], arenas);
      add(t, gv);
      y = erb_convs_[after_lateral(3)]->forward(t, arenas);
    }
    // Each skip is released as soon as its lateral has consumed it.
    enc.e[3] = Tensor();
    for (std::size_t level = 2; level >= 1; --level) {
      const Tensor t = erb_convs_[lateral(level)]->forward(enc.e[level], arenas);
      add(t, y);
      y = Tensor();
      const Tensor u = erb_convs_[after_lateral(level)]->forward(t, arenas);
      // Folds the 2C channels into C channels over twice as many positions.
      y = pixel_shuffle_freq(u, 2, arenas.heap);
      enc.e[level] = Tensor();
    }
    const Tensor t = erb_convs_[lateral(0)]->forward(enc.e[0], arenas);
    add(t, y);
    y = Tensor();
    enc.e[0] = Tensor();
    const Tensor gains = erb_convs_[after_lateral(0)]->forward(t, arenas);  // (1, 1, 1, E)
    // (1, E) band gains times the (E, F) inverse ERB matrix give one gain per bin.
    matmul(gains.reshape({1, i64(E)}), inverse_erb_, bin_gains);
  }

  // Deep-filter decoder: coefficients of bin d, plane q, tap k at d * 2K + q * K + k.
  Tensor coef;
  {
    const Tensor y = df_gru_.forward(embedding, arenas);
    coef = df_output_.forward(y, arenas);  // (1, 2 K D)
  }
  apply_activation(coef, df_activation_);
  {
    const Tensor conv = df_conv_->forward(enc.c0, arenas);  // (1, 2K, 1, D)
    // The permuted conv is (1, 1, D, 2K), so conv channel q * K + k adds onto plane q, tap k of
    // bin d in coef's layout.
    add(coef.reshape({1, 1, i64(D), i64(2 * K)}), permuted_view(conv, 0, 2, 3, 1));
  }
  enc.c0 = Tensor();
  // For K = 5, bin 3, plane 1, tap 2 sits at 3 * 10 + 5 + 2 = 37.
  const Tensor coef_view =
      Tensor::strided(coef.data(), coef.len(), 4, Dims{1, 2, D, K}, Dims{2 * K * D, K, 2 * K, 1});

  // Filtered lowest bins over all K frames of the scaled input; ERB-masked bins above them.
  Tensor out = arenas.heap.allocate({1, 2, F, 1});
  // Only the lowest D bins are filtered, using all K frames of the scaled history.
  complex_filter(x.view({{}, {}, {0, i64(D)}, {}}), coef_view, out.view({{}, {}, {0, i64(D)}, {}}));
  const float scale = c.input_scale();
  const float* g = bin_gains.data();
  for (std::size_t q = 0; q < 2; ++q) {
    const float* xs = x.data() + q * F * K;
    float* o = out.data() + q * F;
    // x is a contiguous (1, 2, F, K) tensor, so bin f of the produced frame p is xs[f * K + p];
    // each bin at or above D is scaled by its ERB gain.
    for (std::size_t f = D; f < F; ++f) o[f] = xs[f * K + p] * g[f];
    // The division covers every bin, the filtered ones included, and undoes the encoder's input
    // scaling.
    for (std::size_t f = 0; f < F; ++f) o[f] /= scale;
  }
  return out;
}

}  // namespace ravlet
