#pragma once

// What the FFT's translation units share: complex arithmetic on SSE pairs, twiddle and factor
// tables, the pass and transform classes, and the cost model's entry points. Not part of the
// dsp interface.
//
// Why the transform is our own: every length a model can ask for (1411 = 17 * 83 at 44.1 kHz,
// primes), with no allocation or lock per call and plans shared between threads, fast enough
// that the STFT stays a small share of a frame (docs/decisions.md). A plan picks between
// closed-form passes (radix 2, 3, 4, 5, 7 and 8), a matrix pass for other odd primes up to
// kMaxDirectRadix, and Bluestein's chirp convolution, by an estimate of their cost fitted to
// timings on this hardware (fft_plan.cpp; the measurements behind it are in docs/perf.md).
// SSE2 is part of the x86-64 baseline, so the passes need no dispatch.

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "zor/dsp/fft.h"

namespace zor::dsp::fft_impl {

inline Complex mul(Complex a, Complex b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline Complex conj(Complex a) { return {a.re, -a.im}; }

// e^(-i pi num / den), phase reduced exactly in integers before going to floating point.
inline Complex unit(std::uint64_t num, std::uint64_t den) {
  const double phase =
      -std::numbers::pi * static_cast<double>(num % (2 * den)) / static_cast<double>(den);
  return {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
}

// Odd primes up to this bound run directly, each in one pass of our own; a length with
// a larger prime factor, or one where the cost estimate below favours it, runs Bluestein's
// chirp convolution instead.
inline constexpr std::size_t kMaxDirectRadix = 127;

// ---- Cost model (fft_plan.cpp) ------------------------------------------------------------

bool seven_smooth(std::size_t l);
// Estimated time of the direct passes for length m with these radices.
double direct_cost(std::size_t m, const std::vector<std::size_t>& radices);
// Estimated time of Bluestein through a convolution of length l.
double bluestein_cost(std::size_t l);
// Bluestein's convolution length for m: the estimated cheapest 7-smooth length >= 2m - 1, up
// to 4m, which holds a power of two.
std::size_t bluestein_length(std::size_t m);

// ---- Complex values on SSE pairs ----------------------------------------------------------

// Two complex values (re, im, re, im) in one SSE register (part of the x86-64 baseline).
using Complex2 = __m128;
inline Complex2 load(const Complex* p) { return _mm_loadu_ps(reinterpret_cast<const float*>(p)); }
inline void store(Complex* p, Complex2 v) { _mm_storeu_ps(reinterpret_cast<float*>(p), v); }
// One complex value in the low half, zero above: the odd one out of a vector loop runs the
// same code on half a register.
inline Complex2 load_low(const Complex* p) {
  return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p)));
}
inline void store_low(Complex* p, Complex2 v) { _mm_storel_pi(reinterpret_cast<__m64*>(p), v); }
inline void store_high(Complex* p, Complex2 v) { _mm_storeh_pi(reinterpret_cast<__m64*>(p), v); }
inline Complex2 swap_parts(Complex2 z) { return _mm_shuffle_ps(z, z, _MM_SHUFFLE(2, 3, 0, 1)); }
// The two complex values in the other order.
inline Complex2 reversed(Complex2 z) { return _mm_shuffle_ps(z, z, _MM_SHUFFLE(1, 0, 3, 2)); }
// i z = (-im, re) for both values.
inline Complex2 times_i(Complex2 z) {
  return _mm_mul_ps(swap_parts(z), _mm_set_ps(1.0f, -1.0f, 1.0f, -1.0f));
}
// z w for both values, w given as (w.re, w.re, ...) and (-w.im, w.im, ...); z conj(w) when
// `conjugate`.
inline Complex2 times(Complex2 z, Complex2 wr, Complex2 wi, bool conjugate) {
  const Complex2 direct = _mm_mul_ps(z, wr), cross = _mm_mul_ps(swap_parts(z), wi);
  return conjugate ? _mm_sub_ps(direct, cross) : _mm_add_ps(direct, cross);
}
inline Complex2 conjugated(Complex2 z) {
  return _mm_xor_ps(z, _mm_set_ps(-0.0f, 0.0f, -0.0f, 0.0f));
}
inline Complex2 scaled(Complex2 z, float c) { return _mm_mul_ps(z, _mm_set1_ps(c)); }

// z times the root W_4 of the direction: -i z forward, +i z inverse; a sign flip after the
// swap, no multiplication.
template <bool Inverse>
inline Complex2 quarter_turn(Complex2 z) {
  const Complex2 sign =
      Inverse ? _mm_set_ps(0.0f, -0.0f, 0.0f, -0.0f) : _mm_set_ps(-0.0f, 0.0f, -0.0f, 0.0f);
  return _mm_xor_ps(swap_parts(z), sign);
}

// ---- Factor tables ------------------------------------------------------------------------

// Pointwise factors f[k] are stored for the vector multiply as (f.re, f.re) in wr and
// (-f.im, f.im) in wi, so they multiply (re, im) pairs without shuffling.
inline void put_factor(float* wr, float* wi, Complex f) {
  wr[0] = wr[1] = f.re;
  wi[0] = -f.im;
  wi[1] = f.im;
}

// y[k] = x[k] f[k], or x[k] conj(f[k]) when `conjugate`, for k < count; x == y works.
[[gnu::always_inline]] inline void multiply_factors(const Complex* x, Complex* y, std::size_t count,
                                                    const float* wr, const float* wi,
                                                    bool conjugate) {
  std::size_t k = 0;
  for (; k + 2 <= count; k += 2)
    store(y + k, times(load(x + k), _mm_loadu_ps(wr + 2 * k), _mm_loadu_ps(wi + 2 * k), conjugate));
  if (k < count) {
    const Complex f = {wr[2 * k], wi[2 * k + 1]};
    y[k] = mul(x[k], conjugate ? conj(f) : f);
  }
}

// Rows [row * len, (row + 1) * len) hold the factors e^(-2 pi i row k / n) for k < len.
struct Twiddles {
  Twiddles(std::size_t rows, std::size_t len, std::size_t n) : len(len) {
    wr.resize(rows * 2 * len);
    wi.resize(rows * 2 * len);
    for (std::size_t row = 0; row < rows; ++row)
      for (std::size_t k = 0; k < len; ++k) {
        const std::size_t i = (row * len + k) * 2;
        put_factor(&wr[i], &wi[i], unit(2 * std::uint64_t{row} * k, n));
      }
  }
  // x[k] *= factor k of `row`, for k < len.
  void apply(Complex* x, std::size_t row, bool inverse) const { apply(x, row, len, inverse); }
  // The same for k < count (count <= len).
  void apply(Complex* x, std::size_t row, std::size_t count, bool inverse) const {
    multiply_factors(x, x, count, wr.data() + row * 2 * len, wi.data() + row * 2 * len, inverse);
  }
  // x[k] *= factor `column` of `row`, for k < count.
  void scale(Complex* x, std::size_t count, std::size_t row, std::size_t column,
             bool inverse) const {
    const std::size_t at = (row * len + column) * 2;
    const Complex2 r = _mm_set1_ps(wr[at]), i = _mm_set_ps(wi[at + 1], wi[at], wi[at + 1], wi[at]);
    std::size_t k = 0;
    for (; k + 2 <= count; k += 2) store(x + k, times(load(x + k), r, i, inverse));
    if (k < count) {
      const Complex w = {wr[at], wi[at + 1]};
      x[k] = mul(x[k], inverse ? conj(w) : w);
    }
  }
  std::size_t len;
  std::vector<float> wr, wi;
};

// A row of arbitrary pointwise factors (Bluestein's chirp and kernel spectrum).
struct Factors {
  Factors() = default;
  explicit Factors(const std::vector<Complex>& f) : wr(2 * f.size()), wi(2 * f.size()) {
    for (std::size_t k = 0; k < f.size(); ++k) put_factor(&wr[2 * k], &wi[2 * k], f[k]);
  }
  template <bool Conjugate>
  void multiply(const Complex* x, Complex* y, std::size_t count) const {
    multiply_factors(x, y, count, wr.data(), wi.data(), Conjugate);
  }
  std::vector<float> wr, wi;
};

// ---- Passes (fft_passes.cpp) --------------------------------------------------------------

// cos and sin of -2 pi q r / p for q, r in 1 .. p / 2, row-major; the matrices are symmetric.
struct PrimeMatrix {
  explicit PrimeMatrix(std::size_t prime) : p(prime) {
    const std::size_t half = p / 2;
    cos.resize(half * half);
    sin.resize(half * half);
    for (std::size_t q = 1; q <= half; ++q)
      for (std::size_t r = 1; r <= half; ++r) {
        const Complex w = unit(2 * std::uint64_t{q * r % p}, p);
        cos[(q - 1) * half + r - 1] = w.re;
        sin[(q - 1) * half + r - 1] = w.im;
      }
  }
  std::size_t p;
  std::vector<float> cos, sin;
};

// One radix-r pass with its butterfly matrix for odd r.
struct Radix {
  explicit Radix(std::size_t r) : r(r) {
    if (r > 7) matrix = std::make_unique<PrimeMatrix>(r);
  }
  void run(const Complex* in, std::size_t is, Complex* out, std::size_t os, std::size_t count,
           bool inverse) const;
  std::size_t r;
  std::unique_ptr<PrimeMatrix> matrix;
};

// Complex DFT of a 7-smooth length n in Stockham passes with the closed-form butterflies:
// pass i (radix r, stride s = product of the radices before it, m = n / (s r)) computes
//   y[q + s (r p + j)] = W_(r m)^(j p) sum_k x[q + s (p + k m)] W_r^(j k),  q < s, p < m,
// so the output lands in natural order with no reordering pass, each pass reads and writes
// every value once with its twiddles fused in. The first pass (s = 1) vectorises across p,
// storing the two halves of each result register apart; the others across q. A power-of-two
// radix goes first so that every later stride is even and their vector loops have no tail;
// radix 8 before 4 and 2, as it takes fewer passes (measured slightly faster on 1536 and 960).
class SmoothDft {
 public:
  static bool handles(std::size_t n) { return seven_smooth(n); }
  explicit SmoothDft(std::size_t n);
  std::size_t scratch_size() const { return n_; }
  // in and out must not overlap; scratch holds scratch_size() values.
  void run(const Complex* in, Complex* out, bool inverse, Complex* scratch) const;

 private:
  struct Pass {
    std::size_t r, m, s;
    std::vector<float> twiddles;
  };
  template <bool Inverse>
  static void run_pass(const Pass& pass, const Complex* x, Complex* y);
  template <std::size_t R, bool Inverse>
  static void radix_pass(const Pass& pass, const Complex* x, Complex* y);

  std::size_t n_;
  std::vector<Pass> passes_;  // first to last
};

// Complex DFT of any length m without allocation in the transform, in vector loops of our own:
// SmoothDft for 7-smooth lengths; otherwise closed-form radix 2, 3, 4, 5 and 7 passes and the
// matrix form for every odd prime up to kMaxDirectRadix, or Bluestein's chirp convolution for a
// larger prime factor.
//
// Besides SmoothDft: m = B N. The inner part computes the N-point transforms of the B interleaved
// sequences x[b + B j] all at once in Stockham passes whose inner loop runs over the B (and later
// more) contiguous sequences; the outer part combines them by decimation in time in passes over
// rows of contiguous values. Splitting near sqrt(m) keeps both loops long. Between the two, a
// scatter puts each sequence's spectrum where the outer passes expect it.
class ComplexDft {
 public:
  // The factorisation and the choice of path (fft_plan.cpp).
  explicit ComplexDft(std::size_t m, detail::FftPath path = detail::FftPath::kEstimated);
  ~ComplexDft();

  bool uses_bluestein() const { return bluestein_; }

  std::size_t scratch_size() const {
    if (smooth_) return smooth_->scratch_size();
    return bluestein_ ? 2 * l_ + conv_->scratch_size() : 2 * m_;
  }

  // in and out must not overlap; scratch holds scratch_size() values. With real_input (in has
  // zero imaginary parts), the last outer pass computes only the columns c <= sub / 2 of its
  // rows: the spectrum being Hermitian, the others mirror them (see mirror_period()). That
  // halves the costliest pass of an odd real length such as 17 * 83.
  void run(const Complex* in, Complex* out, bool inverse, Complex* scratch,
           bool real_input = false) const;

  // After run() with real_input: out[k] is X_k where k % mirror_period() <= mirror_period() / 2,
  // conj(out[m - k]) elsewhere. 1 when every out[k] is X_k.
  std::size_t mirror_period() const {
    return smooth_ || bluestein_ || outer_.empty() ? 1 : outer_.front().sub;
  }

 private:
  struct Outer {
    Radix radix;
    Twiddles twiddles;  // row q: e^(-2 pi i q k / (r sub))
    std::size_t sub;
  };
  struct Inner {
    Radix radix;
    Twiddles twiddles;  // row j, column p: e^(-2 pi i j p / n)
    std::size_t n, s;
  };

  bool bluestein_is_cheaper(const std::vector<std::size_t>& radices) const;
  // Bluestein's chirp convolution (fft_bluestein.cpp).
  void build_bluestein();
  void run_bluestein(const Complex* in, Complex* out, Complex* scratch, bool inverse) const;
  template <bool Inverse>
  void run_bluestein(const Complex* in, Complex* out, Complex* scratch) const;

  std::size_t m_;
  std::unique_ptr<SmoothDft> smooth_;  // for 7-smooth lengths; the members below otherwise
  std::vector<Outer> outer_;           // outermost first
  std::vector<Inner> inner_;
  std::size_t batch_ = 1;             // B
  std::vector<std::size_t> scatter_;  // where sequence q's spectrum goes
  bool bluestein_ = false;
  std::size_t l_ = 0;
  std::unique_ptr<ComplexDft> conv_;  // length L, smooth
  Factors chirp_;                     // e^(-i pi k^2 / m)
  Factors kernel_;                    // spectrum of the conjugate chirp, divided by L
};

}  // namespace zor::dsp::fft_impl
