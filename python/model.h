#pragma once

// What other areas need of Model and ProcessorConfig.

#include <cstdint>

#include "module_state.h"
#include "zor.h"

namespace zor::py {

struct ProcessorConfigValues {
  std::uint32_t sample_rate = 0;
  std::uint64_t block_size = 0;
  bool variable_block_size = false;
};

// Reads a ProcessorConfig (shared access for the read). False with TypeError naming `arg` if
// `obj` is not one.
bool read_processor_config(PyObject* obj, const char* arg, ProcessorConfigValues* out);

// The engine handle of a Model, valid while `obj` is alive; engine objects made from it take
// their own reference to the loaded model. False with TypeError naming `arg` if `obj` is not a
// Model.
bool model_handle(PyObject* obj, const char* arg, const ZorModel** out);

}  // namespace zor::py
