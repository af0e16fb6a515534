#pragma once

// Each Python-facing area registers its init function from its own source file:
//
//   ZOR_REGISTER_AREA(create_model_types);          // int(PyObject* module, ModuleState*)
//
// Areas create their types into ModuleState slots; a new type still needs its slot in
// module_state.h and its entries in module.cpp's publication, traverse and clear lists.

#include <vector>

#include "module_state.h"

namespace zor::py {

using AreaInit = int (*)(PyObject* module, ModuleState* st);

std::vector<AreaInit>& area_registry();

// Appends one entry to a registry during static initialisation.
template <typename Entry, std::vector<Entry>& (*Registry)()>
struct Registrar {
  explicit Registrar(Entry e) { Registry().push_back(e); }
};

using AreaRegistrar = Registrar<AreaInit, area_registry>;

}  // namespace zor::py

#define ZOR_REGISTRY_CAT2(a, b) a##b
#define ZOR_REGISTRY_CAT(a, b) ZOR_REGISTRY_CAT2(a, b)
#define ZOR_REGISTER_AREA(fn) \
  static ::zor::py::AreaRegistrar ZOR_REGISTRY_CAT(zor_area_registrar_, __LINE__)(fn)
