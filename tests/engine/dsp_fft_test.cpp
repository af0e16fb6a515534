#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "zor/dsp/fft.h"

namespace zor::dsp {
namespace {

std::vector<float> random_signal(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

// Reference DFT in double, sign -1 forward.
std::vector<std::complex<double>> reference_dft(const std::vector<float>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (std::size_t k = 0; k < out.size(); ++k) {
    std::complex<double> acc;
    for (std::size_t j = 0; j < n; ++j) {
      const double phase = -2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / n;
      acc += static_cast<double>(x[j]) * std::polar(1.0, phase);
    }
    out[k] = acc;
  }
  return out;
}

// Every length up to 70 (odd, even, primes, 7- and 11-smooth) plus: the sizes the virtual rate
// produces (320, 441, 480, 705, 882, 960 for 16 kHz models; 1411 = 17 * 83 and 1536 = 2^9 * 3
// for the 512-point ones at 44.1 and 48 kHz, 2822 for the 1024-point ones at 44.1 kHz);
// 7-smooth lengths through the closed-form passes: powers of two, 3, 5, 7 and 15 times powers
// of two (96 ... 3840) so that radix 8, 4 and 2 each meet 3, 5 and 7, and odd ones (81, 125,
// 135, 225, 243, 343, 675, and twice them through the even packing) whose strides are odd, so
// every pass ends in a half-register column; odd primes up to 127 (97, 113, 127, and 194, 254
// through the even packing; beside other factors in 381, 705, 1001, 1411, 2822), each through
// the direct passes and Bluestein; primes above the direct bound (131, 257 * 2 through the even
// packing, 1031); and a large power of two.
std::vector<std::size_t> lengths_under_test() {
  std::vector<std::size_t> sizes;
  for (std::size_t n = 1; n <= 70; ++n) sizes.push_back(n);
  for (std::size_t n :
       {81u,   96u,   97u,   112u,  113u,  125u,  127u,  131u,  135u,  160u,  162u,  192u,  194u,
        225u,  240u,  243u,  250u,  254u,  270u,  320u,  343u,  381u,  384u,  441u,  448u,  450u,
        480u,  486u,  512u,  514u,  640u,  675u,  705u,  768u,  882u,  960u,  961u,  1001u, 1024u,
        1031u, 1280u, 1350u, 1411u, 1536u, 1764u, 1920u, 2822u, 2880u, 3072u, 3840u, 4096u})
    sizes.push_back(n);
  return sizes;
}

// Whether every odd prime factor of the complex length is small enough for the direct passes.
bool direct_possible(std::size_t n) {
  std::size_t m = n % 2 == 0 ? n / 2 : n;
  for (std::size_t p = 2; p * p <= m; ++p)
    while (m % p == 0) m /= p;
  return m <= 127;
}

void expect_matches_reference(RealFft& fft, const std::vector<float>& x,
                              const std::vector<std::complex<double>>& ref) {
  const std::size_t n = fft.size();
  ASSERT_EQ(fft.bins(), n / 2 + 1);
  std::vector<Complex> spectrum(fft.bins(), Complex{NAN, NAN});
  fft.forward(x, spectrum);
  // Float rounding grows like log n times the norm of the values involved (sqrt n here).
  const double tol = 2e-6 * std::sqrt(n) * std::log2(n + 2.0);
  for (std::size_t k = 0; k < ref.size(); ++k) {
    ASSERT_NEAR(spectrum[k].re, ref[k].real(), tol) << "bin " << k;
    ASSERT_NEAR(spectrum[k].im, ref[k].imag(), tol) << "bin " << k;
  }
  std::vector<float> back(n, NAN);
  fft.inverse(spectrum, back);
  for (std::size_t j = 0; j < n; ++j)
    ASSERT_NEAR(back[j], static_cast<double>(n) * x[j], tol * std::sqrt(n)) << "sample " << j;
}

// Each length through the plan the cost estimate picks, and through both paths forced: a
// path the estimate stops choosing for a length stays tested on it.
TEST(RealFft, ForwardMatchesReferenceAndInverseRestoresScaledInput) {
  using detail::FftPath;
  for (std::size_t n : lengths_under_test()) {
    SCOPED_TRACE(n);
    const auto x = random_signal(n, static_cast<unsigned>(n));
    const auto ref = reference_dft(x);
    {
      SCOPED_TRACE("estimated");
      RealFft fft(n);
      expect_matches_reference(fft, x, ref);
    }
    for (FftPath path : {FftPath::kDirect, FftPath::kBluestein}) {
      if (path == FftPath::kDirect && !direct_possible(n)) continue;
      SCOPED_TRACE(path == FftPath::kDirect ? "direct" : "Bluestein");
      RealFft fft(detail::forced_real_fft_plan(n, path));
      ASSERT_EQ(detail::uses_bluestein(*fft.plan()), path == FftPath::kBluestein);
      expect_matches_reference(fft, x, ref);
    }
  }
}

TEST(RealFft, InverseIgnoresImaginaryPartsARealSignalCannotHave) {
  for (std::size_t n : {8u, 9u, 882u}) {
    SCOPED_TRACE(n);
    RealFft fft(n);
    const auto x = random_signal(n, 7);
    std::vector<Complex> spectrum(fft.bins());
    fft.forward(x, spectrum);
    std::vector<float> clean(n), dirty(n);
    fft.inverse(spectrum, clean);
    spectrum.front().im = 5.0f;
    if (n % 2 == 0) spectrum.back().im = -3.0f;
    fft.inverse(spectrum, dirty);
    EXPECT_EQ(clean, dirty);
  }
}

TEST(RealFft, EqualLengthsSharePlansAndTransformsRunWithoutAllocating) {
  RealFft a(882), b(882), c(1536), d(1411), e(1031), f(705);
  RealFft g(detail::forced_real_fft_plan(1411, detail::FftPath::kBluestein));
  EXPECT_EQ(a.plan(), b.plan());
  EXPECT_NE(a.plan(), c.plan());
  // Closed-form Stockham passes (odd strides among them, then none), matrix passes over an odd
  // batch, Bluestein, closed-form beside a matrix pass, Bluestein in place of matrix passes.
  for (RealFft* fft : {&a, &c, &d, &e, &f, &g}) {
    const auto x = random_signal(fft->size(), 3);
    std::vector<Complex> spectrum(fft->bins());
    std::vector<float> back(fft->size());
    test::AllocationScope scope;
    for (int i = 0; i < 10; ++i) {
      fft->forward(x, spectrum);
      fft->inverse(spectrum, back);
    }
    EXPECT_EQ(scope.count(), 0u) << "length " << fft->size();
  }
}

// Threads transforming through one shared plan must get exactly the single-threaded results;
// a plan that kept per-call scratch would mix them up.
TEST(RealFft, SharedPlanIsSafeAcrossThreads) {
  constexpr std::size_t kN = 882;
  constexpr int kThreads = 4;
  std::vector<std::vector<float>> inputs;
  std::vector<std::vector<Complex>> expected;
  for (int t = 0; t < kThreads; ++t) {
    inputs.push_back(random_signal(kN, 100 + t));
    RealFft fft(kN);
    expected.emplace_back(fft.bins());
    fft.forward(inputs.back(), expected.back());
  }
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RealFft fft(kN);
      std::vector<Complex> out(fft.bins());
      for (int i = 0; i < 300; ++i) {
        fft.forward(inputs[t], out);
        for (std::size_t k = 0; k < out.size(); ++k)
          if (out[k].re != expected[t][k].re || out[k].im != expected[t][k].im) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace zor::dsp
