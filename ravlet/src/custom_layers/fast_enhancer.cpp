#include "ravlet/custom_layers/fast_enhancer.h"

#include "ravlet/ops.h"
#include "zor/common/check.h"

namespace ravlet {

namespace {

const char kParamsMissing[] = "Params should exist";
const char kItemMissing[] = "Item should exist";

Conv2dNormActConfig unnormalised(Conv2dNormActConfig c) {
  c.normalised = false;
  return c;
}

// A two-dimensional (rows, cols) view with explicit strides.
Tensor matrix_view(const Tensor& t, std::size_t rows, std::size_t cols, std::size_t row_stride,
                   std::size_t col_stride) {
  return Tensor::strided(t.data(), t.len(), 2, Dims{1, 1, rows, cols},
                         Dims{0, 0, row_stride, col_stride});
}

}  // namespace

FastEnhancer FastEnhancer::build(const FastEnhancerParams& params, PersistentRegion& persistent) {
  const FastEnhancerConfig& h = params.config;
  ZOR_CHECK(h.freq_stride > 0 && h.fft_size >= 2 && (h.fft_size / 2) % h.freq_stride == 0,
            "FastEnhancer frequency stride must divide the modelled bins");
  ZOR_CHECK(h.frames > h.encoder_lookahead, "FastEnhancer lookahead must lie inside the history");
  ZOR_CHECK(h.encoder_stages <= kMaxFastEnhancerItems &&
                h.rnnformer_blocks <= kMaxFastEnhancerItems &&
                h.decoder_layers <= kMaxFastEnhancerItems,
            "FastEnhancer sequences hold at most 8 items");
  ZOR_CHECK(h.decoder_layers <= h.encoder_stages, "Iterator should have enough items in it");
  FastEnhancer n;
  n.config_ = h;
  const std::size_t C = h.channels, W = h.rnnformer_width, Fp = h.encoder_positions();

  Conv2dNormActConfig input = block_config(2, C, Size2{1, h.input_freq_kernel}, h.activation);
  input.freq_stride = h.freq_stride;
  n.encoder_.reserve(h.encoder_stages + 1);
  n.encoder_.push_back(Conv2dNormAct::build(input, params.input_block));
  for (std::size_t k = 0; k < h.encoder_stages; ++k) {
    ZOR_CHECK(params.encoder_stage_blocks[k].has_value(), kItemMissing);
    const bool ahead = k < h.lookahead_stages;
    Conv2dNormActConfig stage = block_config(
        C, C, Size2{ahead ? h.encoder_lookahead + 1 : 1, h.encoder_freq_kernel}, h.activation);
    stage.pad_time = ahead;
    stage.lookahead = ahead ? h.encoder_lookahead : 0;
    n.encoder_.push_back(Conv2dNormAct::build(stage, *params.encoder_stage_blocks[k]));
  }

  // Every linear and recurrent product of the bottleneck runs on tens of rows (channels or
  // frequency tokens) per frame: their weights are packed once here instead of per call.
  n.linear_in_ = linear_layer(Fp, h.rnnformer_freqs, params.bottleneck_linear_in);
  n.linear_out_ = linear_layer(h.rnnformer_freqs, Fp, params.bottleneck_linear_out);
  n.linear_in_->pack_weights();
  n.linear_out_->pack_weights();
  n.block_in_ = Conv2dNormAct::build(block_config(C, W, Size2{1, 1}, std::nullopt),
                                     params.bottleneck_block_in);
  n.block_out_ = Conv2dNormAct::build(block_config(W, C, Size2{1, 1}, std::nullopt),
                                      params.bottleneck_block_out);

  n.rnnformer_.reserve(h.rnnformer_blocks);
  for (std::size_t k = 0; k < h.rnnformer_blocks; ++k) {
    ZOR_CHECK(params.rnnformer[k].has_value(), kParamsMissing);
    const RnnFormerBlockParams& p = *params.rnnformer[k];
    ZOR_CHECK(p.gru.layers[0].has_value(), kParamsMissing);
    GruConfig gc;
    gc.input_size = W;
    gc.hidden_size = W;
    gc.bias = p.gru.layers[0]->bias_ih.has_value();
    RnnFormerBlock b{Gru::build(gc, p.gru),
                     linear_layer(W, W, p.a),
                     linear_layer(h.rnnformer_freqs, h.rnnformer_hidden, p.b),
                     linear_layer(h.rnnformer_hidden, h.rnnformer_freqs, p.c),
                     linear_layer(W, W, p.d),
                     Tensor()};
    b.state = b.gru.make_state(persistent, h.rnnformer_freqs);
    b.gru.pack_weights();
    for (Linear* l : {&b.a, &b.b, &b.c, &b.d}) l->pack_weights();
    n.rnnformer_.push_back(std::move(b));
  }

  n.decoder_.reserve(h.decoder_layers);
  for (std::size_t j = 0; j < h.decoder_layers; ++j) {
    ZOR_CHECK(params.decoder_layer_blocks[j].has_value(), kItemMissing);
    n.decoder_.push_back(DecoderLayer{
        Conv2dNormAct::build(block_config(2 * C, C, Size2{1, 1}, h.activation),
                             params.decoder_layer_blocks[j]->block1),
        Conv2dNormAct::build(block_config(C, C, Size2{1, h.decoder_freq_kernel}, h.activation),
                             params.decoder_layer_blocks[j]->block2)});
  }
  n.merge_ =
      Conv2dNormAct::build(block_config(2 * C, C, Size2{1, 1}, h.activation), params.merge_block);
  // Only the convolution of the up-sampling record takes part, whatever else it carries.
  n.upsample_ =
      Conv2dNormAct::build(unnormalised(block_config(C, 2 * h.freq_stride * h.frames,
                                                     Size2{1, h.input_freq_kernel}, std::nullopt)),
                           params.upsample_block);
  return n;
}

void FastEnhancer::reset() {
  for (RnnFormerBlock& b : rnnformer_) fill(b.state, 0.0f);
}

// x: (1, 1, tokens, W), contiguous in the heap arena, updated in place.
void FastEnhancer::run_rnnformer(RnnFormerBlock& block, const Tensor& x, Arenas arenas) const {
  const std::size_t Q = config_.rnnformer_freqs, W = config_.rnnformer_width;
  // One time step; the frequency tokens are the batch.
  const Tensor seq = x.reshape({1, i64(Q), i64(W)});
  {
    const Tensor g = block.gru.forward(seq, arenas, &block.state);
    const Tensor a = block.a.forward(g, arenas);
    add(seq, a);
  }
  // The frequency MLP reads x transposed: (W, tokens).
  Tensor y = block.b.forward(matrix_view(x, W, Q, 1, W), arenas);
  apply_activation(y, Activation::kRelu);
  const Tensor z = block.c.forward(y, arenas);  // (W, tokens)
  const Tensor d = block.d.forward(matrix_view(z, Q, W, 1, Q), arenas);
  add(x.reshape({i64(Q), i64(W)}), d);
}

// What this step allocates is mirrored by the exporter's arena plan (modelkit/export.py);
// tests/engine/arena_plan_test.cpp fails when the two drift apart.
Tensor FastEnhancer::forward(const Tensor& history, Arenas arenas) {
  const FastEnhancerConfig& h = config_;
  const std::size_t F = h.bins(), T = h.frames, L = h.encoder_lookahead;
  const std::size_t C = h.channels, Q = h.rnnformer_freqs, W = h.rnnformer_width,
                    Fp = h.encoder_positions();
  ZOR_CHECKF(history.ndim() == 4 && history.size(0) == 1 && history.size(1) == 2 &&
                 history.size(2) == F && history.size(3) == T,
             "FastEnhancer takes a (1, 2, %zu, %zu) history", F, T);
  const auto Fi = i64(F), Ti = i64(T);
  // X': every bin but the last; the encoder sees its newest L + 1 frames, time before frequency.
  const Tensor xp = history.view({{}, {}, {0, Fi - 1}, {}});
  const Tensor e = permuted_view(xp.view({{}, {}, {}, {Ti - i64(L) - 1, Ti}}), 0, 1, 3, 2);

  // Encoder outputs, each reduced to its oldest frame: that frame has seen the lookahead.
  // Only an output that feeds a lookahead stage needs its later frames; past the last
  // lookahead stage every block maps frame to frame, so it runs on the kept frame alone.
  std::array<Tensor, kMaxFastEnhancerItems + 1> full;
  std::array<Tensor, kMaxFastEnhancerItems + 1> kept;
  const std::size_t n_kept = encoder_.size();
  for (std::size_t k = 0; k < n_kept; ++k) {
    const bool feeds_lookahead = k < h.lookahead_stages;
    const bool is_lookahead = k >= 1 && k <= h.lookahead_stages;
    const Tensor& prev = k == 0 ? e : full[k - 1];
    if (is_lookahead && !feeds_lookahead) {
      // The last lookahead stage: only its first frame is kept, so only that one is computed.
      full[k] = encoder_[k].forward_first_frame(prev, arenas);
    } else {
      full[k] = encoder_[k].forward(
          is_lookahead || feeds_lookahead ? prev.view() : prev.view({{}, {}, {0, 1}, {}}), arenas);
    }
    kept[k] = full[k].view({{}, {}, {0, 1}, {}});
  }
  const Tensor& b = kept[n_kept - 1];

  // Bottleneck in: linear over frequency, 1 x 1 block into W channels, tokens first.
  Tensor x;
  {
    const Tensor t = linear_in_->forward(matrix_view(b, C, Fp, b.stride(1), 1), arenas);  // (C, Q)
    const Tensor u = block_in_->forward(t.reshape({1, i64(C), 1, i64(Q)}),
                                        arenas);           // (1, W, 1, Q)
    x = to_heap(matrix_view(u, Q, W, 1, Q), arenas.heap);  // (Q, W)
  }
  for (RnnFormerBlock& block : rnnformer_) run_rnnformer(block, x, arenas);

  // Bottleneck out, plus the encoder output it started from.
  Tensor y;
  {
    const Tensor u = block_out_->forward(
        Tensor::strided(x.data(), x.len(), 4, Dims{1, W, 1, Q}, Dims{W * Q, 1, Q, W}), arenas);
    y = linear_out_->forward(u.reshape({i64(C), i64(Q)}),
                             arenas);  // (C, Fp)
    add(y, matrix_view(b, C, Fp, b.stride(1), 1));
    y = std::move(y).reshape_owned({1, i64(C), 1, i64(Fp)});
  }
  x = Tensor();

  // Decoder: skips from the last encoder output to the first.
  std::size_t next = n_kept;
  for (const DecoderLayer& layer : decoder_) {
    const Tensor cat = concat(y, kept[--next], 1, arenas.stack);
    const Tensor t = layer.block1.forward(cat, arenas);
    y = layer.block2.forward(t, arenas);
  }
  ZOR_CHECK(next > 0, "Iterator should have enough items in it");
  {
    const Tensor cat = concat(y, kept[--next], 1, arenas.stack);
    y = merge_->forward(cat, arenas);
  }
  for (std::size_t k = 0; k < n_kept; ++k) {
    kept[k] = Tensor();
    full[k] = Tensor();
  }
  const Tensor up = upsample_->forward(y, arenas);  // (1, 2 r T, 1, Fp)
  y = Tensor();
  const Tensor shuffled = pixel_shuffle_freq(up, h.freq_stride, arenas.heap);  // (1, 2T, 1, F - 1)

  // Channel p * T + k is plane p, tap k; the filter wants (1, 2, F - 1, T).
  const Tensor coef = Tensor::strided(shuffled.data(), shuffled.len(), 4, Dims{1, 2, F - 1, T},
                                      Dims{2 * T * (F - 1), T * (F - 1), 1, F - 1});
  Tensor out = arenas.heap.allocate({1, 2, F, 1});
  complex_filter(xp, coef, out.view({{}, {}, {0, Fi - 1}, {}}));
  out.data()[F - 1] = 0.0f;
  out.data()[2 * F - 1] = 0.0f;
  return out;
}

}  // namespace ravlet
