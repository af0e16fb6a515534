#pragma once

#include "pyhelpers.h"

namespace zor::py {

// Attaches `_testing` to the module. Only called in builds with ZOR_TEST_HOOKS.
int add_testing_hooks(PyObject* module);

}  // namespace zor::py
