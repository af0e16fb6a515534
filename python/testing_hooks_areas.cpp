/*
 * Supplies a do-nothing area hook adder that always reports success.
 */
#include "testing_hooks.h"

namespace zor::py {

int add_area_testing_hooks(PyObject*, PyObject*) { return 0; }

}  // namespace zor::py
