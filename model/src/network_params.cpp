#include "zor/model/network_params.h"

namespace zor::model {

namespace {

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
  return ravlet::BatchNormParams{to_tensor(p.weight), to_tensor(p.bias),
                                 to_tensor(p.running_mean), to_tensor(p.running_var)};
}

ravlet::Conv2dNormActParams block(const Conv2dNormActParams& p) {
  ravlet::Conv2dNormActParams out;
  out.conv = conv(p.conv);
  if (p.pointwise) out.pointwise = conv(*p.pointwise);
  if (p.norm) out.norm = norm(*p.norm);
  return out;
}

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

ravlet::Activation activation(Activation a) {
  return static_cast<ravlet::Activation>(static_cast<std::uint32_t>(a));
}

}  // namespace

ravlet::Tensor to_tensor(const TensorView& view) {
  ravlet::Dims shape{}, strides{};
  for (std::size_t k = 0; k < 4; ++k) {
    shape[k] = static_cast<std::size_t>(view.shape[k]);
    strides[k] = static_cast<std::size_t>(view.strides[k]);
  }
  // Weights are never written; the library's tensors are simply not const-typed.
  return ravlet::Tensor::strided(const_cast<float*>(view.data), static_cast<std::size_t>(view.count),
                                 view.ndim, shape, strides);
}

ravlet::FastEnhancerParams fast_enhancer_params(const FastEnhancerParams& r) {
  const FastEnhancerHyper& h = r.hyper;
  ravlet::FastEnhancerParams p;
  ravlet::FastEnhancerConfig& c = p.config;
  c.fft_size = h.fft_size;
  c.channels = h.channels;
  c.input_kernel = h.input_freq_kernel;
  c.stride = h.freq_stride;
  c.decoder_kernel = h.decoder_freq_kernel;
  c.decoder_layers = h.decoder_layers;
  c.encoder_kernel = h.encoder_freq_kernel;
  c.lookahead = h.encoder_lookahead;
  c.encoder_stages = h.encoder_stages;
  c.lookahead_stages = h.lookahead_stages;
  c.frames = h.frames;
  c.rnnformer_blocks = h.rnnformer_blocks;
  c.width = h.rnnformer_width;
  c.freq_tokens = h.rnnformer_freqs;
  c.freq_hidden = h.rnnformer_hidden;
  c.activation = activation(r.activation);

  p.input_block = block(r.input_block);
  for (std::size_t k = 0; k < p.stages.size(); ++k) {
    if (r.encoder_stage_blocks[k]) p.stages[k] = block(*r.encoder_stage_blocks[k]);
  }
  p.linear_in = linear(r.bottleneck_linear_in);
  p.linear_out = linear(r.bottleneck_linear_out);
  p.block_in = block(r.bottleneck_block_in);
  p.block_out = block(r.bottleneck_block_out);
  for (std::size_t k = 0; k < p.rnnformer.size(); ++k) {
    if (!r.rnnformer.items[k]) continue;
    const RnnFormerBlockParams& b = *r.rnnformer.items[k];
    p.rnnformer[k] = ravlet::RnnFormerBlockParams{gru(b.gru), linear(b.a), linear(b.b),
                                                  linear(b.c), linear(b.d)};
  }
  p.merge = block(r.merge_block);
  p.upsample = block(r.upsample_block);
  for (std::size_t j = 0; j < p.decoder.size(); ++j) {
    if (!r.decoder_layer_blocks[j]) continue;
    p.decoder[j] = ravlet::FastEnhancerDecoderLayerParams{
        block(r.decoder_layer_blocks[j]->block1), block(r.decoder_layer_blocks[j]->block2)};
  }
  return p;
}

}  // namespace zor::model
