// The analysis records as the inference library's configurations and parameter structs.

#include "zor/model/network_params.h"

namespace zor::model {

namespace {

ravlet::Size2 pair(const U64Pair& p) { return ravlet::Size2{p.first, p.second}; }

// An absent bias stays absent instead of becoming an empty tensor; a present view goes through
// to_tensor, so the result still points into the model's mapping.
std::optional<ravlet::Tensor> optional_tensor(const std::optional<TensorView>& v) {
  if (!v) return std::nullopt;
  return to_tensor(*v);
}

ravlet::LinearParams linear(const LinearParams& p) {
  return ravlet::LinearParams{to_tensor(p.weight), optional_tensor(p.bias)};
}

ravlet::ConvBnParams conv_bn(const ConvBnParams& p) {
  return ravlet::ConvBnParams{
      ravlet::Conv2dParams{to_tensor(p.conv.weight), optional_tensor(p.conv.bias)},
      ravlet::BatchNormParams{to_tensor(p.norm.weight), to_tensor(p.norm.bias),
                              to_tensor(p.norm.running_mean), to_tensor(p.norm.running_var)}};
}

// Only the numeric value is carried over, so this is correct only while both enumerations number
// their activations the same way (0 to 6 here).
ravlet::Activation activation(Activation a) {
  return static_cast<ravlet::Activation>(static_cast<std::uint32_t>(a));
}

// Hidden sizes the record leaves absent stay at the library config's defaults. Dropout is not
// copied, since it matters only in training.
ravlet::AnalysisHeadConfig head(const LayerConfig& c) {
  ravlet::AnalysisHeadConfig h;
  for (std::size_t i = 0; i < 3; ++i) {
    if (c.hidden_sizes[i]) h.hidden_sizes[i] = static_cast<std::size_t>(*c.hidden_sizes[i]);
  }
  h.output_size = c.output_size;
  h.hidden_activation = activation(c.hidden_activation);
  h.output_activation = activation(c.output_activation);
  return h;
}

// Slots are copied by index and empty ones are skipped, so record layer i always lands in library
// layer i. The slot count is not consulted.
ravlet::AnalysisHeadParams layers(const LinearStackParams& s) {
  ravlet::AnalysisHeadParams p;
  for (std::size_t i = 0; i < s.items.size(); ++i) {
    if (s.items[i]) p.layers[i] = linear(*s.items[i]);
  }
  return p;
}

}  // namespace

// The positional arrays unpack in the order records.h documents. For example, sizes[2] is
// segment_hop and pairs[3] is the pool stride as (time, frequency).
AudioInsightCrnnNetwork audio_insight_crnn_network(const AudioInsightCrnnParams& r) {
  AudioInsightCrnnNetwork n;
  ravlet::AudioInsightCrnnConfig& c = n.config;
  c.input_bins = r.sizes[0];
  c.segment_frames = r.sizes[1];
  c.segment_hop = r.sizes[2];
  c.base_channels = r.sizes[3];
  c.gru_hidden = r.sizes[4];
  c.conv_kernel = pair(r.pairs[0]);
  c.conv_padding = pair(r.pairs[1]);
  c.pool_kernel = pair(r.pairs[2]);
  c.pool_stride = pair(r.pairs[3]);
  c.gru_layers = r.gru_sizes[0];
  c.gru_input = r.gru_sizes[1];
  c.pooled_freqs = r.gru_sizes[2];
  c.score_count = r.score_count;
  c.quality_head = head(r.quality_head);
  c.risk_head = head(r.risk_head);
  // All six stages are required records, so each is converted without a presence check.
  for (std::size_t i = 0; i < r.stages.size(); ++i) n.params.stages[i] = conv_bn(r.stages[i]);
  // The stored count is passed through as the header even though the builders do not rely on it;
  // the GRU layers themselves come from the present slots.
  n.params.gru.header = r.gru.count;
  for (std::size_t i = 0; i < r.gru.items.size(); ++i) {
    if (!r.gru.items[i]) continue;
    const GruLayerParams& l = *r.gru.items[i];
    n.params.gru.layers[i] =
        ravlet::GruLayerParams{to_tensor(l.weight_ih), to_tensor(l.weight_hh),
                               optional_tensor(l.bias_ih), optional_tensor(l.bias_hh)};
  }
  n.params.quality_layers = layers(r.quality_layers);
  n.params.risk_layers = layers(r.risk_layers);
  return n;
}

ObservabilityUnetNetwork observability_unet_network(const ObservabilityUnetParams& r) {
  ObservabilityUnetNetwork n;
  ravlet::ObservabilityUnetConfig& c = n.config;
  c.input_bins = r.sizes[0];
  c.base_channels = r.sizes[1];
  c.stage_count = r.sizes[2];
  c.kernel = pair(r.kernel);
  c.attention_dim = r.attention_sizes[0];
  c.pooled_freqs = r.attention_sizes[1];
  c.score_count = r.attention_sizes[2];
  c.quality_head = head(r.quality_head);
  c.risk_head = head(r.risk_head);
  // Absent stage slots are skipped so each stage keeps its index. stage_count (sizes[2]) is not
  // compared with the present slots here.
  for (std::size_t i = 0; i < r.stages.items.size(); ++i) {
    if (!r.stages.items[i]) continue;
    n.params.stages[i] = ravlet::UnetEncoderStageParams{conv_bn(r.stages.items[i]->first),
                                                        conv_bn(r.stages.items[i]->second)};
  }
  // The attention convolution is converted like a plain Conv2d, with an optional bias.
  n.params.attention =
      ravlet::Conv2dParams{to_tensor(r.attention.weight), optional_tensor(r.attention.bias)};
  n.params.quality_layers = layers(r.quality_layers);
  n.params.risk_layers = layers(r.risk_layers);
  return n;
}

}  // namespace zor::model
