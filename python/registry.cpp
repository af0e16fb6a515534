#include "registry.h"

namespace zor::py {

std::vector<AreaInit>& area_registry() {
  static std::vector<AreaInit> registry;
  return registry;
}

std::vector<HooksTable>& hooks_registry() {
  static std::vector<HooksTable> registry;
  return registry;
}

int add_functions(PyObject* module, PyObject* target, PyMethodDef* table) {
  Ref name(PyModule_GetNameObject(module));
  if (!name) return -1;
  for (PyMethodDef* f = table; f->ml_name != nullptr; ++f) {
    Ref fn(PyCFunction_NewEx(f, module, name.get()));
    if (!fn || PyModule_AddObjectRef(target, f->ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace zor::py
