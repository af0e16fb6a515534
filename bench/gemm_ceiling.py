"""Where the time of one large GEMM goes: the library call against versions of the same loop
with parts of its memory traffic taken away, and against a loop of FMAs on registers only.

    python3 bench/gemm_ceiling.py [--shape conv2x3_c64_f256] [--rounds 200]

The work tree's AVX-512 kernels are compiled into a library loaded here (as bench/kernel_ab.py
compiles them), and each variant, PyTorch's matmul among them when torch is installed, is timed
in alternation, one call per round, keeping its best round:

- `library`: the kernel table's GEMM, B read in place and packed by the first row tile;
- `b_packed`: B packed beforehand, panel by panel, so no row tile copies it;
- `ab_packed`: A as well, each k block of it stored as contiguous rows;
- `l1_panel`: every panel and k block reads one packed panel that stays in L1, so B costs no
  traffic at all (the result is wrong on purpose; only its time counts);
- `fma_loop`: about as many FMAs on 24 independent register accumulators, the most this core
  can do; the last column compares rates with it;
- `torch`: `torch.matmul(a, b, out=c)` on one thread, its Python dispatch included.

Only shapes whose B is not transposed (the convolution shapes) apply.
"""

import argparse
import ctypes
import os
import pathlib
import subprocess
import sys
import tempfile
import time

from gemm_shapes import gemm_shapes
from kernel_ab import ISA, KERNELS, ROOT

MAIN = r"""
#define RAVLET_SIMD_AVX512
#define RAVLET_KERNEL_TABLE_FN table_ceiling
#define RAVLET_KERNEL_ISA ::ravlet::Isa::kAvx512
#include "kernels_impl.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

namespace {

const ptrdiff_t m = SHAPE_M, n = SHAPE_N, k = SHAPE_K;
// Whole panels only (ceiling_init refuses other shapes), so every panel has kc_max rows of k.
const ptrdiff_t kc_max = kPanelFloats / kNr;
std::vector<float> A, B, C, Bp, Ap;
alignas(64) float l1_panel[kPanelFloats];

double now() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

// The library's own panel and k-block walk, with the packed operands of the variant.
template <class PanelB, class BlockA>
void walk(PanelB panel_b, BlockA block_a) {
  for (ptrdiff_t j = 0; j < n; j += kNr) {
    for (ptrdiff_t pc = 0; pc < k; pc += kc_max) {
      const ptrdiff_t kc = imin(kc_max, k - pc);
      auto [a, rsa] = block_a(pc, kc);
      gemm_panel_any(m, kc, a, rsa, 1, panel_b(j, pc), kNr, false, nullptr, C.data() + j, n, kNr,
                     pc > 0);
    }
  }
}

// Offset of the packed (j, pc) panel: panels of kNr-wide rows, all of k, one after another.
ptrdiff_t packed_offset(ptrdiff_t j, ptrdiff_t pc) { return j * k + pc * kNr; }

__attribute__((noipa)) void library() {
  gemm(m, n, k, A.data(), k, 1, B.data(), n, 1, C.data(), n, false);
}
__attribute__((noipa)) void b_packed() {
  walk([](ptrdiff_t j, ptrdiff_t pc) { return Bp.data() + packed_offset(j, pc); },
       [](ptrdiff_t pc, ptrdiff_t) { return std::pair(A.data() + pc, k); });
}
__attribute__((noipa)) void ab_packed() {
  walk([](ptrdiff_t j, ptrdiff_t pc) { return Bp.data() + packed_offset(j, pc); },
       [](ptrdiff_t pc, ptrdiff_t kc) { return std::pair(Ap.data() + pc * m, kc); });
}
__attribute__((noipa)) void l1_only() {
  walk([](ptrdiff_t, ptrdiff_t) { return static_cast<const float*>(l1_panel); },
       [](ptrdiff_t pc, ptrdiff_t) { return std::pair(A.data() + pc, k); });
}

__attribute__((noipa)) float fma_loop(long steps) {
  __m512 acc[24];
  for (int i = 0; i < 24; ++i) acc[i] = _mm512_set1_ps(1e-3f * i);
  __m512 x = _mm512_set1_ps(0.999f), y = _mm512_set1_ps(1e-6f);
  for (long s = 0; s < steps; ++s) {
#pragma GCC unroll 24
    for (int i = 0; i < 24; ++i) acc[i] = _mm512_fmadd_ps(x, acc[i], y);
    __asm__ volatile("" : "+v"(x));  // keeps the loop from being folded
  }
  __m512 sum = acc[0];
  for (int i = 1; i < 24; ++i) sum = _mm512_add_ps(sum, acc[i]);
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, sum);
  return std::accumulate(lanes, lanes + 16, 0.0f);
}

long g_steps = 0;
volatile float g_sink = 0;
__attribute__((noipa)) void fma_peak() { g_sink = fma_loop(g_steps); }

struct Variant { const char* name; void (*fn)(); };
const Variant kVariants[] = {{"library", library},   {"b_packed", b_packed},
                             {"ab_packed", ab_packed}, {"l1_panel", l1_only},
                             {"fma_loop", fma_peak}};

}  // namespace

extern "C" {

// Fills the operands: 0 when done, 1 when a packed variant disagrees with the library, 2 when
// n is no whole number of panels (A is packed in the k blocks of a full panel), 3 without
// AVX-512.
int ceiling_init() {
  if (!__builtin_cpu_supports("avx512f")) return 3;
  if (n % kNr != 0) return 2;
  A.resize(m * k), B.resize(k * n), C.resize(m * n), Bp.resize(k * n), Ap.resize(m * k);
  std::mt19937 rng(5);
  std::normal_distribution<float> d;
  for (float& v : A) v = d(rng);
  for (float& v : B) v = d(rng);
  for (float& v : l1_panel) v = d(rng);
  for (ptrdiff_t j = 0; j < n; j += kNr) {
    pack_b(k, kNr, B.data() + j, n, 1, Bp.data() + packed_offset(j, 0));
  }
  for (ptrdiff_t pc = 0; pc < k; pc += kc_max) {
    const ptrdiff_t kc = imin(kc_max, k - pc);
    for (ptrdiff_t i = 0; i < m; ++i) {
      for (ptrdiff_t p = 0; p < kc; ++p) Ap[pc * m + i * kc + p] = A[i * k + pc + p];
    }
  }
  g_steps = std::max<long>(1, 2 * m * n * k / (24 * 32));
  library();
  const std::vector<float> want = C;
  for (auto f : {b_packed, ab_packed}) {
    f();
    for (ptrdiff_t i = 0; i < m * n; ++i) {
      if (std::abs(C[i] - want[i]) > 1e-3f * (1 + std::abs(want[i]))) return 1;
    }
  }
  return 0;
}

int ceiling_count() { return sizeof kVariants / sizeof kVariants[0]; }
const char* ceiling_name(int v) { return kVariants[v].name; }
double ceiling_flops(int v) {
  return kVariants[v].fn == fma_peak ? 24.0 * 32 * g_steps : 2.0 * m * n * k;
}
// Thread CPU seconds of one call.
double ceiling_time(int v) {
  const double t0 = now();
  kVariants[v].fn();
  return now() - t0;
}

}
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shape", default="conv2x3_c64_f256")
    ap.add_argument("--rounds", type=int, default=200)
    args = ap.parse_args()
    table = gemm_shapes()
    if args.shape not in table:
        sys.exit(f"unknown shape {args.shape!r}; one of: {', '.join(table)}")
    m, n, k, bt = table[args.shape]
    if bt:
        sys.exit(f"{args.shape} reads B transposed; only the convolution shapes apply")
    with tempfile.TemporaryDirectory() as tmp:
        src, lib = pathlib.Path(tmp) / "ceiling.cpp", pathlib.Path(tmp) / "ceiling.so"
        src.write_text(
            MAIN.replace("SHAPE_M", str(m)).replace("SHAPE_N", str(n)).replace("SHAPE_K", str(k))
        )
        cxx = os.environ.get("CXX", "g++")
        subprocess.run(
            [
                cxx,
                "-std=c++20",
                "-O3",
                "-DNDEBUG",
                "-fPIC",
                "-shared",
                *ISA["avx512"][2],
                "-Wall",
                "-Wno-maybe-uninitialized",
                f"-I{ROOT / 'ravlet/include'}",
                f"-I{ROOT / KERNELS}",
                str(src),
                "-o",
                str(lib),
            ],
            check=True,
        )
        ceiling = ctypes.CDLL(str(lib))
        ceiling.ceiling_name.restype = ctypes.c_char_p
        ceiling.ceiling_flops.restype = ctypes.c_double
        ceiling.ceiling_time.restype = ctypes.c_double
        status = ceiling.ceiling_init()
        if status == 3:
            sys.exit("this CPU has no AVX-512")
        if status == 2:
            sys.exit(f"{args.shape}: n = {n} is no whole number of panels of B")
        if status != 0:
            sys.exit("a packed variant computes something else than the library")
        names = [ceiling.ceiling_name(v).decode() for v in range(ceiling.ceiling_count())]
        flops = [ceiling.ceiling_flops(v) for v in range(len(names))]
        timers = [lambda v=v: ceiling.ceiling_time(v) for v in range(len(names))]
        try:
            import torch
            from ravlet_vs_torch import torch_gemm
        except ImportError:
            torch = None
        if torch is not None:
            matmul = torch_gemm(m, n, k, bt)

            def torch_time():
                t0 = time.thread_time_ns()
                matmul()
                return (time.thread_time_ns() - t0) * 1e-9

            names.append(f"torch {torch.__version__} (from Python)")
            flops.append(2.0 * m * n * k)
            timers.append(torch_time)
        best = [float("inf")] * len(names)
        for r in range(args.rounds):
            for i in range(len(names)):
                v = (i + r) % len(names)
                best[v] = min(best[v], timers[v]())
        peak = flops[names.index("fma_loop")] / best[names.index("fma_loop")]
        print(
            f"GEMM {args.shape} ({m} x {k} times {k} x {n}), avx512 kernels of the work tree; "
            f"best of {args.rounds} alternating rounds\n"
        )
        print("| variant | us | GFLOP/s | of fma_loop |\n|---|---|---|---|")
        for name, f, t in zip(names, flops, best):
            print(f"| {name} | {t * 1e6:.1f} | {f / t / 1e9:.1f} | {f / t / peak:.3f} |")


if __name__ == "__main__":
    main()
