#pragma once

// The handle types of the API and what its sources share. Each handle owns one reference to its
// engine object (a context: to the shared records only), and engine statuses leave as the API's
// codes, value for value.

#include <memory>
#include <vector>

#include "zor.h"
#include "zor/model/loaded_model.h"
#include "zor/processor/analysis.h"
#include "zor/processor/processor.h"

namespace zp = zor::processor;
namespace zr = zor::runners;
namespace zm = zor::model;

struct ZorModel {
  // One reference to the loaded model; processors, VADs and analysis pairs copy it.
  std::shared_ptr<const zor::model::LoadedModel> model;
};

struct ZorProcessor {
  std::unique_ptr<zp::Processor> processor;
};

struct ZorVad {
  std::unique_ptr<zp::Processor> processor;
  std::vector<float> copy;  // private copy of each call's block; empty until initialize
  bool has_copy = false;
};

struct ZorProcessorContext {
  std::shared_ptr<zp::ControlBlock> control;
};

struct ZorEnergyVadContext {
  std::shared_ptr<zor::dsp::EnergyDetectorState> state;
  std::shared_ptr<zp::ControlBlock> control;
};

struct ZorVadContext {
  std::shared_ptr<zor::dsp::VadDetectorState> state;
  std::shared_ptr<zp::ControlBlock> control;
};

struct ZorCollector {
  std::unique_ptr<zp::Collector> collector;
};

struct ZorAnalyzer {
  std::unique_ptr<zp::Analyzer> analyzer;
};

inline ZorStatusCode code(zp::Status s) { return static_cast<ZorStatusCode>(s); }
static_assert(static_cast<int>(zp::Status::kAudioConfigMismatch) ==
                  ZOR_STATUS_AUDIO_CONFIG_MISMATCH &&
              static_cast<int>(zp::Status::kModelTypeUnsupported) ==
                  ZOR_STATUS_MODEL_TYPE_UNSUPPORTED &&
              static_cast<int>(zp::Status::kInternal) == ZOR_STATUS_INTERNAL);
