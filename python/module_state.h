#pragma once

// Per-module state: every type the module publishes, reachable from any method through its
// defining type, so that a module executed a second time (another interpreter, or after being
// dropped from sys.modules) never shares type objects with the first.

#include "pyhelpers.h"

namespace zor::py {

enum class ErrorKind : int {
  kParameterOutOfRange,
  kNotInitialized,
  kAudioConfigUnsupported,
  kAudioConfigMismatch,
  kProcessingNotAllowed,
  kInternal,
  kParameterFixed,
  kModelInvalid,
  kModelVersionUnsupported,
  kModelTypeUnsupported,
  kFilePathInvalid,
  kFileSystem,
  kModelDataUnaligned,
  kModelDownload,
  kUnknown,
  kCount
};

struct ModuleState {
  // Published exception types, in module order.
  PyObject* errors[static_cast<int>(ErrorKind::kCount)] = {};
  // Raised for engine results that correct use can never produce; derives from BaseException only.
  PyObject* internal_fault = nullptr;

  // Published classes, in module order; null until their area is built.
  PyObject* model_type = nullptr;
  PyObject* otel_config_type = nullptr;
  PyObject* processor_context_type = nullptr;
  PyObject* processor_config_type = nullptr;
  PyObject* processor_parameter_type = nullptr;
  PyObject* processor_type = nullptr;
  PyObject* processor_async_type = nullptr;
  PyObject* energy_vad_context_type = nullptr;
  PyObject* vad_parameter_type = nullptr;
  PyObject* vad_context_type = nullptr;
  PyObject* vad_type = nullptr;
  PyObject* vad_async_type = nullptr;
  PyObject* analysis_result_type = nullptr;
  PyObject* collector_type = nullptr;
  PyObject* analyzer_type = nullptr;
  PyObject* file_analyzer_type = nullptr;
};

extern PyModuleDef g_module_def;

inline ModuleState* state_of_module(PyObject* module) {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

// State of the module that defined `type` (or one of its bases). Never null for our types.
inline ModuleState* state_of_type(PyTypeObject* type) {
  PyObject* m = PyType_GetModuleByDef(type, &g_module_def);
  return m ? state_of_module(m) : nullptr;
}

inline ModuleState* state_of(PyObject* self) { return state_of_type(Py_TYPE(self)); }

}  // namespace zor::py
