#pragma once

// Short-time Fourier analysis and weighted overlap-add synthesis at a "virtual rate": the
// transform runs at the configured sample rate with sizes scaled from the model's native ones,
// so the bin spacing stays (nearly) the model's, and the model always sees its own bin count.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zor/dsp/fft.h"

namespace zor::dsp {

enum class WindowKind : std::uint8_t { kHann, kHamming, kBlackman };
enum class WindowSymmetry : std::uint8_t { kPeriodic, kSymmetric };

// A model's STFT at its native rate, filled from the model file.
struct StftSettings {
  std::uint32_t sample_rate = 0;
  std::size_t fft_size = 0;
  std::size_t window_size = 0;
  std::size_t hop_size = 0;
  WindowKind window_kind = WindowKind::kHann;
  WindowSymmetry window_symmetry = WindowSymmetry::kPeriodic;
};

// The fixed STFT of models that predate stored settings.
inline constexpr StftSettings kLegacyStftSettings{
    48000, 960, 960, 480, WindowKind::kHann, WindowSymmetry::kPeriodic};

// Why settings cannot run (at some rate). The owner turns it into a status: the model is
// invalid when its native settings fail, the audio configuration is unsupported when only the
// configured rate does.
enum class StftError : std::uint8_t {
  kNone,
  kZeroRate,
  kWindowSize,
  kHopSize,
  kFftTooLarge,
};

// A fixed text per error, e.g. "hop_size must be in [1, fft_size]".
const char* stft_error_message(StftError error) noexcept;

// Sizes and scales at one configured rate.
struct StftGeometry {
  std::uint32_t rate = 0;
  std::size_t fft_size = 0;     // w
  std::size_t window_size = 0;  // non-zero part of the window, 1..w
  std::size_t hop_size = 0;     // h, 1..w
  std::size_t config_bins = 0;  // w / 2 + 1
  std::size_t model_bins = 0;   // native N / 2 + 1
  std::size_t shared_bins = 0;  // min of the two
  float forward_scale = 1.0f;   // N / w
  float inverse_scale = 1.0f;   // w / N
  WindowKind window_kind = WindowKind::kHann;
  WindowSymmetry window_symmetry = WindowSymmetry::kPeriodic;
};

// Checks the native settings alone: both rates known, 1 <= window <= fft, 1 <= hop <= fft, fft
// no larger than kMaxFftSize.
StftError check_stft_settings(const StftSettings& settings) noexcept;

// Scales the settings to `rate`; writes *out only on success.
StftError stft_geometry(const StftSettings& settings, std::uint32_t rate,
                        StftGeometry* out) noexcept;

// Fills `out` (length w) with a window of `length` values centred in it, zeros around. Fails
// with kWindowSize unless 1 <= length <= w.
StftError build_window(WindowKind kind, WindowSymmetry symmetry, std::size_t length,
                       std::span<float> out) noexcept;

// Synthesis window for normalised weighted overlap-add with the unnormalised inverse FFT.
// Invariant: 1 <= hop <= analysis.size() == out.size().
void build_synthesis_window(std::span<const float> analysis, std::size_t hop,
                            std::span<float> out) noexcept;

class Stft {
 public:
  // Allocates every buffer; geometry must come from stft_geometry (checked as an invariant).
  explicit Stft(const StftGeometry& geometry);

  const StftGeometry& geometry() const noexcept { return g_; }
  std::span<const float> analysis_window() const noexcept { return analysis_window_; }
  std::span<const float> synthesis_window() const noexcept { return synthesis_window_; }

  // One hop of h new samples into the model's bins (model_bins values).
  void analyze(std::span<const float> hop, std::span<Complex> model_bins) noexcept;
  // The model's bins back into h output samples.
  void synthesize(std::span<const Complex> model_bins, std::span<float> hop) noexcept;
  // Frame history and overlap tail back to zeros.
  void reset() noexcept;

 private:
  StftGeometry g_;
  RealFft fft_;
  std::vector<float> analysis_window_;
  std::vector<float> synthesis_window_;
  std::vector<float> frame_;       // last w input samples, oldest first
  std::vector<float> windowed_;    // w
  std::vector<Complex> spectrum_;  // config_bins, analysis and synthesis alike
  std::vector<float> time_;        // w, inverse transform output
  std::vector<float> tail_;        // w - h
};

}  // namespace zor::dsp
