// The real transforms on top of the complex ones, the process-wide plan cache, and RealFft.

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "fft_internal.h"
#include "zor/common/check.h"
#include "zor/dsp/fft.h"

namespace zor::dsp {

using fft_impl::Complex2;
using fft_impl::ComplexDft;
using fft_impl::conj;
using fft_impl::conjugated;
using fft_impl::load;
using fft_impl::mul;
using fft_impl::reversed;
using fft_impl::store;
using fft_impl::swap_parts;
using fft_impl::times;
using fft_impl::times_i;
using fft_impl::Twiddles;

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
    const Complex2 half = _mm_set1_ps(0.5f);
    const Complex2 minus_half_i = _mm_set_ps(-0.5f, 0.5f, -0.5f, 0.5f);  // z / 2i = swap(z) * this
    std::size_t k = 1;
    for (; 2 * k + 2 <= m; k += 2) {
      const Complex2 a = load(spec + k);
      const Complex2 b = conjugated(reversed(load(spec + m - k - 1)));
      const Complex2 even = _mm_mul_ps(_mm_add_ps(a, b), half);
      const Complex2 odd = _mm_mul_ps(swap_parts(_mm_sub_ps(a, b)), minus_half_i);
      const Complex2 t = times(odd, _mm_loadu_ps(wr + 2 * k), _mm_loadu_ps(wi + 2 * k), false);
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
      const Complex2 a = load(in + k);
      const Complex2 b = conjugated(reversed(load(in + m - k - 1)));
      const Complex2 even = _mm_add_ps(a, b);
      const Complex2 odd = times_i(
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
