// GEMM, recurrent step and depthwise convolution on the shapes our networks use, for every
// kernel variant this CPU runs, beside the GEMM candidates Eigen and BLIS (one thread).
// Counters: GFLOPS (2 m n k per call, per CPU second) and peak_gflops, this core's measured
// FMA peak for the variant's vector width (library candidates against the widest).
//
//   build/bench/bench/ravlet_kernels_bench [--benchmark_filter=...]
// bench/ravlet_vs_torch.py runs it beside PyTorch and prints the ratios.

#include <benchmark/benchmark.h>
#include <blis.h>
#include <immintrin.h>

#include <time.h>
#include <Eigen/Core>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ravlet/arena.h"
#include "ravlet/kernels.h"
#include "ravlet/layers.h"

namespace {

using ravlet::Isa;
using ravlet::KernelTable;

// ---- Peak FMA throughput, measured: 2 flops x lanes x independent chains ------------------

// Thread CPU time, like the benchmark's rates: the machine is shared, wall time is not ours.
double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Calls body once to warm up, then times three rounds of kCalls calls and keeps the fastest round,
// so a round slowed by another tenant counts for nothing. Example: the SSE peak does 2 × 4 × 12 ×
// 1048576 = 100663296 flops per call; a best round of 0.2 s gives 100663296 × 20 / 0.2 × 1e-9 ≈
// 10.07 GFLOPS.
template <class F>
double measure_gflops(F body, double flops_per_call) {
  body();  // warm up (frequency, caches)
  constexpr int kCalls = 20;
  double best = 1e30;
  for (int r = 0; r < 3; ++r) {
    const double t0 = thread_seconds();
    for (int i = 0; i < kCalls; ++i) body();
    best = std::min(best, thread_seconds() - t0);
  }
  return flops_per_call * kCalls / best * 1e-9;
}

// 2^20 = 1048576 iterations of twelve FMAs per call, long enough that the call overhead and the
// closing reduction are negligible.
constexpr long kPeakIters = 1 << 20;

// Twelve independent chains in named registers (an array may live in memory and add a
// store-forwarding delay to every chain).
#define RAVLET_PEAK_LOOP(VEC, SET1, FMA)                                                    \
  VEC a0 = SET1(0.f), a1 = SET1(1.f), a2 = SET1(2.f), a3 = SET1(3.f), a4 = SET1(4.f);       \
  VEC a5 = SET1(5.f), a6 = SET1(6.f), a7 = SET1(7.f), a8 = SET1(8.f), a9 = SET1(9.f);       \
  VEC a10 = SET1(10.f), a11 = SET1(11.f);                                                   \
  const VEC m = SET1(0.999f), c = SET1(0.001f);                                             \
  for (long n = 0; n < kPeakIters; ++n) {                                                   \
    a0 = FMA(a0, m, c), a1 = FMA(a1, m, c), a2 = FMA(a2, m, c), a3 = FMA(a3, m, c);         \
    a4 = FMA(a4, m, c), a5 = FMA(a5, m, c), a6 = FMA(a6, m, c), a7 = FMA(a7, m, c);         \
    a8 = FMA(a8, m, c), a9 = FMA(a9, m, c), a10 = FMA(a10, m, c), a11 = FMA(a11, m, c);     \
  }                                                                                         \
  a0 = FMA(a0, a1, a2), a3 = FMA(a3, a4, a5), a6 = FMA(a6, a7, a8), a9 = FMA(a9, a10, a11); \
  a0 = FMA(a0, a3, a6), a0 = FMA(a0, a9, c)

// The target attribute compiles this one function for AVX-512 without raising the flags of the
// whole file, and noipa keeps the compiler from inlining or analysing across the call so the loop
// is not folded away. It is only called when kernels_for reports AVX-512 for this CPU.
__attribute__((target("avx512f,fma"), noipa)) float peak_avx512() {
  RAVLET_PEAK_LOOP(__m512, _mm512_set1_ps, _mm512_fmadd_ps);
  return _mm512_reduce_add_ps(a0);
}

// Returns only lane zero of a0, which the macro's closing FMAs make depend on all twelve chains,
// so none of them can be dropped as dead.
__attribute__((target("avx2,fma"), noipa)) float peak_avx2() {
  RAVLET_PEAK_LOOP(__m256, _mm256_set1_ps, _mm256_fmadd_ps);
  return _mm_cvtss_f32(_mm256_castps256_ps128(a0));
}

// Baseline SSE: separate multiply and add, 4 lanes.
inline __m128 sse_mul_add(__m128 a, __m128 b, __m128 c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
// Built with the file's default flags; the separate multiply and add still count as two flops per
// lane in measure_peaks, like one FMA.
__attribute__((noipa)) float peak_sse() {
  RAVLET_PEAK_LOOP(__m128, _mm_set1_ps, sse_mul_add);
  return _mm_cvtss_f32(a0);
}

// Indexed by the Isa value (0 portable, 1 AVX2, 2 AVX-512); an entry stays 0 for a variant this
// CPU does not run.
double g_peak[ravlet::kIsaCount] = {};

// Flops per call are 2 × lanes × 12 chains × kPeakIters. The volatile sink keeps each result live.
// This must run before the benchmarks, since set_counters reads g_peak when each one finishes.
void measure_peaks() {
  volatile float sink = 0;
  g_peak[0] = measure_gflops([&] { sink = peak_sse(); }, 2.0 * 4 * 12 * kPeakIters);
  if (ravlet::kernels_for(Isa::kAvx2)) {
    g_peak[1] = measure_gflops([&] { sink = peak_avx2(); }, 2.0 * 8 * 12 * kPeakIters);
  }
  if (ravlet::kernels_for(Isa::kAvx512)) {
    g_peak[2] = measure_gflops([&] { sink = peak_avx512(); }, 2.0 * 16 * 12 * kPeakIters);
  }
}

// The peak of the widest variant detect_isa finds, used for Eigen and BLIS, which pick their own
// code path.
double best_peak() { return g_peak[static_cast<int>(ravlet::detect_isa())]; }

// kIsIterationInvariantRate multiplies the per-call value by the iteration count and divides by
// the measured time, so flops × 1e-9 per call reads out as GFLOPS; peak_gflops is reported as is.
void set_counters(benchmark::State& state, double flops, double peak) {
  state.counters["GFLOPS"] =
      benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_gflops"] = peak;
}

// ---- GEMM shapes -------------------------------------------------------------------------
// "nt": B is a weight (n x k) read transposed, as in a linear layer or a recurrent product;
// "nn": B is an activation (k x n) row-major, as in a convolution over im2col columns.

struct Shape {
  const char* name;
  int m, n, k;
  // True when B is stored as an n × k weight and read transposed; false when it is k × n
  // row-major.
  bool bt;
};

// For the gru_* shapes n is three times the hidden size, matching h3 in bm_gru_step.
const Shape kShapes[] = {
    {"gru_hh_h16", 1, 48, 16, true},           {"gru_hh_h32", 1, 96, 32, true},
    {"gru_hh_h64", 1, 192, 64, true},          {"gru_ih_i257_h64", 1, 192, 257, true},
    {"gru_hh_b4_h64", 4, 192, 64, true},       {"conv1x1_c16_f256", 16, 256, 16, false},
    {"conv1x1_c32_f64", 32, 64, 32, false},    {"conv1x1_c64_f256", 64, 256, 64, false},
    {"conv2x3_c16_f256", 16, 256, 96, false},  {"conv1x3_c64_f128", 64, 128, 192, false},
    {"conv2x3_c64_f256", 64, 256, 384, false}, {"linear_16", 1, 16, 16, true},
    {"linear_256", 1, 256, 256, true},         {"linear_512", 1, 512, 512, true},
    {"linear_r16_512", 16, 512, 512, true},    {"linear_r256_64", 256, 64, 64, true},
};

struct Operands {
  std::vector<float> a, b, c;
  // a and b get one spare element so that A() and B() can start one float in; c is not offset.
  explicit Operands(const Shape& s) : a(s.m * s.k + 1), b(s.k * s.n + 1), c(s.m * s.n) {
    // A fixed seed gives every run and every variant the same operands.
    std::mt19937 rng(5);
    std::normal_distribution<float> d;
    for (float& v : a) v = d(rng);
    for (float& v : b) v = d(rng);
  }
  // Offset by one element: weights are only guaranteed 4-byte aligned.
  const float* A() const { return a.data() + 1; }
  const float* B() const { return b.data() + 1; }
};

// Strides of the logical k × n B. Example: gru_hh_h16 (k = 16, bt) puts element (kk, j) at kk + 16
// j; conv1x1_c16_f256 (n = 256) puts it at 256 kk + j.
void strides(const Shape& s, std::ptrdiff_t& rsb, std::ptrdiff_t& csb) {
  rsb = s.bt ? 1 : s.n;
  csb = s.bt ? s.k : 1;
}

void bm_gemm_ravlet(benchmark::State& state, Shape s, const KernelTable* kt) {
  Operands o(s);
  std::ptrdiff_t rsb, csb;
  strides(s, rsb, csb);
  for (auto _ : state) {
    // A is row-major (row stride k, column stride 1), and C's row stride is n.
    kt->gemm(s.m, s.n, s.k, o.A(), s.k, 1, o.B(), rsb, csb, o.c.data(), s.n, false);
    benchmark::DoNotOptimize(o.c.data());
    // Keeps the writes to c observable in every iteration, so the call cannot be hoisted out of
    // the loop or skipped.
    benchmark::ClobberMemory();
  }
  // Compared against the peak of the kernel's own vector width, not the widest.
  set_counters(state, 2.0 * s.m * s.n * s.k, g_peak[static_cast<int>(kt->isa)]);
}

void bm_gemm_eigen(benchmark::State& state, Shape s) {
  using Mat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using Strided = Eigen::Map<const Mat, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;
  Operands o(s);
  std::ptrdiff_t rsb, csb;
  strides(s, rsb, csb);
  // Strided maps view the same offset buffers without a copy, with B's strides taken from
  // strides(), so Eigen reads exactly what ravlet reads.
  Strided a(o.A(), s.m, s.k, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(s.k, 1));
  Strided b(o.B(), s.k, s.n, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(rsb, csb));
  Eigen::Map<Mat> c(o.c.data(), s.m, s.n);
  for (auto _ : state) {
    // noalias lets Eigen write the product straight into c instead of into a temporary.
    c.noalias() = a * b;
    benchmark::DoNotOptimize(o.c.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, 2.0 * s.m * s.n * s.k, best_peak());
}

void bm_gemm_blis(benchmark::State& state, Shape s) {
  Operands o(s);
  std::ptrdiff_t rsb, csb;
  strides(s, rsb, csb);
  float one = 1.0f, zero = 0.0f;
  for (auto _ : state) {
    // BLIS takes a row and a column stride per operand, so the transposed B is expressed through
    // those strides with BLIS_NO_TRANSPOSE. The const_casts only satisfy its non-const pointer
    // parameters. With beta zero, c is overwritten.
    bli_sgemm(BLIS_NO_TRANSPOSE, BLIS_NO_TRANSPOSE, s.m, s.n, s.k, &one, const_cast<float*>(o.A()),
              s.k, 1, const_cast<float*>(o.B()), rsb, csb, &zero, o.c.data(), s.n, 1);
    benchmark::DoNotOptimize(o.c.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, 2.0 * s.m * s.n * s.k, best_peak());
}

// ---- Recurrent step: both products and the gates for one frame, per variant --------------

void bm_gru_step(benchmark::State& state, int input, int hidden, const KernelTable* kt) {
  const int h3 = 3 * hidden;
  // Only B() of each is used: the 3H × input and 3H × hidden weights, read transposed and offset
  // by one float like the other weights.
  Operands wi(Shape{"", 1, h3, input, true}), wh(Shape{"", 1, h3, hidden, true});
  std::vector<float> x(input, 0.1f), h(hidden, 0.0f), gi(h3), gh(h3), bi(h3, 0.01f), bh(h3, 0.02f);
  for (auto _ : state) {
    // Refilled from the biases before every step, so each iteration's products start from the same
    // values; the GEMMs here pass true where the plain GEMM benchmarks pass false.
    std::copy(bi.begin(), bi.end(), gi.begin());
    std::copy(bh.begin(), bh.end(), gh.begin());
    // rsb 1 and csb input read the 3H × input weight transposed, the same layout as a bt shape.
    kt->gemm(1, h3, input, x.data(), input, 1, wi.B(), 1, input, gi.data(), h3, true);
    kt->gemm(1, h3, hidden, h.data(), hidden, 1, wh.B(), 1, hidden, gh.data(), h3, true);
    // h is passed as state and read again by the next iteration's hidden product.
    kt->gru_gates(gi.data(), gh.data(), h.data(), hidden, 1);
    benchmark::DoNotOptimize(h.data());
  }
  // Counts only the two products; the gate arithmetic adds no flops. Example: i64_h32 gives 2 × 96
  // × (64 + 32) = 18432.
  set_counters(state, 2.0 * h3 * (input + hidden), g_peak[static_cast<int>(kt->isa)]);
}

// ---- Depthwise 3 x 3, stride 1, padding 1 ------------------------------------------------

void bm_depthwise(benchmark::State& state, int c, int hgt, int w, const KernelTable* kt) {
  // Weights start one float into wt, for the same 4-byte alignment as Operands.
  std::vector<float> x(c * hgt * w, 0.5f), wt(c * 9 + 1, 0.1f), bias(c, 0.0f), out(c * hgt * w);
  ravlet::Depthwise3x3Args args{x.data(),
                                wt.data() + 1,
                                bias.data(),
                                out.data(),
                                std::size_t(hgt),
                                std::size_t(w),
                                std::size_t(hgt),
                                std::size_t(w),
                                1,
                                1,
                                1,
                                1,
                                1,
                                1};
  for (auto _ : state) {
    // Covers channels 0 to c in one call.
    kt->depthwise3x3(args, 0, c);
    benchmark::DoNotOptimize(out.data());
  }
  // Nine multiply-adds per output element, padded border included. Example: c16_h2_w256 gives 2 ×
  // 9 × 16 × 2 × 256 = 147456.
  set_counters(state, 2.0 * 9 * c * hgt * w, g_peak[static_cast<int>(kt->isa)]);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Keeps BLIS on one thread, like the ravlet kernels and Eigen here.
  bli_thread_set_num_threads(1);
  // Runs whatever the filter, since the counters of every benchmark read g_peak.
  measure_peaks();
  std::vector<const KernelTable*> variants;
  for (int i = 0; i < ravlet::kIsaCount; ++i) {
    // Registers only the variants kernels_for returns for this CPU.
    if (const KernelTable* t = ravlet::kernels_for(static_cast<Isa>(i))) variants.push_back(t);
  }
  for (const Shape& s : kShapes) {
    for (const KernelTable* kt : variants) {
      benchmark::RegisterBenchmark(
          (std::string("gemm/") + s.name + "/ravlet_" + ravlet::isa_name(kt->isa)).c_str(),
          bm_gemm_ravlet, s, kt);
    }
    benchmark::RegisterBenchmark((std::string("gemm/") + s.name + "/eigen").c_str(), bm_gemm_eigen,
                                 s);
    benchmark::RegisterBenchmark((std::string("gemm/") + s.name + "/blis").c_str(), bm_gemm_blis,
                                 s);
  }
  // Pairs of {input, hidden}.
  const int gru_shapes[][2] = {{16, 16}, {64, 32}, {64, 64}, {257, 64}};
  for (auto [in, hid] : gru_shapes) {
    for (const KernelTable* kt : variants) {
      benchmark::RegisterBenchmark(("gru_step/i" + std::to_string(in) + "_h" + std::to_string(hid) +
                                    "/ravlet_" + ravlet::isa_name(kt->isa))
                                       .c_str(),
                                   bm_gru_step, in, hid, kt);
    }
  }
  // Triples of {channels, height, width}.
  const int dw_shapes[][3] = {{16, 2, 256}, {32, 4, 128}, {64, 3, 64}};
  for (auto [c, h, w] : dw_shapes) {
    for (const KernelTable* kt : variants) {
      benchmark::RegisterBenchmark(
          ("depthwise3x3/c" + std::to_string(c) + "_h" + std::to_string(h) + "_w" +
           std::to_string(w) + "/ravlet_" + ravlet::isa_name(kt->isa))
              .c_str(),
          bm_depthwise, c, h, w, kt);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
