// Processors, model VADs and their context handles. Contexts hold only the shared records, so
// they stay valid after their processor is gone: reads return the last values, writes land in
// records nobody processes any more.

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "handles.h"
#include "zor/runners/runner.h"

namespace {

// Parameter and result fields are independent atomics and are read and written with relaxed order;
// only reset requests are stored with release order.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The bounds are inclusive, so 1.0 passes for [0, 1]; any comparison with NaN is false, so NaN is
// rejected.
bool in_range(float v, float lo, float hi) { return v >= lo && v <= hi; }  // NaN fails

// Shared by processor and VAD creation once the metadata kind has been checked.
ZorStatusCode create_engine_object(const ZorModel* model, const ZorOtelConfig* otel,
                                   std::unique_ptr<zp::Processor>* out) noexcept {
  zr::RunnerOutcome runner = zr::create_runner(model->model);
  // A pairing that never goes together and a network this build cannot run yet are reported
  // alike: this model cannot run here.
  if (!runner.runner) return ZOR_STATUS_MODEL_TYPE_UNSUPPORTED;
  // The mixer environment is read on every creation; if the read fails, its status is returned
  // before any telemetry setup.
  zp::MixerEnvironment env;
  if (const zp::Status s = zp::read_mixer_environment(&env); s != zp::Status::kSuccess)
    return code(s);
  // request lives on this stack frame and telemetry points at it only for the create call below;
  // with no otel config, telemetry keeps its default and carries no request.
  zor::telemetry::OtelRequest request;
  zp::TelemetryChoice telemetry;
  if (otel != nullptr) {
    // Any nonzero enable byte turns telemetry on.
    request.enable = otel->enable != 0;
    request.session_id = otel->session_id;
    request.export_interval_ms = otel->export_interval_ms;
    telemetry.request = &request;
  }
  return code(zp::Processor::create(std::move(runner.runner), env, telemetry, out));
}

// Legacy enhancement containers are accepted as well as current ones.
bool is_enhancement(const ZorModel* model) {
  const zm::MetadataKind k = model->model->container().metadata_kind();
  return k == zm::MetadataKind::kEnhancement || k == zm::MetadataKind::kLegacyEnhancement;
}

// Detector parameter of an energy or model VAD; the sensitivity range differs.
template <typename State>
ZorStatusCode get_detector_parameter(const State& s, ZorVadParameter parameter, float* out) {
  // A parameter value that is none of the three cases falls out of the switch and returns
  // PARAMETER_OUT_OF_RANGE.
  switch (parameter) {
    case ZOR_VAD_PARAMETER_SPEECH_HOLD_DURATION:
      *out = s.speech_hold_duration.load(kRelaxed);
      return ZOR_STATUS_SUCCESS;
    case ZOR_VAD_PARAMETER_SENSITIVITY:
      *out = s.sensitivity.load(kRelaxed);
      return ZOR_STATUS_SUCCESS;
    case ZOR_VAD_PARAMETER_MINIMUM_SPEECH_DURATION:
      *out = s.minimum_speech_duration.load(kRelaxed);
      return ZOR_STATUS_SUCCESS;
  }
  return ZOR_STATUS_PARAMETER_OUT_OF_RANGE;
}

template <typename State>
ZorStatusCode set_detector_parameter(State& s, ZorVadParameter parameter, float value,
                                     float min_sensitivity, float max_sensitivity) {
  switch (parameter) {
    case ZOR_VAD_PARAMETER_SPEECH_HOLD_DURATION:
      // The upper bound is read from max_speech_hold_duration each call, the field the processing
      // side writes; for example, with a maximum of 1.5, a hold of 1.5 is stored and 1.6 is
      // rejected.
      if (!in_range(value, 0.0f, s.max_speech_hold_duration.load(kRelaxed)))
        return ZOR_STATUS_PARAMETER_OUT_OF_RANGE;
      s.speech_hold_duration.store(value, kRelaxed);
      return ZOR_STATUS_SUCCESS;
    case ZOR_VAD_PARAMETER_SENSITIVITY:
      // The sensitivity bounds come from the caller, because energy and model detectors use
      // different scales.
      if (!in_range(value, min_sensitivity, max_sensitivity))
        return ZOR_STATUS_PARAMETER_OUT_OF_RANGE;
      s.sensitivity.store(value, kRelaxed);
      return ZOR_STATUS_SUCCESS;
    case ZOR_VAD_PARAMETER_MINIMUM_SPEECH_DURATION:
      // The minimum speech duration is capped at 1.0 for both detector kinds.
      if (!in_range(value, 0.0f, 1.0f)) return ZOR_STATUS_PARAMETER_OUT_OF_RANGE;
      s.minimum_speech_duration.store(value, kRelaxed);
      return ZOR_STATUS_SUCCESS;
  }
  return ZOR_STATUS_PARAMETER_OUT_OF_RANGE;
}

}  // namespace

// ---- Processor ----------------------------------------------------------------------------

extern "C" ZorStatusCode zor_processor_create(ZorProcessor** out, const ZorModel* model,
                                              const ZorOtelConfig* otel_config) {
  if (out == nullptr || model == nullptr) return ZOR_STATUS_NULL_POINTER;
  // The container kind is checked before any runner is built, and the runner kind is checked again
  // after creation, so a model passes only if both say enhancement.
  if (!is_enhancement(model)) return ZOR_STATUS_MODEL_TYPE_UNSUPPORTED;
  std::unique_ptr<zp::Processor> p;
  const ZorStatusCode s = create_engine_object(model, otel_config, &p);
  if (s != ZOR_STATUS_SUCCESS) return s;
  // On this path p is dropped when the function returns, so the engine object built for a
  // mismatched runner is released.
  if (p->runner_kind() != zr::RunnerKind::kEnhancement) return ZOR_STATUS_MODEL_TYPE_UNSUPPORTED;
  *out = new ZorProcessor{std::move(p)};
  return ZOR_STATUS_SUCCESS;
}

extern "C" void zor_processor_destroy(ZorProcessor* processor) { delete processor; }

extern "C" ZorStatusCode zor_processor_initialize(ZorProcessor* processor, uint32_t sample_rate,
                                                  size_t block_size, uint8_t variable_block_size) {
  if (processor == nullptr) return ZOR_STATUS_NULL_POINTER;
  // Any nonzero byte selects variable block size.
  return code(processor->processor->initialize(sample_rate, block_size, variable_block_size != 0));
}

extern "C" ZorStatusCode zor_processor_process(ZorProcessor* processor, float* audio,
                                               size_t num_samples) {
  if (processor == nullptr || audio == nullptr) return ZOR_STATUS_NULL_POINTER;
  // The span refers to the caller's own buffer; there is no private copy here, unlike the VAD
  // path.
  return code(processor->processor->process({audio, num_samples}));
}

extern "C" ZorStatusCode zor_processor_terminate_session(ZorProcessor* processor) {
  if (processor == nullptr) return ZOR_STATUS_NULL_POINTER;
  processor->processor->terminate_session();
  return ZOR_STATUS_SUCCESS;
}

extern "C" ZorStatusCode zor_processor_context_create(ZorProcessorContext** out,
                                                      const ZorProcessor* processor) {
  if (out == nullptr || processor == nullptr) return ZOR_STATUS_NULL_POINTER;
  *out = new ZorProcessorContext{processor->processor->control()};
  return ZOR_STATUS_SUCCESS;
}

extern "C" void zor_processor_context_destroy(ZorProcessorContext* context) { delete context; }

extern "C" ZorStatusCode zor_processor_context_reset(const ZorProcessorContext* context) {
  if (context == nullptr) return ZOR_STATUS_NULL_POINTER;
  // Stored with release order, unlike the relaxed parameter stores; the processing side acts on
  // the request later.
  context->control->reset_requested.store(true, std::memory_order_release);
  return ZOR_STATUS_SUCCESS;
}

extern "C" ZorStatusCode zor_processor_context_get_parameter(const ZorProcessorContext* context,
                                                             ZorProcessorParameter parameter,
                                                             float* out) {
  if (context == nullptr || out == nullptr) return ZOR_STATUS_NULL_POINTER;
  // Bypass is reported as exactly 1.0 or 0.0, whatever value set it.
  switch (parameter) {
    case ZOR_PROCESSOR_PARAMETER_BYPASS:
      *out = context->control->bypass.load(kRelaxed) ? 1.0f : 0.0f;
      return ZOR_STATUS_SUCCESS;
    case ZOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL:
      *out = context->control->enhancement_level.load(kRelaxed);
      return ZOR_STATUS_SUCCESS;
  }
  return ZOR_STATUS_PARAMETER_OUT_OF_RANGE;
}

extern "C" ZorStatusCode zor_processor_context_set_parameter(const ZorProcessorContext* context,
                                                             ZorProcessorParameter parameter,
                                                             float value) {
  if (context == nullptr) return ZOR_STATUS_NULL_POINTER;
  // The range is checked before the switch, so an out-of-range value is rejected even for an
  // unknown parameter. For bypass, any value above 0 turns it on: 0.01 enables it and 0.0 disables
  // it.
  if (!in_range(value, 0.0f, 1.0f)) return ZOR_STATUS_PARAMETER_OUT_OF_RANGE;
  switch (parameter) {
    case ZOR_PROCESSOR_PARAMETER_BYPASS:
      context->control->bypass.store(value > 0.0f, kRelaxed);
      return ZOR_STATUS_SUCCESS;
    case ZOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL:
      context->control->enhancement_level.store(value, kRelaxed);
      return ZOR_STATUS_SUCCESS;
  }
  return ZOR_STATUS_PARAMETER_OUT_OF_RANGE;
}

extern "C" ZorStatusCode zor_processor_context_get_audio_delay(const ZorProcessorContext* context,
                                                               size_t* out) {
  if (context == nullptr || out == nullptr) return ZOR_STATUS_NULL_POINTER;
  *out = context->control->audio_delay.load(kRelaxed);
  return ZOR_STATUS_SUCCESS;
}

// ---- Energy VAD -----------------------------------------------------------------------------

extern "C" ZorStatusCode zor_energy_vad_context_create(ZorEnergyVadContext** out,
                                                       const ZorProcessor* processor) {
  if (out == nullptr || processor == nullptr) return ZOR_STATUS_NULL_POINTER;
  // A processor without an energy detector state returns null here, which is reported as an
  // unsupported model type.
  auto state = processor->processor->energy_state();
  if (!state) return ZOR_STATUS_MODEL_TYPE_UNSUPPORTED;
  // Detection needs the model running; once asked for, it stays on for the processor's life.
  state->keep_active.store(true, kRelaxed);
  *out = new ZorEnergyVadContext{std::move(state), processor->processor->control()};
  return ZOR_STATUS_SUCCESS;
}

extern "C" void zor_energy_vad_context_destroy(ZorEnergyVadContext* context) { delete context; }

extern "C" ZorStatusCode zor_energy_vad_context_get_parameter(const ZorEnergyVadContext* context,
                                                              ZorVadParameter parameter,
                                                              float* out) {
  if (context == nullptr || out == nullptr) return ZOR_STATUS_NULL_POINTER;
  // The call reads the state shared with the processor, not a copy taken when the context was
  // created.
  return get_detector_parameter(*context->state, parameter, out);
}

extern "C" ZorStatusCode zor_energy_vad_context_set_parameter(const ZorEnergyVadContext* context,
                                                              ZorVadParameter parameter,
                                                              float value) {
  if (context == nullptr) return ZOR_STATUS_NULL_POINTER;
  // The energy sensitivity is limited to 1 through 15, and the detector compares energy against
  // 10^-sensitivity; for example, 6 gives a threshold of 1e-6.
  return set_detector_parameter(*context->state, parameter, value, 1.0f, 15.0f);
}

extern "C" ZorStatusCode zor_energy_vad_context_is_speech_detected(
    const ZorEnergyVadContext* context, uint8_t* out) {
  if (context == nullptr || out == nullptr) return ZOR_STATUS_NULL_POINTER;
  *out = context->state->speech_detected.load(kRelaxed) ? 1 : 0;
  return ZOR_STATUS_SUCCESS;
}

extern "C" ZorStatusCode zor_energy_vad_context_reset(const ZorEnergyVadContext* context) {
  if (context == nullptr) return ZOR_STATUS_NULL_POINTER;
  // The published decision is cleared at once so a read right after reset returns 0, and the
  // request flag tells the processing side to clear its own gate and window state.
  context->state->speech_detected.store(false, kRelaxed);
  context->state->reset_requested.store(true, std::memory_order_release);
  return ZOR_STATUS_SUCCESS;
}

extern "C" ZorStatusCode zor_energy_vad_context_get_prediction_delay(
    const ZorEnergyVadContext* context, size_t* out) {
  if (context == nullptr || out == nullptr) return ZOR_STATUS_NULL_POINTER;
  *out = context->control->audio_delay.load(kRelaxed);
  return ZOR_STATUS_SUCCESS;
}

// ---- VAD ------------------------------------------------------------------------------------

extern "C" ZorStatusCode zor_vad_create(ZorVad** out, const ZorModel* model,
                                        const ZorOtelConfig* otel_config) {
  if (out == nullptr || model == nullptr) return ZOR_STATUS_NULL_POINTER;
  // As with processors, the container kind is checked first and the runner kind after creation;
  // both must say VAD.
  if (model->model->container().metadata_kind() != zm::MetadataKind::kVad)
    return ZOR_STATUS_MODEL_TYPE_UNSUPPORTED;
  std::unique_ptr<zp::Processor> p;
  const ZorStatusCode s = create_engine_object(model, otel_config, &p);
  if (s != ZOR_STATUS_SUCCESS) return s;
  if (p->runner_kind() != zr::RunnerKind::kVad) return ZOR_STATUS_MODEL_TYPE_UNSUPPORTED;
  // A new ZorVad starts with has_copy false, so zor_vad_process returns NOT_INITIALIZED until an
  // initialize succeeds.
  auto* vad = new ZorVad;
  vad->processor = std::move(p);
  *out = vad;
  return ZOR_STATUS_SUCCESS;
}

extern "C" void zor_vad_destroy(ZorVad* vad) { delete vad; }

extern "C" ZorStatusCode zor_vad_initialize(ZorVad* vad, uint32_t sample_rate, size_t block_size,
                                            uint8_t variable_block_size) {
  if (vad == nullptr) return ZOR_STATUS_NULL_POINTER;
  // The old buffer is released and the flag cleared before initializing, so a failed initialize
  // leaves the VAD uninitialized rather than holding a buffer sized for the previous
  // configuration.
  vad->copy.clear();
  vad->copy.shrink_to_fit();
  vad->has_copy = false;
  const zp::Status s =
      vad->processor->initialize(sample_rate, block_size, variable_block_size != 0);
  if (s != zp::Status::kSuccess) return code(s);
  try {
    vad->copy.assign(block_size, 0.0f);  // block_size is at most kMaxBlockSize here
  } catch (const std::bad_alloc&) {
    // An allocation failure for the private block is reported as an unsupported audio
    // configuration.
    return ZOR_STATUS_AUDIO_CONFIG_UNSUPPORTED;
  }
  vad->has_copy = true;
  return ZOR_STATUS_SUCCESS;
}

extern "C" ZorStatusCode zor_vad_process(ZorVad* vad, const float* audio, size_t num_samples) {
  if (vad == nullptr || audio == nullptr) return ZOR_STATUS_NULL_POINTER;
  if (!vad->has_copy) return ZOR_STATUS_NOT_INITIALIZED;
  // Calls may pass fewer samples than the initialized block size but never more: with a block size
  // of 480, a call with 481 samples returns AUDIO_CONFIG_MISMATCH.
  if (num_samples > vad->copy.size()) return ZOR_STATUS_AUDIO_CONFIG_MISMATCH;
  // The caller's const audio is copied into the private buffer because process takes a mutable
  // span; the caller's samples are therefore never written.
  std::copy(audio, audio + num_samples, vad->copy.begin());
  return code(vad->processor->process({vad->copy.data(), num_samples}));
}

extern "C" ZorStatusCode zor_vad_terminate_session(ZorVad* vad) {
  if (vad == nullptr) return ZOR_STATUS_NULL_POINTER;
  vad->processor->terminate_session();
  return ZOR_STATUS_SUCCESS;
}

extern "C" ZorStatusCode zor_vad_context_create(ZorVadContext** out, const ZorVad* vad) {
  if (out == nullptr || vad == nullptr) return ZOR_STATUS_NULL_POINTER;
  auto state = vad->processor->vad_state();
  // A VAD processor always passed the runner-kind check at creation, so a missing VAD state is
  // reported as an internal error.
  if (!state) return ZOR_STATUS_INTERNAL;
  *out = new ZorVadContext{std::move(state), vad->processor->control()};
  return ZOR_STATUS_SUCCESS;
}

extern "C" void zor_vad_context_destroy(ZorVadContext* context) { delete context; }

extern "C" ZorStatusCode zor_vad_context_get_parameter(const ZorVadContext* context,
                                                       ZorVadParameter parameter, float* out) {
  if (context == nullptr || out == nullptr) return ZOR_STATUS_NULL_POINTER;
  return get_detector_parameter(*context->state, parameter, out);
}

extern "C" ZorStatusCode zor_vad_context_set_parameter(const ZorVadContext* context,
                                                       ZorVadParameter parameter, float value) {
  if (context == nullptr) return ZOR_STATUS_NULL_POINTER;
  // The model VAD's sensitivity uses the 0 to 1 scale.
  return set_detector_parameter(*context->state, parameter, value, 0.0f, 1.0f);
}

extern "C" ZorStatusCode zor_vad_context_is_speech_detected(const ZorVadContext* context,
                                                            uint8_t* out) {
  if (context == nullptr || out == nullptr) return ZOR_STATUS_NULL_POINTER;
  *out = context->state->speech_detected.load(kRelaxed) ? 1 : 0;
  return ZOR_STATUS_SUCCESS;
}

extern "C" ZorStatusCode zor_vad_context_get_raw_probability(const ZorVadContext* context,
                                                             float* out) {
  if (context == nullptr || out == nullptr) return ZOR_STATUS_NULL_POINTER;
  *out = context->state->raw_probability.load(kRelaxed);
  return ZOR_STATUS_SUCCESS;
}

extern "C" ZorStatusCode zor_vad_context_get_prediction_delay(const ZorVadContext* context,
                                                              size_t* out) {
  if (context == nullptr || out == nullptr) return ZOR_STATUS_NULL_POINTER;
  *out = context->control->audio_delay.load(kRelaxed);
  return ZOR_STATUS_SUCCESS;
}

extern "C" ZorStatusCode zor_vad_context_reset(const ZorVadContext* context) {
  if (context == nullptr) return ZOR_STATUS_NULL_POINTER;
  // The reset request goes to the processing side, while the published decision and raw
  // probability are zeroed at once so reads right after the reset see no speech and 0.
  context->control->reset_requested.store(true, std::memory_order_release);
  context->state->speech_detected.store(false, kRelaxed);
  context->state->raw_probability.store(0.0f, kRelaxed);
  return ZOR_STATUS_SUCCESS;
}
