#pragma once

#include "pyhelpers.h"

namespace zor::py {

// Attaches `_testing` to the module. Only called in builds with ZOR_TEST_HOOKS.
int add_testing_hooks(PyObject* module);

// Areas that need test entry points (telemetry sessions, ...) add them to `hooks` here.
int add_area_testing_hooks(PyObject* module, PyObject* hooks);

}  // namespace zor::py
