// Load-time sanity of a decoded container. The encoding can be perfect and the model still
// unusable: an STFT that divides by zero, hyper-parameters outside what the network builders
// accept, or records the configured geometry needs but the file leaves out. Those are refused
// here with a reason, so no later stage has to abort on a file's content.

#include <string>

#include "zor/model/container.h"

namespace zor::model {
namespace {

// Largest FFT the STFT will plan: about 20 s at 48 kHz per frame, far beyond any real model.
constexpr std::uint64_t kMaxFftSize = 1u << 20;

struct Refusal {
  std::string reason;
};

void refuse(std::string reason) { throw Refusal{std::move(reason)}; }

void require(bool ok, const char* reason) {
  if (!ok) refuse(reason);
}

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

void check_conv_block(const Conv2dNormActParams& b, bool normalised) {
  require(!normalised || b.norm.has_value(),
          "Conv2dNormAct is configured with a norm layer but no weights were provided");
}

void check_gru(const GruParams& g, std::uint64_t layers, bool bias) {
  require(layers >= 1 && layers <= 4, "GRU layer count outside 1 to 4");
  for (std::uint64_t i = 0; i < layers; ++i) {
    require(g.items[i].has_value(), "GruParams missing layer parameters");
    if (bias) {
      require(g.items[i]->bias_ih.has_value(),
              "GRU layer was configured with bias but no input-hidden bias was provided");
      require(g.items[i]->bias_hh.has_value(),
              "GRU layer was configured with bias but no hidden-hidden bias was provided");
    }
  }
}

void check_grouped(const GroupedLinearParams& g, std::uint64_t groups) {
  for (std::uint64_t i = 0; i < groups; ++i) require(g.items[i].has_value(), "Params should exist");
}

void check_block_activation(Activation a) {
  require(a != Activation::kLeakyRelu, "LeakyReLU activation is not supported in Conv2dNormAct");
}

void check(const FastEnhancerParams& p) {
  const FastEnhancerHyper& h = p.hyper;
  require(h.fft_size >= 2 && h.fft_size % 2 == 0 && h.fft_size <= kMaxFftSize,
          "FastEnhancer FFT size must be even and non-zero");
  require(h.freq_stride != 0 && (h.fft_size / 2) % h.freq_stride == 0,
          "FastEnhancer frequency stride must divide half the FFT size");
  require(h.channels > 0 && h.frames > 0, "FastEnhancer channels and frames must be non-zero");
  require(h.encoder_stages <= 8 && h.decoder_layers <= 8 && h.rnnformer_blocks <= 8,
          "FastEnhancer stage, layer or block count above 8");
  require(h.lookahead_stages <= h.encoder_stages, "FastEnhancer has more lookahead stages than stages");
  require(h.decoder_layers <= h.encoder_stages, "Iterator should have enough items in it");
  require(h.encoder_lookahead < h.frames, "FastEnhancer lookahead needs more input frames");
  check_block_activation(p.activation);
  check_conv_block(p.input_block, true);
  for (std::uint64_t k = 0; k < h.encoder_stages; ++k) {
    require(p.encoder_stage_blocks[k].has_value(), "Item should exist");
    check_conv_block(*p.encoder_stage_blocks[k], true);
  }
  check_conv_block(p.bottleneck_block_in, true);
  check_conv_block(p.bottleneck_block_out, true);
  for (std::uint64_t k = 0; k < h.rnnformer_blocks; ++k) {
    require(p.rnnformer.items[k].has_value(), "Item should exist");
    check_gru(p.rnnformer.items[k]->gru, 1, true);
  }
  check_conv_block(p.merge_block, true);
  for (std::uint64_t j = 0; j < h.decoder_layers; ++j) {
    require(p.decoder_layer_blocks[j].has_value(), "Item should exist");
    check_conv_block(p.decoder_layer_blocks[j]->block1, true);
    check_conv_block(p.decoder_layer_blocks[j]->block2, true);
  }
}

void check_common(const DfnCommon& c, std::uint64_t groups) {
  require(c.fft_size > 0 && c.fft_size <= kMaxFftSize && c.hop_size > 0,
          "Deep-filter FFT and hop sizes must be non-zero");
  require(c.erb_bands > 0 && c.erb_bands % 4 == 0, "ERB band count must be a multiple of 4");
  require(c.df_bins > 0 && c.df_bins % 2 == 0, "Deep-filter bin count must be even");
  require(c.df_bins <= c.fft_size / 2 + 1, "Deep-filter bins exceed the spectrum");
  require(c.channels > 0, "Convolution channel count is 0");
  require(c.df_order > 0 && c.df_lookahead < c.df_order, "Deep-filter lookahead needs more taps");
  require(c.input_kernel.first > 0 && c.input_kernel.second > 0 && c.kernel.first > 0 &&
              c.kernel.second > 0,
          "Convolution kernels must be non-zero");
  // The encoder window (input time kernel frames ending conv_lookahead after the produced
  // frame) must lie inside the K history frames.
  const std::uint64_t produced = c.df_order - 1 - c.df_lookahead;
  require(c.conv_lookahead <= c.df_lookahead && c.input_kernel.first <= produced + 1 + c.conv_lookahead,
          "Encoder window reaches outside the history");
  require(groups >= 1 && groups <= 8, "Grouped linear group count outside 1 to 8");
}

void check_encoder(const DfnEncoderParams& e, std::uint64_t groups, std::uint64_t layers) {
  for (const auto& b : e.erb_convs) check_conv_block(b, true);
  for (const auto& b : e.df_convs) check_conv_block(b, true);
  check_grouped(e.df_linear, groups);
  check_grouped(e.gru.input, groups);
  check_gru(e.gru.gru, layers, false);
}

void check_vad_decoder(const VadDecoderParams& d, std::uint64_t extra_blocks) {
  require(extra_blocks <= 4, "VAD head has more than 4 further blocks");
  check_conv_block(d.first_block, true);
  for (std::uint64_t i = 0; i < extra_blocks; ++i) {
    require(d.blocks.items[i].has_value(), "Expected block");
    check_conv_block(*d.blocks.items[i], true);
  }
}

void check_squeezed(const SqueezedGruParams& s, std::uint64_t groups, std::uint64_t layers,
                    bool output) {
  check_grouped(s.input, groups);
  check_gru(s.gru, layers, false);
  if (output) {
    require(s.output.has_value(),
            "SqueezedGru is configured with an output layer but no weights were provided");
    check_grouped(*s.output, groups);
  }
}

void check(const DfnParams& p) {
  check_common(p.common, p.groups);
  require(p.upsample == UpsampleConv::kPixelShuffle,
          "not implemented: Transposed upsampling convolution not supported yet");
  for (const auto& a : {p.erb_activation, p.df_activation}) {
    if (a) check_block_activation(*a);
  }
  require(p.embedding_size > 0, "Embedding size is 0");
  check_encoder(p.encoder, p.groups, p.encoder_layers);
  check_squeezed(p.erb_decoder_gru, p.groups, p.erb_decoder_layers, true);
  for (const auto& b : p.erb_decoder_convs) check_conv_block(b, true);
  check_squeezed(p.df_decoder_gru, p.groups, p.df_decoder_layers, false);
  check_conv_block(p.df_decoder_conv, true);
  check_grouped(p.df_output, p.groups);
  require(p.vad.has_value() == p.vad_decoder.has_value(),
          p.vad ? "Expected VAD decoder params" : "VAD decoder without a VAD configuration");
  if (p.vad) check_vad_decoder(*p.vad_decoder, p.vad->extra_blocks);
  require(p.speaker_fusion.has_value() == p.film.has_value(),
          p.speaker_fusion ? "Expected conditioner params"
                           : "Speaker conditioning without a fusion configuration");
}

void check(const DfnVadParams& p) {
  check_common(p.common, p.groups);
  require(p.embedding_size > 0, "Embedding size is 0");
  check_encoder(p.encoder, p.groups, p.encoder_layers);
  check_vad_decoder(p.vad_decoder, p.vad.extra_blocks);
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
  std::uint64_t n = 1;
  for (const auto& hidden : c.hidden_sizes) n += hidden.has_value() ? 1 : 0;
  for (std::uint64_t i = 0; i < n; ++i) require(layers.items[i].has_value(), "Expected hidden layer");
}

void check(const AudioInsightCrnnParams& p) {
  check_head(p.quality_head, p.quality_layers);
  check_head(p.risk_head, p.risk_layers);
  check_gru(p.gru, p.gru_sizes[0], false);
}

void check(const ObservabilityUnetParams& p) {
  require(p.sizes[2] <= 8, "U-Net stage count above 8");
  for (std::uint64_t i = 0; i < p.sizes[2]; ++i)
    require(p.stages.items[i].has_value(), "Expected encoder stage params");
  check_head(p.quality_head, p.quality_layers);
  check_head(p.risk_head, p.risk_layers);
}

void check(const PassthroughParams&) {}

void check_metadata(const ModelContainer& c) {
  if (c.metadata_kind() != MetadataKind::kLegacyEnhancement) check_stft(c.stft());
  if (const auto* a = std::get_if<AnalysisMetadata>(&c.metadata)) {
    require(a->window_frames > 0 && a->min_frames <= a->window_frames,
            "Analysis min_frames must not exceed a non-zero window_frames");
  }
}

}  // namespace

std::optional<std::string> validate_container(const ModelContainer& container) {
  try {
    check_metadata(container);
    std::visit([](const auto& network) { check(network); }, container.network);
  } catch (const Refusal& r) {
    return r.reason;
  }
  return std::nullopt;
}

}  // namespace zor::model
