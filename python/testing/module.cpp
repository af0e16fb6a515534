// Module entry of zor_sdk_testing, and the hooks of the helper layer itself.

#include <cstring>

#include "errors.h"
#include "hooks.h"

namespace zor::py {

// A function-local static is built on first use, so registrars running in other files' static
// initialisers can append to it whatever the initialisation order.
std::vector<HooksTable>& hooks_registry() {
  static std::vector<HooksTable> registry;
  return registry;
}

namespace {

PyObject* hook_raise_status(PyObject* module, PyObject* arg) {
  std::int32_t status;
  if (!to_i32(arg, "status", &status)) return nullptr;
  // Status 0 returns None without raising; any other value goes through the product's
  // raise_status, so tests see the product's exception classes.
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
  // "p" turns any truthy argument into 1, selecting an exclusive borrow.
  if (!PyArg_ParseTuple(args, "pp:nested_borrow", &outer, &inner)) return nullptr;
  BorrowFlag flag;
  Borrow a(flag, outer ? Borrow::kExclusive : Borrow::kShared);
  if (!a) return nullptr;
  // The second borrow runs while the first is still held on the same flag, so its failure shows
  // the conflict rule; both borrows are released when the function returns.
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

ZOR_REGISTER_TESTING_HOOKS(kHooks);

// Binds every registered hook with the imported zor_sdk module as self, so state_of_module in the
// hooks reads the product's state.
int testing_exec(PyObject* module) {
  Ref product(PyImport_ImportModule("zor_sdk"));
  if (!product) return -1;
  // The hooks read the product's state through this build's layout of it.
  PyModuleDef* def = PyModule_GetDef(product.get());
  // Requiring the same name and a state size equal to this build's ModuleState guards the
  // reinterpretation of that state by the hooks.
  if (def == nullptr || std::strcmp(def->m_name, "zor_sdk") != 0 ||
      def->m_size != static_cast<Py_ssize_t>(sizeof(ModuleState))) {
    PyErr_SetString(PyExc_ImportError,
                    "zor_sdk_testing needs the zor_sdk module of the same test build");
    return -1;
  }
  Ref name(PyModule_GetNameObject(module));
  if (!name) return -1;
  for (HooksTable table : hooks_registry()) {
    for (PyMethodDef* f = table; f->ml_name != nullptr; ++f) {
      // The third argument sets the function's module name to zor_sdk_testing, while self stays
      // the product module.
      Ref fn(PyCFunction_NewEx(f, product.get(), name.get()));
      if (!fn || PyModule_AddObjectRef(module, f->ml_name, fn.get()) < 0) return -1;
    }
  }
  return 0;
}

// Multi-phase init: testing_exec runs when the module object exists, with any failure surfacing as
// the import's error.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(testing_exec)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "zor_sdk_testing",
    "Entry points for zor_sdk's own tests, below its public API. Test builds only.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace zor::py

PyMODINIT_FUNC PyInit_zor_sdk_testing(void) { return PyModuleDef_Init(&zor::py::kModuleDef); }
