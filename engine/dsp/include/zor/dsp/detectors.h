#pragma once

// The two speech detectors built on the decision window, and the records they share with
// their context handles. Every shared field is one aligned atomic with one writing side:
// contexts write parameters and requests, the processing thread writes decisions (a context
// reset also clears the published decision at once). The processing thread reads parameters
// once per call through apply_parameters().

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zor/dsp/decision.h"

namespace zor::dsp {

// Parameter values a detector starts from (the model's, or the built-in energy defaults).
struct DetectorDefaults {
  float sensitivity = 0.0f;
  float speech_hold_duration = 0.0f;     // seconds
  float minimum_speech_duration = 0.0f;  // seconds
};

// Used by enhancement models that carry no detector settings of their own.
inline constexpr DetectorDefaults kEnergyDetectorDefaults{6.0f, 0.03f, 0.0f};

struct EnergyDetectorState {
  std::atomic<float> sensitivity{0.0f};
  std::atomic<float> speech_hold_duration{0.0f};
  std::atomic<float> minimum_speech_duration{0.0f};
  std::atomic<float> max_speech_hold_duration{0.0f};  // written by the processing side
  std::atomic<bool> keep_active{false};
  std::atomic<bool> reset_requested{false};
  std::atomic<bool> speech_detected{false};
};

struct VadDetectorState {
  std::atomic<float> raw_probability{0.0f};
  std::atomic<float> max_speech_hold_duration{0.0f};  // written by the processing side
  std::atomic<float> speech_hold_duration{0.0f};
  std::atomic<float> minimum_speech_duration{0.0f};
  std::atomic<float> sensitivity{0.0f};
  std::atomic<bool> speech_detected{false};
};

static_assert(std::atomic<float>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Turns a VAD model's per-hop speech probability into a stable decision.
class VadPostProcessor {
 public:
  // Writes the defaults into the shared state and sizes everything for (rate, hop).
  VadPostProcessor(std::shared_ptr<VadDetectorState> state, const DetectorDefaults& defaults,
                   std::uint32_t rate, std::size_t hop);

  const std::shared_ptr<VadDetectorState>& state() const noexcept { return state_; }
  const DecisionWindow& window() const noexcept { return window_; }

  // New rate: recompute the hop counts, clear, publish no speech and probability 0.
  void configure(std::uint32_t rate, std::size_t hop) noexcept;
  // Once per call, before the first hop.
  void apply_parameters() noexcept;
  // One hop's probability; publishes decision and probability, returns the decision.
  bool update(float probability) noexcept;
  void reset() noexcept;

 private:
  std::shared_ptr<VadDetectorState> state_;
  DecisionWindow window_;
  std::uint32_t rate_;
  std::size_t hop_;
};

// Opens above -35 dBFS, closes when a decaying envelope falls below -40 dBFS, with a raised-
// cosine gain that ramps up in 6 ms and, after a 100 ms hold, down in 400 ms.
class NoiseGate {
 public:
  static constexpr float kOpenLevel = 0.017782794f;
  static constexpr float kCloseLevel = 0.01f;
  static constexpr std::uint64_t kHoldNanos = 100'000'000;

  explicit NoiseGate(std::uint32_t rate) noexcept { configure(rate); }
  void configure(std::uint32_t rate) noexcept;
  void clear() noexcept;
  // Gates the samples in place.
  void run(std::span<float> samples) noexcept;

  bool open() const noexcept { return open_; }

 private:
  bool open_ = false;
  float envelope_ = 0.0f;
  float ramp_ = 0.0f;
  std::uint64_t elapsed_nanos_ = 0;
  std::uint64_t period_nanos_ = 0;
  float attack_ = 0.0f;
  float release_ = 0.0f;
  float decay_ = 0.0f;
};

// Energy of the gated enhanced signal against 10^-Sensitivity.
class EnergyDetector {
 public:
  // Writes the defaults into the shared state and sizes everything for (rate, hop). The
  // threshold starts as the integer power 10^-round(Sensitivity).
  EnergyDetector(std::shared_ptr<EnergyDetectorState> state, const DetectorDefaults& defaults,
                 std::uint32_t rate, std::size_t hop);

  const std::shared_ptr<EnergyDetectorState>& state() const noexcept { return state_; }
  const DecisionWindow& window() const noexcept { return window_; }

  // New rate: gate constants, hop counts and the gated-copy buffer (allocates); clears.
  void configure(std::uint32_t rate, std::size_t hop);
  void apply_parameters() noexcept;
  // One hop of the enhanced signal (h samples, unchanged); publishes and returns the decision.
  bool update(std::span<const float> enhanced) noexcept;
  // Gate and decision state back to empty; publishes no speech.
  void reset() noexcept;
  // Energy of the last hop, after the gate.
  float last_energy() const noexcept { return energy_; }

 private:
  std::shared_ptr<EnergyDetectorState> state_;
  DecisionWindow window_;
  NoiseGate gate_;
  std::vector<float> gated_;
  std::uint32_t rate_;
  std::size_t hop_;
  float energy_ = 0.0f;
};

// 10^-sensitivity in float.
float energy_threshold(float sensitivity) noexcept;

}  // namespace zor::dsp
