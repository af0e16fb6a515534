"""Times the GEMM kernels of the work tree against those of another revision, in one process.

    python3 bench/kernel_ab.py --base HEAD~1 [--isa avx512|avx2|portable] [--filter REGEX]

Both versions of ravlet/src/kernels/{kernels_impl.h,simd.h} are compiled into one program, as
two kernel tables, and called in alternation, round by round; each keeps its best round. On a
shared VM whose speed drifts within minutes, two benchmark processes run one after the other
can differ by more than the change being measured; alternating in one process cancels the
drift. `--base HEAD` on a clean tree measures the same code against itself (the noise floor).
The shapes are those of bench/ravlet_kernels_bench.cpp; operands sit one element off 64-byte
alignment, as weights may. Both versions must share the kernel table of ravlet/kernels.h.
"""

import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

from gemm_shapes import gemm_shapes

ROOT = pathlib.Path(__file__).resolve().parent.parent
KERNELS = "ravlet/src/kernels"
ISA = {
    "avx512": ("RAVLET_SIMD_AVX512", "kAvx512", ["-mavx512f", "-mavx2", "-mfma"]),
    "avx2": ("RAVLET_SIMD_AVX2", "kAvx2", ["-mavx2", "-mfma"]),
    "portable": ("RAVLET_SIMD_PORTABLE", "kPortable", []),
}

MAIN = r"""
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "ravlet/kernels.h"

namespace ravlet::detail {
const KernelTable* table_base() noexcept;
const KernelTable* table_head() noexcept;
}

struct Shape {
  const char* name;
  int m, n, k;
  bool bt;
};
const Shape kShapes[] = {SHAPES};

static double now() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

int main(int argc, char** argv) {
  const int rounds = std::atoi(argv[1]);
  const ravlet::KernelTable* t[2] = {ravlet::detail::table_base(), ravlet::detail::table_head()};
  int status = 0;
  std::printf("| case | base ns | head ns | base / head |\n|---|---|---|---|\n");
  for (const Shape& s : kShapes) {
    std::vector<float> a(s.m * s.k + 1), b(s.k * s.n + 1);
    std::vector<float> c[2] = {std::vector<float>(s.m * s.n), std::vector<float>(s.m * s.n)};
    std::mt19937 rng(5);
    std::normal_distribution<float> d;
    for (float& v : a) v = d(rng);
    for (float& v : b) v = d(rng);
    const std::ptrdiff_t rsb = s.bt ? 1 : s.n, csb = s.bt ? s.k : 1;
    const int calls = std::max(1, int(2e6 / (2.0 * s.m * s.n * s.k)));
    double best[2] = {1e9, 1e9};
    for (int r = 0; r < rounds; ++r) {
      for (int i = 0; i < 2; ++i) {
        const int v = (i + r) % 2;
        const double t0 = now();
        for (int q = 0; q < calls; ++q) {
          t[v]->gemm(s.m, s.n, s.k, a.data() + 1, s.k, 1, b.data() + 1, rsb, csb, c[v].data(),
                     s.n, false);
        }
        best[v] = std::min(best[v], (now() - t0) / calls);
      }
    }
    double diff = 0, scale = 0;
    for (std::size_t i = 0; i < c[0].size(); ++i) {
      diff = std::max(diff, double(std::fabs(c[0][i] - c[1][i])));
      scale = std::max(scale, double(std::fabs(c[0][i])));
    }
    if (diff > 1e-5 * (1 + scale) * std::sqrt(double(s.k))) {
      std::printf("%s: results differ by %g\n", s.name, diff);
      status = 1;
    }
    std::printf("| %s | %.0f | %.0f | %.3f |\n", s.name, best[0] * 1e9, best[1] * 1e9,
                best[0] / best[1]);
    std::fflush(stdout);
  }
  return status;
}
"""


def shapes(filter_re):
    """The selected shapes as C++ initialisers of the program's Shape table."""
    return [
        f'{{"{name}", {m}, {n}, {k}, {"true" if bt else "false"}}}'
        for name, (m, n, k, bt) in gemm_shapes().items()
        if re.search(filter_re, name)
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", default="HEAD", help="git revision to compare the work tree with")
    ap.add_argument("--isa", choices=sorted(ISA), default="avx512")
    ap.add_argument("--filter", default=".", help="regex over the GEMM shape names")
    ap.add_argument("--rounds", type=int, default=200)
    args = ap.parse_args()
    macro, isa, flags = ISA[args.isa]
    selected = shapes(args.filter)
    if not selected:
        sys.exit(f"no GEMM shape matches {args.filter!r}")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for side in ("base", "head"):
            (tmp / side).mkdir()
            for name in ("kernels_impl.h", "simd.h"):
                if side == "base":
                    got = subprocess.run(
                        ["git", "-C", str(ROOT), "show", f"{args.base}:{KERNELS}/{name}"],
                        capture_output=True,
                        text=True,
                    )
                    if got.returncode != 0:
                        sys.exit(f"{KERNELS}/{name} at {args.base}: {got.stderr.strip()}")
                    text = got.stdout
                else:
                    text = (ROOT / KERNELS / name).read_text()
                (tmp / side / name).write_text(text)
            (tmp / f"{side}.cpp").write_text(
                f"#define {macro}\n#define RAVLET_KERNEL_TABLE_FN table_{side}\n"
                f"#define RAVLET_KERNEL_ISA ::ravlet::Isa::{isa}\n"
                f'#include "{side}/kernels_impl.h"\n'
            )
        (tmp / "main.cpp").write_text(MAIN.replace("SHAPES", ", ".join(selected)))
        cxx = os.environ.get("CXX", "g++")
        common = [cxx, "-std=c++20", "-O3", "-DNDEBUG", f"-I{ROOT / 'ravlet/include'}"]
        for side in ("base", "head"):
            subprocess.run(
                common + flags + ["-Wno-maybe-uninitialized", "-c", f"{side}.cpp"],
                cwd=tmp,
                check=True,
            )
        subprocess.run(common + ["main.cpp", "base.o", "head.o", "-o", "ab"], cwd=tmp, check=True)
        print(
            f"GEMM, {args.isa} kernels: {args.base} (base) against the work tree (head); "
            f"best of {args.rounds} alternating rounds\n"
        )
        sys.stdout.flush()
        sys.exit(subprocess.run([str(tmp / "ab"), str(args.rounds)]).returncode)


if __name__ == "__main__":
    main()
