/*
 * Turns model metadata and environment overrides into a PipelineSetup, and runs the per-hop signal
 * path of that setup. For enhancement models each hop is copied as the wet input, replaced in
 * place by the delayed dry signal, analysed, passed through the runner, resynthesised, then mixed
 * with the dry hop by the smooth mixer or a linear level blend. VAD models go through analyze_hop,
 * which only feeds the runner and counts speech. configure rebuilds every rate-dependent part and
 * runs once at the native rate in the constructor.
 */
#include "zor/processor/pipeline.h"

#include <cmath>

#include "zor/common/check.h"
#include "zor/dsp/numeric.h"

namespace zor::processor {
namespace {

static_assert(sizeof(dsp::Complex) == 2 * sizeof(float), "runners take interleaved float pairs");

float seconds(const model::Duration& d) {
  // Seconds and nanoseconds are combined into one nanosecond count before conversion.
  return dsp::duration_to_seconds(d.seconds * 1'000'000'000ull + d.nanos);
}

dsp::DetectorDefaults defaults_of(const model::VadConfig& v) {
  return {v.sensitivity, seconds(v.speech_hold_duration), seconds(v.minimum_speech_duration)};
}

// Environment overrides win over the model's values; the routing delay becomes a hop count at the
// model's native rate and hop.
SmoothMixerSettings mixer_settings(const model::DynamicOaConfig& oa, std::uint32_t rate,
                                   std::size_t hop, const MixerEnvironment& env) {
  SmoothMixerSettings s;
  s.vad_threshold_low_clip = env.vad_threshold_low_clip.value_or(oa.vad_threshold_low_clip);
  s.vad_threshold_max = env.vad_threshold_max.value_or(oa.vad_threshold_max);
  s.max_dry_wet = env.max_dry_wet.value_or(oa.max_dry_wet);
  // A smoothing time given in the environment is taken through a duration, as the model's is.
  s.smoothing_time = env.smoothing_time
                         ? dsp::duration_to_seconds(dsp::duration_from_seconds(*env.smoothing_time))
                         : seconds(oa.smoothing_time);
  s.minimum_speech_duration = seconds(oa.minimum_speech_duration);
  s.speech_hold_duration = seconds(oa.speech_hold_duration);
  s.routing_threshold = oa.routing_threshold;
  s.routing_hops = dsp::hops_from_seconds(seconds(oa.routing_delay), rate, hop);
  s.routing_disabled = env.routing_disabled;
  return s;
}

template <typename Md>
PipelineSetup enhancement_setup(const Md& md, const MixerEnvironment& env) {
  PipelineSetup s;
  s.stft = stft_settings(md.stft);
  s.lookahead_frames = md.lookahead_frames;
  // Energy detection uses the model's VAD settings when present, otherwise the stock defaults.
  s.energy = md.vad ? defaults_of(*md.vad) : dsp::kEnergyDetectorDefaults;
  s.skip_postprocessing = env.skip_postprocessing;
  // A missing default level or level scale means 1.
  s.default_level = md.default_enhancement_level.value_or(1.0f);
  s.level_scale = md.enhancement_level_scale.value_or(1.0f);
  if (md.dynamic_oa)
    s.mixer = mixer_settings(*md.dynamic_oa, md.stft.sample_rate, md.stft.hop_size, env);
  return s;
}

std::uint64_t count_clips(std::span<const float> x) noexcept {
  std::uint64_t n = 0;
  // Counts samples at or beyond full scale; NaN is not counted, as its comparison is false.
  for (float v : x) n += std::fabs(v) >= 1.0f;
  return n;
}

}  // namespace

dsp::StftSettings stft_settings(const model::StftConfig& c) {
  dsp::StftSettings s;
  s.sample_rate = c.sample_rate;
  s.fft_size = c.fft_size;
  s.window_size = c.window_size;
  s.hop_size = c.hop_size;
  // The window is always Hann; any symmetry other than symmetric becomes periodic.
  s.window_kind = dsp::WindowKind::kHann;
  s.window_symmetry = c.window_symmetry == model::WindowSymmetry::kSymmetric
                          ? dsp::WindowSymmetry::kSymmetric
                          : dsp::WindowSymmetry::kPeriodic;
  return s;
}

std::optional<PipelineSetup> pipeline_setup(const model::ModelMetadata& metadata,
                                            const MixerEnvironment& env) {
  if (const auto* md = std::get_if<model::EnhancementMetadata>(&metadata))
    return enhancement_setup(*md, env);
  if (const auto* md = std::get_if<model::TseEnhancementMetadata>(&metadata))
    return enhancement_setup(*md, env);
  // Legacy models use the fixed legacy STFT with energy detection and no mixer.
  if (std::holds_alternative<model::LegacyEnhancementMetadata>(metadata)) {
    PipelineSetup s;
    s.stft = stft_settings(model::kLegacyStft);
    s.lookahead_frames = 0;
    s.energy = dsp::kEnergyDetectorDefaults;
    return s;
  }
  if (const auto* md = std::get_if<model::VadMetadata>(&metadata)) {
    PipelineSetup s;
    s.stft = stft_settings(md->stft);
    s.lookahead_frames = md->lookahead_frames;
    // VAD setups have zero dry latency and a VAD post-processor instead of a mixer.
    s.zero_dry_latency = true;
    s.vad = defaults_of(md->vad);
    return s;
  }
  return std::nullopt;
}

Pipeline::Pipeline(const PipelineSetup& setup) : setup_(setup) {
  const std::uint32_t rate = setup.stft.sample_rate;
  const std::size_t hop = setup.stft.hop_size;
  if (setup.energy)
    energy_ = std::make_unique<dsp::EnergyDetector>(std::make_shared<dsp::EnergyDetectorState>(),
                                                    *setup.energy, rate, hop);
  if (setup.vad)
    vad_ = std::make_unique<dsp::VadPostProcessor>(std::make_shared<dsp::VadDetectorState>(),
                                                   *setup.vad, rate, hop);
  if (setup.mixer) mixer_.emplace(*setup.mixer);
  // The native settings must give a valid geometry at the native rate with no reblocking delay.
  ZOR_CHECK(configure(rate, 0), "pipeline: native STFT settings must run at the native rate");
}

std::shared_ptr<dsp::EnergyDetectorState> Pipeline::energy_state() const {
  return energy_ ? energy_->state() : nullptr;
}
std::shared_ptr<dsp::VadDetectorState> Pipeline::vad_state() const {
  return vad_ ? vad_->state() : nullptr;
}

std::size_t Pipeline::enhanced_latency() const noexcept {
  return stft_latency(geometry_.fft_size, geometry_.hop_size, setup_.lookahead_frames);
}

bool Pipeline::configure(std::uint32_t rate, std::size_t reblocking_delay) {
  dsp::StftGeometry g;
  if (dsp::stft_geometry(setup_.stft, rate, &g) != dsp::StftError::kNone) return false;
  // geometry_ must be set before enhanced_latency() below, which reads it.
  geometry_ = g;
  stft_ = std::make_unique<dsp::Stft>(g);
  spectrum_.assign(g.model_bins, dsp::Complex{});
  const std::size_t h = g.hop_size;
  const std::size_t latency = setup_.zero_dry_latency ? 0 : enhanced_latency();
  // The delay line is given room for the reblocking delay, three hops and the enhanced latency,
  // and delays by the enhanced latency, or by nothing for zero-dry-latency setups.
  dry_ = std::make_unique<dsp::DelayLine>(reblocking_delay + 3 * h + enhanced_latency(), latency);
  wet_.assign(h, 0.0f);
  half_.assign(h, 0.0f);
  if (energy_) energy_->configure(rate, h);
  if (vad_) vad_->configure(rate, h);
  if (mixer_) mixer_->configure(rate, h);
  return true;
}

std::span<float> Pipeline::spectrum_floats() noexcept {
  return {reinterpret_cast<float*>(spectrum_.data()), 2 * spectrum_.size()};
}

void Pipeline::apply_parameters() noexcept {
  if (energy_) energy_->apply_parameters();
  if (vad_) vad_->apply_parameters();
}

void Pipeline::process_hop(std::span<float> x, runners::Runner& runner, const HopControl& c,
                           HopStats& stats) noexcept {
  const std::size_t h = x.size();
  ZOR_CHECK(h == wet_.size(), "pipeline: hop length mismatch");
  stats.processed += h;
  if (c.audio_metrics) stats.input_clips += count_clips(x);
  // The input is copied to wet_ before dry_ overwrites x with the delayed dry signal; the reverse
  // order would feed the model delayed audio.
  std::copy(x.begin(), x.end(), wet_.begin());
  dry_->process(x);  // x now holds the delayed dry signal
  stft_->analyze(wet_, spectrum_);
  // The runner works on spectrum_ in place, and what it leaves there is resynthesised into wet_.
  const std::optional<float> p = runner.process(spectrum_floats());
  stft_->synthesize(spectrum_, wet_);
  // Speech is counted from the enhanced hop.
  if (energy_ && energy_->update(wet_)) stats.speech += h;
  if (c.audio_metrics) {
    double py = 0.0, px = 0.0;
    for (std::size_t j = 0; j < h; ++j) {
      py += static_cast<double>(wet_[j]) * wet_[j];
      px += static_cast<double>(x[j]) * x[j];
    }
    // Only hops whose mean enhanced power reaches the speech threshold add to the powers: four
    // samples of 0.5 give py = 1 and a mean of 0.25. The noise share is the dry energy beyond the
    // enhanced one, never negative.
    if (static_cast<double>(c.speech_threshold) <= py / static_cast<double>(h)) {
      stats.signal_power += py;
      stats.noise_power += std::max(px - py, 0.0);
    }
  }
  if (uses_smooth_mixer()) {
    // Creation refuses a smooth mixer over a runner without a probability.
    ZOR_CHECK(p.has_value(), "Model should have a VAD output");
    // dry and out both alias x, which the mixer allows.
    mixer_->mix(*p, c.level, c.effective, wet_, x, half_, x);
  } else {
    const float d = c.effective;
    // Linear blend by the effective level: d = 0.25 gives 0.25 of the enhanced and 0.75 of the
    // delayed dry sample; d = 0 passes the dry signal.
    for (std::size_t j = 0; j < h; ++j) x[j] = d * wet_[j] + (1.0f - d) * x[j];
  }
  if (c.audio_metrics) stats.output_clips += count_clips(x);
}

void Pipeline::analyze_hop(std::span<const float> x, runners::Runner& runner, bool audio_metrics,
                           HopStats& stats) noexcept {
  if (audio_metrics) stats.input_clips += count_clips(x);
  stft_->analyze(x, spectrum_);
  const std::optional<float> p = runner.process(spectrum_floats());
  ZOR_CHECK(p.has_value(), "VAD runner returned no probability");
  // The audio itself is left unchanged; only the speech count moves.
  if (vad_ && vad_->update(*p)) stats.speech += x.size();
}

void Pipeline::reset() noexcept {
  // The dry delay line is not cleared here; the processor clears it separately on a requested
  // reset.
  stft_->reset();
  if (energy_) energy_->reset();
  if (vad_) vad_->reset();
  if (mixer_) mixer_->reset();
}

}  // namespace zor::processor
