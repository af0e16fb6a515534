#pragma once

// Small random-weight analysis models written by modelkit for the engine tests (16 kHz, FFT 64,
// hop 32, a window of 50 frames of 33 bins).

#include <string>

#include "model_files.h"

namespace zor::test {

// `network`: "unet" or "crnn".
inline std::string analysis_model(const std::string& network) {
  return modelkit_file("analysis-" + network,
                       "__import__(\"modelkit.export_analysis\").export_analysis.small_example(\"" +
                           network + "\")");
}

}  // namespace zor::test
