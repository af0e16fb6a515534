// Entry points for the Python tests, attached as the private attribute `_testing` (outside
// __all__) in test builds only (ZOR_TEST_HOOKS). Areas add theirs with
// ZOR_REGISTER_TESTING_HOOKS.

#ifdef ZOR_TEST_HOOKS

#include "testing_hooks.h"

#include "errors.h"
#include "registry.h"

namespace zor::py {
namespace {

PyObject* hook_raise_status(PyObject* module, PyObject* arg) {
  std::int32_t status;
  if (!to_i32(arg, "status", &status)) return nullptr;
  if (status == 0) Py_RETURN_NONE;
  return raise_status(state_of_module(module), status);
}

PyObject* hook_internal_fault(PyObject* module, PyObject* arg) {
  std::string function;
  if (!to_utf8(arg, "function", &function)) return nullptr;
  return raise_internal_fault_call(state_of_module(module), function);
}

// Takes a borrow of `outer` mode and then one of `inner` mode on the same flag; 0 = shared,
// 1 = exclusive. Raises what the inner borrow raises.
PyObject* hook_nested_borrow(PyObject*, PyObject* args) {
  int outer = 0, inner = 0;
  if (!PyArg_ParseTuple(args, "pp:nested_borrow", &outer, &inner)) return nullptr;
  BorrowFlag flag;
  Borrow a(flag, outer ? Borrow::kExclusive : Borrow::kShared);
  if (!a) return nullptr;
  Borrow b(flag, inner ? Borrow::kExclusive : Borrow::kShared);
  if (!b) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef kHooks[] = {
    {"raise_status", hook_raise_status, METH_O, "raise_status(status)\n--\n\n"},
    {"internal_fault", hook_internal_fault, METH_O, "internal_fault(function)\n--\n\n"},
    {"nested_borrow", hook_nested_borrow, METH_VARARGS, "nested_borrow(outer, inner)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_testing_hooks(PyObject* module) {
  Ref hooks(PyModule_New("zor_sdk._testing"));
  if (!hooks) return -1;
  if (add_functions(module, hooks.get(), kHooks) < 0) return -1;
  for (HooksTable table : hooks_registry()) {
    if (add_functions(module, hooks.get(), table) < 0) return -1;
  }
  return PyModule_AddObjectRef(module, "_testing", hooks.get());
}

}  // namespace zor::py

#endif  // ZOR_TEST_HOOKS
