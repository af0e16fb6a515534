// Kernel variant for avx2; compiled with its own target flags (see CMakeLists.txt).
#define RAVLET_SIMD_AVX2
#define RAVLET_KERNEL_TABLE_FN kernel_table_avx2
#define RAVLET_KERNEL_ISA ::ravlet::Isa::kAvx2
#include "kernels_impl.h"
