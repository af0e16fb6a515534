#pragma once

// The decoded records as the inference library's parameter structs: the weights stay views
// into the model's mapping, so the result is valid only while the model is alive. Kept here
// so the library never learns the file's record types.

#include "ravlet/custom_layers/analysis.h"
#include "ravlet/custom_layers/dfn.h"
#include "ravlet/custom_layers/fast_enhancer.h"
#include "ravlet/custom_layers/titanet.h"
#include "zor/model/records.h"

namespace zor::model {

ravlet::Tensor to_tensor(const TensorView& view);
ravlet::FastEnhancerParams fast_enhancer_params(const FastEnhancerParams& record);
ravlet::DfnParams dfn_params(const DfnParams& record);
ravlet::DfnVadParams dfn_vad_params(const DfnVadParams& record);
ravlet::TitaNetParams titanet_params(const TitaNetParams& record);

// The analysis networks: their geometry and their weights (analysis_params.cpp).
struct AudioInsightCrnnNetwork {
  ravlet::AudioInsightCrnnConfig config;
  ravlet::AudioInsightCrnnParams params;
};
struct ObservabilityUnetNetwork {
  ravlet::ObservabilityUnetConfig config;
  ravlet::ObservabilityUnetParams params;
};
AudioInsightCrnnNetwork audio_insight_crnn_network(const AudioInsightCrnnParams& record);
ObservabilityUnetNetwork observability_unet_network(const ObservabilityUnetParams& record);

}  // namespace zor::model
