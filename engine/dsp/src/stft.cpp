/*
 * STFT for a model whose settings are stored at a native rate, run at the configured rate. The
 * settings are checked first. stft_geometry scales fft, hop and window sizes to the configured
 * rate and works out the bin counts and scale factors. Stft builds an analysis window and a
 * matching synthesis window from that geometry. analyze slides a frame by one hop and emits the
 * model's bins. synthesize turns model bins back into one hop by overlap-add, using the tail left
 * from earlier calls.
 */
#include "zor/dsp/stft.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zor/common/check.h"

namespace zor::dsp {
namespace {

// The float values the numerics are defined with.
constexpr float kTwoPi = 6.2831855f;

// floor(rate * size / native_rate) without overflow for any size a file can hold.
std::size_t scale(std::uint32_t rate, std::size_t size, std::uint32_t native_rate) {
  // A 128-bit product cannot overflow. An oversized result is clamped to 2 * kMaxFftSize, which
  // still fails the later size check. For example, rate 48000, size 512 and native rate 16000 give
  // 1536.
  const unsigned __int128 v = static_cast<unsigned __int128>(rate) * size / native_rate;
  return v > kMaxFftSize * 2 ? kMaxFftSize * 2 : static_cast<std::size_t>(v);
}

}  // namespace

const char* stft_error_message(StftError error) noexcept {
  switch (error) {
    case StftError::kNone:
      return "no error";
    case StftError::kZeroRate:
      return "sample rates must be > 0";
    case StftError::kWindowSize:
      return "window_size must be in [1, fft_size]";
    case StftError::kHopSize:
      return "hop_size must be in [1, fft_size]";
    case StftError::kFftTooLarge:
      return "fft_size must be at most 131072 at the configured rate";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown STFT error";
}

// Checks run in this order and the first failure is returned. Window and hop are bounded by the
// native fft_size here, and checked again after scaling.
StftError check_stft_settings(const StftSettings& s) noexcept {
  if (s.sample_rate == 0) return StftError::kZeroRate;
  if (s.fft_size > kMaxFftSize) return StftError::kFftTooLarge;
  if (s.window_size < 1 || s.window_size > s.fft_size) return StftError::kWindowSize;
  if (s.hop_size < 1 || s.hop_size > s.fft_size) return StftError::kHopSize;
  return StftError::kNone;
}

StftError stft_geometry(const StftSettings& s, std::uint32_t rate, StftGeometry* out) noexcept {
  if (rate == 0) return StftError::kZeroRate;
  if (const StftError e = check_stft_settings(s); e != StftError::kNone) return e;
  StftGeometry g;
  g.rate = rate;
  g.fft_size = scale(rate, s.fft_size, s.sample_rate);
  g.hop_size = scale(rate, s.hop_size, s.sample_rate);
  if (g.fft_size > kMaxFftSize) return StftError::kFftTooLarge;
  // Scaling floors, so a hop can become 0. For example, hop 1 at native rate 16000 gives 0 at 8000
  // and is refused.
  if (g.hop_size < 1 || g.hop_size > g.fft_size) return StftError::kHopSize;
  // A scaled window that is too large or rounds to 0 is clamped into [1, fft_size], not refused.
  g.window_size = std::clamp<std::size_t>(scale(rate, s.window_size, s.sample_rate), 1, g.fft_size);
  g.config_bins = g.fft_size / 2 + 1;
  g.model_bins = s.fft_size / 2 + 1;
  g.shared_bins = std::min(g.config_bins, g.model_bins);
  const float n = static_cast<float>(s.fft_size);
  const float w = static_cast<float>(g.fft_size);
  // These factors map the configured FFT's magnitudes onto the model's. Native 512 at 1536 samples
  // gives a forward scale of 1/3 and an inverse scale of 3.
  g.forward_scale = n / w;
  g.inverse_scale = w / n;
  g.window_kind = s.window_kind;
  g.window_symmetry = s.window_symmetry;
  *out = g;
  return StftError::kNone;
}

StftError build_window(WindowKind kind, WindowSymmetry symmetry, std::size_t length,
                       std::span<float> out) noexcept {
  const std::size_t w = out.size();
  if (length < 1 || length > w) return StftError::kWindowSize;
  std::fill(out.begin(), out.end(), 0.0f);
  // The window is centred inside `out`, with zeros on either side. With w = 8 and length 5 it
  // starts at index 1.
  float* v = out.data() + (w - length) / 2;
  // A one-sample window returns early, since a symmetric window would otherwise divide by length -
  // 1 = 0.
  if (length == 1) {
    v[0] = 1.0f;
    return StftError::kNone;
  }
  // Symmetric windows end on the same value as they start; periodic ones divide by the full length
  // instead.
  const float d = static_cast<float>(symmetry == WindowSymmetry::kSymmetric ? length - 1 : length);
  for (std::size_t i = 0; i < length; ++i) {
    const float x = kTwoPi * static_cast<float>(i) / d;
    switch (kind) {
      case WindowKind::kHann:
        v[i] = 0.5f - 0.5f * std::cos(x);
        break;
      case WindowKind::kHamming:
        v[i] = 0.54f - 0.46f * std::cos(x);
        break;
      case WindowKind::kBlackman:
        v[i] = 0.42f - 0.5f * std::cos(x) +
               0.08f * std::cos(2.0f * kTwoPi * static_cast<float>(i) / d);
        break;
    }
  }
  return StftError::kNone;
}

void build_synthesis_window(std::span<const float> a, std::size_t hop,
                            std::span<float> out) noexcept {
  const std::size_t w = a.size();
  ZOR_CHECK(hop >= 1 && hop <= w && out.size() == w, "synthesis window: hop exceeds the window");
  // Per phase of the hop, the energy of all window samples that overlap-add onto it.
  std::vector<float> phase_energy(hop, 0.0f);
  for (std::size_t i = 0; i < w; ++i) phase_energy[i % hop] += a[i] * a[i];
  const float wf = static_cast<float>(w);
  for (std::size_t i = 0; i < w; ++i) {
    const float s = phase_energy[i % hop];
    // For every phase, the products a[j] * out[j] over its samples add up to 1 / w. Phases with
    // almost no energy get 0, so the division cannot blow up.
    out[i] = s > 1e-10f ? a[i] / s / wf : 0.0f;
  }
}

Stft::Stft(const StftGeometry& g)
    : g_(g),
      fft_(g.fft_size),
      analysis_window_(g.fft_size),
      synthesis_window_(g.fft_size),
      frame_(g.fft_size, 0.0f),
      windowed_(g.fft_size),
      spectrum_(g.config_bins),
      time_(g.fft_size),
      tail_(g.fft_size - g.hop_size, 0.0f) {
  ZOR_CHECK(g.hop_size >= 1 && g.hop_size <= g.fft_size, "STFT hop out of range");
  ZOR_CHECK(
      g.config_bins == g.fft_size / 2 + 1 && g.shared_bins == std::min(g.config_bins, g.model_bins),
      "inconsistent STFT geometry");
  ZOR_CHECK(build_window(g.window_kind, g.window_symmetry, g.window_size, analysis_window_) ==
                StftError::kNone,
            "STFT window length out of range");
  build_synthesis_window(analysis_window_, g.hop_size, synthesis_window_);
}

void Stft::analyze(std::span<const float> hop, std::span<Complex> model_bins) noexcept {
  const std::size_t w = g_.fft_size, h = g_.hop_size;
  ZOR_CHECK(hop.size() == h && model_bins.size() == g_.model_bins, "STFT analysis: wrong lengths");
  // After the shift, frame_ holds the newest w samples, with this hop last.
  std::memmove(frame_.data(), frame_.data() + h, (w - h) * sizeof(float));
  std::memcpy(frame_.data() + (w - h), hop.data(), h * sizeof(float));
  const float* f = frame_.data();
  const float* win = analysis_window_.data();
  float* out = windowed_.data();
  for (std::size_t i = 0; i < w; ++i) out[i] = f[i] * win[i];
  fft_.forward(windowed_, spectrum_);
  const float s = g_.forward_scale;
  for (std::size_t k = 0; k < g_.shared_bins; ++k)
    model_bins[k] = {spectrum_[k].re * s, spectrum_[k].im * s};
  // When the model has more bins than this FFT yields, the extra bins are zero.
  std::fill(model_bins.begin() + g_.shared_bins, model_bins.end(), Complex{});
}

void Stft::synthesize(std::span<const Complex> model_bins, std::span<float> hop) noexcept {
  const std::size_t w = g_.fft_size, h = g_.hop_size;
  ZOR_CHECK(hop.size() == h && model_bins.size() == g_.model_bins, "STFT synthesis: wrong lengths");
  const float s = g_.inverse_scale;
  for (std::size_t k = 0; k < g_.shared_bins; ++k)
    spectrum_[k] = {model_bins[k].re * s, model_bins[k].im * s};
  std::fill(spectrum_.begin() + g_.shared_bins, spectrum_.end(), Complex{});
  // A real signal has no imaginary part at DC nor, for even w, at Nyquist. For odd w the last
  // bin is an ordinary one: clearing it there would distort the output.
  spectrum_.front().im = 0.0f;
  if (w % 2 == 0) spectrum_.back().im = 0.0f;
  fft_.inverse(spectrum_, time_);
  // Window, overlap-add and shift in one sweep: sample i of the frame plus the tail lands in
  // the hop for i < h, else at tail[i - h], which was read h samples before.
  const float* t = time_.data();
  const float* win = synthesis_window_.data();
  float* tail = tail_.data();
  const std::size_t overlap = w - h;
  std::size_t i = 0;
  // Example with w = 8 and h = 3: samples 0..2 go to the hop with tail[0..2] added. Samples 3..4
  // become tail[0..1] with tail[3..4] added. Samples 5..7 become tail[2..4]. Each tail[j] is read
  // before it is overwritten at iteration j + h.
  for (; i < std::min(h, overlap); ++i) hop[i] = t[i] * win[i] + tail[i];
  for (; i < h; ++i) hop[i] = t[i] * win[i];
  for (; i < overlap; ++i) tail[i - h] = t[i] * win[i] + tail[i];
  for (; i < w; ++i) tail[i - h] = t[i] * win[i];
}

void Stft::reset() noexcept {
  // Only the stream history is cleared; the geometry and both windows are kept.
  std::fill(frame_.begin(), frame_.end(), 0.0f);
  std::fill(tail_.begin(), tail_.end(), 0.0f);
}

}  // namespace zor::dsp
