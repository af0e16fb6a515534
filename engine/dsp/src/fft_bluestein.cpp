// Bluestein's chirp convolution: a transform of any length m through a cyclic convolution of
// a 7-smooth length L >= 2m - 1.

#include <cstring>

#include "fft_internal.h"

namespace zor::dsp::fft_impl {

void ComplexDft::build_bluestein() {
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
void ComplexDft::run_bluestein(const Complex* in, Complex* out, Complex* scratch) const {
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

void ComplexDft::run_bluestein(const Complex* in, Complex* out, Complex* scratch,
                               bool inverse) const {
  if (inverse)
    run_bluestein<true>(in, out, scratch);
  else
    run_bluestein<false>(in, out, scratch);
}

}  // namespace zor::dsp::fft_impl
