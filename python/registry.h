#pragma once

// Each Python-facing area registers its init function and hooks from its own source file:
//
//   ZOR_REGISTER_AREA(create_model_types);          // int(PyObject* module, ModuleState*)
//   ZOR_REGISTER_TESTING_HOOKS(kModelHooks);        // PyMethodDef[], null-terminated
//
// Areas create their types into ModuleState slots; a new type still needs its slot in
// module_state.h and its entries in module.cpp's publication, traverse and clear lists.

#include <vector>

#include "module_state.h"

namespace zor::py {

using AreaInit = int (*)(PyObject* module, ModuleState* st);
using HooksTable = PyMethodDef*;

std::vector<AreaInit>& area_registry();
std::vector<HooksTable>& hooks_registry();

// Adds every entry of a null-terminated method table to `target` as a function bound to
// `module`.
int add_functions(PyObject* module, PyObject* target, PyMethodDef* table);

struct AreaRegistrar {
  explicit AreaRegistrar(AreaInit f) { area_registry().push_back(f); }
};
struct HooksRegistrar {
  explicit HooksRegistrar(HooksTable t) { hooks_registry().push_back(t); }
};

}  // namespace zor::py

#define ZOR_REGISTRY_CAT2(a, b) a##b
#define ZOR_REGISTRY_CAT(a, b) ZOR_REGISTRY_CAT2(a, b)
#define ZOR_REGISTER_AREA(fn) \
  static ::zor::py::AreaRegistrar ZOR_REGISTRY_CAT(zor_area_registrar_, __LINE__)(fn)
#define ZOR_REGISTER_TESTING_HOOKS(table) \
  static ::zor::py::HooksRegistrar ZOR_REGISTRY_CAT(zor_hooks_registrar_, __LINE__)(table)
