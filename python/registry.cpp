/*
 * Owns the list of area init functions; a function-local static, so it already exists when any
 * file's registrar appends to it.
 */
#include "registry.h"

namespace zor::py {

std::vector<AreaInit>& area_registry() {
  static std::vector<AreaInit> registry;
  return registry;
}

}  // namespace zor::py
