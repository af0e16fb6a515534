// Kernel variant for avx512; compiled with its own target flags (see CMakeLists.txt).
#define RAVLET_SIMD_AVX512
#define RAVLET_KERNEL_TABLE_FN kernel_table_avx512
#define RAVLET_KERNEL_ISA ::ravlet::Isa::kAvx512
#include "kernels_impl.h"
