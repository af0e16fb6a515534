/*
 * Turns a complex spectrum window into quality scores and risk probabilities by one of two
 * networks, both starting from a log-power map averaged into input_bins frequency groups.
 * AudioInsightCrnn runs fixed-length map segments through conv-norm-ReLU stages with pooling,
 * averages each into a feature row, passes the rows through a GRU and averages its outputs.
 * ObservabilityUnet runs the whole map through paired convolution stages with 2x2 pooling,
 * layer-normalises one feature row per time step and pools them by learned attention. Builds
 * return nullopt with a reason in why when the configuration or a weight shape disagrees; both
 * forwards end in the same two heads.
 */
#include "ravlet/custom_layers/analysis.h"

#include <cmath>

#include "ravlet/ops.h"
#include "zor/common/check.h"

namespace ravlet {

namespace {

// Shape checks return false with `why` set; nothing here stops the program.
bool shape_is(const Tensor& t, std::initializer_list<std::size_t> dims) {
  // Contiguous storage is required too, so a strided view of the right shape is refused.
  if (t.empty() || t.ndim() != dims.size() || !t.is_contiguous()) return false;
  std::size_t i = 0;
  for (std::size_t d : dims) {
    if (t.size(static_cast<std::int64_t>(i++)) != d) return false;
  }
  return true;
}

// Always false, so a check can end in return refuse(why, ...); a null why just drops the reason.
bool refuse(const char** why, const char* reason) {
  if (why != nullptr) *why = reason;
  return false;
}

bool conv_ok(const Conv2dParams& p, std::size_t out, std::size_t in, Size2 k) {
  // A missing bias passes; a present one must hold one value per output channel.
  return shape_is(p.weight, {out, in, k.h, k.w}) && (!p.bias || shape_is(*p.bias, {out}));
}

bool norm_ok(const BatchNormParams& p, std::size_t c) {
  return shape_is(p.weight, {c}) && shape_is(p.bias, {c}) && shape_is(p.running_mean, {c}) &&
         shape_is(p.running_var, {c});
}

Conv2d build_conv(std::size_t in, std::size_t out, Size2 kernel, Size2 padding,
                  const Conv2dParams& p) {
  Conv2dConfig c;
  c.in_channels = in;
  c.out_channels = out;
  c.kernel = kernel;
  c.padding = padding;
  c.bias = p.bias.has_value();
  return Conv2d::build(c, p);
}

// Start and end of range j of n over `len` positions (adaptive pooling).
std::size_t range_start(std::size_t j, std::size_t len, std::size_t n) { return j * len / n; }
// Ranges round outward, so they may overlap but are never empty when len > 0: len 10 split 4 ways
// gives [0,3), [2,5), [5,8), [7,10). Callers divide by e - s, which this keeps non-zero.
std::size_t range_end(std::size_t j, std::size_t len, std::size_t n) {
  return ((j + 1) * len + n - 1) / n;
}

// conv -> batch norm -> ReLU, the input released as soon as it is no longer needed.
Tensor conv_bn_relu(const Conv2d& conv, const BatchNorm2d& norm, const Tensor& x, Arenas a) {
  Tensor y = conv.forward(x, a);
  Tensor z = norm.forward(y, a);
  // Dropping y frees the convolution output while z is held; z then gets the ReLU in place.
  y = Tensor();
  apply_activation(z, Activation::kRelu);
  return z;
}

std::size_t pooled_size(std::size_t in, std::size_t k, std::size_t s) {
  // Output positions of an unpadded pool: in 10, k 2, s 2 gives 5; in below k gives 0, which build
  // treats as a failed geometry.
  return in < k ? 0 : (in - k) / s + 1;
}

AnalysisOutput heads(const AnalysisHead& quality, const AnalysisHead& risk, const Tensor& x,
                     Arenas a) {
  AnalysisOutput out;
  {
    const Tensor q = quality.forward(x, a);
    // Only the first kQualityScores values are read; heads_ok lets a head produce more.
    for (std::size_t i = 0; i < kQualityScores; ++i) out.quality[i] = q.data()[i];
  }
  const Tensor r = risk.forward(x, a);
  // Softmax runs over the whole risk output before the first kRiskClasses values are copied.
  softmax(r);
  for (std::size_t i = 0; i < kRiskClasses; ++i) out.risk[i] = r.data()[i];
  return out;
}

bool heads_ok(std::size_t in, const AnalysisHeadConfig& qc, const AnalysisHeadParams& qp,
              const AnalysisHeadConfig& rc, const AnalysisHeadParams& rp,
              std::optional<AnalysisHead>& quality, std::optional<AnalysisHead>& risk,
              const char** why) {
  if (qc.output_size < kQualityScores) return refuse(why, "quality head has fewer than 7 values");
  if (rc.output_size < kRiskClasses) return refuse(why, "risk head has fewer than 3 values");
  // The quality head is built first; if it fails, risk is never built and why keeps the quality
  // head's reason.
  quality = AnalysisHead::build(in, qc, qp, why);
  if (!quality) return false;
  risk = AnalysisHead::build(in, rc, rp, why);
  return risk.has_value();
}

}  // namespace

// Frame t holds bins complex values as re, im pairs starting at 2 * t * bins. Output row t holds,
// for each of the input_bins groups, the log of the mean of re * re + im * im over that group's
// bins plus kAnalysisPowerFloor. Example: 10 bins into 4 groups averages bins [0,3), [2,5), [5,8),
// [7,10).
Tensor analysis_log_power(std::span<const float> window, std::size_t frames, std::size_t bins,
                          std::size_t input_bins, HeapArena& heap) {
  Tensor out = heap.allocate({frames, input_bins});
  for (std::size_t t = 0; t < frames; ++t) {
    const float* frame = window.data() + 2 * t * bins;
    float* row = out.data() + t * input_bins;
    for (std::size_t j = 0; j < input_bins; ++j) {
      const std::size_t s = range_start(j, bins, input_bins), e = range_end(j, bins, input_bins);
      float sum = 0.0f;
      for (std::size_t f = s; f < e; ++f) {
        const float re = frame[2 * f], im = frame[2 * f + 1];
        sum += re * re + im * im;
      }
      row[j] = std::log(sum / static_cast<float>(e - s) + kAnalysisPowerFloor);
    }
  }
  return out;
}

// ---- AnalysisHead ------------------------------------------------------------------------

std::optional<AnalysisHead> AnalysisHead::build(std::size_t in, const AnalysisHeadConfig& config,
                                                const AnalysisHeadParams& params,
                                                const char** why) {
  if (config.hidden_activation == Activation::kLeakyRelu ||
      config.output_activation == Activation::kLeakyRelu) {
    refuse(why, "LeakyReLU has no slope in the records");
    return std::nullopt;
  }
  AnalysisHead h;
  h.hidden_ = config.hidden_activation;
  h.output_ = config.output_activation;
  h.out_ = config.output_size;
  std::size_t width = in;
  std::array<std::size_t, 4> sizes{};
  // Present hidden sizes are packed in order and missing ones skipped, so (64, none, 32) gives
  // layers of 64 and 32 and then the output size.
  for (const auto& hidden : config.hidden_sizes) {
    if (hidden) sizes[h.count_++] = *hidden;
  }
  sizes[h.count_++] = config.output_size;
  // Each weight must be (its size, the previous width), starting from in: with in 128 and sizes 64
  // then 7 the weights are (64, 128) and (7, 64); a missing layer or a wrong-length bias refuses
  // the head.
  for (std::size_t i = 0; i < h.count_; ++i) {
    const auto& p = params.layers[i];
    if (!p || !shape_is(p->weight, {sizes[i], width}) ||
        (p->bias && !shape_is(*p->bias, {sizes[i]}))) {
      refuse(why, "head layer shape does not match its configuration");
      return std::nullopt;
    }
    h.layers_[i] = Linear::build(LinearConfig{width, sizes[i], p->bias.has_value()}, *p);
    width = sizes[i];
  }
  return h;
}

// The hidden activation runs only between layers and the output activation after the last, so a
// single-layer head gets just the output activation; next is computed while cur is still held
// because the layer reads it.
Tensor AnalysisHead::forward(const Tensor& x, Arenas arenas) const {
  Tensor cur = layers_[0]->forward(x, arenas);
  for (std::size_t i = 1; i < count_; ++i) {
    apply_activation(cur, hidden_);
    Tensor next = layers_[i]->forward(cur, arenas);
    cur = std::move(next);
  }
  apply_activation(cur, output_);
  return cur;
}

// ---- AudioInsightCrnn --------------------------------------------------------------------

std::optional<AudioInsightCrnn> AudioInsightCrnn::build(const AudioInsightCrnnConfig& config,
                                                        const AudioInsightCrnnParams& params,
                                                        std::size_t bins, std::size_t frames,
                                                        const char** why) {
  const AudioInsightCrnnConfig& c = config;
  auto fail = [&](const char* reason) {
    refuse(why, reason);
    return std::optional<AudioInsightCrnn>();
  };
  if (c.input_bins == 0 || c.input_bins > bins)
    return fail("input bins must be 1 to the model's bin count");
  if (c.segment_frames == 0 || c.segment_hop == 0 || c.segment_frames > frames)
    return fail("segments must be 1 to window_frames frames with a non-zero hop");
  if (c.base_channels == 0 || c.gru_hidden == 0 || c.pooled_freqs == 0)
    return fail("zero channels, GRU width or pooled frequencies");
  if (c.conv_kernel.h == 0 || c.conv_kernel.w == 0 || c.pool_kernel.h == 0 ||
      c.pool_kernel.w == 0 || c.pool_stride.h == 0 || c.pool_stride.w == 0)
    return fail("zero kernel or stride");
  if (c.gru_layers < 1 || c.gru_layers > kMaxGruLayers) return fail("GRU layers outside 1 to 4");
  if (c.score_count != kQualityScores) return fail("score count must be 7");
  // Trace the segment through the stages.
  std::size_t t = c.segment_frames, f = c.input_bins;
  // Mirrors forward: each convolution takes a length L to L + 2 * padding - kernel + 1, and stages
  // 1, 3, ... also pool. Example: 32 frames, kernel 3, padding 1 stay 32 through stage 0; a
  // 2-wide, stride-2 pool after stage 1 makes 16.
  for (std::size_t i = 0; i < kCrnnStages; ++i) {
    if (t + 2 * c.conv_padding.h < c.conv_kernel.h || f + 2 * c.conv_padding.w < c.conv_kernel.w)
      return fail("a convolution stage has no output position");
    t = t + 2 * c.conv_padding.h - c.conv_kernel.h + 1;
    f = f + 2 * c.conv_padding.w - c.conv_kernel.w + 1;
    if (i % 2 == 1) {
      t = pooled_size(t, c.pool_kernel.h, c.pool_stride.h);
      f = pooled_size(f, c.pool_kernel.w, c.pool_stride.w);
    }
    if (t == 0 || f == 0) return fail("a segment is too short or narrow for the stages");
  }
  if (f < c.pooled_freqs) return fail("fewer frequency positions than pooled_freqs");
  const std::size_t last = c.stage_channels(kCrnnStages - 1);
  // forward splits the final f positions into pooled_freqs ranges and writes last-stage channels
  // times pooled_freqs features per segment, so f must reach pooled_freqs and gru_input must equal
  // that product.
  if (c.gru_input != last * c.pooled_freqs)
    return fail("gru_input must be the last stage's channels x pooled_freqs");

  AudioInsightCrnn n;
  n.config_ = c;
  n.bins_ = bins;
  n.frames_ = frames;
  // Segments start every segment_hop frames and must fit whole: 100 frames, 32-frame segments, hop
  // 16 give 5 segments starting at 0, 16, 32, 48, 64, and frames 96 to 99 are never read.
  n.segments_ = 1 + (frames - c.segment_frames) / c.segment_hop;
  for (std::size_t i = 0; i < kCrnnStages; ++i) {
    // The first stage sees the single-channel map; each later stage takes the previous stage's
    // channels.
    const std::size_t in = i == 0 ? 1 : c.stage_channels(i - 1), out = c.stage_channels(i);
    const ConvBnParams& p = params.stages[i];
    if (!conv_ok(p.conv, out, in, c.conv_kernel) || !norm_ok(p.norm, out))
      return fail("convolution stage shape does not match the geometry");
    n.convs_[i] = build_conv(in, out, c.conv_kernel, c.conv_padding, p.conv);
    n.norms_[i] = BatchNorm2d::build(BatchNormConfig{out, 1e-5f}, p.norm);
  }
  MaxPool2dConfig pool;
  pool.kernel = c.pool_kernel;
  pool.stride = c.pool_stride;
  n.pool_ = MaxPool2d::build(pool);
  const std::size_t H = c.gru_hidden;
  for (std::size_t l = 0; l < c.gru_layers; ++l) {
    const auto& layer = params.gru.layers[l];
    const std::size_t in = l == 0 ? c.gru_input : H;
    // Every layer needs (3H, in) input and (3H, H) recurrent weights, in being gru_input for layer
    // 0 and H after; its two biases must both be present or both absent.
    if (!layer || !shape_is(layer->weight_ih, {3 * H, in}) ||
        !shape_is(layer->weight_hh, {3 * H, H}) ||
        layer->bias_ih.has_value() != layer->bias_hh.has_value() ||
        (layer->bias_ih &&
         (!shape_is(*layer->bias_ih, {3 * H}) || !shape_is(*layer->bias_hh, {3 * H}))))
      return fail("GRU layer shape does not match the geometry");
  }
  // Layer 0 exists because gru_layers is at least 1 and the loop above checked it; every layer
  // must share its bias choice, since one flag configures the whole GRU.
  const bool gru_bias = params.gru.layers[0]->bias_ih.has_value();
  for (std::size_t l = 1; l < c.gru_layers; ++l) {
    if (params.gru.layers[l]->bias_ih.has_value() != gru_bias)
      return fail("GRU layers disagree on biases");
  }
  n.gru_ = Gru::build(GruConfig{c.gru_input, H, c.gru_layers, gru_bias, false}, params.gru);
  if (!heads_ok(H, c.quality_head, params.quality_layers, c.risk_head, params.risk_layers,
                n.quality_, n.risk_, why))
    return std::nullopt;
  return n;
}

AnalysisOutput AudioInsightCrnn::forward(std::span<const float> window, Arenas arenas) const {
  const AudioInsightCrnnConfig& c = config_;
  // The window must hold exactly bins_ * frames_ re, im pairs, as fixed at build.
  ZOR_CHECK(window.size() == 2 * bins_ * frames_, "AudioInsightCrnn: window length mismatch");
  const Tensor map = analysis_log_power(window, frames_, bins_, c.input_bins, arenas.heap);
  const std::size_t P = c.pooled_freqs, D = c.gru_input, S = c.segment_frames;
  const Tensor sequence = arenas.heap.allocate({segments_, D});
  for (std::size_t k = 0; k < segments_; ++k) {
    const std::int64_t start = static_cast<std::int64_t>(k * c.segment_hop);
    // Each segment is a view of S map rows, shaped as a one-channel image (1, 1, S, input_bins).
    const Tensor segment =
        map.view({{start, start + static_cast<std::int64_t>(S)}, {}})
            .reshape(1, 1, static_cast<std::int64_t>(S), static_cast<std::int64_t>(c.input_bins));
    Tensor cur = conv_bn_relu(*convs_[0], *norms_[0], segment, arenas);
    for (std::size_t i = 1; i < kCrnnStages; ++i) {
      Tensor next = conv_bn_relu(*convs_[i], *norms_[i], cur, arenas);
      cur = std::move(next);
      // Pooling after odd stages matches the trace in build.
      if (i % 2 == 1) {
        Tensor pooled = pool_->forward(cur, arenas);
        cur = std::move(pooled);
      }
    }
    // Mean over time, then over each of the P frequency ranges: feature c * P + p.
    const std::size_t C = cur.size(1), T = cur.size(2), F = cur.size(3);
    // D equals the last stage's channels times P by build's check, so each row is filled
    // completely.
    float* row = sequence.data() + k * D;
    for (std::size_t ch = 0; ch < C; ++ch) {
      const float* plane = cur.data() + ch * T * F;
      for (std::size_t p = 0; p < P; ++p) {
        const std::size_t s = range_start(p, F, P), e = range_end(p, F, P);
        float sum = 0.0f;
        for (std::size_t f = s; f < e; ++f) {
          float col = 0.0f;
          for (std::size_t t = 0; t < T; ++t) col += plane[t * F + f];
          sum += col / static_cast<float>(T);
        }
        row[ch * P + p] = sum / static_cast<float>(e - s);
      }
    }
  }
  const Tensor out = gru_->forward(sequence, arenas);
  const std::size_t H = c.gru_hidden;
  // The GRU runs over the segments as one sequence; its outputs are averaged per hidden unit into
  // a (1, H) row for the heads.
  const Tensor pooled = arenas.heap.allocate({1, H});
  for (std::size_t j = 0; j < H; ++j) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < segments_; ++k) sum += out.data()[k * H + j];
    pooled.data()[j] = sum / static_cast<float>(segments_);
  }
  return heads(*quality_, *risk_, pooled, arenas);
}

// ---- ObservabilityUnet -------------------------------------------------------------------

std::optional<ObservabilityUnet> ObservabilityUnet::build(const ObservabilityUnetConfig& config,
                                                          const ObservabilityUnetParams& params,
                                                          std::size_t bins, std::size_t frames,
                                                          const char** why) {
  const ObservabilityUnetConfig& c = config;
  auto fail = [&](const char* reason) {
    refuse(why, reason);
    return std::optional<ObservabilityUnet>();
  };
  if (c.input_bins == 0 || c.input_bins > bins)
    return fail("input bins must be 1 to the model's bin count");
  if (c.base_channels == 0 || c.pooled_freqs == 0)
    return fail("zero channels or pooled frequencies");
  if (c.stage_count == 0 || c.stage_count > kMaxUnetStages)
    return fail("stage count outside 1 to 8");
  if (c.kernel.h % 2 == 0 || c.kernel.w % 2 == 0) return fail("kernel sizes must be odd");
  if (c.score_count != kQualityScores) return fail("score count must be 7");
  // Each stage's 2x2, stride-2 pool halves both lengths, rounding down: 100 frames over 3 stages
  // give 50, 25, 12. Time must stay above 0 and frequency must reach pooled_freqs.
  std::size_t t = frames, f = c.input_bins;
  for (std::size_t i = 0; i < c.stage_count; ++i) {
    t /= 2;
    f /= 2;
  }
  if (t == 0 || f < c.pooled_freqs) return fail("the window is too short or narrow for the stages");
  const std::size_t last = c.stage_channels(c.stage_count - 1);
  // Each time step becomes one row of last-stage channels times pooled_freqs features.
  if (c.attention_dim != last * c.pooled_freqs)
    return fail("attention_dim must be the last stage's channels x pooled_freqs");

  ObservabilityUnet n;
  n.config_ = c;
  n.bins_ = bins;
  n.frames_ = frames;
  // Odd kernels let a padding of kernel / 2 keep each convolution's size: kernel 3 pads 1, kernel
  // 5 pads 2.
  const Size2 same{c.kernel.h / 2, c.kernel.w / 2};
  for (std::size_t i = 0; i < c.stage_count; ++i) {
    const auto& p = params.stages[i];
    const std::size_t in = i == 0 ? 1 : c.stage_channels(i - 1), out = c.stage_channels(i);
    if (!p || !conv_ok(p->first.conv, out, in, c.kernel) || !norm_ok(p->first.norm, out) ||
        !conv_ok(p->second.conv, out, out, c.kernel) || !norm_ok(p->second.norm, out))
      return fail("encoder stage shape does not match the geometry");
    Stage& s = n.stages_[i];
    s.conv1 = build_conv(in, out, c.kernel, same, p->first.conv);
    s.norm1 = BatchNorm2d::build(BatchNormConfig{out, 1e-5f}, p->first.norm);
    s.conv2 = build_conv(out, out, c.kernel, same, p->second.conv);
    s.norm2 = BatchNorm2d::build(BatchNormConfig{out, 1e-5f}, p->second.norm);
  }
  MaxPool2dConfig pool;
  pool.kernel = Size2{2, 2};
  pool.stride = Size2{2, 2};
  n.pool_ = MaxPool2d::build(pool);
  LayerNormConfig ln;
  ln.size = c.attention_dim;
  ln.affine = false;
  // Without affine parameters the layer only normalises each step's row.
  n.layer_norm_ = LayerNorm::build(ln, LayerNormParams{});
  if (!conv_ok(params.attention, 1, c.attention_dim, Size2{1, 1}))
    return fail("attention projection must be (1, attention_dim, 1, 1)");
  // A 1x1 convolution to one channel is one dot product per step, so it is kept as a (1,
  // attention_dim) row and a scalar bias, 0 when absent.
  n.attention_weight_ =
      params.attention.weight.reshape({1, static_cast<std::int64_t>(c.attention_dim)});
  n.attention_bias_ = params.attention.bias ? params.attention.bias->data()[0] : 0.0f;
  if (!heads_ok(c.attention_dim, c.quality_head, params.quality_layers, c.risk_head,
                params.risk_layers, n.quality_, n.risk_, why))
    return std::nullopt;
  return n;
}

AnalysisOutput ObservabilityUnet::forward(std::span<const float> window, Arenas arenas) const {
  const ObservabilityUnetConfig& c = config_;
  ZOR_CHECK(window.size() == 2 * bins_ * frames_, "ObservabilityUnet: window length mismatch");
  Tensor cur;
  {
    Tensor map = analysis_log_power(window, frames_, bins_, c.input_bins, arenas.heap);
    // The moved map is consumed and cur becomes it as a one-channel (1, 1, frames, input_bins)
    // image.
    cur = std::move(map).reshape_owned(
        {1, 1, static_cast<std::int64_t>(frames_), static_cast<std::int64_t>(c.input_bins)});
  }
  for (std::size_t i = 0; i < c.stage_count; ++i) {
    const Stage& s = stages_[i];
    // Each intermediate is cleared once the next exists, keeping few stage tensors alive at a
    // time.
    Tensor a = conv_bn_relu(*s.conv1, *s.norm1, cur, arenas);
    cur = Tensor();
    Tensor b = conv_bn_relu(*s.conv2, *s.norm2, a, arenas);
    a = Tensor();
    cur = pool_->forward(b, arenas);
  }
  const std::size_t C = cur.size(1), T = cur.size(2), F = cur.size(3);
  const std::size_t P = c.pooled_freqs, D = c.attention_dim;
  Tensor steps = arenas.heap.allocate({T, D});
  // Unlike the CRNN, time is kept: step t gets its own row, channel ch filling features ch * P to
  // ch * P + P - 1 with averages over the frequency ranges.
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t ch = 0; ch < C; ++ch) {
      const float* row = cur.data() + (ch * T + t) * F;
      for (std::size_t p = 0; p < P; ++p) {
        const std::size_t s = range_start(p, F, P), e = range_end(p, F, P);
        float sum = 0.0f;
        for (std::size_t f = s; f < e; ++f) sum += row[f];
        steps.data()[t * D + ch * P + p] = sum / static_cast<float>(e - s);
      }
    }
  }
  cur = Tensor();
  const Tensor normed = layer_norm_->forward(steps, arenas);
  steps = Tensor();
  // Attention over time: one score per step, softmax, weighted sum of the normalised steps.
  const Tensor weights = arenas.heap.allocate({1, T});
  const float* w = attention_weight_.data();
  // Score of step t is the bias plus the dot product of w with normalised row t; after softmax
  // over the T steps the weights sum to 1.
  for (std::size_t t = 0; t < T; ++t) {
    float s = attention_bias_;
    for (std::size_t d = 0; d < D; ++d) s += w[d] * normed.data()[t * D + d];
    weights.data()[t] = s;
  }
  softmax(weights);
  const Tensor pooled = arenas.heap.allocate({1, D});
  // allocate_raw does not clear reused heap memory, so the weighted sum needs this explicit start
  // at 0.
  fill(pooled, 0.0f);
  for (std::size_t t = 0; t < T; ++t) {
    const float a = weights.data()[t];
    for (std::size_t d = 0; d < D; ++d) pooled.data()[d] += a * normed.data()[t * D + d];
  }
  return heads(*quality_, *risk_, pooled, arenas);
}

}  // namespace ravlet
