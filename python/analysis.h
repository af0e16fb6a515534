#pragma once

// The module function of the analysis area, published by the module entry beside the library
// functions.

#include "pyhelpers.h"

namespace zor::py {

// analyzer_pair(model) -> (Collector, Analyzer); `module` is the defining module.
PyObject* analyzer_pair(PyObject* module, PyObject* args, PyObject* kwds);
extern const char kAnalyzerPairDoc[];

}  // namespace zor::py
