// Load-time sanity of a decoded container. The encoding can be perfect and the model still
// unusable: an STFT that divides by zero, hyper-parameters outside what the network builders
// accept, or records the configured geometry needs but the file leaves out. Those are refused
// here with a reason, so no later stage has to abort on a file's content.

#include <initializer_list>
#include <string>
#include <utility>

#include "zor/model/container.h"

namespace zor::model {
namespace {

// Largest FFT the STFT will plan: zor::dsp::kMaxFftSize, which this library cannot include. A
// larger size would pass here and stop the program when the processor plans its transform.
constexpr std::uint64_t kMaxFftSize = 1u << 17;

// Carries the first refused rule's message out of the nested checks; validate_container catches it
// and returns the text, so checking stops at the first failure.
struct Refusal {
  std::string reason;
};

void refuse(std::string reason) { throw Refusal{std::move(reason)}; }

// Every check funnels through here, and a false condition ends the whole validation by throwing
// Refusal.
void require(bool ok, const char* reason) {
  if (!ok) refuse(reason);
}

// fft_size bounds the other two sizes: fft_size 512 allows window_size and hop_size from 1 to 512.
void check_stft(const StftConfig& s) {
  require(s.sample_rate > 0, "StftConfig sample_rate is 0");
  require(s.fft_size > 0 && s.fft_size <= kMaxFftSize, "StftConfig fft_size is 0 or too large");
  require(s.window_size > 0 && s.window_size <= s.fft_size,
          "StftConfig window_size is 0 or larger than fft_size");
  require(s.hop_size > 0 && s.hop_size <= s.fft_size,
          "StftConfig hop_size is 0 or larger than fft_size");
  // A symmetric window is computed over window_size - 1 points.
  require(s.window_symmetry == WindowSymmetry::kPeriodic || s.window_size >= 2,
          "StftConfig symmetric window needs at least 2 points");
}

// Formats a dimension list for messages, e.g. {2, 3} gives "(2, 3)"; the separator is added only
// once the text holds more than the opening parenthesis.
std::string dims_text(std::initializer_list<std::uint64_t> dims) {
  std::string s = "(";
  for (std::uint64_t d : dims) s += (s.size() > 1 ? ", " : "") + std::to_string(d);
  return s + ")";
}

// The tensor's dimensions must be exactly `dims`; layers rely on the shapes their geometry
// implies, so a mismatch found here is a file that could only crash or misbehave later.
void expect_shape(const TensorView& t, std::initializer_list<std::uint64_t> dims, const char* what,
                  bool dense = true) {
  // On a rank mismatch ok starts false, and the short-circuit then never calls dim, so no index
  // beyond the tensor's rank is read.
  bool ok = t.ndim == dims.size();
  std::uint32_t i = 0;
  for (std::uint64_t d : dims) ok = ok && t.dim(i++) == d;
  if (!ok) {
    // Builds the actual dimensions for the message, e.g. "has shape (4, 3), expected (4, 2)".
    std::string got = "(";
    for (std::uint32_t k = 0; k < t.ndim; ++k) got += (k ? ", " : "") + std::to_string(t.dim(k));
    refuse(std::string(what) + " has shape " + got + "), expected " + dims_text(dims));
  }
  // The layers read weights as dense row-major blocks; any other layout (a transposed or
  // broadcast view, which the encoding allows) would be read as the wrong numbers or past the
  // tensor's end. A dimension of size 1 may carry any stride. Only the filter banks, which
  // go through the strided matrix product, may have any layout.
  if (!dense) return;
  // Walks from the last dimension, where the dense stride is 1, multiplying the expected stride by
  // each size: shape (4, 3) needs strides (3, 1). A size-1 dimension is exempt but still
  // multiplies by 1.
  std::uint64_t expected = 1;
  bool contiguous = true;
  for (std::uint32_t k = t.ndim; k-- > 0;) {
    if (t.dim(k) != 1 && t.stride(k) != expected) contiguous = false;
    expected *= t.dim(k);
  }
  if (!contiguous) {
    std::string got = "(";
    for (std::uint32_t k = 0; k < t.ndim; ++k) got += (k ? ", " : "") + std::to_string(t.stride(k));
    // Rebuilds the dense strides for the message in the same back-to-front order; parts has room
    // for the four dimensions a tensor can have.
    std::string want = "(";
    std::uint64_t step = 1;
    std::string parts[4];
    for (std::uint32_t k = t.ndim; k-- > 0;) {
      parts[k] = std::to_string(step);
      step *= t.dim(k);
    }
    for (std::uint32_t k = 0; k < t.ndim; ++k) want += (k ? ", " : "") + parts[k];
    refuse(std::string(what) + " of shape " + dims_text(dims) + " has strides " + got +
           "), expected the contiguous strides " + want + ")");
  }
}

// A linear layer's weight is (out, in) and its optional bias is (out).
void expect_linear(const LinearParams& p, std::uint64_t out, std::uint64_t in, const char* what) {
  expect_shape(p.weight, {out, in}, what);
  if (p.bias) expect_shape(*p.bias, {out}, what);
}

// All four batch-norm tensors hold one value per channel.
void expect_norm(const BatchNormParams& n, std::uint64_t c, const char* what) {
  for (const TensorView* t : {&n.weight, &n.bias, &n.running_mean, &n.running_var})
    expect_shape(*t, {c}, what);
}

// Euclid's algorithm: gcd(12, 8) steps (12, 8) -> (8, 4) -> (4, 0) and returns 4; gcd(x, 0) is x.
std::uint64_t gcd(std::uint64_t a, std::uint64_t b) {
  while (b != 0) a = std::exchange(b, a % b);
  return a;
}

// Channels in and out and the kernel's time and frequency sizes; normalised means the block must
// carry batch-norm weights.
struct BlockGeometry {
  std::uint64_t in, out, kt, kf;
  bool separable = false;
  bool normalised = true;
};

// A Conv2dNormAct block: with the separable flag and gcd(in, out) > 1 the main convolution is
// grouped that many times and a 1x1 pointwise convolution follows.
void check_block(const Conv2dNormActParams& b, const BlockGeometry& g, const char* what) {
  // Example: separable with in 8 and out 12 gives 4 groups, so the weight is (12, 2, kt, kf) and a
  // (12, 12, 1, 1) pointwise weight is required.
  const std::uint64_t groups = g.separable ? gcd(g.in, g.out) : 1;
  // This must come before the shape check: with in and out both 0 the gcd is 0, and in / groups
  // would divide by zero.
  require(g.in > 0 && g.out > 0 && g.kt > 0 && g.kf > 0, "Convolution sizes must be non-zero");
  expect_shape(b.conv.weight, {g.out, g.in / groups, g.kt, g.kf}, what);
  if (b.conv.bias) expect_shape(*b.conv.bias, {g.out}, what);
  if (groups > 1) {
    require(b.pointwise.has_value(),
            "Conv2dNormAct is configured with a separable layer but no weights were provided");
    expect_shape(b.pointwise->weight, {g.out, g.out, 1, 1}, what);
    if (b.pointwise->bias) expect_shape(*b.pointwise->bias, {g.out}, what);
  }
  if (g.normalised) {
    require(b.norm.has_value(),
            "Conv2dNormAct is configured with a norm layer but no weights were provided");
    expect_norm(*b.norm, g.out, what);
  }
}

void check_gru(const GruParams& g, std::uint64_t layers, std::uint64_t in, std::uint64_t hidden,
               bool bias) {
  // Layer counts above 4 are refused before items is indexed by layer.
  require(layers >= 1 && layers <= 4, "GRU layer count outside 1 to 4");
  for (std::uint64_t i = 0; i < layers; ++i) {
    require(g.items[i].has_value(), "GruParams missing layer parameters");
    const GruLayerParams& l = *g.items[i];
    if (bias) {
      require(l.bias_ih.has_value(),
              "GRU layer was configured with bias but no input-hidden bias was provided");
      require(l.bias_hh.has_value(),
              "GRU layer was configured with bias but no hidden-hidden bias was provided");
    }
    // Each weight stacks three gate blocks of hidden rows; the first layer reads the input size,
    // later layers the previous layer's hidden size.
    expect_shape(l.weight_ih, {3 * hidden, i == 0 ? in : hidden}, "GRU input weights");
    expect_shape(l.weight_hh, {3 * hidden, hidden}, "GRU hidden weights");
    for (const auto& b : {l.bias_ih, l.bias_hh}) {
      if (b) expect_shape(*b, {3 * hidden}, "GRU bias");
    }
  }
}

// Groups split the features into equal consecutive parts; each present record maps one part.
void check_grouped(const GroupedLinearParams& g, std::uint64_t groups, std::uint64_t in,
                   std::uint64_t out, const char* what) {
  // Example: in 96, out 64 and 4 groups give four records, each checked as a (16, 24) weight.
  // Every caller runs after check_common, which refused 0 groups.
  require(in % groups == 0 && out % groups == 0, "Grouped linear sizes do not split into groups");
  for (std::uint64_t i = 0; i < groups; ++i) {
    require(g.items[i].has_value(), "Params should exist");
    expect_linear(*g.items[i], out / groups, in / groups, what);
  }
}

void check_block_activation(Activation a) {
  require(a != Activation::kLeakyRelu, "LeakyReLU activation is not supported in Conv2dNormAct");
}

// Products of file values are compared against tensor sizes; keep every geometry far from
// overflow so the arithmetic below is exact.
void require_small(std::initializer_list<std::uint64_t> values) {
  // With each value at most 2^20, a product of three stays below 2^60, so sizes such as 3 * hidden
  // or c * e / 4 cannot wrap.
  for (std::uint64_t v : values) require(v <= (1u << 20), "Network size out of range");
}

void check(const FastEnhancerParams& p) {
  const FastEnhancerHyper& h = p.hyper;
  require_small({h.fft_size, h.channels, h.input_freq_kernel, h.freq_stride, h.decoder_freq_kernel,
                 h.encoder_freq_kernel, h.encoder_lookahead, h.frames, h.rnnformer_width,
                 h.rnnformer_freqs, h.rnnformer_hidden});
  // The even size makes fft_size / 2 exact, and freq_stride must divide it.
  require(h.fft_size >= 2 && h.fft_size % 2 == 0,
          "FastEnhancer FFT size must be even and non-zero");
  require(h.freq_stride != 0 && (h.fft_size / 2) % h.freq_stride == 0,
          "FastEnhancer frequency stride must divide half the FFT size");
  require(h.channels > 0 && h.frames > 0 && h.rnnformer_width > 0 && h.rnnformer_freqs > 0 &&
              h.rnnformer_hidden > 0,
          "FastEnhancer sizes must be non-zero");
  // The loops below index the stage, layer and block arrays by these counts, so the counts are
  // bounded first.
  require(h.encoder_stages <= 8 && h.decoder_layers <= 8 && h.rnnformer_blocks <= 8,
          "FastEnhancer stage, layer or block count above 8");
  require(h.lookahead_stages <= h.encoder_stages,
          "FastEnhancer has more lookahead stages than stages");
  require(h.decoder_layers <= h.encoder_stages, "Iterator should have enough items in it");
  require(h.encoder_lookahead < h.frames, "FastEnhancer lookahead needs more input frames");
  check_block_activation(p.activation);

  const std::uint64_t c = h.channels, w = h.rnnformer_width, q = h.rnnformer_freqs;
  // Frequency bins after striding: fft_size 512 with freq_stride 4 gives 256 / 4 = 64, the size
  // the bottleneck linears map to and from q.
  const std::uint64_t f = (h.fft_size / 2) / h.freq_stride;
  check_block(p.input_block, {2, c, 1, h.input_freq_kernel}, "FastEnhancer input block");
  for (std::uint64_t k = 0; k < h.encoder_stages; ++k) {
    require(p.encoder_stage_blocks[k].has_value(), "Item should exist");
    // Only the first lookahead_stages stages look ahead: with encoder_lookahead 2 their time
    // kernel is 3, and the rest use 1.
    const std::uint64_t kt = k < h.lookahead_stages ? h.encoder_lookahead + 1 : 1;
    check_block(*p.encoder_stage_blocks[k], {c, c, kt, h.encoder_freq_kernel},
                "FastEnhancer encoder stage");
  }
  expect_linear(p.bottleneck_linear_in, q, f, "FastEnhancer bottleneck linear 1");
  expect_linear(p.bottleneck_linear_out, f, q, "FastEnhancer bottleneck linear 2");
  check_block(p.bottleneck_block_in, {c, w, 1, 1}, "FastEnhancer bottleneck block 1");
  check_block(p.bottleneck_block_out, {w, c, 1, 1}, "FastEnhancer bottleneck block 2");
  for (std::uint64_t k = 0; k < h.rnnformer_blocks; ++k) {
    require(p.rnnformer.items[k].has_value(), "Item should exist");
    const RnnFormerBlockParams& b = *p.rnnformer.items[k];
    check_gru(b.gru, 1, w, w, true);
    expect_linear(b.a, w, w, "RNN-former linear A");
    expect_linear(b.b, h.rnnformer_hidden, q, "RNN-former linear B");
    expect_linear(b.c, q, h.rnnformer_hidden, "RNN-former linear C");
    expect_linear(b.d, w, w, "RNN-former linear D");
  }
  for (std::uint64_t j = 0; j < h.decoder_layers; ++j) {
    require(p.decoder_layer_blocks[j].has_value(), "Item should exist");
    check_block(p.decoder_layer_blocks[j]->block1, {2 * c, c, 1, 1},
                "FastEnhancer decoder block 1");
    check_block(p.decoder_layer_blocks[j]->block2, {c, c, 1, h.decoder_freq_kernel},
                "FastEnhancer decoder block 2");
  }
  check_block(p.merge_block, {2 * c, c, 1, 1}, "FastEnhancer merge block");
  // The up-sampling block goes from c to 2 * freq_stride * frames channels and carries no norm
  // layer, so normalised is cleared.
  BlockGeometry up{c, 2 * h.freq_stride * h.frames, 1, h.input_freq_kernel};
  up.normalised = false;
  check_block(p.upsample_block, up, "FastEnhancer up-sampling block");
}

void check_common(const DfnCommon& c, std::uint64_t groups) {
  require_small({c.fft_size, c.hop_size, c.erb_bands, c.df_bins, c.df_order, c.df_lookahead,
                 c.conv_lookahead, c.input_kernel.first, c.input_kernel.second, c.kernel.first,
                 c.kernel.second, c.channels, groups});
  require(c.fft_size > 0 && c.hop_size > 0, "Deep-filter FFT and hop sizes must be non-zero");
  // The quarter and half splits used later (c * e / 4, c * d / 2) are exact only with e divisible
  // by 4 and d by 2.
  require(c.erb_bands > 0 && c.erb_bands % 4 == 0, "ERB band count must be a multiple of 4");
  require(c.df_bins > 0 && c.df_bins % 2 == 0, "Deep-filter bin count must be even");
  // The spectrum has fft_size / 2 + 1 bins: fft_size 960 allows up to 481.
  require(c.df_bins <= c.fft_size / 2 + 1, "Deep-filter bins exceed the spectrum");
  require(c.channels > 0, "Convolution channel count is 0");
  // df_lookahead < df_order also keeps df_order - 1 - df_lookahead from going below zero.
  require(c.df_order > 0 && c.df_lookahead < c.df_order, "Deep-filter lookahead needs more taps");
  require(c.input_kernel.first > 0 && c.input_kernel.second > 0 && c.kernel.first > 0 &&
              c.kernel.second > 0,
          "Convolution kernels must be non-zero");
  // The encoder window (input time kernel frames ending conv_lookahead after the produced
  // frame) must lie inside the K history frames.
  const std::uint64_t produced = c.df_order - 1 - c.df_lookahead;
  // Example: df_order 5 and df_lookahead 2 give produced 2; with conv_lookahead 1 the input time
  // kernel may be at most 2 + 1 + 1 = 4.
  require(
      c.conv_lookahead <= c.df_lookahead && c.input_kernel.first <= produced + 1 + c.conv_lookahead,
      "Encoder window reaches outside the history");
  // groups is a divisor and a record count in check_grouped, so 0 is refused here before any
  // grouped check runs.
  require(groups >= 1 && groups <= 8, "Grouped linear group count outside 1 to 8");
}

// The deep-filter sizes in one place, as geometry_of fills them: channels, ERB bands, deep-filter
// bins, embedding, groups and spectrum bins, then the input and regular kernels as time and
// frequency.
struct DfnGeometry {
  std::uint64_t c, e, d, emb, groups, bins;
  std::uint64_t kti, kfi, kt, kf;
  bool separable;

  // block picks the input kernel (kti, kfi) or the regular one (kt, kf), and pointwise a 1x1
  // kernel; both keep the separable flag and require norm weights.
  BlockGeometry block(std::uint64_t in, std::uint64_t out, bool input_kernel) const {
    return {in, out, input_kernel ? kti : kt, input_kernel ? kfi : kf, separable, true};
  }
  BlockGeometry pointwise(std::uint64_t in, std::uint64_t out) const {
    return {in, out, 1, 1, separable, true};
  }
};

DfnGeometry geometry_of(const DfnCommon& c, std::uint64_t emb, std::uint64_t groups,
                        bool separable) {
  require_small({emb});
  require(emb > 0, "Embedding size is 0");
  return {c.channels,
          c.erb_bands,
          c.df_bins,
          emb,
          groups,
          c.fft_size / 2 + 1,
          c.input_kernel.first,
          c.input_kernel.second,
          c.kernel.first,
          c.kernel.second,
          separable};
}

void check_squeezed(const SqueezedGruParams& s, const DfnGeometry& g, std::uint64_t in,
                    std::uint64_t layers, std::uint64_t out) {
  // The grouped input maps in to emb, the GRU runs at emb, and an output layer is expected only
  // when out is non-zero.
  check_grouped(s.input, g.groups, in, g.emb, "SqueezedGru input");
  check_gru(s.gru, layers, g.emb, g.emb, false);
  if (out != 0) {
    require(s.output.has_value(),
            "SqueezedGru is configured with an output layer but no weights were provided");
    check_grouped(*s.output, g.groups, g.emb, out, "SqueezedGru output");
  }
}

void check_encoder(const DfnEncoderParams& e, const DfnGeometry& g, std::uint64_t layers) {
  check_block(e.erb_convs[0], g.block(1, g.c, true), "ERB convolution 0");
  for (int i = 1; i < 4; ++i)
    check_block(e.erb_convs[i], g.block(g.c, g.c, false), "ERB convolution");
  check_block(e.df_convs[0], g.block(2, g.c, true), "Deep-filter convolution 0");
  check_block(e.df_convs[1], g.block(g.c, g.c, false), "Deep-filter convolution 1");
  // Maps c * d / 2 features to c * e / 4; both are exact because check_common made d even and e a
  // multiple of 4.
  check_grouped(e.df_linear, g.groups, g.c * g.d / 2, g.c * g.e / 4, "Encoder grouped linear");
  check_squeezed(e.gru, g, g.c * g.e / 2, layers, 0);
}

// The VAD head reads the frame embedding as a one-channel map of one frame: a 1 -> C_v block,
// further C_v -> C_v blocks (never split), a linear layer over the embedding axis (emb -> 1),
// then one over the channels (C_v -> 1).
void check_vad_decoder(const VadDecoderParams& d, const DfnGeometry& g, std::uint64_t channels,
                       U64Pair kernel, std::uint64_t extra_blocks, std::uint64_t lookahead) {
  require_small({channels, kernel.first, kernel.second});
  require(extra_blocks <= 4, "VAD head has more than 4 further blocks");
  require(channels > 0, "VAD head channel count is 0");
  // The head reads one frame, so any time kernel other than 1 or any lookahead is refused.
  require(kernel.first == 1 && lookahead == 0,
          "VAD head sees one frame: time kernel must be 1 and lookahead 0");
  check_block(d.first_block, {1, channels, kernel.first, kernel.second}, "VAD head first block");
  for (std::uint64_t i = 0; i < extra_blocks; ++i) {
    require(d.blocks.items[i].has_value(), "Expected block");
    check_block(*d.blocks.items[i], {channels, channels, kernel.first, kernel.second},
                "VAD head block");
  }
  expect_linear(d.linear1, 1, g.emb, "VAD head linear 1");
  expect_linear(d.linear2, 1, channels, "VAD head linear 2");
}

void check(const DfnParams& p) {
  check_common(p.common, p.groups);
  require(p.upsample == UpsampleConv::kPixelShuffle,
          "not implemented: Transposed upsampling convolution not supported yet");
  for (const auto& a : {p.erb_activation, p.df_activation}) {
    if (a) check_block_activation(*a);
  }
  const DfnGeometry g = geometry_of(p.common, p.embedding_size, p.groups, p.separable);
  const std::uint64_t k = p.common.df_order;
  // The filter banks map between spectrum bins and ERB bands and may use any strides, so dense is
  // off.
  expect_shape(p.erb_filter_bank, {g.bins, g.e}, "ERB filter bank", false);
  expect_shape(p.inverse_erb, {g.e, g.bins}, "Inverse ERB matrix", false);
  check_encoder(p.encoder, g, p.encoder_layers);
  check_squeezed(p.erb_decoder_gru, g, g.emb, p.erb_decoder_layers, g.c * g.e / 4);
  const auto& convs = p.erb_decoder_convs;
  // The eight decoder convolutions are checked by position: 1x1 lateral blocks alternate with c ->
  // c or c -> 2c blocks, ending in a one-channel output block.
  check_block(convs[0], g.pointwise(g.c, g.c), "ERB decoder lateral 3");
  check_block(convs[1], g.block(g.c, g.c, false), "ERB decoder block 3");
  check_block(convs[2], g.pointwise(g.c, g.c), "ERB decoder lateral 2");
  check_block(convs[3], g.block(g.c, 2 * g.c, false), "ERB decoder up-sampling block 2");
  check_block(convs[4], g.pointwise(g.c, g.c), "ERB decoder lateral 1");
  check_block(convs[5], g.block(g.c, 2 * g.c, false), "ERB decoder up-sampling block 1");
  check_block(convs[6], g.pointwise(g.c, g.c), "ERB decoder lateral 0");
  check_block(convs[7], g.block(g.c, 1, false), "ERB decoder output block");
  check_squeezed(p.df_decoder_gru, g, g.emb, p.df_decoder_layers, 0);
  check_block(p.df_decoder_conv, g.pointwise(g.c, 2 * k), "Deep-filter decoder convolution");
  check_grouped(p.df_output, g.groups, g.emb, 2 * k * g.d, "Deep-filter output");
  // Configuration and weights must be both present or both absent; the message names whichever
  // side is missing.
  require(p.vad.has_value() == p.vad_decoder.has_value(),
          p.vad ? "Expected VAD decoder params" : "VAD decoder without a VAD configuration");
  if (p.vad) {
    require(p.vad->source == kVadSourceEmbedding, "Unknown VAD head source");
    check_vad_decoder(*p.vad_decoder, g, p.vad->channels, p.vad->kernel, p.vad->blocks,
                      p.vad->lookahead);
  }
  require(p.speaker_fusion.has_value() == p.film.has_value(),
          p.speaker_fusion ? "Expected conditioner params"
                           : "Speaker conditioning without a fusion configuration");
  if (p.film) {
    const SpeakerFusionConfig& s = *p.speaker_fusion;
    require_small({s.hidden_size, s.speaker_embedding_size});
    expect_linear(p.film->linear1, s.hidden_size, s.speaker_embedding_size, "FiLM linear 1");
    expect_linear(p.film->linear2, 2 * g.emb, s.hidden_size, "FiLM linear 2");
  }
}

// The VAD head's lookahead is fixed at 0 here rather than read from the configuration.
void check(const DfnVadParams& p) {
  check_common(p.common, p.groups);
  const DfnGeometry g = geometry_of(p.common, p.embedding_size, p.groups, p.separable);
  expect_shape(p.erb_filter_bank, {g.bins, g.e}, "ERB filter bank", false);
  check_encoder(p.encoder, g, p.encoder_layers);
  check_vad_decoder(p.vad_decoder, g, p.vad.channels, p.vad.kernel, p.vad.blocks, 0);
}

void check(const TitaNetParams& p) {
  // Sub-blocks and residual paths of the fixed B0..B4 geometry.
  constexpr std::uint64_t kSubBlocks[5] = {1, 3, 3, 3, 1};
  constexpr bool kResidual[5] = {false, true, true, true, false};
  for (int b = 0; b < 5; ++b) {
    require(p.blocks.items[b].has_value(), "Block should exist");
    const JasperBlockParams& block = *p.blocks.items[b];
    for (std::uint64_t s = 0; s < kSubBlocks[b]; ++s)
      require(block.sub_blocks.items[s].has_value(), "Block should exist");
    require(!kResidual[b] || block.residual.has_value(), "Residual input should exist");
  }
}

void check_head(const LayerConfig& c, const LinearStackParams& layers) {
  // One layer more than the present hidden sizes: two present hidden sizes require items 0 to 2.
  std::uint64_t n = 1;
  for (const auto& hidden : c.hidden_sizes) n += hidden.has_value() ? 1 : 0;
  for (std::uint64_t i = 0; i < n; ++i)
    require(layers.items[i].has_value(), "Expected hidden layer");
}

void check(const AudioInsightCrnnParams& p) {
  check_head(p.quality_head, p.quality_layers);
  check_head(p.risk_head, p.risk_layers);
  require(p.gru_sizes[0] >= 1 && p.gru_sizes[0] <= 4, "GRU layer count outside 1 to 4");
  for (std::uint64_t i = 0; i < p.gru_sizes[0]; ++i)
    require(p.gru.items[i].has_value(), "GruParams missing layer parameters");
}

void check(const ObservabilityUnetParams& p) {
  require(p.sizes[2] <= 8, "U-Net stage count above 8");
  for (std::uint64_t i = 0; i < p.sizes[2]; ++i)
    require(p.stages.items[i].has_value(), "Expected encoder stage params");
  check_head(p.quality_head, p.quality_layers);
  check_head(p.risk_head, p.risk_layers);
}

void check(const PassthroughParams&) {}

// Largest arena the engine reserves for one runner. Real networks need kilobytes to a few
// megabytes; anything near this is a damaged or hostile file, and sizes near 2^64 would wrap
// the buffer arithmetic.
constexpr std::uint64_t kMaxArenaBytes = std::uint64_t{1} << 28;

// Each size is refused above 2^28 before it is added, so the rounded sum stays below 3 * 2^28 and
// cannot wrap.
void check_arena(const ModelContainer& c) {
  const std::pair<const char*, std::uint64_t> sizes[] = {{"persistent_bytes", c.persistent_bytes},
                                                         {"stack_bytes", c.stack_bytes},
                                                         {"heap_bytes", c.heap_bytes}};
  std::uint64_t total = 0;
  for (const auto& [name, value] : sizes) {
    if (value > kMaxArenaBytes)
      refuse(std::string("arena size ") + name + " is " + std::to_string(value) +
             ", above the limit of " + std::to_string(kMaxArenaBytes) + " bytes");
    // Rounds up to a multiple of 64: 100 becomes 128, and 64 stays 64.
    total += (value + 63) / 64 * 64;  // each below 2^28: no overflow
  }
  if (total > kMaxArenaBytes)
    refuse("arena sizes add up to " + std::to_string(total) + " bytes, above the limit of " +
           std::to_string(kMaxArenaBytes));
}

// The pipeline hands the runner frames of the metadata's STFT; the network was built for its
// own FFT size. They must agree or the runner reads and writes past the spectrum.
std::optional<std::uint64_t> network_fft_size(const ModelContainer& c) {
  // Only these three network kinds carry an FFT size; for any other kind the comparison is
  // skipped.
  if (const auto* f = std::get_if<FastEnhancerParams>(&c.network)) return f->hyper.fft_size;
  if (const auto* d = std::get_if<DfnParams>(&c.network)) return d->common.fft_size;
  if (const auto* v = std::get_if<DfnVadParams>(&c.network)) return v->common.fft_size;
  return std::nullopt;
}

void check_stft_against_network(const ModelContainer& c) {
  const std::optional<std::uint64_t> fft = network_fft_size(c);
  if (fft && *fft != c.stft().fft_size)
    refuse("StftConfig fft_size is " + std::to_string(c.stft().fft_size) +
           " but the network record was built for an FFT size of " + std::to_string(*fft));
}

void check_metadata(const ModelContainer& c) {
  check_arena(c);
  // Legacy enhancement metadata skips the STFT checks, though check_stft_against_network still
  // compares its fft_size when the network has one.
  if (c.metadata_kind() != MetadataKind::kLegacyEnhancement) check_stft(c.stft());
  if (const auto* a = std::get_if<AnalysisMetadata>(&c.metadata)) {
    require(a->window_frames > 0 && a->min_frames <= a->window_frames,
            "Analysis min_frames must not exceed a non-zero window_frames");
  }
}

}  // namespace

// Returns nullopt when every check passes, else the reason of the first refused rule.
std::optional<std::string> validate_container(const ModelContainer& container) {
  try {
    check_metadata(container);
    // std::visit calls the check overload for the network's alternative; PassthroughParams accepts
    // anything.
    std::visit([](const auto& network) { check(network); }, container.network);
    // Runs after the network's own checks, so a size mismatch is reported only for a network whose
    // sizes already passed.
    check_stft_against_network(container);
  } catch (const Refusal& r) {
    return r.reason;
  }
  return std::nullopt;
}

}  // namespace zor::model
