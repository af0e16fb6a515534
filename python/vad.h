#pragma once

// What the processor and the asynchronous classes need of the VAD area.

#include "module_state.h"
#include "zor.h"

namespace zor::py {

// A new EnergyVadContext onto `processor`'s energy detector; switches detection on for the
// processor's life. The internal fault when the engine refuses (no accepted model lacks the
// detector).
PyObject* new_energy_vad_context(ModuleState* st, const ZorProcessor* processor);

// A new VadContext onto `vad`'s detector; the internal fault when the engine refuses.
PyObject* new_vad_context(ModuleState* st, const ZorVad* vad);

}  // namespace zor::py
