// A C entry point to one GEMM variant, loaded by bench/ravlet_vs_torch.py so that both sides
// run in one process, round by round: separate processes on a shared VM differ by more than
// the changes worth measuring. The build hides symbols by default; these two are exported.

#include <time.h>

#include <cstddef>

#include "ravlet/kernels.h"

#define ZOR_BENCH_EXPORT extern "C" [[gnu::visibility("default")]]

// Seconds of thread CPU time per call, over `calls` calls of the variant `isa`.
ZOR_BENCH_EXPORT double zor_bench_gemm(int isa, int m, int n, int k, const float* a,
                                       std::ptrdiff_t rsa, std::ptrdiff_t csa, const float* b,
                                       std::ptrdiff_t rsb, std::ptrdiff_t csb, float* c,
                                       int calls) {
  const ravlet::KernelTable* kt = ravlet::kernels_for(static_cast<ravlet::Isa>(isa));
  if (kt == nullptr || calls <= 0) return -1.0;
  timespec t0, t1;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  for (int i = 0; i < calls; ++i) kt->gemm(m, n, k, a, rsa, csa, b, rsb, csb, c, n, false);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  return ((t1.tv_sec - t0.tv_sec) + 1e-9 * (t1.tv_nsec - t0.tv_nsec)) / calls;
}

ZOR_BENCH_EXPORT int zor_bench_isa() { return static_cast<int>(ravlet::detect_isa()); }
