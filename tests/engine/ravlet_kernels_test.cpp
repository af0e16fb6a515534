// Every kernel variant this CPU runs, against the portable one and against plain loops in
// double precision. Inputs are seeded, outputs prefilled with NaN, sizes hit every tail.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ravlet/kernels.h"

namespace ravlet {
namespace {

// Each call draws n values from a normal distribution with mean 0 and standard deviation scale;
// all calls share rng, so every case's inputs depend on how many values earlier calls drew.
std::vector<float> random_vec(std::size_t n, std::mt19937& rng, float scale = 1.0f) {
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Walks every Isa index below kIsaCount and keeps only the tables kernels_for returns as non-null;
// every comparison below runs once per kept table.
std::vector<const KernelTable*> variants() {
  std::vector<const KernelTable*> out;
  for (int i = 0; i < kIsaCount; ++i) {
    if (const KernelTable* t = kernels_for(static_cast<Isa>(i))) out.push_back(t);
  }
  return out;
}

TEST(RavletKernels, SelectedVariantIsTheBestSupportedUnderTheCap) {
  const Isa cap = max_isa_from_environment(std::getenv("ZOR_RAVLET_MAX_ISA"));
  // The expected choice is the lower of the environment cap and the detected Isa, compared by enum
  // order; with a cap of kAvx2 and detection of kAvx512, want is kAvx2.
  const Isa want = static_cast<int>(cap) < static_cast<int>(detect_isa()) ? cap : detect_isa();
  EXPECT_EQ(kernels().isa, want);
  // The portable table must always exist, since the tests below use it as the baseline.
  EXPECT_NE(kernels_for(Isa::kPortable), nullptr);
  // The selected table must be the very object kernels_for(want) returns, not just a table with
  // the same isa field.
  EXPECT_EQ(&kernels(), kernels_for(want));
}

TEST(RavletKernels, EnvironmentCapNamesAVariantOrNothing) {
  // Only the exact lowercase names map to their Isa; unset, empty, upper case, a trailing space
  // and an unknown name all yield kAvx512.
  const struct {
    const char* value;
    Isa cap;
  } cases[] = {{"portable", Isa::kPortable}, {"avx2", Isa::kAvx2}, {"avx512", Isa::kAvx512},
               {nullptr, Isa::kAvx512},      {"", Isa::kAvx512},   {"AVX2", Isa::kAvx512},
               {"avx2 ", Isa::kAvx512},      {"sse", Isa::kAvx512}};
  for (const auto& c : cases) {
    // A null value is shown as "(unset)" because streaming a null char pointer is undefined.
    EXPECT_EQ(max_isa_from_environment(c.value), c.cap) << (c.value ? c.value : "(unset)");
  }
}

// C is m by n, A is m by k and B is k by n; the sizes are chosen on and off multiples so every
// tail path runs.
struct GemmCase {
  std::size_t m, n, k;
  const char* layout;  // "nn": A rows, B rows; "nt": B given transposed; "tn": A transposed;
                       // "ns": B columns strided by 2
  bool accumulate;
};

TEST(RavletKernels, GemmVariantsAgreeWithReference) {
  // The k = 0 case leaves every reference entry at 0, so the kernels must write zeros rather than
  // skip the output.
  const GemmCase cases[] = {
      {1, 1, 1, "nn", false},    {1, 192, 64, "nt", false},   {3, 96, 257, "nt", true},
      {4, 33, 7, "nt", false},   {5, 65, 64, "nt", false},    {7, 17, 300, "nn", false},
      {13, 64, 9, "nn", true},   {6, 256, 576, "nn", false},  {2, 31, 5, "tn", false},
      {17, 40, 48, "tn", true},  {9, 35, 20, "ns", false},    {64, 16, 1, "nn", false},
      {12, 48, 0, "nn", false},  {16, 257, 64, "nn", false},  {7, 13, 70, "nt", true},
      {30, 9, 33, "nt", false},  {40, 20, 17, "nt", false},   {16, 37, 256, "nt", true},
      {9, 20, 160, "nt", false}, {20, 96, 300, "nn", true},   {11, 112, 200, "nn", false},
      {24, 108, 36, "nt", true}, {36, 48, 24, "nt", false},   {48, 24, 64, "nt", true},
      {1, 70, 600, "nt", true},  {100, 130, 40, "ns", false},
  };
  std::mt19937 rng(1);
  for (const GemmCase& g : cases) {
    const std::string l = g.layout;
    // Offsets of one element keep operands off 64-byte alignment, as weights may be.
    std::vector<float> a = random_vec(g.m * g.k + 1, rng), b = random_vec(2 * g.k * g.n + 1, rng);
    std::vector<float> c0 = random_vec(g.m * g.n, rng), bias = random_vec(g.m, rng);
    const std::vector<float> col_bias = random_vec(g.n, rng);
    const float* ap = a.data() + 1;
    // b holds 2 * k * n + 1 values so the "ns" layout fits: its last element sits at offset (k -
    // 1) * 2n + (n - 1) * 2, which is below 2kn.
    const float* bp = b.data() + 1;
    // Element (i, p) of A is ap[i * rsa + p * csa] and element (p, j) of B is bp[p * rsb + j *
    // csb]; "nt" stores B as n rows of k, and "tn" stores A as k rows of m.
    std::ptrdiff_t rsa = g.k, csa = 1, rsb = g.n, csb = 1;
    if (l == "nt") rsb = 1, csb = g.k;
    if (l == "ns") rsb = 2 * g.n, csb = 2;
    if (l == "tn") rsa = 1, csa = g.m;
    std::vector<double> ref(g.m * g.n);
    for (std::size_t i = 0; i < g.m; ++i) {
      for (std::size_t j = 0; j < g.n; ++j) {
        // The reference sums in double and, when accumulating, starts from the prior contents c0
        // that the kernel also receives.
        double s = g.accumulate ? c0[i * g.n + j] : 0.0;
        for (std::size_t p = 0; p < g.k; ++p)
          s += double(ap[i * rsa + p * csa]) * bp[p * rsb + j * csb];
        ref[i * g.n + j] = s;
      }
    }
    for (const KernelTable* kt : variants()) {
      SCOPED_TRACE(std::string(isa_name(kt->isa)) + " " + l + " m=" + std::to_string(g.m) +
                   " n=" + std::to_string(g.n) + " k=" + std::to_string(g.k));
      // One spare element on each side catches writes outside the rows.
      std::vector<float> c(g.m * g.n + 2, NAN);
      // c0 is copied after the leading NaN guard, matching the c.data() + 1 output pointer.
      if (g.accumulate) std::copy(c0.begin(), c0.end(), c.begin() + 1);
      // The same product with B packed once beforehand, as layers do with their weights; the
      // packing writes exactly the size it announces.
      std::vector<float> packed(kt->packed_size(g.n, g.k) + 1, NAN);
      kt->pack_b(g.n, g.k, bp, rsb, csb, packed.data());
      EXPECT_TRUE(std::isnan(packed.back()));
      std::vector<float> cp(g.m * g.n + 2, NAN);
      if (g.accumulate) std::copy(c0.begin(), c0.end(), cp.begin() + 1);
      // Both plain products get identical arguments, so they must agree with ref within the same
      // tolerance.
      kt->gemm(g.m, g.n, g.k, ap, rsa, csa, bp, rsb, csb, c.data() + 1, g.n, g.accumulate);
      kt->gemm_packed(g.m, g.n, g.k, ap, rsa, csa, packed.data(), cp.data() + 1, g.n, g.accumulate);
      // With the bias and the clamp fused; c is never read, so it starts as NaN.
      std::vector<float> cb(g.m * g.n + 2, NAN);
      // Even k turns the clamp on and odd k leaves it off, so both branches run across the cases;
      // k = 64 clamps, k = 257 does not.
      const bool relu = g.k % 2 == 0;
      kt->gemm_bias_act(g.m, g.n, g.k, ap, rsa, csa, bp, rsb, csb, cb.data() + 1, g.n, bias.data(),
                        relu);
      EXPECT_TRUE(std::isnan(cb.front()) && std::isnan(cb.back()));
      // Packed B with a bias per column, as linear layers run; c is never read either.
      std::vector<float> cc(g.m * g.n + 2, NAN);
      kt->gemm_packed_bias(g.m, g.n, g.k, ap, rsa, csa, packed.data(), cc.data() + 1, g.n,
                           col_bias.data());
      EXPECT_TRUE(std::isnan(cc.front()) && std::isnan(cc.back()));
      for (std::size_t i = 0; i < g.m * g.n; ++i) {
        // The fused variants never read c, so their expected value removes the accumulated c0 from
        // ref.
        const double product = ref[i] - (g.accumulate ? c0[i] : 0.0);
        // bias has one value per row of C, indexed by i / n, while col_bias has one per column,
        // indexed by i % n.
        const double sum = product + bias[i / g.n];
        // The tolerance grows with the square root of k: k = 64 gives 1e-5 * 33 = 3.3e-4, and k =
        // 0 gives 1e-5.
        const double tol = 1e-5 * (1.0 + std::sqrt(double(g.k)) * 4);
        ASSERT_NEAR(cb[i + 1], relu ? std::max(sum, 0.0) : sum, tol) << "gemm_bias_act at " << i;
        ASSERT_NEAR(cc[i + 1], product + col_bias[i % g.n], tol) << "gemm_packed_bias at " << i;
      }
      // Each output must keep both NaN guards intact and match the double-precision reference.
      for (const std::vector<float>* out : {&c, &cp}) {
        const char* which = out == &c ? "gemm" : "gemm_packed";
        EXPECT_TRUE(std::isnan(out->front()) && std::isnan(out->back())) << which;
        for (std::size_t i = 0; i < g.m * g.n; ++i) {
          ASSERT_NEAR((*out)[i + 1], ref[i], 1e-5 * (1.0 + std::sqrt(double(g.k)) * 4))
              << which << " at " << i;
        }
      }
    }
  }
}

TEST(RavletKernels, DepthwiseVariantsAgreeWithReference) {
  struct Case {
    // Per case: channels, input height and width, then stride, padding and dilation as height and
    // width pairs; the kernel is always 3 by 3.
    std::size_t c, h, w, sh, sw, ph, pw, dh, dw;
  };
  const Case cases[] = {{3, 5, 7, 1, 1, 1, 1, 1, 1},    {4, 6, 40, 1, 1, 0, 0, 1, 1},
                        {2, 7, 37, 2, 1, 1, 1, 1, 1},   {2, 5, 33, 1, 2, 1, 1, 1, 1},
                        {2, 8, 50, 1, 1, 2, 2, 2, 2},   {1, 3, 3, 1, 1, 1, 1, 1, 1},
                        {16, 2, 257, 1, 1, 1, 1, 1, 1}, {2, 4, 20, 1, 1, 1, 3, 1, 1}};
  std::mt19937 rng(2);
  for (const Case& k : cases) {
    // A 3-tap kernel with dilation d spans 2d + 1 inputs; for h = 7, p = 1, d = 1 and s = 2 this
    // gives (7 + 2 - 2 - 1) / 2 + 1 = 4.
    auto out_size = [](std::size_t in, std::size_t s, std::size_t p, std::size_t d) {
      return (in + 2 * p - 2 * d - 1) / s + 1;
    };
    const std::size_t ho = out_size(k.h, k.sh, k.ph, k.dh), wo = out_size(k.w, k.sw, k.pw, k.dw);
    // w has one extra leading value and is passed from w.data() + 1, so the weights start off
    // alignment.
    std::vector<float> x = random_vec(k.c * k.h * k.w, rng), w = random_vec(k.c * 9 + 1, rng),
                       bias = random_vec(k.c, rng);
    std::vector<double> ref(k.c * ho * wo);
    for (std::size_t c = 0; c < k.c; ++c)
      for (std::size_t oh = 0; oh < ho; ++oh)
        for (std::size_t ow = 0; ow < wo; ++ow) {
          double s = bias[c];
          for (std::size_t kh = 0; kh < 3; ++kh)
            for (std::size_t kw = 0; kw < 3; ++kw) {
              // Signed arithmetic lets padding produce negative indices; taps that land outside
              // the input are skipped, which acts as zero padding.
              const long ih = long(oh * k.sh + kh * k.dh) - long(k.ph);
              const long iw = long(ow * k.sw + kw * k.dw) - long(k.pw);
              if (ih < 0 || iw < 0 || ih >= long(k.h) || iw >= long(k.w)) continue;
              s += double(w[1 + c * 9 + kh * 3 + kw]) * x[(c * k.h + ih) * k.w + iw];
            }
          ref[(c * ho + oh) * wo + ow] = s;
        }
    for (const KernelTable* kt : variants()) {
      SCOPED_TRACE(std::string(isa_name(kt->isa)) + " w=" + std::to_string(k.w));
      std::vector<float> out(ref.size() + 1, NAN);
      Depthwise3x3Args args{x.data(), w.data() + 1, bias.data(), out.data(), k.h,  k.w,  ho,
                            wo,       k.sh,         k.sw,        k.ph,       k.pw, k.dh, k.dw};
      // Passing 0 and k.c must fill every channel, because the whole of ref is compared.
      kt->depthwise3x3(args, 0, k.c);
      // The NaN after the last output catches writes past the end.
      EXPECT_TRUE(std::isnan(out.back()));
      for (std::size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(out[i], ref[i], 1e-5) << "at " << i;
    }
  }
}

// The Winograd transforms, F(2, 3) and F(4, 3), against their matrices: rows whose tiles
// start before the row, end after it or lie wholly inside, for tile counts around every
// vector width.
TEST(RavletKernels, WinogradTransformsAgreeWithTheirMatrices) {
  // B^T (inputs to planes) and A^T (products to outputs) of each tile size.
  const std::vector<std::vector<double>> bt2 = {
      {1, 0, -1, 0}, {0, 1, 1, 0}, {0, -1, 1, 0}, {0, 1, 0, -1}};
  // F(2, 3) uses 4 planes per tile and F(4, 3) uses 6, which is why planes is tile + 2.
  const std::vector<std::vector<double>> at2 = {{1, 1, 1, 0}, {0, 1, -1, -1}};
  const std::vector<std::vector<double>> bt4 = {{4, 0, -5, 0, 1, 0},  {0, -4, -4, 1, 1, 0},
                                                {0, 4, -4, -1, 1, 0}, {0, -2, -1, 2, 1, 0},
                                                {0, 2, -1, -2, 1, 0}, {0, 4, 0, -5, 0, 1}};
  const std::vector<std::vector<double>> at4 = {
      {1, 1, 1, 1, 1, 0}, {0, 1, -1, 2, -2, 0}, {0, 1, 1, 4, 4, 0}, {0, 1, -1, 8, -8, 1}};
  const struct {
    std::size_t width, tiles;
    // left is how far the first tile starts before the row, so tile t, tap j reads row[tile * t +
    // j - left].
    std::ptrdiff_t left;
  } cases[] = {{2, 1, 1},   {3, 2, 1},    {8, 4, 1},    {16, 8, 0},  {34, 17, 1},
               {64, 32, 1}, {66, 32, 0},  {70, 37, 3},  {40, 24, 2}, {5, 1, 0},
               {64, 16, 1}, {130, 33, 5}, {200, 50, 2}, {9, 3, 0}};
  std::mt19937 rng(7);
  for (const std::size_t tile : {2u, 4u}) {
    const auto& bt = tile == 2 ? bt2 : bt4;
    const auto& at = tile == 2 ? at2 : at4;
    const std::size_t planes = tile + 2;
    for (const auto& c : cases) {
      const std::vector<float> row = random_vec(c.width, rng);
      // The destination planes are c.tiles + 3 apart, leaving a 3-element NaN gap after each
      // plane.
      const std::size_t plane = c.tiles + 3;  // a gap between planes that a write past would hit
      std::vector<double> ref(planes * c.tiles);
      for (std::size_t t = 0; t < c.tiles; ++t) {
        for (std::size_t q = 0; q < planes; ++q) {
          double sum = 0.0;
          for (std::size_t j = 0; j < planes; ++j) {
            // Taps before the row or past its end contribute nothing; with tile 2, left 1 and t =
            // 0, tap 0 reads index -1 and is skipped.
            const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(tile * t + j) - c.left;
            if (i >= 0 && i < static_cast<std::ptrdiff_t>(c.width)) sum += bt[q][j] * row[i];
          }
          // Planes are stored plane-major: plane q of tile t sits at q * tiles + t.
          ref[q * c.tiles + t] = sum;
        }
      }
      // The output transform of those planes, as products, with a bias and the clamp.
      const float bias = 0.25f;
      // The reference adds bias and clamps at zero, matching the true passed to the output
      // transform.
      std::vector<double> out(tile * c.tiles);
      for (std::size_t i = 0; i < c.tiles; ++i) {
        for (std::size_t j = 0; j < tile; ++j) {
          double sum = bias;
          for (std::size_t q = 0; q < planes; ++q) sum += at[j][q] * ref[q * c.tiles + i];
          out[tile * i + j] = std::max(0.0, sum);
        }
      }
      for (const KernelTable* kt : variants()) {
        SCOPED_TRACE(std::string(isa_name(kt->isa)) + " tile " + std::to_string(tile) + " width " +
                     std::to_string(c.width) + " tiles " + std::to_string(c.tiles) + " left " +
                     std::to_string(c.left));
        // The planes are prefilled with NaN, so any unwritten or overrun element shows up in the
        // check below.
        std::vector<float> v(planes * plane, NAN);
        (tile == 2 ? kt->winograd_input : kt->winograd4_input)(row.data(), c.left, c.width, c.tiles,
                                                               v.data(), plane);
        std::vector<float> m(planes * c.tiles);
        for (std::size_t q = 0; q < planes; ++q) {
          for (std::size_t t = 0; t < plane; ++t) {
            const float got = v[q * plane + t];
            // Entries in the gap past each plane's tiles must still be NaN.
            if (t >= c.tiles) {
              ASSERT_TRUE(std::isnan(got)) << "written past plane " << q;
              continue;
            }
            ASSERT_NEAR(got, ref[q * c.tiles + t], 4e-6) << "plane " << q << " tile " << t;
            // The kernel's own planes are packed with no gap into m and fed to the output
            // transform, so it is checked on what the input transform produced.
            m[q * c.tiles + t] = got;
          }
        }
        std::vector<float> y(tile * c.tiles + 1, NAN);
        (tile == 2 ? kt->winograd_output : kt->winograd4_output)(m.data(), c.tiles, c.tiles, bias,
                                                                 true, y.data());
        ASSERT_TRUE(std::isnan(y.back()));
        // The output tolerance is 1e-4, wider than the 4e-6 used for the planes.
        for (std::size_t i = 0; i < tile * c.tiles; ++i) ASSERT_NEAR(y[i], out[i], 1e-4) << i;
      }
    }
  }
}

TEST(RavletKernels, ElementwiseVariantsAgreeWithPortableAndLibm) {
  std::mt19937 rng(3);
  std::vector<float> x = random_vec(203, rng, 6.0f);
  // Besides 203 random values with spread 6, ten fixed inputs are added: around the exp clamp
  // bounds, zero, a tiny value and large magnitudes.
  for (float v : {-100.0f, -88.5f, -87.0f, -0.3f, 0.0f, 1e-4f, 0.6f, 0.65f, 88.0f, 100.0f})
    x.push_back(v);
  const KernelTable* portable = kernels_for(Isa::kPortable);
  struct Fn {
    const char* name;
    // A pointer to the KernelTable member, so one loop can test each function in every table.
    UnaryFn KernelTable::*fn;
    double (*ref)(double);
  };
  // The exp reference clamps its input to [-87, 88], so -100 and 100 are compared against exp(-87)
  // and exp(88).
  const Fn fns[] = {
      {"exp", &KernelTable::exp, [](double v) { return std::exp(std::clamp(v, -87.0, 88.0)); }},
      {"sigmoid", &KernelTable::sigmoid, [](double v) { return 1 / (1 + std::exp(-v)); }},
      {"tanh", &KernelTable::tanh, [](double v) { return std::tanh(v); }},
      {"silu", &KernelTable::silu, [](double v) { return v / (1 + std::exp(-v)); }},
  };
  for (const Fn& f : fns) {
    // The portable result is checked against the double-precision reference first, then used as
    // the baseline for the other tables.
    std::vector<float> base = x;
    (portable->*f.fn)(base.data(), base.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double r = f.ref(x[i]);
      // The bound is relative, 4e-7 of the reference, plus an absolute 1e-7 for every function
      // except exp.
      ASSERT_NEAR(base[i], r, 4e-7 * std::abs(r) + 1e-30 + (f.fn == &KernelTable::exp ? 0 : 1e-7))
          << f.name << "(" << x[i] << ")";
    }
    for (const KernelTable* kt : variants()) {
      // Each table must match the portable output within 2e-7 relative, which is tighter than the
      // bound against the reference.
      std::vector<float> y = x;
      (kt->*f.fn)(y.data(), y.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_NEAR(y[i], base[i], 2e-7 * std::abs(base[i]) + 1e-30)
            << isa_name(kt->isa) << " " << f.name << "(" << x[i] << ")";
      }
    }
  }
}

TEST(RavletKernels, GruGatesVariantsAgreeWithFormula) {
  std::mt19937 rng(4);
  // Several sequences per call, as a recurrent layer steps its whole batch; the spare
  // element after h must stay untouched.
  for (std::size_t rows : {1u, 3u}) {
    // Hidden sizes 1, 7, 16, 37 and 64 fall both on and off multiples, hitting the tails.
    for (std::size_t hidden : {1u, 7u, 16u, 37u, 64u}) {
      // Each row holds 3 * hidden gate values; the reference reads them as r, then z, then n.
      std::vector<float> gi = random_vec(3 * hidden * rows, rng, 2.0f),
                         gh = random_vec(3 * hidden * rows, rng, 2.0f);
      std::vector<float> h0 = random_vec(hidden * rows, rng);
      std::vector<double> ref(hidden * rows);
      auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
      for (std::size_t b = 0; b < rows; ++b) {
        const float* i = gi.data() + 3 * hidden * b;
        const float* g = gh.data() + 3 * hidden * b;
        for (std::size_t j = 0; j < hidden; ++j) {
          // The reset and update gates add the input-side and hidden-side values; the candidate
          // scales only the hidden-side third block by r.
          const double r = sig(i[j] + g[j]), z = sig(i[hidden + j] + g[hidden + j]);
          const double n = std::tanh(i[2 * hidden + j] + r * g[2 * hidden + j]);
          // The new state blends the candidate and the old state: (1 - z) * n + z * h0.
          ref[b * hidden + j] = (1 - z) * n + z * h0[b * hidden + j];
        }
      }
      for (const KernelTable* kt : variants()) {
        std::vector<float> h = h0;
        h.push_back(NAN);
        // gru_gates updates h in place for all rows; the appended NaN must stay NaN.
        kt->gru_gates(gi.data(), gh.data(), h.data(), hidden, rows);
        EXPECT_TRUE(std::isnan(h.back()));
        for (std::size_t j = 0; j < hidden * rows; ++j) {
          ASSERT_NEAR(h[j], ref[j], 1e-6)
              << isa_name(kt->isa) << " rows=" << rows << " hidden=" << hidden << " at " << j;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ravlet
