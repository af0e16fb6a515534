#pragma once

// The model pipeline: everything that happens to one hop around the runner. It keeps a delayed
// copy of the dry signal, turns the hop into the model's spectrum and back, runs the runner,
// feeds the energy detector and mixes wet and dry (plain mix or smooth mixer). Built once from
// the model's metadata, configured at every initialize, driven hop by hop by the processor.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zor/dsp/detectors.h"
#include "zor/dsp/ring.h"
#include "zor/dsp/stft.h"
#include "zor/model/records.h"
#include "zor/processor/environment.h"
#include "zor/processor/smooth_mixer.h"
#include "zor/runners/runner.h"

namespace zor::processor {

// A model's stored STFT as the signal-processing settings.
dsp::StftSettings stft_settings(const model::StftConfig& config);

// What the metadata variant gives the pipeline.
struct PipelineSetup {
  dsp::StftSettings stft;
  std::size_t lookahead_frames = 0;  // F
  bool zero_dry_latency = false;
  std::optional<dsp::DetectorDefaults> energy;  // energy detector defaults
  std::optional<dsp::DetectorDefaults> vad;     // VAD post-processor defaults
  std::optional<SmoothMixerSettings> mixer;
  bool skip_postprocessing = false;  // plain mix even with a smooth mixer
  float default_level = 1.0f;        // the initial EnhancementLevel
  float level_scale = 1.0f;          // enhancement_level_scale
};

// The enhancement latency of an STFT of `fft_size` and `hop` looking `lookahead_frames` ahead:
// w + h (F - 1) samples; w >= h, so it never wraps for F = 0.
constexpr std::size_t stft_latency(std::size_t fft_size, std::size_t hop,
                                   std::size_t lookahead_frames) noexcept {
  return fft_size + hop * lookahead_frames - hop;
}

// The stages of an Enhancement, LegacyEnhancement or Vad model (nothing for other variants),
// with the environment applied to the smooth mixer settings.
std::optional<PipelineSetup> pipeline_setup(const model::ModelMetadata& metadata,
                                            const MixerEnvironment& env);

// Per-call statistics the pipeline adds to.
struct HopStats {
  std::uint64_t processed = 0;  // samples
  std::uint64_t speech = 0;     // samples
  std::uint64_t input_clips = 0;
  std::uint64_t output_clips = 0;
  double signal_power = 0.0;
  double noise_power = 0.0;
};

// Control values of one call.
struct HopControl {
  float level = 1.0f;      // e, the raw EnhancementLevel
  float effective = 1.0f;  // d, 0 under bypass, else e * enhancement_level_scale
  bool audio_metrics = false;
  float speech_threshold = 0.0f;  // mean power per sample
};

class Pipeline {
 public:
  // Builds every stage at the native rate (allocates). The setup must come from pipeline_setup.
  explicit Pipeline(const PipelineSetup& setup);

  const PipelineSetup& setup() const noexcept { return setup_; }
  bool has_energy_detector() const noexcept { return energy_ != nullptr; }
  bool has_vad_postprocessor() const noexcept { return vad_ != nullptr; }
  // The smooth mixer runs (present and not skipped).
  bool uses_smooth_mixer() const noexcept {
    return mixer_.has_value() && !setup_.skip_postprocessing;
  }
  const SmoothMixer* smooth_mixer() const noexcept { return mixer_ ? &*mixer_ : nullptr; }
  std::shared_ptr<dsp::EnergyDetectorState> energy_state() const;
  std::shared_ptr<dsp::VadDetectorState> vad_state() const;
  // The energy detector's shared record without touching its reference count (audio path).
  const dsp::EnergyDetectorState* energy_shared() const noexcept {
    return energy_ ? energy_->state().get() : nullptr;
  }

  std::uint32_t rate() const noexcept { return geometry_.rate; }
  std::size_t hop() const noexcept { return geometry_.hop_size; }
  std::size_t fft_size() const noexcept { return geometry_.fft_size; }
  // O = w + h * (F - 1): the enhanced path's latency at the configured rate.
  std::size_t enhanced_latency() const noexcept;

  // Rebuilds everything rate-dependent for `rate` and reblocking delay d (allocates). False
  // when the STFT cannot run at that rate.
  bool configure(std::uint32_t rate, std::size_t reblocking_delay);

  // Once per call, before the first hop: detector parameters from their shared states.
  void apply_parameters() noexcept;

  // The full enhanced path for one hop in place.
  void process_hop(std::span<float> hop, runners::Runner& runner, const HopControl& control,
                   HopStats& stats) noexcept;
  // The dry path only: the hop through the dry delay line.
  void delay_hop(std::span<float> hop) noexcept { dry_->process(hop); }
  // The VAD path: STFT, runner, post-processor; the hop is not changed.
  void analyze_hop(std::span<const float> hop, runners::Runner& runner, bool audio_metrics,
                   HopStats& stats) noexcept;
  // Clears all per-stream state but the dry delay line.
  void reset() noexcept;
  void clear_dry_delay() noexcept { dry_->clear(); }

 private:
  std::span<float> spectrum_floats() noexcept;

  PipelineSetup setup_;
  dsp::StftGeometry geometry_;
  std::unique_ptr<dsp::Stft> stft_;
  std::vector<dsp::Complex> spectrum_;  // model bins
  std::unique_ptr<dsp::DelayLine> dry_;
  std::vector<float> wet_;
  std::vector<float> half_;
  std::unique_ptr<dsp::EnergyDetector> energy_;
  std::unique_ptr<dsp::VadPostProcessor> vad_;
  std::optional<SmoothMixer> mixer_;
};

}  // namespace zor::processor
