// The plan of a complex transform: factorisation, and the choice between the direct passes and
// Bluestein by estimated cost.

#include <algorithm>
#include <functional>
#include <utility>

#include "fft_internal.h"
#include "zor/common/check.h"

namespace zor::dsp::fft_impl {

// Plan-time estimates of a transform's time in about ns per forward plus inverse pair here:
// least-squares fits to timed transforms, checked with both paths forced on lengths outside the
// fit (the data and the picks they led to are in docs/perf.md, "FFT cost model").

// Per value, a 7-smooth transform of length l through SmoothDft's passes (8, 4, 2, 3, 5, 7).
static double smooth_cost(std::size_t l) {
  double per_value = 1.75;
  for (auto [r, c] : {std::pair{8u, 2.2}, {4u, 1.3}, {2u, 1.05}, {3u, 1.85}, {5u, 2.3}, {7u, 3.15}})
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
      case 2:
        per_value += 3.0;
        break;
      case 3:
        per_value += 3.2;
        break;
      case 4:
        per_value += 3.5;
        break;
      case 5:
        per_value += 3.6;
        break;
      case 7:
        per_value += 3.75;
        break;
      default:
        per_value += 5.3 + (m / r >= 8 ? 0.26 : 0.4) * static_cast<double>(r);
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

ComplexDft::ComplexDft(std::size_t m, detail::FftPath path) : m_(m) {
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
    case detail::FftPath::kBluestein:
      bluestein_ = true;
      break;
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

ComplexDft::~ComplexDft() = default;

bool ComplexDft::bluestein_is_cheaper(const std::vector<std::size_t>& radices) const {
  return bluestein_cost(bluestein_length(m_)) < direct_cost(m_, radices);
}

}  // namespace zor::dsp::fft_impl
