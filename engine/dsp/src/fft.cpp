#include "zor/dsp/fft.h"

#include <kiss_fft.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numbers>
#include <unordered_map>

#include "zor/common/check.h"

static_assert(sizeof(zor::dsp::Complex) == sizeof(kiss_fft_cpx));

namespace zor::dsp {
namespace {

kiss_fft_cpx* as_kiss(Complex* p) { return reinterpret_cast<kiss_fft_cpx*>(p); }
const kiss_fft_cpx* as_kiss(const Complex* p) { return reinterpret_cast<const kiss_fft_cpx*>(p); }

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

// The library runs radices 2, 3, 4 and 5 allocation-free; its generic butterfly for other
// primes takes scratch from the heap on every call. Our own butterflies take those primes up to
// this bound (cost grows with n * p); lengths with a larger prime factor use Bluestein.
constexpr std::size_t kMaxDirectRadix = 31;

struct KissConfig {
  explicit KissConfig(std::size_t n, bool inverse)
      : cfg(kiss_fft_alloc(static_cast<int>(n), inverse ? 1 : 0, nullptr, nullptr)) {
    ZOR_CHECK(cfg != nullptr, "out of memory building an FFT plan");
  }
  ~KissConfig() { kiss_fft_free(cfg); }
  KissConfig(const KissConfig&) = delete;
  KissConfig& operator=(const KissConfig&) = delete;

  // Out-of-place only: the library copies in-place input through a heap buffer.
  void run(const Complex* in, Complex* out, std::size_t in_stride = 1) const {
    kiss_fft_stride(cfg, as_kiss(in), as_kiss(out), static_cast<int>(in_stride));
  }

  kiss_fft_cfg cfg;
};

// Complex DFT of any length m without allocation in the transform. m = s * p1 * p2 ... with s
// 2,3,5-smooth: decimation in time peels the primes p_i (our butterflies) down to strided
// length-s leaves (the library). With a prime factor above kMaxDirectRadix: Bluestein's chirp
// convolution over a smooth length L >= 2m - 1, through the library.
class ComplexDft {
 public:
  explicit ComplexDft(std::size_t m) : m_(m) {
    std::size_t rest = m;
    for (std::size_t p : {2u, 3u, 5u})
      while (rest % p == 0) rest /= p;
    leaf_ = m / rest;
    for (std::size_t p = 7; p * p <= rest; p += 2)
      while (rest % p == 0) {
        rough_.push_back(p);
        rest /= p;
      }
    if (rest > 1) rough_.push_back(rest);
    bluestein_ = !rough_.empty() && rough_.back() > kMaxDirectRadix;
    if (bluestein_) {
      build_bluestein();
      return;
    }
    if (leaf_ > 1) {
      fwd_ = std::make_unique<KissConfig>(leaf_, false);
      inv_ = std::make_unique<KissConfig>(leaf_, true);
    }
    if (!rough_.empty()) {
      twiddles_.resize(m_);
      for (std::size_t j = 0; j < m_; ++j) twiddles_[j] = unit(2 * std::uint64_t{j}, m_);
    }
  }

  std::size_t scratch_size() const { return bluestein_ ? 2 * l_ : 0; }

  // in and out must not overlap; scratch holds scratch_size() values.
  void run(const Complex* in, Complex* out, bool inverse, Complex* scratch) const {
    if (bluestein_)
      run_bluestein(in, out, inverse, scratch);
    else
      stage(out, in, 1, 0, m_, inverse);
  }

 private:
  void stage(Complex* out, const Complex* in, std::size_t stride, std::size_t level,
             std::size_t len, bool inverse) const {
    if (level == rough_.size()) {
      if (leaf_ == 1)
        out[0] = in[0];
      else
        (inverse ? *inv_ : *fwd_).run(in, out, stride);
      return;
    }
    const std::size_t p = rough_[level], sub = len / p;
    for (std::size_t q = 0; q < p; ++q)
      stage(out + q * sub, in + q * stride, stride * p, level + 1, sub, inverse);
    butterfly(out, sub, p, m_ / len, inverse);
  }

  // Combines p sub-transforms of length sub (p an odd prime), stored one after another, into
  // one of length p * sub, in place: X[k + r sub] = sum_q W^(q k) F_q[k] W_p^(q r). Pairing q
  // with p - q and r with p - r (conjugate roots) quarters the multiplications of the sum.
  void butterfly(Complex* out, std::size_t sub, std::size_t p, std::size_t fstride,
                 bool inverse) const {
    const float sign = inverse ? -1.0f : 1.0f;
    const std::size_t half = p / 2, pstride = m_ / p;
    Complex t[kMaxDirectRadix], sum[kMaxDirectRadix / 2 + 1], diff[kMaxDirectRadix / 2 + 1];
    for (std::size_t k = 0; k < sub; ++k) {
      const Complex t0 = out[k];
      for (std::size_t q = 1; q < p; ++q) {
        const Complex w = twiddles_[q * k * fstride];
        t[q] = mul(out[q * sub + k], {w.re, sign * w.im});
      }
      Complex x0 = t0;
      for (std::size_t q = 1; q <= half; ++q) {
        sum[q] = {t[q].re + t[p - q].re, t[q].im + t[p - q].im};
        diff[q] = {t[q].re - t[p - q].re, t[q].im - t[p - q].im};
        x0.re += sum[q].re;
        x0.im += sum[q].im;
      }
      out[k] = x0;
      for (std::size_t r = 1; r <= half; ++r) {
        float sr = t0.re, si = t0.im, ur = 0.0f, ui = 0.0f;
        std::size_t idx = 0;  // q * r mod p
        for (std::size_t q = 1; q <= half; ++q) {
          idx += r;
          if (idx >= p) idx -= p;
          const Complex w = twiddles_[idx * pstride];
          const float c = w.re, sn = sign * w.im;
          sr += sum[q].re * c;
          si += sum[q].im * c;
          ur += diff[q].im * sn;
          ui += diff[q].re * sn;
        }
        out[k + r * sub] = {sr - ur, si + ui};
        out[k + (p - r) * sub] = {sr + ur, si - ui};
      }
    }
  }

  void build_bluestein() {
    l_ = static_cast<std::size_t>(kiss_fft_next_fast_size(static_cast<int>(2 * m_ - 1)));
    fwd_ = std::make_unique<KissConfig>(l_, false);
    inv_ = std::make_unique<KissConfig>(l_, true);
    chirp_.resize(m_);
    for (std::size_t k = 0; k < m_; ++k) chirp_[k] = unit(std::uint64_t{k} * k, m_);
    // Kernel b[j] = conj(chirp[|j|]) on the circle of length L; stored as its spectrum over L
    // so that the 1/L of the convolution's inverse is folded in.
    std::vector<Complex> b(l_), spectrum(l_);
    b[0] = conj(chirp_[0]);
    for (std::size_t k = 1; k < m_; ++k) b[k] = b[l_ - k] = conj(chirp_[k]);
    fwd_->run(b.data(), spectrum.data());
    const float scale = 1.0f / static_cast<float>(l_);
    for (auto& c : spectrum) c = {c.re * scale, c.im * scale};
    kernel_ = std::move(spectrum);
  }

  void run_bluestein(const Complex* in, Complex* out, bool inverse, Complex* scratch) const {
    // The inverse is conj(DFT(conj(x))), so one chirp serves both directions.
    Complex* a = scratch;
    Complex* c = scratch + l_;
    for (std::size_t j = 0; j < m_; ++j) a[j] = mul(inverse ? conj(in[j]) : in[j], chirp_[j]);
    std::memset(static_cast<void*>(a + m_), 0, (l_ - m_) * sizeof(Complex));
    fwd_->run(a, c);
    for (std::size_t j = 0; j < l_; ++j) c[j] = mul(c[j], kernel_[j]);
    inv_->run(c, a);
    for (std::size_t k = 0; k < m_; ++k) {
      const Complex v = mul(a[k], chirp_[k]);
      out[k] = inverse ? conj(v) : v;
    }
  }

  std::size_t m_;
  std::size_t leaf_ = 1;             // 2,3,5-smooth part of m
  std::vector<std::size_t> rough_;   // the other prime factors, ascending
  bool bluestein_ = false;
  std::unique_ptr<KissConfig> fwd_;  // leaf length, or L for Bluestein
  std::unique_ptr<KissConfig> inv_;
  std::vector<Complex> twiddles_;    // e^(-2 pi i j / m), for our butterflies
  std::size_t l_ = 0;
  std::vector<Complex> chirp_;       // e^(-i pi k^2 / m)
  std::vector<Complex> kernel_;      // spectrum of the conjugate chirp, divided by L
};

}  // namespace

// Even n: the classic half-length complex transform of the even/odd samples packed as
// (re, im), untangled with the twiddles e^(-2 pi i k / n). Odd n: a full-length complex
// transform of the real input.
class RealFftPlan {
 public:
  explicit RealFftPlan(std::size_t n) : n_(n), even_(n % 2 == 0), dft_(even_ ? n / 2 : n) {
    if (!even_) return;
    twiddles_.resize(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k) twiddles_[k] = unit(2 * std::uint64_t{k}, n);
  }

  std::size_t complex_length() const { return even_ ? n_ / 2 : n_; }
  std::size_t work_size() const { return 2 * complex_length() + dft_.scratch_size(); }

  void forward(const float* x, Complex* out, Complex* work) const {
    const std::size_t m = complex_length();
    Complex* z = work;
    Complex* spec = work + m;
    Complex* scratch = work + 2 * m;
    if (!even_) {
      for (std::size_t j = 0; j < m; ++j) z[j] = {x[j], 0.0f};
      dft_.run(z, spec, false, scratch);
      std::memcpy(static_cast<void*>(out), spec, (n_ / 2 + 1) * sizeof(Complex));
      return;
    }
    std::memcpy(static_cast<void*>(z), x, n_ * sizeof(float));
    dft_.run(z, spec, false, scratch);
    out[0] = {spec[0].re + spec[0].im, 0.0f};
    out[m] = {spec[0].re - spec[0].im, 0.0f};
    for (std::size_t k = 1; k < m; ++k) {
      const Complex a = spec[k];
      const Complex b = conj(spec[m - k]);
      const Complex even = {0.5f * (a.re + b.re), 0.5f * (a.im + b.im)};
      // (a - b) / 2i
      const Complex odd = {0.5f * (a.im - b.im), -0.5f * (a.re - b.re)};
      const Complex t = mul(odd, twiddles_[k]);
      out[k] = {even.re + t.re, even.im + t.im};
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
    for (std::size_t k = 0; k < m; ++k) {
      Complex a = in[k];
      Complex b = conj(in[m - k]);
      if (k == 0) a.im = b.im = 0.0f;
      const Complex even = {a.re + b.re, a.im + b.im};
      const Complex odd = mul({a.re - b.re, a.im - b.im}, conj(twiddles_[k]));
      spec[k] = {even.re - odd.im, even.im + odd.re};  // even + i * odd
    }
    dft_.run(spec, z, true, scratch);
    std::memcpy(x, static_cast<const void*>(z), n_ * sizeof(float));
  }

 private:
  std::size_t n_;
  bool even_;
  ComplexDft dft_;
  std::vector<Complex> twiddles_;
};

std::shared_ptr<const RealFftPlan> real_fft_plan(std::size_t n) {
  ZOR_CHECK(n >= 1 && n <= kMaxFftSize, "FFT length out of range");
  static std::mutex mutex;
  static std::unordered_map<std::size_t, std::weak_ptr<const RealFftPlan>> cache;
  std::lock_guard lock(mutex);
  if (auto plan = cache[n].lock()) return plan;
  // Drop entries whose plans are gone, so the map stays as small as the set of live lengths.
  std::erase_if(cache, [](const auto& entry) { return entry.second.expired(); });
  auto plan = std::make_shared<const RealFftPlan>(n);
  cache[n] = plan;
  return plan;
}

RealFft::RealFft(std::size_t n) : n_(n), plan_(real_fft_plan(n)), work_(plan_->work_size()) {}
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
