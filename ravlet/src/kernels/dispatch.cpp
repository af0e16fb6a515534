// Picks the kernel variant once per process. A variant needs both the CPU feature bits and the
// OS's promise to save the wider registers (XGETBV), as a hypervisor may expose one without
// the other.

#include <cpuid.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ravlet/kernels.h"

namespace ravlet::detail {
const KernelTable* kernel_table_portable() noexcept;
const KernelTable* kernel_table_avx2() noexcept;
const KernelTable* kernel_table_avx512() noexcept;
}  // namespace ravlet::detail

namespace ravlet {

namespace {

std::uint64_t xgetbv0() noexcept {
  std::uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

Isa detect() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return Isa::kPortable;
  const bool osxsave = (c & bit_OSXSAVE) != 0;
  const bool fma = (c & bit_FMA) != 0;
  const bool avx = (c & bit_AVX) != 0;
  if (!osxsave || !avx || !fma) return Isa::kPortable;
  const std::uint64_t xcr0 = xgetbv0();
  if ((xcr0 & 0x6) != 0x6) return Isa::kPortable;  // SSE and AVX state
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return Isa::kPortable;
  const bool avx2 = (b & bit_AVX2) != 0;
  const bool avx512f = (b & bit_AVX512F) != 0;
  // Opmask, upper halves of ZMM0-15 and ZMM16-31.
  if (avx512f && avx2 && (xcr0 & 0xe0) == 0xe0) return Isa::kAvx512;
  if (avx2) return Isa::kAvx2;
  return Isa::kPortable;
}

}  // namespace

const char* isa_name(Isa isa) noexcept {
  switch (isa) {
    case Isa::kAvx512:
      return "avx512";
    case Isa::kAvx2:
      return "avx2";
    case Isa::kPortable:
      break;
  }
  return "portable";
}

Isa detect_isa() noexcept {
  static const Isa isa = detect();
  return isa;
}

const KernelTable* kernels_for(Isa isa) noexcept {
  if (static_cast<int>(isa) > static_cast<int>(detect_isa())) return nullptr;
  switch (isa) {
    case Isa::kAvx512:
      return detail::kernel_table_avx512();
    case Isa::kAvx2:
      return detail::kernel_table_avx2();
    case Isa::kPortable:
      break;
  }
  return detail::kernel_table_portable();
}

Isa max_isa_from_environment(const char* value) noexcept {
  if (value != nullptr) {
    for (int i = 0; i < kIsaCount; ++i) {
      const Isa isa = static_cast<Isa>(i);
      if (std::strcmp(value, isa_name(isa)) == 0) return isa;
    }
  }
  return Isa::kAvx512;
}

const KernelTable& kernels() noexcept {
  // ZOR_RAVLET_MAX_ISA caps the variant for a whole process, so that benchmarks can time the
  // AVX2 network on a CPU that has AVX-512; names other than the three variants' are ignored.
  static const KernelTable* table = [] {
    const Isa cap = max_isa_from_environment(std::getenv("ZOR_RAVLET_MAX_ISA"));
    const Isa best = detect_isa();
    return kernels_for(static_cast<int>(cap) < static_cast<int>(best) ? cap : best);
  }();
  return *table;
}

}  // namespace ravlet
