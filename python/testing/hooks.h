#pragma once

// The test-hook module `zor_sdk_testing`, built only with the tests and never shipped. Each
// source registers its table of hooks:
//
//   ZOR_REGISTER_TESTING_HOOKS(kModelHooks);        // PyMethodDef[], null-terminated
//
// Every hook is bound to the imported `zor_sdk` module, so `state_of_module(self)` gives the
// product's state: its classes to check arguments against and its exceptions to raise. The
// engine is the one shared library both modules load, so hooks see the product's engine state.

#include "registry.h"

namespace zor::py {

using HooksTable = PyMethodDef*;

std::vector<HooksTable>& hooks_registry();

using HooksRegistrar = Registrar<HooksTable, hooks_registry>;

}  // namespace zor::py

#define ZOR_REGISTER_TESTING_HOOKS(table) \
  static ::zor::py::HooksRegistrar ZOR_REGISTRY_CAT(zor_hooks_registrar_, __LINE__)(table)
