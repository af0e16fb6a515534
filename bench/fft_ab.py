"""Times the real FFT of the work tree against that of another revision, in one process.

    python3 bench/fft_ab.py --base HEAD~1 [--rounds 30] [--lengths 512,960,...]

Release flags (-O3). The base revision's engine/dsp/src/fft*.{cpp,h} and fft.h are compiled with the namespace `zor`
renamed, beside the work tree's, into one program; a forward plus inverse transform of each
length runs in both, alternating round by round, and each keeps its best round. Alternating in
one process cancels the speed drift of a shared VM (see kernel_ab.py). `--base HEAD` on a clean
tree measures the same code against itself (the noise floor).
"""

import argparse
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
DSP = "engine/dsp"
# 7-smooth (SmoothDft), odd with primes up to 127 (direct passes, half last pass), Bluestein.
LENGTHS = [320, 512, 960, 1024, 1536, 194, 535, 1411, 1009, 2 * 1009]

# Compiled once per tree: with -Dzor=zor_base for the base, as is for the work tree.
SHIM = r"""
#include <span>
#include <vector>

#include "zor/dsp/fft.h"

namespace zor::ab {
struct Transform {
  explicit Transform(std::size_t n) : fft(n), spec(n / 2 + 1) {}
  zor::dsp::RealFft fft;
  std::vector<zor::dsp::Complex> spec;
};
void* make(std::size_t n) { return new Transform(n); }
// A forward and an inverse transform of x (n samples), scaled back by 1 / n.
void roundtrip(void* p, float* x, std::size_t n) {
  auto* t = static_cast<Transform*>(p);
  t->fft.forward(std::span<const float>(x, n), t->spec);
  t->fft.inverse(t->spec, std::span<float>(x, n));
  const float scale = 1.0f / static_cast<float>(n);
  for (std::size_t i = 0; i < n; ++i) x[i] *= scale;
}
}  // namespace zor::ab
"""

MAIN = r"""
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace zor::ab {
void* make(std::size_t n);
void roundtrip(void* p, float* x, std::size_t n);
}
namespace zor_base::ab {
void* make(std::size_t n);
void roundtrip(void* p, float* x, std::size_t n);
}

static double now() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

template <class F>
double time_one(F run, void* p, std::vector<float>& x, int reps) {
  const double t0 = now();
  for (int i = 0; i < reps; ++i) run(p, x.data(), x.size());
  return (now() - t0) / reps;
}

int main(int argc, char** argv) {
  const int rounds = std::atoi(argv[1]);
  std::printf("%8s %10s %10s %10s\n", "n", "base ns", "head ns", "head/base");
  double log_sum = 0.0;
  for (int a = 2; a < argc; ++a) {
    const std::size_t n = std::strtoul(argv[a], nullptr, 10);
    void* head = zor::ab::make(n);
    void* base = zor_base::ab::make(n);
    std::mt19937 rng(7);
    std::normal_distribution<float> d;
    std::vector<float> xh(n), xb(n);
    for (std::size_t i = 0; i < n; ++i) xh[i] = xb[i] = d(rng);
    const int reps = std::max<int>(20, static_cast<int>(200000 / n));
    double best_h = 1e9, best_b = 1e9;
    for (int r = 0; r < rounds; ++r) {
      best_b = std::min(best_b, time_one(zor_base::ab::roundtrip, base, xb, reps));
      best_h = std::min(best_h, time_one(zor::ab::roundtrip, head, xh, reps));
    }
    log_sum += std::log(best_h / best_b);
    std::printf("%8zu %10.0f %10.0f %10.3f\n", n, best_b * 1e9, best_h * 1e9, best_h / best_b);
  }
  std::printf("geometric mean head/base %.3f\n", std::exp(log_sum / (argc - 2)));
}
"""


def sources(tree: pathlib.Path) -> list[pathlib.Path]:
    return sorted((tree / DSP / "src").glob("fft*.cpp"))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--base", required=True, help="revision to compare against")
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--lengths", default=",".join(map(str, LENGTHS)))
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        base = tmp / "base"
        files = subprocess.run(
            ["git", "-C", ROOT, "ls-tree", "-r", "--name-only", args.base, DSP],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.split()
        for name in files:
            if "fft" not in pathlib.Path(name).name:
                continue
            out = base / name
            out.parent.mkdir(parents=True, exist_ok=True)
            out.write_bytes(
                subprocess.run(
                    ["git", "-C", ROOT, "show", f"{args.base}:{name}"],
                    check=True,
                    capture_output=True,
                ).stdout
            )
        flags = ["-std=c++20", "-O3", "-DNDEBUG", "-I", str(ROOT / "common/include")]
        (tmp / "shim.cpp").write_text(SHIM)
        (tmp / "main.cpp").write_text(MAIN)
        objects = []
        for tag, tree, extra in (("base", base, ["-Dzor=zor_base"]), ("head", ROOT, [])):
            include = ["-I", str(tree / DSP / "include")]
            for i, src in enumerate([*sources(tree), tmp / "shim.cpp"]):
                obj = tmp / f"{tag}{i}.o"
                subprocess.run(["g++", *flags, *extra, *include, "-c", src, "-o", obj], check=True)
                objects.append(obj)
        exe = tmp / "fft_ab"
        subprocess.run(["g++", *flags, tmp / "main.cpp", *objects, "-o", exe], check=True)
        lengths = args.lengths.split(",")
        return subprocess.run([exe, str(args.rounds), *lengths]).returncode


if __name__ == "__main__":
    sys.exit(main())
