// Kernel variant for portable; compiled with its own target flags (see CMakeLists.txt).
#define RAVLET_SIMD_PORTABLE
#define RAVLET_KERNEL_TABLE_FN kernel_table_portable
#define RAVLET_KERNEL_ISA ::ravlet::Isa::kPortable
#include "kernels_impl.h"
