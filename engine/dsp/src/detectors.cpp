/*
 * Turns per-hop evidence into debounced speech decisions through a DecisionWindow: the VAD
 * post-processor thresholds a model probability, the energy detector thresholds the energy of a
 * noise-gated hop. Parameters are read from shared atomic state with relaxed ordering; results are
 * published back to it. The constructors publish the defaults, seed the threshold and then
 * configure(), which turns durations into hop counts for the current rate and hop and resets.
 * apply_parameters() rereads the state and clears the window only when a value actually changed.
 */
#include "zor/dsp/detectors.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "zor/common/check.h"
#include "zor/dsp/numeric.h"

namespace zor::dsp {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr float kPi = 3.1415927f;

// 10^-k for a whole k, by repeated multiplication in float.
float inverse_power_of_ten(float k) noexcept {
  // k is already whole, so truncating its magnitude gives the exponent; e.g. k = 3 multiplies
  // three times and returns 1 / 1000, k = -2 returns 100.
  const std::size_t n = saturating_count(std::fabs(k));
  float p = 1.0f;
  // Stops once p overflows to infinity, so a huge positive k yields 0.
  for (std::size_t i = 0; i < n && std::isfinite(p); ++i) p *= 10.0f;
  return k < 0.0f ? p : 1.0f / p;
}

// The hop counts and hold limit both detectors derive from the shared parameters.
template <class State>
void apply_durations(State& state, DecisionWindow& window, std::uint32_t rate,
                     std::size_t hop) noexcept {
  // set_window clears the window only when the hop count changes, so reapplying unchanged
  // durations keeps the decision state.
  window.set_window(decision_window_hops(state.speech_hold_duration.load(kRelaxed), rate, hop));
  window.set_min_hops(hops_from_seconds(state.minimum_speech_duration.load(kRelaxed), rate, hop));
}

template <class State>
void store_defaults(State& state, const DetectorDefaults& d, std::uint32_t rate,
                    std::size_t hop) noexcept {
  state.sensitivity.store(d.sensitivity, kRelaxed);
  state.speech_hold_duration.store(d.speech_hold_duration, kRelaxed);
  state.minimum_speech_duration.store(d.minimum_speech_duration, kRelaxed);
  // The longest hold the decision window can express at this rate and hop.
  state.max_speech_hold_duration.store(max_hold_seconds(rate, hop), kRelaxed);
}

}  // namespace

float energy_threshold(float sensitivity) noexcept { return std::pow(10.0f, -sensitivity); }

VadPostProcessor::VadPostProcessor(std::shared_ptr<VadDetectorState> state,
                                   const DetectorDefaults& defaults, std::uint32_t rate,
                                   std::size_t hop)
    : state_(std::move(state)), rate_(rate), hop_(hop) {
  ZOR_CHECK(state_ != nullptr && rate > 0 && hop > 0, "VAD post-processor without state or rate");
  store_defaults(*state_, defaults, rate, hop);
  window_.reset_threshold(defaults.sensitivity);
  configure(rate, hop);
}

void VadPostProcessor::configure(std::uint32_t rate, std::size_t hop) noexcept {
  ZOR_CHECK(rate > 0 && hop > 0, "VAD post-processor without rate or hop");
  rate_ = rate;
  hop_ = hop;
  // Rate and hop bound the hold, so the published limit is refreshed before the durations are
  // turned into hops.
  state_->max_speech_hold_duration.store(max_hold_seconds(rate, hop), kRelaxed);
  apply_durations(*state_, window_, rate_, hop_);
  reset();
}

void VadPostProcessor::apply_parameters() noexcept {
  apply_durations(*state_, window_, rate_, hop_);
  // A threshold within tolerance of the current one leaves the window untouched.
  window_.set_threshold(state_->sensitivity.load(kRelaxed));
}

bool VadPostProcessor::update(float probability) noexcept {
  // Strictly greater; a NaN probability counts as below.
  const bool speech = window_.update(probability > window_.threshold());
  state_->raw_probability.store(probability, kRelaxed);
  state_->speech_detected.store(speech, kRelaxed);
  return speech;
}

void VadPostProcessor::reset() noexcept {
  window_.clear();
  state_->speech_detected.store(false, kRelaxed);
  state_->raw_probability.store(0.0f, kRelaxed);
}

void NoiseGate::configure(std::uint32_t rate) noexcept {
  ZOR_CHECK(rate > 0, "noise gate without a sample rate");
  const float r = static_cast<float>(rate);
  period_nanos_ = duration_from_seconds(1.0f / r);
  // The ramp climbs from 0 to 1 in 0.006 s and falls in 0.4 s; at 48000 Hz attack is 1/288, a full
  // open after 288 samples.
  attack_ = 1.0f / (r * 0.006f);
  release_ = 1.0f / (r * 0.4f);
  // The envelope falls from the open to the close level in 1/75 s.
  decay_ = (kOpenLevel - kCloseLevel) / (0.013333334f * r);
  clear();
}

void NoiseGate::clear() noexcept {
  open_ = false;
  envelope_ = 0.0f;
  ramp_ = 0.0f;
  elapsed_nanos_ = 0;
}

void NoiseGate::run(std::span<float> samples) noexcept {
  for (float& x : samples) {
    const float a = std::fabs(x);
    if (!open_ && a > kOpenLevel) open_ = true;
    // A peak follower: it jumps to any louder sample and otherwise falls linearly by decay_ per
    // sample.
    envelope_ = max_ignoring_nan(envelope_ - decay_, a);
    if (open_ && kCloseLevel > envelope_) {
      open_ = false;
      // Closing starts the hold timer at one sample period; the ramp keeps its value on this
      // sample.
      elapsed_nanos_ = period_nanos_;
    } else if (open_) {
      ramp_ = std::min(ramp_ + attack_, 1.0f);
    } else {
      elapsed_nanos_ = elapsed_nanos_ > std::numeric_limits<std::uint64_t>::max() - period_nanos_
                           ? std::numeric_limits<std::uint64_t>::max()
                           : elapsed_nanos_ + period_nanos_;
      // Only after the hold has elapsed does the gain start to fall.
      if (elapsed_nanos_ > kHoldNanos) ramp_ = std::max(ramp_ - release_, 0.0f);
    }
    // Raised-cosine gain, 0 at ramp 0 and 1 at ramp 1, with no slope at either end.
    x = x * (1.0f - std::cos(kPi * ramp_)) / 2.0f;
  }
}

EnergyDetector::EnergyDetector(std::shared_ptr<EnergyDetectorState> state,
                               const DetectorDefaults& defaults, std::uint32_t rate,
                               std::size_t hop)
    : state_(std::move(state)), gate_(rate), rate_(rate), hop_(hop) {
  ZOR_CHECK(state_ != nullptr && rate > 0 && hop > 0, "energy detector without state or rate");
  store_defaults(*state_, defaults, rate, hop);
  window_.reset_threshold(inverse_power_of_ten(round_half_away(defaults.sensitivity)));
  configure(rate, hop);
}

void EnergyDetector::configure(std::uint32_t rate, std::size_t hop) {
  ZOR_CHECK(rate > 0 && hop > 0, "energy detector without rate or hop");
  rate_ = rate;
  hop_ = hop;
  gate_.configure(rate);
  // Allocates, which is why this configure is not noexcept.
  gated_.assign(hop, 0.0f);
  state_->max_speech_hold_duration.store(max_hold_seconds(rate, hop), kRelaxed);
  apply_durations(*state_, window_, rate_, hop_);
  reset();
}

void EnergyDetector::apply_parameters() noexcept {
  apply_durations(*state_, window_, rate_, hop_);
  window_.set_threshold(energy_threshold(state_->sensitivity.load(kRelaxed)));
}

bool EnergyDetector::update(std::span<const float> enhanced) noexcept {
  ZOR_CHECK(enhanced.size() == hop_, "energy detector: hop length mismatch");
  // A reset requested through the shared state is taken exactly once, here on the processing
  // thread.
  if (state_->reset_requested.exchange(false, std::memory_order_acq_rel)) {
    gate_.clear();
    window_.clear();
  }
  // Gates a copy, leaving the caller's enhanced hop unchanged.
  std::memcpy(gated_.data(), enhanced.data(), hop_ * sizeof(float));
  gate_.run(gated_);
  float energy = 0.0f;
  for (float v : gated_) energy += v * v;
  energy_ = energy;
  const bool speech = window_.update(energy > window_.threshold());
  state_->speech_detected.store(speech, kRelaxed);
  return speech;
}

void EnergyDetector::reset() noexcept {
  gate_.clear();
  window_.clear();
  energy_ = 0.0f;
  state_->speech_detected.store(false, kRelaxed);
}

}  // namespace zor::dsp
