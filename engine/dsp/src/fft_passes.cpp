// The passes: closed-form butterflies, columns of them, the matrix form of odd prime radices,
// and the two transforms built from them (SmoothDft's Stockham passes, ComplexDft's mixed-radix
// passes).

#include "fft_internal.h"

namespace zor::dsp::fft_impl {
namespace {

// The closed-form DFT of R values held in registers, in place: X_j = sum_k t_k W_R^(j k) with
// W_R = e^(-+2 pi i / R). Each register holds the same row of two columns.
template <std::size_t R, bool Inverse>
[[gnu::always_inline]] inline void butterfly(Complex2* t) {
  if constexpr (R == 2) {
    const Complex2 a = t[0], b = t[1];
    t[0] = _mm_add_ps(a, b);
    t[1] = _mm_sub_ps(a, b);
  } else if constexpr (R == 3) {
    // X1,2 = t0 - (t1 + t2) / 2 -+ i sin(pi / 3) (t1 - t2).
    const Complex2 s = _mm_add_ps(t[1], t[2]);
    const Complex2 d = quarter_turn<Inverse>(scaled(_mm_sub_ps(t[1], t[2]), 0.86602540378443865f));
    const Complex2 m = _mm_sub_ps(t[0], scaled(s, 0.5f));
    t[0] = _mm_add_ps(t[0], s);
    t[1] = _mm_add_ps(m, d);
    t[2] = _mm_sub_ps(m, d);
  } else if constexpr (R == 4) {
    const Complex2 s02 = _mm_add_ps(t[0], t[2]), d02 = _mm_sub_ps(t[0], t[2]);
    const Complex2 s13 = _mm_add_ps(t[1], t[3]);
    const Complex2 d13 = quarter_turn<Inverse>(_mm_sub_ps(t[1], t[3]));
    t[0] = _mm_add_ps(s02, s13);
    t[2] = _mm_sub_ps(s02, s13);
    t[1] = _mm_add_ps(d02, d13);
    t[3] = _mm_sub_ps(d02, d13);
  } else if constexpr (R == 5) {
    // Conjugate pairs folded: a_k = t_k + t_(5-k), b_k = t_k - t_(5-k), X_j and X_(5-j) share
    // the cosine sum and differ in the sign of the sine sum.
    constexpr float c1 = 0.30901699437494742f, c2 = -0.80901699437494742f;  // cos 2pi/5, 4pi/5
    constexpr float s1 = 0.95105651629515357f, s2 = 0.58778525229247313f;   // sin 2pi/5, 4pi/5
    const Complex2 a1 = _mm_add_ps(t[1], t[4]), b1 = _mm_sub_ps(t[1], t[4]);
    const Complex2 a2 = _mm_add_ps(t[2], t[3]), b2 = _mm_sub_ps(t[2], t[3]);
    const Complex2 x0 = _mm_add_ps(t[0], _mm_add_ps(a1, a2));
    const Complex2 e1 = _mm_add_ps(t[0], _mm_add_ps(scaled(a1, c1), scaled(a2, c2)));
    const Complex2 e2 = _mm_add_ps(t[0], _mm_add_ps(scaled(a1, c2), scaled(a2, c1)));
    const Complex2 o1 = quarter_turn<Inverse>(_mm_add_ps(scaled(b1, s1), scaled(b2, s2)));
    const Complex2 o2 = quarter_turn<Inverse>(_mm_sub_ps(scaled(b1, s2), scaled(b2, s1)));
    t[0] = x0;
    t[1] = _mm_add_ps(e1, o1);
    t[4] = _mm_sub_ps(e1, o1);
    t[2] = _mm_add_ps(e2, o2);
    t[3] = _mm_sub_ps(e2, o2);
  } else if constexpr (R == 7) {
    // As for 5, with three cosine and three sine sums; C[r] = cos(2 pi r / 7),
    // S[r] = sin(2 pi r / 7).
    constexpr float C[7] = {1.0f,
                            0.62348980185873353f,
                            -0.22252093395631440f,
                            -0.90096886790241913f,
                            -0.90096886790241913f,
                            -0.22252093395631440f,
                            0.62348980185873353f};
    constexpr float S[7] = {0.0f,
                            0.78183148246802981f,
                            0.97492791218182361f,
                            0.43388373911755812f,
                            -0.43388373911755812f,
                            -0.97492791218182361f,
                            -0.78183148246802981f};
    Complex2 a[3], b[3];
    Complex2 x0 = t[0];
    for (std::size_t k = 0; k < 3; ++k) {
      a[k] = _mm_add_ps(t[k + 1], t[6 - k]);
      b[k] = _mm_sub_ps(t[k + 1], t[6 - k]);
      x0 = _mm_add_ps(x0, a[k]);
    }
    Complex2 e[3], o[3];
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
    Complex2 e[4] = {t[0], t[2], t[4], t[6]}, o[4] = {t[1], t[3], t[5], t[7]};
    butterfly<4, Inverse>(e);
    butterfly<4, Inverse>(o);
    constexpr float h = 0.70710678118654752f;
    const Complex2 r1 = quarter_turn<Inverse>(o[1]), r3 = quarter_turn<Inverse>(o[3]);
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
  Complex2 t[R];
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
  Complex2 a[kMaxDirectRadix / 2][V], b[kMaxDirectRadix / 2][V], t0[V], x0[V];
  for (std::size_t v = 0; v < V; ++v) t0[v] = x0[v] = load(in + 2 * v);
  for (std::size_t k = 1; k <= half; ++k)
    for (std::size_t v = 0; v < V; ++v) {
      const Complex2 lo = load(in + k * is + 2 * v), hi = load(in + (p - k) * is + 2 * v);
      a[k - 1][v] = _mm_add_ps(lo, hi);
      b[k - 1][v] = _mm_sub_ps(lo, hi);
      x0[v] = _mm_add_ps(x0[v], a[k - 1][v]);
    }
  for (std::size_t v = 0; v < V; ++v) store(out + 2 * v, x0[v]);
  for (std::size_t j = 0; j < half; ++j) {
    Complex2 s[V], u[V];
    for (std::size_t v = 0; v < V; ++v) {
      s[v] = t0[v];
      u[v] = _mm_setzero_ps();
    }
    const float* c = mat.cos.data() + j * half;
    const float* sn = mat.sin.data() + j * half;
    for (std::size_t k = 0; k < half; ++k) {
      const Complex2 ck = _mm_set1_ps(c[k]), sk = _mm_set1_ps(sn[k]);
      for (std::size_t v = 0; v < V; ++v) {
        s[v] = _mm_add_ps(s[v], _mm_mul_ps(ck, a[k][v]));
        u[v] = _mm_add_ps(u[v], _mm_mul_ps(sk, b[k][v]));
      }
    }
    // The inverse uses the conjugate roots: the sine sum changes sign.
    std::size_t plus = j + 1, minus = p - j - 1;
    if (inverse) std::swap(plus, minus);
    for (std::size_t v = 0; v < V; ++v) {
      const Complex2 iu = times_i(u[v]);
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

void odd_radix(const Complex* in, std::size_t is, Complex* out, std::size_t os, std::size_t count,
               const PrimeMatrix& mat, bool inverse) {
  std::size_t k = 0;
  for (; k + 8 <= count; k += 8) odd_columns<4>(in + k, is, out + k, os, mat, inverse);
  for (; k + 2 <= count; k += 2) odd_columns<1>(in + k, is, out + k, os, mat, inverse);
  for (; k < count; ++k) odd_column(in + k, is, out + k, os, mat, inverse);
}
}  // namespace

void Radix::run(const Complex* in, std::size_t is, Complex* out, std::size_t os, std::size_t count,
                bool inverse) const {
  switch (r) {
    case 2:
      columns<2>(in, is, out, os, count, inverse);
      break;
    case 3:
      columns<3>(in, is, out, os, count, inverse);
      break;
    case 4:
      columns<4>(in, is, out, os, count, inverse);
      break;
    case 5:
      columns<5>(in, is, out, os, count, inverse);
      break;
    case 7:
      columns<7>(in, is, out, os, count, inverse);
      break;
    default:
      odd_radix(in, is, out, os, count, *matrix, inverse);
  }
}

SmoothDft::SmoothDft(std::size_t n) : n_(n) {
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

void SmoothDft::run(const Complex* in, Complex* out, bool inverse, Complex* scratch) const {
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

template <bool Inverse>
void SmoothDft::run_pass(const Pass& pass, const Complex* x, Complex* y) {
  switch (pass.r) {
    case 2:
      return radix_pass<2, Inverse>(pass, x, y);
    case 3:
      return radix_pass<3, Inverse>(pass, x, y);
    case 4:
      return radix_pass<4, Inverse>(pass, x, y);
    case 5:
      return radix_pass<5, Inverse>(pass, x, y);
    case 7:
      return radix_pass<7, Inverse>(pass, x, y);
    default:
      return radix_pass<8, Inverse>(pass, x, y);
  }
}

template <std::size_t R, bool Inverse>
void SmoothDft::radix_pass(const Pass& pass, const Complex* x, Complex* y) {
  const std::size_t m = pass.m, s = pass.s;
  const float* w = pass.twiddles.data();
  Complex2 t[R];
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
        const Complex2 v = times(t[j], _mm_loadu_ps(wj), _mm_loadu_ps(wj + 4), Inverse);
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
          q, [](const Complex* a) { return load(a); }, [](Complex* a, Complex2 v) { store(a, v); });
    if (q < s)
      columns_at(
          q, [](const Complex* a) { return load_low(a); },
          [](Complex* a, Complex2 v) { store_low(a, v); });
  }
}

void ComplexDft::run(const Complex* in, Complex* out, bool inverse, Complex* scratch,
                     bool real_input) const {
  if (smooth_) {
    smooth_->run(in, out, inverse, scratch);
    return;
  }
  if (bluestein_) {
    run_bluestein(in, out, scratch, inverse);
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
      for (std::size_t q = 1; q < r; ++q) o.twiddles.apply(base + q * o.sub, q, columns, inverse);
      o.radix.run(base, o.sub, base, o.sub, columns, inverse);
    }
  }
}

}  // namespace zor::dsp::fft_impl
