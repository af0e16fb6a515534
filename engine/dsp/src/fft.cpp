#include "zor/dsp/fft.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <unordered_map>

#include "zor/common/check.h"

namespace zor::dsp {
namespace {

Complex mul(Complex a, Complex b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
Complex conj(Complex a) { return {a.re, -a.im}; }

// e^(-i pi num / den), phase reduced exactly in integers before going to floating point.
Complex unit(std::uint64_t num, std::uint64_t den) {
  const double phase = -std::numbers::pi * static_cast<double>(num % (2 * den)) /
                       static_cast<double>(den);
  return {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
}

// Odd primes up to this bound run directly, each in one pass of our own; a length with
// a larger prime factor, or one where the cost estimate below favours it, runs Bluestein's
// chirp convolution instead.
constexpr std::size_t kMaxDirectRadix = 127;

// Plan-time estimates of a transform's time, for choosing between the direct passes and
// Bluestein and for choosing Bluestein's convolution length; in about ns per forward plus
// inverse pair here. Least-squares fits (relative error) to 7-smooth transforms of 180 to 6174
// points (rms error 9 %) and to 168 odd lengths of 11 to 3195 points with primes up to 127,
// then checked and adjusted on 107 other lengths, odd and even, with both paths forced and timed
// back to back: the plan picks the faster path on all but two of those, each within 4 % of the
// other path. The estimate before this one predated the closed-form passes and kept lengths
// such as 97, 113 and 2 x 97 on the direct passes, about 18 % slower than Bluestein. The half
// last pass of odd real lengths came after the fit and makes their direct path about 13 %
// cheaper than estimated; on the odd lengths timed again, that turns three picks (535, 565,
// 763), each within 7 %.

// Per value, a 7-smooth transform of length l through SmoothDft's passes (8, 4, 2, 3, 5, 7).
double smooth_cost(std::size_t l) {
  double per_value = 1.75;
  for (auto [r, c] : {std::pair{8u, 2.2}, {4u, 1.3}, {2u, 1.05}, {3u, 1.85}, {5u, 2.3},
                      {7u, 3.15}})
    for (; l % r == 0; l /= r) per_value += c;
  return per_value;
}

// The direct passes for length m: a lone prime p is one unvectorised column, about 0.62 p^2
// plus a call's overhead; otherwise, per value, a closed-form radix-2 ... 7 pass costs 3 to 3.8
// and a matrix pass 5.3 + 0.26 p, or 5.3 + 0.4 p over fewer than 8 columns (m / p), too few
// for its blocks of 8.
double direct_cost(std::size_t m, const std::vector<std::size_t>& radices) {
  const double n = static_cast<double>(m);
  if (radices.size() == 1) return 425.0 + 0.62 * n * n;
  double per_value = 0.0;
  for (std::size_t r : radices) {
    switch (r) {
      case 2: per_value += 3.0; break;
      case 3: per_value += 3.2; break;
      case 4: per_value += 3.5; break;
      case 5: per_value += 3.6; break;
      case 7: per_value += 3.75; break;
      default: per_value += 5.3 + (m / r >= 8 ? 0.26 : 0.4) * static_cast<double>(r);
    }
  }
  return n * per_value;
}

// Bluestein through a convolution of length l: a forward and an inverse transform of length l
// per direction and the pointwise products around them.
double bluestein_cost(std::size_t l) {
  return static_cast<double>(l) * (2.0 * smooth_cost(l) + 1.0) + 400.0;
}

bool seven_smooth(std::size_t l) {
  for (std::size_t p : {2u, 3u, 5u, 7u})
    while (l % p == 0) l /= p;
  return l == 1;
}

// Bluestein's convolution length for m: the estimated cheapest 7-smooth length >= 2m - 1, up
// to 4m, which holds a power of two.
std::size_t bluestein_length(std::size_t m) {
  std::size_t best = 0;
  double best_cost = 0.0;
  for (std::size_t l = 2 * m - 1; l <= 4 * m; ++l) {
    if (!seven_smooth(l)) continue;
    const double cost = bluestein_cost(l);
    if (best == 0 || cost < best_cost) best = l, best_cost = cost;
  }
  return best;
}

// Two complex values (re, im, re, im) in one SSE register (part of the x86-64 baseline).
using Pair = __m128;
Pair load(const Complex* p) { return _mm_loadu_ps(reinterpret_cast<const float*>(p)); }
void store(Complex* p, Pair v) { _mm_storeu_ps(reinterpret_cast<float*>(p), v); }
// One complex value in the low half, zero above: the odd one out of a vector loop runs the
// same code on half a register.
Pair load_low(const Complex* p) {
  return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p)));
}
void store_low(Complex* p, Pair v) { _mm_storel_pi(reinterpret_cast<__m64*>(p), v); }
void store_high(Complex* p, Pair v) { _mm_storeh_pi(reinterpret_cast<__m64*>(p), v); }
Pair swap_parts(Pair z) { return _mm_shuffle_ps(z, z, _MM_SHUFFLE(2, 3, 0, 1)); }
// The two complex values in the other order.
Pair reversed(Pair z) { return _mm_shuffle_ps(z, z, _MM_SHUFFLE(1, 0, 3, 2)); }
// i z = (-im, re) for both values.
Pair times_i(Pair z) { return _mm_mul_ps(swap_parts(z), _mm_set_ps(1.0f, -1.0f, 1.0f, -1.0f)); }
// z w for both values, w given as (w.re, w.re, ...) and (-w.im, w.im, ...); z conj(w) when
// `conjugate`.
Pair times(Pair z, Pair wr, Pair wi, bool conjugate) {
  const Pair direct = _mm_mul_ps(z, wr), cross = _mm_mul_ps(swap_parts(z), wi);
  return conjugate ? _mm_sub_ps(direct, cross) : _mm_add_ps(direct, cross);
}
Pair conjugated(Pair z) { return _mm_xor_ps(z, _mm_set_ps(-0.0f, 0.0f, -0.0f, 0.0f)); }
Pair scaled(Pair z, float c) { return _mm_mul_ps(z, _mm_set1_ps(c)); }

// z times the root W_4 of the direction: -i z forward, +i z inverse; a sign flip after the
// swap, no multiplication.
template <bool Inverse>
Pair quarter_turn(Pair z) {
  const Pair sign = Inverse ? _mm_set_ps(0.0f, -0.0f, 0.0f, -0.0f)
                            : _mm_set_ps(-0.0f, 0.0f, -0.0f, 0.0f);
  return _mm_xor_ps(swap_parts(z), sign);
}

// The closed-form DFT of R values held in registers, in place: X_j = sum_k t_k W_R^(j k) with
// W_R = e^(-+2 pi i / R). Each register holds the same row of two columns.
template <std::size_t R, bool Inverse>
[[gnu::always_inline]] inline void butterfly(Pair* t) {
  if constexpr (R == 2) {
    const Pair a = t[0], b = t[1];
    t[0] = _mm_add_ps(a, b);
    t[1] = _mm_sub_ps(a, b);
  } else if constexpr (R == 3) {
    // X1,2 = t0 - (t1 + t2) / 2 -+ i sin(pi / 3) (t1 - t2).
    const Pair s = _mm_add_ps(t[1], t[2]);
    const Pair d = quarter_turn<Inverse>(scaled(_mm_sub_ps(t[1], t[2]), 0.86602540378443865f));
    const Pair m = _mm_sub_ps(t[0], scaled(s, 0.5f));
    t[0] = _mm_add_ps(t[0], s);
    t[1] = _mm_add_ps(m, d);
    t[2] = _mm_sub_ps(m, d);
  } else if constexpr (R == 4) {
    const Pair s02 = _mm_add_ps(t[0], t[2]), d02 = _mm_sub_ps(t[0], t[2]);
    const Pair s13 = _mm_add_ps(t[1], t[3]);
    const Pair d13 = quarter_turn<Inverse>(_mm_sub_ps(t[1], t[3]));
    t[0] = _mm_add_ps(s02, s13);
    t[2] = _mm_sub_ps(s02, s13);
    t[1] = _mm_add_ps(d02, d13);
    t[3] = _mm_sub_ps(d02, d13);
  } else if constexpr (R == 5) {
    // Conjugate pairs folded: a_k = t_k + t_(5-k), b_k = t_k - t_(5-k), X_j and X_(5-j) share
    // the cosine sum and differ in the sign of the sine sum.
    constexpr float c1 = 0.30901699437494742f, c2 = -0.80901699437494742f;  // cos 2pi/5, 4pi/5
    constexpr float s1 = 0.95105651629515357f, s2 = 0.58778525229247313f;   // sin 2pi/5, 4pi/5
    const Pair a1 = _mm_add_ps(t[1], t[4]), b1 = _mm_sub_ps(t[1], t[4]);
    const Pair a2 = _mm_add_ps(t[2], t[3]), b2 = _mm_sub_ps(t[2], t[3]);
    const Pair x0 = _mm_add_ps(t[0], _mm_add_ps(a1, a2));
    const Pair e1 = _mm_add_ps(t[0], _mm_add_ps(scaled(a1, c1), scaled(a2, c2)));
    const Pair e2 = _mm_add_ps(t[0], _mm_add_ps(scaled(a1, c2), scaled(a2, c1)));
    const Pair o1 = quarter_turn<Inverse>(_mm_add_ps(scaled(b1, s1), scaled(b2, s2)));
    const Pair o2 = quarter_turn<Inverse>(_mm_sub_ps(scaled(b1, s2), scaled(b2, s1)));
    t[0] = x0;
    t[1] = _mm_add_ps(e1, o1);
    t[4] = _mm_sub_ps(e1, o1);
    t[2] = _mm_add_ps(e2, o2);
    t[3] = _mm_sub_ps(e2, o2);
  } else if constexpr (R == 7) {
    // As for 5, with three cosine and three sine sums; C[r] = cos(2 pi r / 7),
    // S[r] = sin(2 pi r / 7).
    constexpr float C[7] = {1.0f, 0.62348980185873353f, -0.22252093395631440f,
                            -0.90096886790241913f, -0.90096886790241913f,
                            -0.22252093395631440f, 0.62348980185873353f};
    constexpr float S[7] = {0.0f, 0.78183148246802981f, 0.97492791218182361f,
                            0.43388373911755812f, -0.43388373911755812f,
                            -0.97492791218182361f, -0.78183148246802981f};
    Pair a[3], b[3];
    Pair x0 = t[0];
    for (std::size_t k = 0; k < 3; ++k) {
      a[k] = _mm_add_ps(t[k + 1], t[6 - k]);
      b[k] = _mm_sub_ps(t[k + 1], t[6 - k]);
      x0 = _mm_add_ps(x0, a[k]);
    }
    Pair e[3], o[3];
    for (std::size_t j = 0; j < 3; ++j) {
      e[j] = t[0];
      o[j] = _mm_setzero_ps();
      for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t r = (j + 1) * (k + 1) % 7;
        e[j] = _mm_add_ps(e[j], scaled(a[k], C[r]));
        o[j] = _mm_add_ps(o[j], scaled(b[k], S[r]));
      }
      o[j] = quarter_turn<Inverse>(o[j]);
    }
    t[0] = x0;
    for (std::size_t j = 0; j < 3; ++j) {
      t[j + 1] = _mm_add_ps(e[j], o[j]);
      t[6 - j] = _mm_sub_ps(e[j], o[j]);
    }
  } else if constexpr (R == 8) {
    // Two radix-4 halves over the even and odd rows, joined with W_8^j.
    Pair e[4] = {t[0], t[2], t[4], t[6]}, o[4] = {t[1], t[3], t[5], t[7]};
    butterfly<4, Inverse>(e);
    butterfly<4, Inverse>(o);
    constexpr float h = 0.70710678118654752f;
    const Pair r1 = quarter_turn<Inverse>(o[1]), r3 = quarter_turn<Inverse>(o[3]);
    o[1] = scaled(_mm_add_ps(o[1], r1), h);
    o[2] = quarter_turn<Inverse>(o[2]);
    o[3] = scaled(_mm_sub_ps(r3, o[3]), h);
    for (std::size_t j = 0; j < 4; ++j) {
      t[j] = _mm_add_ps(e[j], o[j]);
      t[j + 4] = _mm_sub_ps(e[j], o[j]);
    }
  }
}

// Radix-R columns: input row k (k < R) starts at in + k * is, output row j at out + j * os;
// all inputs of a column pair are read before any output is written, so in == out with
// is == os works in place.
template <std::size_t R, bool Inverse>
void columns(const Complex* in, std::size_t is, Complex* out, std::size_t os, std::size_t count) {
  Pair t[R];
  std::size_t k = 0;
  for (; k + 2 <= count; k += 2) {
    for (std::size_t r = 0; r < R; ++r) t[r] = load(in + r * is + k);
    butterfly<R, Inverse>(t);
    for (std::size_t r = 0; r < R; ++r) store(out + r * os + k, t[r]);
  }
  if (k < count) {
    for (std::size_t r = 0; r < R; ++r) t[r] = load_low(in + r * is + k);
    butterfly<R, Inverse>(t);
    for (std::size_t r = 0; r < R; ++r) store_low(out + r * os + k, t[r]);
  }
}

template <std::size_t R>
void columns(const Complex* in, std::size_t is, Complex* out, std::size_t os, std::size_t count,
             bool inverse) {
  if (inverse)
    columns<R, true>(in, is, out, os, count);
  else
    columns<R, false>(in, is, out, os, count);
}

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

// Odd radix p, X_j = sum_k t_k W_p^(k j). Pairing k with p - k and j with p - j (conjugate
// roots) quarters the multiplications: with a_k = t_k + t_(p-k) and b_k = t_k - t_(p-k),
// X_j = t_0 + sum_k cos_kj a_k + i sum_k sin_kj b_k and X_(p-j) the same with -i. Both sums
// are real matrices times complex vectors, so they vectorise whatever the interleaving of
// real and imaginary parts: across columns in blocks of 2V, the accumulators of one j in
// registers.
template <std::size_t V>
void odd_columns(const Complex* in, std::size_t is, Complex* out, std::size_t os,
                 const PrimeMatrix& mat, bool inverse) {
  const std::size_t p = mat.p, half = p / 2;
  Pair a[kMaxDirectRadix / 2][V], b[kMaxDirectRadix / 2][V], t0[V], x0[V];
  for (std::size_t v = 0; v < V; ++v) t0[v] = x0[v] = load(in + 2 * v);
  for (std::size_t k = 1; k <= half; ++k)
    for (std::size_t v = 0; v < V; ++v) {
      const Pair lo = load(in + k * is + 2 * v), hi = load(in + (p - k) * is + 2 * v);
      a[k - 1][v] = _mm_add_ps(lo, hi);
      b[k - 1][v] = _mm_sub_ps(lo, hi);
      x0[v] = _mm_add_ps(x0[v], a[k - 1][v]);
    }
  for (std::size_t v = 0; v < V; ++v) store(out + 2 * v, x0[v]);
  for (std::size_t j = 0; j < half; ++j) {
    Pair s[V], u[V];
    for (std::size_t v = 0; v < V; ++v) {
      s[v] = t0[v];
      u[v] = _mm_setzero_ps();
    }
    const float* c = mat.cos.data() + j * half;
    const float* sn = mat.sin.data() + j * half;
    for (std::size_t k = 0; k < half; ++k) {
      const Pair ck = _mm_set1_ps(c[k]), sk = _mm_set1_ps(sn[k]);
      for (std::size_t v = 0; v < V; ++v) {
        s[v] = _mm_add_ps(s[v], _mm_mul_ps(ck, a[k][v]));
        u[v] = _mm_add_ps(u[v], _mm_mul_ps(sk, b[k][v]));
      }
    }
    // The inverse uses the conjugate roots: the sine sum changes sign.
    std::size_t plus = j + 1, minus = p - j - 1;
    if (inverse) std::swap(plus, minus);
    for (std::size_t v = 0; v < V; ++v) {
      const Pair iu = times_i(u[v]);
      store(out + plus * os + 2 * v, _mm_add_ps(s[v], iu));
      store(out + minus * os + 2 * v, _mm_sub_ps(s[v], iu));
    }
  }
}

// One column, the accumulators running across j (the compiler vectorises these loops).
void odd_column(const Complex* in, std::size_t is, Complex* out, std::size_t os,
                const PrimeMatrix& mat, bool inverse) {
  constexpr std::size_t kHalf = kMaxDirectRadix / 2;
  const std::size_t p = mat.p, half = p / 2;
  float ar[kHalf], ai[kHalf], br[kHalf], bi[kHalf], sr[kHalf], si[kHalf], ur[kHalf], ui[kHalf];
  const Complex t0 = in[0];
  Complex x0 = t0;
  for (std::size_t k = 1; k <= half; ++k) {
    const Complex lo = in[k * is], hi = in[(p - k) * is];
    ar[k - 1] = lo.re + hi.re;
    ai[k - 1] = lo.im + hi.im;
    br[k - 1] = lo.re - hi.re;
    bi[k - 1] = lo.im - hi.im;
    x0.re += ar[k - 1];
    x0.im += ai[k - 1];
  }
  std::fill(sr, sr + half, t0.re);
  std::fill(si, si + half, t0.im);
  std::fill(ur, ur + half, 0.0f);
  std::fill(ui, ui + half, 0.0f);
  for (std::size_t k = 0; k < half; ++k) {
    const float* c = mat.cos.data() + k * half;
    const float* sn = mat.sin.data() + k * half;
    for (std::size_t j = 0; j < half; ++j) {
      sr[j] += c[j] * ar[k];
      si[j] += c[j] * ai[k];
      ur[j] += sn[j] * br[k];
      ui[j] += sn[j] * bi[k];
    }
  }
  out[0] = x0;
  for (std::size_t j = 0; j < half; ++j) {
    std::size_t plus = j + 1, minus = p - j - 1;
    if (inverse) std::swap(plus, minus);
    out[plus * os] = {sr[j] - ui[j], si[j] + ur[j]};
    out[minus * os] = {sr[j] + ui[j], si[j] - ur[j]};
  }
}

void odd_radix(const Complex* in, std::size_t is, Complex* out, std::size_t os,
               std::size_t count, const PrimeMatrix& mat, bool inverse) {
  std::size_t k = 0;
  for (; k + 8 <= count; k += 8) odd_columns<4>(in + k, is, out + k, os, mat, inverse);
  for (; k + 2 <= count; k += 2) odd_columns<1>(in + k, is, out + k, os, mat, inverse);
  for (; k < count; ++k) odd_column(in + k, is, out + k, os, mat, inverse);
}

// One radix-r pass with its butterfly matrix for odd r.
struct Radix {
  explicit Radix(std::size_t r) : r(r) {
    if (r > 7) matrix = std::make_unique<PrimeMatrix>(r);
  }
  void run(const Complex* in, std::size_t is, Complex* out, std::size_t os, std::size_t count,
           bool inverse) const {
    switch (r) {
      case 2: columns<2>(in, is, out, os, count, inverse); break;
      case 3: columns<3>(in, is, out, os, count, inverse); break;
      case 4: columns<4>(in, is, out, os, count, inverse); break;
      case 5: columns<5>(in, is, out, os, count, inverse); break;
      case 7: columns<7>(in, is, out, os, count, inverse); break;
      default: odd_radix(in, is, out, os, count, *matrix, inverse);
    }
  }
  std::size_t r;
  std::unique_ptr<PrimeMatrix> matrix;
};

// Pointwise factors f[k] are stored for the vector multiply as (f.re, f.re) in wr and
// (-f.im, f.im) in wi, so they multiply (re, im) pairs without shuffling.
void put_factor(float* wr, float* wi, Complex f) {
  wr[0] = wr[1] = f.re;
  wi[0] = -f.im;
  wi[1] = f.im;
}

// y[k] = x[k] f[k], or x[k] conj(f[k]) when `conjugate`, for k < count; x == y works.
[[gnu::always_inline]] inline void multiply_factors(const Complex* x, Complex* y,
                                                    std::size_t count, const float* wr,
                                                    const float* wi, bool conjugate) {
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
    const Pair r = _mm_set1_ps(wr[at]), i = _mm_set_ps(wi[at + 1], wi[at], wi[at + 1], wi[at]);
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

  explicit SmoothDft(std::size_t n) : n_(n) {
    std::size_t rest = n;
    std::vector<std::size_t> radices;
    auto take = [&](std::size_t r) {
      while (rest % r == 0) {
        radices.push_back(r);
        rest /= r;
      }
    };
    take(8);
    take(4);
    take(2);
    take(3);
    take(5);
    take(7);
    std::size_t s = 1;
    for (std::size_t r : radices) {
      Pass pass{r, n / (s * r), s, {}};
      const std::size_t len = r * pass.m;
      if (s == 1) {
        // Per pair of columns p, p + 1 and row j >= 1: (w.re, w.re, w'.re, w'.re) and
        // (-w.im, w.im, -w'.im, w'.im); an odd m pads the last pair.
        for (std::size_t p = 0; p < pass.m; p += 2)
          for (std::size_t j = 1; j < r; ++j) {
            const Complex w = unit(2 * std::uint64_t{j} * p, len);
            const Complex v = unit(2 * std::uint64_t{j} * (p + 1), len);
            pass.twiddles.insert(pass.twiddles.end(),
                                 {w.re, w.re, v.re, v.re, -w.im, w.im, -v.im, v.im});
          }
      } else {
        // Per column p and row j >= 1, the factor broadcast to both values of a register.
        for (std::size_t p = 0; p < pass.m; ++p)
          for (std::size_t j = 1; j < r; ++j) {
            const Complex w = unit(2 * std::uint64_t{j} * p, len);
            pass.twiddles.insert(pass.twiddles.end(),
                                 {w.re, w.re, w.re, w.re, -w.im, w.im, -w.im, w.im});
          }
      }
      passes_.push_back(std::move(pass));
      s *= r;
    }
  }

  std::size_t scratch_size() const { return n_; }

  // in and out must not overlap; scratch holds scratch_size() values.
  void run(const Complex* in, Complex* out, bool inverse, Complex* scratch) const {
    if (passes_.empty()) {
      out[0] = in[0];
      return;
    }
    // Ping-pong so that the last pass writes to out.
    const Complex* x = in;
    for (std::size_t i = 0; i < passes_.size(); ++i) {
      Complex* y = (passes_.size() - 1 - i) % 2 == 0 ? out : scratch;
      if (inverse)
        run_pass<true>(passes_[i], x, y);
      else
        run_pass<false>(passes_[i], x, y);
      x = y;
    }
  }

 private:
  struct Pass {
    std::size_t r, m, s;
    std::vector<float> twiddles;
  };

  template <bool Inverse>
  static void run_pass(const Pass& pass, const Complex* x, Complex* y) {
    switch (pass.r) {
      case 2: return radix_pass<2, Inverse>(pass, x, y);
      case 3: return radix_pass<3, Inverse>(pass, x, y);
      case 4: return radix_pass<4, Inverse>(pass, x, y);
      case 5: return radix_pass<5, Inverse>(pass, x, y);
      case 7: return radix_pass<7, Inverse>(pass, x, y);
      default: return radix_pass<8, Inverse>(pass, x, y);
    }
  }

  template <std::size_t R, bool Inverse>
  static void radix_pass(const Pass& pass, const Complex* x, Complex* y) {
    const std::size_t m = pass.m, s = pass.s;
    const float* w = pass.twiddles.data();
    Pair t[R];
    if (s == 1) {
      std::size_t p = 0;
      for (; p + 2 <= m; p += 2, w += 8 * (R - 1)) {
        for (std::size_t k = 0; k < R; ++k) t[k] = load(x + p + k * m);
        butterfly<R, Inverse>(t);
        Complex* o = y + R * p;
        store_low(o, t[0]);
        store_high(o + R, t[0]);
        for (std::size_t j = 1; j < R; ++j) {
          const float* wj = w + 8 * (j - 1);
          const Pair v = times(t[j], _mm_loadu_ps(wj), _mm_loadu_ps(wj + 4), Inverse);
          store_low(o + j, v);
          store_high(o + R + j, v);
        }
      }
      if (p < m) {
        for (std::size_t k = 0; k < R; ++k) t[k] = load_low(x + p + k * m);
        butterfly<R, Inverse>(t);
        Complex* o = y + R * p;
        store_low(o, t[0]);
        for (std::size_t j = 1; j < R; ++j) {
          const float* wj = w + 8 * (j - 1);
          store_low(o + j, times(t[j], _mm_loadu_ps(wj), _mm_loadu_ps(wj + 4), Inverse));
        }
      }
      return;
    }
    // Column p = 0 has unit twiddles: plain butterflies.
    columns<R, Inverse>(x, s * m, y, s, s);
    w += 8 * (R - 1);
    for (std::size_t p = 1; p < m; ++p, w += 8 * (R - 1)) {
      const Complex* in = x + s * p;
      Complex* o = y + s * R * p;
      // Two columns per register; an odd s leaves one for the low half.
      auto columns_at = [&](std::size_t q, auto get, auto put) {
        for (std::size_t k = 0; k < R; ++k) t[k] = get(in + q + k * s * m);
        butterfly<R, Inverse>(t);
        put(o + q, t[0]);
        for (std::size_t j = 1; j < R; ++j) {
          const float* wj = w + 8 * (j - 1);
          put(o + q + j * s, times(t[j], _mm_loadu_ps(wj), _mm_loadu_ps(wj + 4), Inverse));
        }
      };
      std::size_t q = 0;
      // Lambdas rather than function pointers, so each call site inlines its own load and store.
      for (; q + 2 <= s; q += 2)
        columns_at(
            q, [](const Complex* a) { return load(a); },
            [](Complex* a, Pair v) { store(a, v); });
      if (q < s)
        columns_at(
            q, [](const Complex* a) { return load_low(a); },
            [](Complex* a, Pair v) { store_low(a, v); });
    }
  }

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
  explicit ComplexDft(std::size_t m, detail::FftPath path = detail::FftPath::kEstimated)
      : m_(m) {
    if (path != detail::FftPath::kBluestein && SmoothDft::handles(m)) {
      smooth_ = std::make_unique<SmoothDft>(m);
      return;
    }
    std::size_t rest = m, smooth = 1;
    for (std::size_t p : {2u, 3u, 5u})
      while (rest % p == 0) {
        rest /= p;
        smooth *= p;
      }
    std::vector<std::size_t> radices;
    for (std::size_t p = 7; p * p <= rest; p += 2)
      while (rest % p == 0) {
        radices.push_back(p);
        rest /= p;
      }
    if (rest > 1) radices.push_back(rest);
    // The largest prime first: as an outer pass it gets the longest rows.
    std::sort(radices.begin(), radices.end(), std::greater<>());
    for (std::size_t p : {4u, 2u, 3u, 5u})
      while (smooth % p == 0) {
        radices.push_back(p);
        smooth /= p;
      }
    switch (path) {
      case detail::FftPath::kBluestein: bluestein_ = true; break;
      case detail::FftPath::kDirect:
        ZOR_CHECK(radices.front() <= kMaxDirectRadix, "prime factor too large for direct passes");
        break;
      case detail::FftPath::kEstimated:
        bluestein_ = radices.front() > kMaxDirectRadix || bluestein_is_cheaper(radices);
    }
    if (bluestein_) {
      build_bluestein();
      return;
    }
    std::size_t b = 1, split = 0;
    while (split < radices.size() && b * b < m) b *= radices[split++];
    // Outer passes, outermost first: combine r sequences of length `sub` into one.
    std::size_t len = m;
    for (std::size_t i = 0; i < split; ++i) {
      len /= radices[i];
      outer_.push_back({Radix(radices[i]), Twiddles(radices[i], len, radices[i] * len), len});
    }
    // Inner passes over the N = len-point transforms, stride starting at B.
    std::size_t n = len, s = b;
    for (std::size_t i = split; i < radices.size(); ++i) {
      const std::size_t r = radices[i];
      inner_.push_back({Radix(r), Twiddles(r, n / r, n), n, s});
      n /= r;
      s *= r;
    }
    batch_ = b;
    scatter_.resize(b);
    for (std::size_t q = 0; q < b; ++q) {
      std::size_t digits = q, offset = 0;
      for (const Outer& o : outer_) {
        offset += digits % o.radix.r * o.sub;
        digits /= o.radix.r;
      }
      scatter_[q] = offset;
    }
  }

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
           bool real_input = false) const {
    if (smooth_) {
      smooth_->run(in, out, inverse, scratch);
      return;
    }
    if (bluestein_) {
      if (inverse)
        run_bluestein<true>(in, out, scratch);
      else
        run_bluestein<false>(in, out, scratch);
      return;
    }
    // Inner: y[q + s (r p + j)] = W_n^(j p) sum_k x[q + s (p + k n / r)] W_r^(j k).
    const Complex* x = in;
    Complex* y = scratch;
    for (const Inner& st : inner_) {
      const std::size_t r = st.radix.r, mm = st.n / r, s = st.s;
      for (std::size_t p = 0; p < mm; ++p) {
        Complex* dst = y + s * r * p;
        st.radix.run(x + s * p, s * mm, dst, s, s, inverse);
        if (p > 0)
          for (std::size_t j = 1; j < r; ++j) st.twiddles.scale(dst + j * s, s, j, p, inverse);
      }
      x = y;
      y = y == scratch ? scratch + m_ : scratch;
    }
    // Sequence q's spectrum is now x[q + B k], k < N.
    const std::size_t n = m_ / batch_;
    for (std::size_t q = 0; q < batch_; ++q) {
      Complex* dst = out + scatter_[q];
      for (std::size_t k = 0; k < n; ++k) dst[k] = x[q + batch_ * k];
    }
    // Outer, innermost first: every block of r * sub values combines r rows of sub.
    for (std::size_t i = outer_.size(); i-- > 0;) {
      const Outer& o = outer_[i];
      const std::size_t r = o.radix.r, block = r * o.sub;
      const std::size_t columns = i == 0 && real_input ? o.sub / 2 + 1 : o.sub;
      for (Complex* base = out; base < out + m_; base += block) {
        for (std::size_t q = 1; q < r; ++q)
          o.twiddles.apply(base + q * o.sub, q, columns, inverse);
        o.radix.run(base, o.sub, base, o.sub, columns, inverse);
      }
    }
  }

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

  bool bluestein_is_cheaper(const std::vector<std::size_t>& radices) const {
    return bluestein_cost(bluestein_length(m_)) < direct_cost(m_, radices);
  }

  void build_bluestein() {
    l_ = bluestein_length(m_);
    conv_ = std::make_unique<ComplexDft>(l_);
    std::vector<Complex> chirp(m_);
    for (std::size_t k = 0; k < m_; ++k) chirp[k] = unit(std::uint64_t{k} * k, m_);
    chirp_ = Factors(chirp);
    // Kernel b[j] = conj(chirp[|j|]) on the circle of length L; stored as its spectrum over L
    // so that the 1/L of the convolution's inverse is folded in.
    std::vector<Complex> b(l_), spectrum(l_), scratch(conv_->scratch_size());
    b[0] = conj(chirp[0]);
    for (std::size_t k = 1; k < m_; ++k) b[k] = b[l_ - k] = conj(chirp[k]);
    conv_->run(b.data(), spectrum.data(), false, scratch.data());
    const float scale = 1.0f / static_cast<float>(l_);
    for (auto& c : spectrum) c = {c.re * scale, c.im * scale};
    kernel_ = Factors(spectrum);
  }

  // With w_k = chirp[k], jk = (j^2 + k^2 - (k - j)^2) / 2 makes the forward transform
  // X_k = w_k sum_j (x_j w_j) conj(w_(k-j)) and the inverse the same with every factor
  // conjugated; as the kernel is symmetric on the circle, its spectrum conjugates too. So both
  // directions run the same three pointwise products, conjugating the factors for the inverse.
  template <bool Inverse>
  void run_bluestein(const Complex* in, Complex* out, Complex* scratch) const {
    Complex* a = scratch;
    Complex* c = scratch + l_;
    Complex* more = scratch + 2 * l_;
    chirp_.multiply<Inverse>(in, a, m_);
    std::memset(static_cast<void*>(a + m_), 0, (l_ - m_) * sizeof(Complex));
    conv_->run(a, c, false, more);
    kernel_.multiply<Inverse>(c, c, l_);
    conv_->run(c, a, true, more);
    chirp_.multiply<Inverse>(a, out, m_);
  }

  std::size_t m_;
  std::unique_ptr<SmoothDft> smooth_;  // for 7-smooth lengths; the members below otherwise
  std::vector<Outer> outer_;           // outermost first
  std::vector<Inner> inner_;
  std::size_t batch_ = 1;              // B
  std::vector<std::size_t> scatter_;   // where sequence q's spectrum goes
  bool bluestein_ = false;
  std::size_t l_ = 0;
  std::unique_ptr<ComplexDft> conv_;   // length L, smooth
  Factors chirp_;                      // e^(-i pi k^2 / m)
  Factors kernel_;                     // spectrum of the conjugate chirp, divided by L
};

}  // namespace

// Even n: the classic half-length complex transform of the even/odd samples packed as
// (re, im), untangled with the twiddles e^(-2 pi i k / n), two bins per vector step (bin k
// needs bin m - k, read as a reversed pair). Odd n: a full-length complex transform of the
// real input, whose last outer pass computes only the half of the spectrum the output needs.
class RealFftPlan {
 public:
  RealFftPlan(std::size_t n, detail::FftPath path)
      : n_(n),
        even_(n % 2 == 0),
        dft_(even_ ? n / 2 : n, path),
        twiddles_(2, even_ ? n / 4 + 1 : 0, n) {}

  std::size_t size() const { return n_; }
  bool uses_bluestein() const { return dft_.uses_bluestein(); }

  std::size_t complex_length() const { return even_ ? n_ / 2 : n_; }
  std::size_t work_size() const { return 2 * complex_length() + dft_.scratch_size(); }

  void forward(const float* x, Complex* out, Complex* work) const {
    const std::size_t m = complex_length();
    Complex* z = work;
    Complex* spec = work + m;
    Complex* scratch = work + 2 * m;
    if (!even_) {
      for (std::size_t j = 0; j < m; ++j) z[j] = {x[j], 0.0f};
      dft_.run(z, spec, false, scratch, true);
      const std::size_t period = dft_.mirror_period();
      for (std::size_t k = 0, c = 0; k <= n_ / 2; ++k, c = c + 1 == period ? 0 : c + 1)
        out[k] = 2 * c <= period ? spec[k] : conj(spec[m - k]);
      return;
    }
    // The samples read as (even, odd) pairs in place.
    dft_.run(reinterpret_cast<const Complex*>(x), spec, false, scratch);
    out[0] = {spec[0].re + spec[0].im, 0.0f};
    out[m] = {spec[0].re - spec[0].im, 0.0f};
    // With a = spec[k], b = conj(spec[m - k]), E = (a + b) / 2 and T = w_k (a - b) / 2i:
    // out[k] = E + T and, since w_(m - k) = -conj(w_k), out[m - k] = conj(E - T). Each step
    // takes bins k, k + 1 and their mirrors m - k, m - k - 1.
    const float* wr = twiddles_.wr.data() + 2 * twiddles_.len;
    const float* wi = twiddles_.wi.data() + 2 * twiddles_.len;
    const Pair half = _mm_set1_ps(0.5f);
    const Pair minus_half_i = _mm_set_ps(-0.5f, 0.5f, -0.5f, 0.5f);  // z / 2i = swap(z) * this
    std::size_t k = 1;
    for (; 2 * k + 2 <= m; k += 2) {
      const Pair a = load(spec + k);
      const Pair b = conjugated(reversed(load(spec + m - k - 1)));
      const Pair even = _mm_mul_ps(_mm_add_ps(a, b), half);
      const Pair odd = _mm_mul_ps(swap_parts(_mm_sub_ps(a, b)), minus_half_i);
      const Pair t = times(odd, _mm_loadu_ps(wr + 2 * k), _mm_loadu_ps(wi + 2 * k), false);
      store(out + k, _mm_add_ps(even, t));
      store(out + m - k - 1, reversed(conjugated(_mm_sub_ps(even, t))));
    }
    for (; 2 * k <= m; ++k) {
      const Complex a = spec[k];
      const Complex b = conj(spec[m - k]);
      const Complex even = {0.5f * (a.re + b.re), 0.5f * (a.im + b.im)};
      const Complex odd = {0.5f * (a.im - b.im), -0.5f * (a.re - b.re)};
      const Complex t = mul(odd, {wr[2 * k], wi[2 * k + 1]});
      out[k] = {even.re + t.re, even.im + t.im};
      out[m - k] = {even.re - t.re, t.im - even.im};
    }
  }

  void inverse(const Complex* in, float* x, Complex* work) const {
    const std::size_t m = complex_length();
    Complex* spec = work;
    Complex* z = work + m;
    Complex* scratch = work + 2 * m;
    if (!even_) {
      spec[0] = {in[0].re, 0.0f};
      for (std::size_t k = 1; k <= m / 2; ++k) {
        spec[k] = in[k];
        spec[m - k] = conj(in[k]);
      }
      dft_.run(spec, z, true, scratch);
      for (std::size_t j = 0; j < m; ++j) x[j] = z[j].re;
      return;
    }
    // With a = in[k], b = conj(in[m - k]), E = a + b and D = i conj(w_k) (a - b):
    // spec[k] = E + D and spec[m - k] = conj(E - D), pairwise as in forward(). Bin 0 and bin m
    // are real.
    const float* wr = twiddles_.wr.data() + 2 * twiddles_.len;
    const float* wi = twiddles_.wi.data() + 2 * twiddles_.len;
    spec[0] = {in[0].re + in[m].re, in[0].re - in[m].re};
    std::size_t k = 1;
    for (; 2 * k + 2 <= m; k += 2) {
      const Pair a = load(in + k);
      const Pair b = conjugated(reversed(load(in + m - k - 1)));
      const Pair even = _mm_add_ps(a, b);
      const Pair odd = times_i(
          times(_mm_sub_ps(a, b), _mm_loadu_ps(wr + 2 * k), _mm_loadu_ps(wi + 2 * k), true));
      store(spec + k, _mm_add_ps(even, odd));
      store(spec + m - k - 1, reversed(conjugated(_mm_sub_ps(even, odd))));
    }
    for (; 2 * k <= m; ++k) {
      const Complex a = in[k];
      const Complex b = conj(in[m - k]);
      const Complex even = {a.re + b.re, a.im + b.im};
      const Complex t = mul({a.re - b.re, a.im - b.im}, conj(Complex{wr[2 * k], wi[2 * k + 1]}));
      const Complex odd = {-t.im, t.re};
      spec[k] = {even.re + odd.re, even.im + odd.im};
      spec[m - k] = {even.re - odd.re, odd.im - even.im};
    }
    // The pairs come out as the samples in place.
    dft_.run(spec, reinterpret_cast<Complex*>(x), true, scratch);
  }

 private:
  std::size_t n_;
  bool even_;
  ComplexDft dft_;
  Twiddles twiddles_;  // row 1: e^(-2 pi i k / n), k <= n / 4, as bins pair up with mirrors
};

std::shared_ptr<const RealFftPlan> real_fft_plan(std::size_t n) {
  ZOR_CHECK(n >= 1 && n <= kMaxFftSize, "FFT length out of range");
  static std::mutex mutex;
  static std::unordered_map<std::size_t, std::weak_ptr<const RealFftPlan>> cache;
  std::lock_guard lock(mutex);
  if (auto plan = cache[n].lock()) return plan;
  // Drop entries whose plans are gone, so the map stays as small as the set of live lengths.
  std::erase_if(cache, [](const auto& entry) { return entry.second.expired(); });
  auto plan = std::make_shared<const RealFftPlan>(n, detail::FftPath::kEstimated);
  cache[n] = plan;
  return plan;
}

namespace detail {
std::shared_ptr<const RealFftPlan> forced_real_fft_plan(std::size_t n, FftPath path) {
  ZOR_CHECK(n >= 1 && n <= kMaxFftSize, "FFT length out of range");
  return std::make_shared<const RealFftPlan>(n, path);
}
bool uses_bluestein(const RealFftPlan& plan) { return plan.uses_bluestein(); }
}  // namespace detail

RealFft::RealFft(std::size_t n) : RealFft(real_fft_plan(n)) {}
RealFft::RealFft(std::shared_ptr<const RealFftPlan> plan)
    : n_(plan->size()), plan_(std::move(plan)), work_(plan_->work_size()) {}
RealFft::~RealFft() = default;
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

void RealFft::forward(std::span<const float> in, std::span<Complex> out) noexcept {
  ZOR_CHECK(in.size() == n_ && out.size() == bins(), "FFT buffer sizes do not match the plan");
  plan_->forward(in.data(), out.data(), work_.data());
}

void RealFft::inverse(std::span<const Complex> in, std::span<float> out) noexcept {
  ZOR_CHECK(in.size() == bins() && out.size() == n_, "FFT buffer sizes do not match the plan");
  plan_->inverse(in.data(), out.data(), work_.data());
}

}  // namespace zor::dsp
