/*
 * Wraps one runner and its Pipeline behind a block-based process call. create checks that the
 * model kind and its outputs suit a pipeline and builds it at the native rate; initialize
 * reconfigures for the host's rate and block size and must succeed before process runs. Each
 * process call reads bypass, level and reset from the shared ControlBlock, decides whether the
 * model runs, reblocks the input into hops handed to dispatch, and reports cumulative counters to
 * the telemetry session.
 */
#include "zor/processor/processor.h"

#include <chrono>
#include <new>
#include <stdexcept>

#include "zor/common/check.h"
#include "zor/common/denormals.h"

namespace zor::processor {
namespace {

using runners::RunnerKind;

}  // namespace

Status Processor::create(std::unique_ptr<runners::Runner> runner, const MixerEnvironment& env,
                         const TelemetryChoice& telemetry, std::unique_ptr<Processor>* out) {
  ZOR_CHECK(runner != nullptr, "processor without a runner");
  const RunnerKind kind = runner->kind();
  if (kind != RunnerKind::kEnhancement && kind != RunnerKind::kTseEnhancement &&
      kind != RunnerKind::kVad)
    return Status::kModelTypeUnsupported;
  const std::optional<PipelineSetup> setup = pipeline_setup(runner->metadata(), env);
  if (!setup) return Status::kModelTypeUnsupported;
  // A smooth mixer is driven by the model's speech probability; a network without one would
  // leave it nothing to decide on.
  if (setup->mixer && !setup->skip_postprocessing && !runner->reports_probability())
    return Status::kModelTypeUnsupported;
  // VAD models need a probability in every case, whether post-processing is skipped or not.
  if (kind == RunnerKind::kVad && !runner->reports_probability())
    return Status::kModelTypeUnsupported;

  std::unique_ptr<Processor> p(new Processor());
  p->level_scale_ = setup->level_scale;
  if (telemetry.open) {
    p->session_ = telemetry::telemetry_session_open(runner->model_id(), telemetry.request);
    // A failed session open returns kInternal before the runner is moved, leaving *out unset.
    if (!p->session_) return Status::kInternal;
  }
  p->runner_ = std::move(runner);
  p->pipeline_ = std::make_unique<Pipeline>(*setup);
  const dsp::StftSettings& s = setup->stft;
  // Delay at the native configuration, reported until initialize replaces it.
  p->base_delay_ = stft_latency(s.fft_size, s.hop_size, setup->lookahead_frames);
  p->control_ = std::make_shared<ControlBlock>();
  p->control_->audio_delay.store(p->base_delay_, std::memory_order_relaxed);
  p->control_->enhancement_level.store(setup->default_level, std::memory_order_relaxed);
  // Block and rate start at the native hop and rate.
  p->block_ = s.hop_size;
  p->rate_ = s.sample_rate;
  p->delay_ = p->base_delay_;
  *out = std::move(p);
  return Status::kSuccess;
}

Processor::~Processor() {
  if (session_) telemetry::telemetry_session_terminate(*session_);
}

void Processor::terminate_session() {
  if (session_) telemetry::telemetry_session_terminate(*session_);
}

Status Processor::initialize(std::uint32_t rate, std::size_t block, bool variable) {
  initialized_ = false;
  if (rate < kMinSampleRate || rate > kMaxSampleRate) return Status::kAudioConfigUnsupported;
  const std::uint32_t previous = rate_;
  // rate_ and block_ change before the remaining checks, so a refused call leaves them set while
  // initialized_ stays false.
  block_ = block;
  rate_ = rate;
  const dsp::StftSettings& native = pipeline_->setup().stft;
  // Hop at the host rate, floored: a native hop of 160 at 16 kHz gives 480 at 48 kHz.
  const std::size_t h = static_cast<std::size_t>(static_cast<std::uint64_t>(rate) *
                                                 native.hop_size / native.sample_rate);
  if (block == 0 || block > kMaxBlockSize || h == 0) return Status::kAudioConfigUnsupported;
  // Extra delay the reblocker adds for this block and hop.
  const std::size_t d = dsp::reblocking_delay(block, h, variable);
  // Sizes are bounded above, but memory may still run out: a configuration the machine cannot
  // hold is refused like one the engine cannot serve, and the processor stays uninitialized.
  try {
    if (!pipeline_->configure(rate, d)) return Status::kAudioConfigUnsupported;
    // The STFT derives the hop the same way; the rings must agree with it.
    ZOR_CHECK(pipeline_->hop() == h, "processor: pipeline hop differs from the reblocking hop");
    reblocker_ = std::make_unique<dsp::Reblocker>(block, h, variable, true);
  } catch (const std::bad_alloc&) {
    reblocker_.reset();
    return Status::kAudioConfigUnsupported;
  } catch (const std::length_error&) {
    reblocker_.reset();
    return Status::kAudioConfigUnsupported;
  }
  // Reported delay: reblocking delay plus the STFT and lookahead latency at the new rate.
  delay_ = d + pipeline_->enhanced_latency();
  control_->audio_delay.store(delay_, std::memory_order_relaxed);
  runner_->reset();
  was_active_ = false;
  // Counters are rescaled so their durations hold across a rate change: 48000 samples at 48 kHz
  // become 16000 at 16 kHz, still 1000 ms; a zero previous rate is skipped to avoid dividing by
  // zero.
  if (rate != previous && previous != 0) {
    processed_ = processed_ * rate / previous;
    speech_ = speech_ * rate / previous;
  }
  initialized_ = true;
  return Status::kSuccess;
}

void Processor::dispatch(std::span<float> hop, bool active, const HopControl& control,
                         HopStats& stats) noexcept {
  // VAD hops are only analysed, never changed, and counted as processed whether or not the model
  // ran.
  if (runner_->kind() == RunnerKind::kVad) {
    if (active) {
      was_active_ = true;
      pipeline_->analyze_hop(hop, *runner_, control.audio_metrics, stats);
    }
    stats.processed += hop.size();
    return;
  }
  if (active) {
    was_active_ = true;
    pipeline_->process_hop(hop, *runner_, control, stats);
  } else {
    // process_hop counts its own processed samples; this branch counts them here.
    pipeline_->delay_hop(hop);
    stats.processed += hop.size();
  }
}

Status Processor::process(std::span<float> x) noexcept {
  if (!initialized_) return Status::kNotInitialized;
  if (!runner_->ready()) return Status::kInternal;
  const common::FlushDenormals flush;
  telemetry::TelemetryUpdate update;
  const bool metrics = session_ && session_->metrics_enabled();
  if (metrics) {
    update.has_start = true;
    update.start = std::chrono::steady_clock::now();
  }
  const bool permitted = telemetry::telemetry_session_permits_processing(session_.get());

  ControlBlock& cb = *control_;
  const bool bypass = cb.bypass.load(std::memory_order_relaxed);
  const float level = cb.enhancement_level.load(std::memory_order_relaxed);
  HopControl control;
  control.level = level;
  // Bypass forces an effective level of 0, while the raw level still reaches the mixer and
  // telemetry.
  control.effective = bypass ? 0.0f : level * level_scale_;
  control.audio_metrics = metrics;
  control.speech_threshold = session_ ? session_->settings().speech_threshold : 0.0f;

  pipeline_->apply_parameters();
  const dsp::EnergyDetectorState* energy = pipeline_->energy_shared();
  const bool keep_active = energy && energy->keep_active.load(std::memory_order_relaxed);
  // The model runs only when permitted and either a VAD post-processor is present, the energy
  // detector asks to stay active, or a non-VAD model has a positive effective level; otherwise a
  // bypassed enhancement model stays idle.
  const bool active =
      permitted && (pipeline_->has_vad_postprocessor() || keep_active ||
                    (runner_->kind() != RunnerKind::kVad && control.effective > 0.0f));

  // A requested reset clears every stage including the dry delay, then drops the flag with release
  // ordering matching the acquire load.
  if (cb.reset_requested.load(std::memory_order_acquire)) {
    reblocker_->clear();
    pipeline_->clear_dry_delay();
    runner_->reset();
    pipeline_->reset();
    was_active_ = false;
    cb.reset_requested.store(false, std::memory_order_release);
  } else if (!active && was_active_) {
    runner_->reset();
    pipeline_->reset();
    was_active_ = false;
  }

  // A block the reblocker rejects is silenced and refused.
  if (!reblocker_->accepts(x.size())) {
    std::fill(x.begin(), x.end(), 0.0f);
    return Status::kAudioConfigMismatch;
  }
  HopStats stats;
  const bool ok =
      reblocker_->process(x, [&](std::span<float> hop) { dispatch(hop, active, control, stats); });
  if (!ok) return Status::kAudioConfigMismatch;

  processed_ += stats.processed;
  speech_ += stats.speech;
  if (session_) {
    // Milliseconds from cumulative samples: 96000 processed at 48 kHz reports 2000.
    update.processed_ms = processed_ * 1000 / rate_;
    update.speech_ms = speech_ * 1000 / rate_;
    update.vad_model = runner_->kind() == RunnerKind::kVad ? 1 : 0;
    update.calls = 1;
    update.input_clips = stats.input_clips;
    update.output_clips = stats.output_clips;
    update.signal_power = stats.signal_power;
    update.noise_power = stats.noise_power;
    update.sample_rate = rate_;
    update.frame_size = block_;
    update.output_delay = delay_;
    update.enhancement_level = level;
    update.bypass = bypass ? 1 : 0;
    telemetry::telemetry_session_update(*session_, update);
  }
  // When not permitted, the hops still pass through inactive, and the call reports
  // kProcessingNotAllowed.
  return permitted ? Status::kSuccess : Status::kProcessingNotAllowed;
}

}  // namespace zor::processor
