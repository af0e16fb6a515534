#include "zor/processor/smooth_mixer.h"

#include <cmath>
#include <limits>

#include "zor/dsp/numeric.h"

namespace zor::processor {

std::uint32_t samples_of(float seconds, std::uint32_t rate) noexcept {
  const float v = dsp::round_half_away(seconds * static_cast<float>(rate));
  if (!(v > 0.0f)) return 0;
  constexpr float kMax = static_cast<float>(std::numeric_limits<std::int32_t>::max());
  return v >= kMax ? static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
                   : static_cast<std::uint32_t>(v);
}

namespace {
float coefficient(std::uint32_t length) noexcept {
  return length == 0 ? 0.0f : std::pow(0.01f, 1.0f / static_cast<float>(length));
}
}  // namespace

void SmoothMixer::configure(std::uint32_t rate, std::size_t hop) noexcept {
  window_.set_window(dsp::decision_window_hops(s_.speech_hold_duration, rate, hop));
  window_.set_min_hops(dsp::hops_from_seconds(s_.minimum_speech_duration, rate, hop));
  window_.reset_threshold(dsp::max_ignoring_nan(s_.vad_threshold_max, s_.vad_threshold_low_clip));
  smoothing_len_ = samples_of(s_.smoothing_time, rate);
  gain_coeff_ = coefficient(smoothing_len_);
  // The crossfade lasts 30 ms at the configured rate.
  crossfade_len_ = samples_of(0.03f, rate);
  weight_coeff_ = coefficient(crossfade_len_);
  reset();
}

void SmoothMixer::reset() noexcept {
  window_.clear();
  gain_ = 0.0f;
  gain_target_ = 0.0f;
  gain_steps_ = 0;
  weight_ = weight_target_ = s_.routing_disabled ? 1.0f : 0.0f;
  weight_steps_ = 0;
  above_count_ = 0;
  routed_ = false;
}

void SmoothMixer::mix(float p, float e, float d, std::span<float> wet, std::span<const float> dry,
                      std::span<float> half, std::span<float> out) noexcept {
  const std::size_t h = wet.size();
  // Routing latch.
  if (!s_.routing_disabled && !routed_) {
    if (p > s_.routing_threshold) {
      if (++above_count_ > s_.routing_hops) {
        routed_ = true;
        weight_target_ = 1.0f;
        weight_steps_ = crossfade_len_;
        // Without a crossfade length the switch is immediate.
        if (weight_steps_ == 0) weight_ = 1.0f;
      }
    } else {
      above_count_ = 0;
    }
  }
  // Half-level mix.
  const float half_level = d * 0.5f;
  for (std::size_t j = 0; j < h; ++j) half[j] = half_level * wet[j] + (1.0f - half_level) * dry[j];
  // Wet share and threshold follow the raw level.
  const float share = e * s_.max_dry_wet;
  const float threshold =
      dsp::max_ignoring_nan(std::sqrt(e) * s_.vad_threshold_max, s_.vad_threshold_low_clip);
  window_.set_threshold(threshold);
  // Decision; the gate restarts its approach every hop.
  gain_target_ = window_.update(window_.threshold() < p) ? 1.0f : 0.0f;
  gain_steps_ = smoothing_len_;
  // A zero smoothing length would leave the gate at its reset value, silencing the gated path
  // for good; it means "no smoothing" instead.
  if (smoothing_len_ == 0) gain_ = gain_target_;
  for (std::size_t j = 0; j < h; ++j) {
    float y = share * wet[j] + (1.0f - share) * dry[j];
    approach(gain_, gain_target_, gain_coeff_, gain_steps_);
    wet[j] = y * gain_;
  }
  for (std::size_t j = 0; j < h; ++j) {
    approach(weight_, weight_target_, weight_coeff_, weight_steps_);
    out[j] = weight_ * wet[j] + (1.0f - weight_) * half[j];
  }
}

}  // namespace zor::processor
