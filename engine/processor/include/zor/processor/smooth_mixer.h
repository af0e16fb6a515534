#pragma once

// The smooth mixer: a VAD-gated mix of enhanced and dry audio driven by the model's own speech
// probability, behind a latched routing crossfade. Until the probability has stayed above the
// routing threshold for more hops in a row than the routing hop count, the output is the
// half-level mix; then it crossfades within 30 ms to the gated mix and stays there until a
// reset.

#include <cstddef>
#include <cstdint>
#include <span>

#include "zor/dsp/decision.h"

namespace zor::processor {

struct SmoothMixerSettings {
  float vad_threshold_low_clip = 0.0f;
  float vad_threshold_max = 0.0f;
  float max_dry_wet = 0.0f;
  float smoothing_time = 0.0f;           // seconds, finite and >= 0
  float minimum_speech_duration = 0.0f;  // seconds
  float speech_hold_duration = 0.0f;     // seconds
  float routing_threshold = 0.65f;
  std::size_t routing_hops = 10;
  bool routing_disabled = false;
};

class SmoothMixer {
 public:
  explicit SmoothMixer(const SmoothMixerSettings& settings) noexcept : s_(settings) {}

  const SmoothMixerSettings& settings() const noexcept { return s_; }
  // Rate-dependent state for (rate, hop); clears everything. Allocates nothing.
  void configure(std::uint32_t rate, std::size_t hop) noexcept;
  void reset() noexcept;

  // One hop. `wet` holds the enhanced hop y (used as scratch), `dry` the delayed dry hop x_d,
  // `half` is hop-sized scratch; the result goes to `out` (may alias `dry`). p is the model's
  // probability, e the raw EnhancementLevel, d the effective level.
  void mix(float p, float e, float d, std::span<float> wet, std::span<const float> dry,
           std::span<float> half, std::span<float> out) noexcept;

  // Observers for tests.
  float threshold() const noexcept { return window_.threshold(); }
  bool speech() const noexcept { return window_.decision(); }
  bool routed() const noexcept { return routed_; }
  float routing_weight() const noexcept { return weight_; }
  float gate_gain() const noexcept { return gain_; }
  std::uint32_t smoothing_samples() const noexcept { return smoothing_len_; }
  std::uint32_t crossfade_samples() const noexcept { return crossfade_len_; }

 private:
  SmoothMixerSettings s_;
  dsp::DecisionWindow window_;
  // Gate.
  float gain_ = 0.0f;
  float gain_target_ = 0.0f;
  float gain_coeff_ = 0.0f;
  std::uint32_t gain_steps_ = 0;
  std::uint32_t smoothing_len_ = 0;
  // Routing.
  float weight_ = 0.0f;
  float weight_target_ = 0.0f;
  float weight_coeff_ = 0.0f;
  std::uint32_t weight_steps_ = 0;
  std::uint32_t crossfade_len_ = 0;
  std::size_t above_count_ = 0;
  bool routed_ = false;
};

// Samples of a duration at `rate`: round(seconds * rate), saturating to the 32-bit signed
// range, NaN and negative giving 0.
std::uint32_t samples_of(float seconds, std::uint32_t rate) noexcept;

// One step of an exponential approach that lands exactly on the target after `steps` samples:
// value <- target on the last step, else value * coeff + (1 - coeff) * target.
inline void approach(float& value, float target, float coeff, std::uint32_t& steps) noexcept {
  if (steps == 0) return;
  value = steps == 1 ? target : value * coeff + (1.0f - coeff) * target;
  --steps;
}

}  // namespace zor::processor
