/*
 * Converts decoded model records, whose tensors are TensorView values, into ravlet parameter and
 * configuration structs. to_tensor passes a view's data pointer, element count, rank, shape and
 * strides to ravlet::Tensor::strided. Absent optionals stay absent in the result. Fixed-capacity
 * slot arrays are converted index by index, with empty slots skipped and slot counts copied as
 * they are. The public builders share the small helpers defined above them, and
 * fill_encoder_config fills the encoder settings common to the two DFN variants.
 */
#include "zor/model/network_params.h"

namespace zor::model {

namespace {

// Keeps an absent tensor absent; otherwise it hands the view to the public to_tensor defined
// further down.
std::optional<ravlet::Tensor> to_tensor(const std::optional<TensorView>& view) {
  if (!view) return std::nullopt;
  return to_tensor(*view);
}

ravlet::LinearParams linear(const LinearParams& p) {
  return ravlet::LinearParams{to_tensor(p.weight), to_tensor(p.bias)};
}

ravlet::Conv2dParams conv(const Conv2dParams& p) {
  return ravlet::Conv2dParams{to_tensor(p.weight), to_tensor(p.bias)};
}

ravlet::BatchNormParams norm(const BatchNormParams& p) {
  return ravlet::BatchNormParams{to_tensor(p.weight), to_tensor(p.bias), to_tensor(p.running_mean),
                                 to_tensor(p.running_var)};
}

// conv is always converted; pointwise and norm are optional parts of a block and are converted
// only when present.
ravlet::Conv2dNormActParams block(const Conv2dNormActParams& p) {
  ravlet::Conv2dNormActParams out;
  out.conv = conv(p.conv);
  if (p.pointwise) out.pointwise = conv(*p.pointwise);
  if (p.norm) out.norm = norm(*p.norm);
  return out;
}

// Layer i lands in layers[i], so empty slots leave gaps at their own indices rather than being
// compacted. header carries the decoded count unchanged.
ravlet::GruParams gru(const GruParams& p) {
  ravlet::GruParams out;
  out.header = p.count;
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    if (!p.items[i]) continue;
    const GruLayerParams& l = *p.items[i];
    out.layers[i] = ravlet::GruLayerParams{to_tensor(l.weight_ih), to_tensor(l.weight_hh),
                                           to_tensor(l.bias_ih), to_tensor(l.bias_hh)};
  }
  return out;
}

// Converts by numeric value, so Activation and ravlet::Activation must list their members in the
// same order.
ravlet::Activation activation(Activation a) {
  return static_cast<ravlet::Activation>(static_cast<std::uint32_t>(a));
}

std::optional<ravlet::Activation> activation(const std::optional<Activation>& a) {
  if (!a) return std::nullopt;
  return activation(*a);
}

ravlet::GroupedLinearParams grouped(const GroupedLinearParams& p) {
  ravlet::GroupedLinearParams out;
  out.header = p.count;
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    if (p.items[i]) out.groups[i] = linear(*p.items[i]);
  }
  return out;
}

ravlet::SqueezedGruParams squeezed(const SqueezedGruParams& p) {
  ravlet::SqueezedGruParams out;
  out.input = grouped(p.input);
  out.gru = gru(p.gru);
  if (p.output) out.output = grouped(*p.output);
  return out;
}

ravlet::Size2 pair(const U64Pair& p) { return ravlet::Size2{p.first, p.second}; }

// Shared by dfn_vad_params and dfn_params. The DfnCommon fields come from the record, and the rest
// are passed separately because both parameter records keep them outside DfnCommon.
void fill_encoder_config(const DfnCommon& c, bool separable, std::uint64_t embedding_size,
                         std::uint64_t encoder_layers, std::uint64_t groups,
                         ravlet::DfnEncoderConfig& out) {
  out.fft_size = c.fft_size;
  out.hop_size = c.hop_size;
  out.erb_bands = c.erb_bands;
  out.df_bins = c.df_bins;
  out.df_order = c.df_order;
  out.df_lookahead = c.df_lookahead;
  out.conv_lookahead = c.conv_lookahead;
  out.input_kernel = pair(c.input_kernel);
  out.kernel = pair(c.kernel);
  out.channels = c.channels;
  out.separable = separable;
  out.embedding_size = embedding_size;
  out.encoder_layers = encoder_layers;
  out.groups = groups;
}

// The loops run a fixed 4 and 2 times over erb_convs and df_convs, whose elements are always
// present and each go through block.
ravlet::DfnEncoderParams encoder(const DfnEncoderParams& e) {
  ravlet::DfnEncoderParams out;
  for (std::size_t k = 0; k < 4; ++k) out.erb_convs[k] = block(e.erb_convs[k]);
  for (std::size_t k = 0; k < 2; ++k) out.df_convs[k] = block(e.df_convs[k]);
  out.df_linear = grouped(e.df_linear);
  out.gru = squeezed(e.gru);
  return out;
}

// The loop runs over ravlet's blocks capacity and reads the decoded slot at the same index; empty
// slots are skipped.
ravlet::VadDecoderParams vad_decoder(const VadDecoderParams& d) {
  ravlet::VadDecoderParams out;
  out.first_block = block(d.first_block);
  out.linear1 = linear(d.linear1);
  out.linear2 = linear(d.linear2);
  for (std::size_t k = 0; k < out.blocks.size(); ++k) {
    if (d.blocks.items[k]) out.blocks[k] = block(*d.blocks.items[k]);
  }
  return out;
}

}  // namespace

// All four shape and stride entries are copied whatever ndim is, so entries beyond the rank carry
// whatever the view holds.
ravlet::Tensor to_tensor(const TensorView& view) {
  ravlet::Dims shape{}, strides{};
  for (std::size_t k = 0; k < 4; ++k) {
    shape[k] = static_cast<std::size_t>(view.shape[k]);
    strides[k] = static_cast<std::size_t>(view.strides[k]);
  }
  // Weights are never written; the library's tensors are simply not const-typed.
  return ravlet::Tensor::strided(const_cast<float*>(view.data),
                                 static_cast<std::size_t>(view.count), view.ndim, shape, strides);
}

// Copies the hyper-parameters field by field, then converts each weight group. Encoder stages,
// RNNFormer blocks and decoder layers are converted only where the decoded slot is present, at the
// same index.
ravlet::FastEnhancerParams fast_enhancer_params(const FastEnhancerParams& r) {
  const FastEnhancerHyper& h = r.hyper;
  ravlet::FastEnhancerParams p;
  ravlet::FastEnhancerConfig& c = p.config;
  c.fft_size = h.fft_size;
  c.channels = h.channels;
  c.input_freq_kernel = h.input_freq_kernel;
  c.freq_stride = h.freq_stride;
  c.decoder_freq_kernel = h.decoder_freq_kernel;
  c.decoder_layers = h.decoder_layers;
  c.encoder_freq_kernel = h.encoder_freq_kernel;
  c.encoder_lookahead = h.encoder_lookahead;
  c.encoder_stages = h.encoder_stages;
  c.lookahead_stages = h.lookahead_stages;
  c.frames = h.frames;
  c.rnnformer_blocks = h.rnnformer_blocks;
  c.rnnformer_width = h.rnnformer_width;
  c.rnnformer_freqs = h.rnnformer_freqs;
  c.rnnformer_hidden = h.rnnformer_hidden;
  c.activation = activation(r.activation);

  p.input_block = block(r.input_block);
  for (std::size_t k = 0; k < p.encoder_stage_blocks.size(); ++k) {
    if (r.encoder_stage_blocks[k]) p.encoder_stage_blocks[k] = block(*r.encoder_stage_blocks[k]);
  }
  p.bottleneck_linear_in = linear(r.bottleneck_linear_in);
  p.bottleneck_linear_out = linear(r.bottleneck_linear_out);
  p.bottleneck_block_in = block(r.bottleneck_block_in);
  p.bottleneck_block_out = block(r.bottleneck_block_out);
  for (std::size_t k = 0; k < p.rnnformer.size(); ++k) {
    if (!r.rnnformer.items[k]) continue;
    const RnnFormerBlockParams& b = *r.rnnformer.items[k];
    p.rnnformer[k] = ravlet::RnnFormerBlockParams{gru(b.gru), linear(b.a), linear(b.b), linear(b.c),
                                                  linear(b.d)};
  }
  p.merge_block = block(r.merge_block);
  p.upsample_block = block(r.upsample_block);
  for (std::size_t j = 0; j < p.decoder_layer_blocks.size(); ++j) {
    if (!r.decoder_layer_blocks[j]) continue;
    p.decoder_layer_blocks[j] = ravlet::FastEnhancerDecoderLayerParams{
        block(r.decoder_layer_blocks[j]->block1), block(r.decoder_layer_blocks[j]->block2)};
  }
  return p;
}

ravlet::DfnVadParams dfn_vad_params(const DfnVadParams& r) {
  ravlet::DfnVadParams p;
  fill_encoder_config(r.common, r.separable, r.embedding_size, r.encoder_layers, r.groups,
                      p.config);
  // The head config in this record has no lookahead field, so lookahead is fixed at 0 here.
  // dfn_params instead passes the decoded value.
  p.vad = ravlet::VadHeadConfig{r.vad.channels, pair(r.vad.kernel), r.vad.blocks, 0};
  p.erb_filter_bank = to_tensor(r.erb_filter_bank);
  p.encoder = encoder(r.encoder);
  p.vad_decoder = vad_decoder(r.vad_decoder);
  return p;
}

ravlet::DfnParams dfn_params(const DfnParams& r) {
  ravlet::DfnParams p;
  ravlet::DfnConfig& c = p.config;
  fill_encoder_config(r.common, r.separable, r.embedding_size, r.encoder_layers, r.groups, c);
  c.erb_decoder_layers = r.erb_decoder_layers;
  c.df_decoder_layers = r.df_decoder_layers;
  c.erb_activation = activation(r.erb_activation);
  c.df_activation = activation(r.df_activation);
  // The VAD head and speaker fusion settings are set only when the record has them. Otherwise
  // those config fields stay as default-constructed in p.
  if (r.vad) {
    c.vad = ravlet::VadHeadConfig{r.vad->channels, pair(r.vad->kernel), r.vad->blocks,
                                  r.vad->lookahead};
  }
  if (r.speaker_fusion) {
    c.speaker_fusion = ravlet::SpeakerFusionConfig{r.speaker_fusion->speaker_embedding_size,
                                                   r.speaker_fusion->hidden_size};
  }
  p.erb_filter_bank = to_tensor(r.erb_filter_bank);
  p.encoder = encoder(r.encoder);
  p.erb_decoder_gru = squeezed(r.erb_decoder_gru);
  // All eight ERB decoder blocks are converted unconditionally.
  for (std::size_t k = 0; k < 8; ++k) p.erb_decoder_convs[k] = block(r.erb_decoder_convs[k]);
  p.df_decoder_gru = squeezed(r.df_decoder_gru);
  p.df_decoder_conv = block(r.df_decoder_conv);
  p.df_output = grouped(r.df_output);
  // The VAD decoder and FiLM fusion weights are optional and converted only when decoded.
  if (r.vad_decoder) p.vad_decoder = vad_decoder(*r.vad_decoder);
  if (r.film) p.film = ravlet::FilmFusionParams{linear(r.film->linear1), linear(r.film->linear2)};
  p.inverse_erb = to_tensor(r.inverse_erb);
  return p;
}

ravlet::TitaNetParams titanet_params(const TitaNetParams& r) {
  ravlet::TitaNetParams p;
  p.mel_filter_bank = to_tensor(r.mel_filter_bank);
  p.block_count = r.blocks.count;
  for (std::size_t b = 0; b < p.blocks.size(); ++b) {
    if (!r.blocks.items[b]) continue;
    const JasperBlockParams& rb = *r.blocks.items[b];
    // emplace creates a block for each present source slot, and absent slots stay empty.
    // block_count and pb.count copy the decoded counts unchanged.
    ravlet::JasperBlockParams& pb = p.blocks[b].emplace();
    pb.count = rb.sub_blocks.count;
    for (std::size_t s = 0; s < pb.sub_blocks.size(); ++s) {
      if (!rb.sub_blocks.items[s]) continue;
      const JasperConvBlockParams& rs = *rb.sub_blocks.items[s];
      pb.sub_blocks[s] =
          ravlet::JasperConvBlockParams{conv(rs.depthwise), conv(rs.pointwise), norm(rs.norm)};
    }
    pb.se_reduce = linear(rb.se_reduce);
    pb.se_expand = linear(rb.se_expand);
    // The residual path is optional per block.
    if (rb.residual) {
      pb.residual =
          ravlet::JasperResidualParams{conv(rb.residual->pointwise), norm(rb.residual->norm)};
    }
  }
  p.attention_in = conv(r.attention_in);
  p.attention_norm = norm(r.attention_norm);
  p.attention_out = conv(r.attention_out);
  p.pool_norm = norm(r.pool_norm);
  p.projection = linear(r.projection);
  return p;
}

}  // namespace zor::model
