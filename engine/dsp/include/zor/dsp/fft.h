#pragma once

// Real-input FFT of any length (odd ones included) and its unnormalised inverse.
//
// Plans (twiddles, factorisations) are immutable and shared between all transforms of the same
// length through a process-wide cache; each RealFft owns its own scratch, so two RealFft objects
// may run concurrently on different threads. Construction allocates; forward() and inverse()
// never allocate, lock or block.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace zor::dsp {

// (real, imaginary) pairs of floats; arrays of them are read as interleaved floats.
struct Complex {
  float re = 0.0f;
  float im = 0.0f;
};

// Largest transform length the engine builds. Far above any real model at 192 kHz; it bounds
// what a malformed model file can make us allocate.
inline constexpr std::size_t kMaxFftSize = std::size_t{1} << 17;

class RealFftPlan;

// The cached plan for length n (1 <= n <= kMaxFftSize). Equal lengths get the same plan while
// any holder keeps it alive. Thread-safe.
std::shared_ptr<const RealFftPlan> real_fft_plan(std::size_t n);

namespace detail {
// How the complex transform inside a plan runs. The product always takes kEstimated (the
// plan's cost estimate picks); tests and benchmarks force the other two to hold both paths
// against each other on the same lengths.
enum class FftPath { kEstimated, kDirect, kBluestein };
// An uncached plan for length n with its path forced. kDirect needs every odd prime factor of
// the complex length (n, or n / 2 for even n) to be at most 127.
std::shared_ptr<const RealFftPlan> forced_real_fft_plan(std::size_t n, FftPath path);
// Whether the plan runs Bluestein's chirp convolution.
bool uses_bluestein(const RealFftPlan& plan);
}  // namespace detail

class RealFft {
 public:
  // Invariant: 1 <= n <= kMaxFftSize.
  explicit RealFft(std::size_t n);
  // A transform through the given plan, e.g. one from detail::forced_real_fft_plan.
  explicit RealFft(std::shared_ptr<const RealFftPlan> plan);
  ~RealFft();
  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t size() const noexcept { return n_; }
  // Non-redundant output bins: n / 2 + 1.
  std::size_t bins() const noexcept { return n_ / 2 + 1; }
  const RealFftPlan* plan() const noexcept { return plan_.get(); }

  // X[k] = sum_j x[j] e^(-2 pi i j k / n), k = 0 .. n/2. in: n samples, out: bins().
  void forward(std::span<const float> in, std::span<Complex> out) noexcept;
  // x[j] = sum_k X[k] e^(+2 pi i j k / n) over the full Hermitian spectrum (no 1/n). in: bins(),
  // out: n samples. The imaginary parts of bin 0 and, for even n, of bin n/2 are ignored: a real
  // signal cannot have them.
  void inverse(std::span<const Complex> in, std::span<float> out) noexcept;

 private:
  std::size_t n_ = 0;
  std::shared_ptr<const RealFftPlan> plan_;
  std::vector<Complex> work_;
};

}  // namespace zor::dsp
