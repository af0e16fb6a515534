/*
 * zor.h: the flat engine API of zor_sdk, the only header the Python layer includes.
 *
 * Conventions for every function below:
 *  - Every function that can fail returns a ZorStatusCode. Results come back through
 *    out-parameters, which are written only on ZOR_STATUS_SUCCESS.
 *  - A null handle or required pointer is ZOR_STATUS_NULL_POINTER, checked before anything else.
 *  - Handles are opaque heap objects made by a create function and released by the matching
 *    destroy function; destroy accepts null and then does nothing. Ownership of anything a
 *    handle shares (models, control blocks, detector states, sessions) is atomically counted.
 *  - Audio is mono 32-bit float, one contiguous array per call. Sample rates are Hz (uint32_t);
 *    block sizes, counts and delays are size_t samples at the configured rate (before
 *    initialize: at the model's native rate). Flags are one byte: 0 false, anything else true
 *    when read, 1 when written.
 *  - No C++ exception crosses this interface. Allocation failure aborts the process.
 */
#ifndef ZOR_H
#define ZOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes: 0..7 general, 100..105 model and file. The two ranges are not contiguous. */
typedef int32_t ZorStatusCode;
enum {
  ZOR_STATUS_SUCCESS = 0,
  ZOR_STATUS_NULL_POINTER = 1,
  ZOR_STATUS_PARAMETER_OUT_OF_RANGE = 2,
  ZOR_STATUS_NOT_INITIALIZED = 3,
  ZOR_STATUS_AUDIO_CONFIG_UNSUPPORTED = 4,
  ZOR_STATUS_AUDIO_CONFIG_MISMATCH = 5,
  ZOR_STATUS_PROCESSING_NOT_ALLOWED = 6,
  ZOR_STATUS_INTERNAL = 7,
  ZOR_STATUS_MODEL_INVALID = 100,
  ZOR_STATUS_MODEL_VERSION_UNSUPPORTED = 101,
  ZOR_STATUS_FILE_PATH_INVALID = 102,
  ZOR_STATUS_FILE_SYSTEM = 103,
  ZOR_STATUS_MODEL_DATA_UNALIGNED = 104,
  ZOR_STATUS_MODEL_TYPE_UNSUPPORTED = 105
};

/* Opaque handles. */
typedef struct ZorModel ZorModel;
typedef struct ZorProcessor ZorProcessor;
typedef struct ZorProcessorContext ZorProcessorContext;
typedef struct ZorEnergyVadContext ZorEnergyVadContext;
typedef struct ZorVad ZorVad;
typedef struct ZorVadContext ZorVadContext;
typedef struct ZorCollector ZorCollector;
typedef struct ZorAnalyzer ZorAnalyzer;

/* Processor parameters. ZOR_PROCESSOR_PARAMETER_VOICE_GAIN (2) exists only in Python. */
typedef int32_t ZorProcessorParameter;
enum { ZOR_PROCESSOR_PARAMETER_BYPASS = 0, ZOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL = 1 };

/* Detector parameters of model VADs and the energy VAD. */
typedef int32_t ZorVadParameter;
enum {
  ZOR_VAD_PARAMETER_SPEECH_HOLD_DURATION = 0,
  ZOR_VAD_PARAMETER_SENSITIVITY = 1,
  ZOR_VAD_PARAMETER_MINIMUM_SPEECH_DURATION = 2
};

/*
 * Per-instance telemetry configuration, passed by pointer to the processor and VAD create
 * functions and read only during that call (the caller keeps ownership of session_id).
 * A null record pointer means: configure telemetry from the environment.
 */
typedef struct ZorOtelConfig {
  uint8_t enable;              /* export OpenTelemetry metrics for this instance */
  const char* session_id;      /* NUL-terminated; null: a random session id is generated */
  uint64_t export_interval_ms; /* 0: the default interval */
} ZorOtelConfig;

/* ---- Library functions ------------------------------------------------------------- */

/* Static NUL-terminated version string of the engine; never freed. */
const char* zor_get_sdk_version(void);

/* The container format version this build accepts. */
uint32_t zor_get_compatible_model_version(void);

/* Identifies the integrating wrapper in telemetry. Ids above 9 are ignored; the first accepted
 * id wins for the rest of the process. Thread-safe. */
void zor_set_sdk_id(uint32_t id);

/* The id of the Python module, which sets it before it creates an engine object. */
#define ZOR_SDK_ID_PYTHON 3u

/* ---- Model functions --------------------------------------------------------------- */

/*
 * Loads a .zormodel file: opens it read-only, maps it whole (never copies it) and decodes it.
 * On success *out receives a new handle that owns one reference to the loaded model; release it
 * with zor_model_destroy. Processors, VADs and analysis pairs made from it keep their own
 * reference, so the mapping lives until the last holder is gone. On failure nothing stays
 * mapped and *out is untouched.
 * NULL_POINTER: out or path null. FILE_PATH_INVALID: path not UTF-8. FILE_SYSTEM: open, stat or
 * map failed (or not a regular file). MODEL_VERSION_UNSUPPORTED: container version differs from
 * zor_get_compatible_model_version(). MODEL_DATA_UNALIGNED: mapping not 64-byte aligned.
 * MODEL_INVALID: any other defect of the file, including contents the network cannot run
 * with (the file is decoded, checked, and its network built and run once on silence before
 * success is returned). The caller keeps ownership of path.
 * The file is mapped, not copied: changing or truncating it in place while a model made from it
 * lives can crash the process (SIGBUS); replace model files by renaming a new file over them.
 */
ZorStatusCode zor_model_create_from_file(ZorModel** out, const char* path);

/* Why the calling thread's last zor_model_create_from_file failed (which record, what
 * disagrees), "" after a success or a failure without details. Owned by the library; valid on
 * this thread until its next zor_model_create_from_file. */
const char* zor_model_get_last_error_detail(void);

/* Drops the handle's reference. Null does nothing. */
void zor_model_destroy(ZorModel* model);

/* NUL-terminated model id owned by the model; the same pointer for the handle's whole life.
 * Null for a null handle. */
const char* zor_model_get_id(const ZorModel* model);

/* Native sample rate of the model in Hz (48000 for legacy enhancement models). */
ZorStatusCode zor_model_get_optimal_sample_rate(const ZorModel* model, uint32_t* out);

/* Samples of the model's hop at sample_rate: floor(sample_rate * hop / native rate), no range
 * check (0 gives 0). */
ZorStatusCode zor_model_get_optimal_block_size(const ZorModel* model, uint32_t sample_rate,
                                               size_t* out);

/* ---- Processor functions ------------------------------------------------------------ */

/*
 * Creates a processor for an Enhancement or LegacyEnhancement model. On success *out owns a new,
 * not yet initialized processor that holds its own reference to the model (the model handle may
 * be destroyed right away) and a telemetry session configured by otel_config (null: from the
 * environment). Release it with zor_processor_destroy.
 * NULL_POINTER: out or model null. MODEL_TYPE_UNSUPPORTED: any other model kind, a network this
 * build cannot run, or a smooth-mixer model whose network reports no speech probability.
 * PARAMETER_OUT_OF_RANGE: a ZOR_SMOOTH_MIXER_* variable that does not parse as a float, or a
 * negative or non-finite ZOR_SMOOTH_MIXER_SMOOTHING_TIME. INTERNAL: no telemetry session.
 */
ZorStatusCode zor_processor_create(ZorProcessor** out, const ZorModel* model,
                                   const ZorOtelConfig* otel_config);

/* Ends the telemetry session (may block) and frees the processor. Null does nothing. Contexts
 * made from it stay valid. */
void zor_processor_destroy(ZorProcessor* processor);

/*
 * Configures sample rate and block size; allocates, so never call it on the audio thread. The
 * processor is marked uninitialized first, so a failed call leaves it uninitialized.
 * AUDIO_CONFIG_UNSUPPORTED: rate outside 8000..192000, block size 0 or above 1048576 (2^20),
 * a rate at which the model's hop is 0 samples, or memory for the configuration exhausted.
 */
ZorStatusCode zor_processor_initialize(ZorProcessor* processor, uint32_t sample_rate,
                                       size_t block_size, uint8_t variable_block_size);

/*
 * Enhances num_samples samples in place; real-time safe. NOT_INITIALIZED: audio untouched.
 * AUDIO_CONFIG_MISMATCH: num_samples is not the block size (fixed) or exceeds it (variable);
 * audio is zero-filled. PROCESSING_NOT_ALLOWED: the telemetry session was terminated; audio
 * holds the input delayed by the audio delay.
 */
ZorStatusCode zor_processor_process(ZorProcessor* processor, float* audio, size_t num_samples);

/* Ends the telemetry session; may block. SUCCESS also without a session or when repeated. */
ZorStatusCode zor_processor_terminate_session(ZorProcessor* processor);

/* A new context onto the processor's shared control block; allocates. */
ZorStatusCode zor_processor_context_create(ZorProcessorContext** out,
                                           const ZorProcessor* processor);
void zor_processor_context_destroy(ZorProcessorContext* context);

/* The context functions below are real-time safe and callable from any thread. */

/* Requests a reset, performed at the start of the next process call. */
ZorStatusCode zor_processor_context_reset(const ZorProcessorContext* context);
/* BYPASS reads 1.0 when on, else 0.0; ENHANCEMENT_LEVEL the stored level. */
ZorStatusCode zor_processor_context_get_parameter(const ZorProcessorContext* context,
                                                  ZorProcessorParameter parameter, float* out);
/* PARAMETER_OUT_OF_RANGE unless 0.0 <= value <= 1.0 (NaN fails) and the parameter is known;
 * the stored value is then unchanged. BYPASS stores value > 0.0. */
ZorStatusCode zor_processor_context_set_parameter(const ZorProcessorContext* context,
                                                  ZorProcessorParameter parameter, float value);
/* End-to-end delay in samples at the configured rate (before initialize: the base delay at
 * the native rate). */
ZorStatusCode zor_processor_context_get_audio_delay(const ZorProcessorContext* context,
                                                    size_t* out);

/* ---- Energy VAD context functions ----------------------------------------------------- */

/*
 * A context onto the processor's energy detector; allocates. From then on the model keeps
 * running (even at level 0 or under bypass) for the rest of the processor's life.
 * MODEL_TYPE_UNSUPPORTED: the processor has no energy detector.
 */
ZorStatusCode zor_energy_vad_context_create(ZorEnergyVadContext** out,
                                            const ZorProcessor* processor);
void zor_energy_vad_context_destroy(ZorEnergyVadContext* context);
ZorStatusCode zor_energy_vad_context_get_parameter(const ZorEnergyVadContext* context,
                                                   ZorVadParameter parameter, float* out);
/* PARAMETER_OUT_OF_RANGE unless SPEECH_HOLD_DURATION is in [0, the longest hold],
 * SENSITIVITY in [1, 15], MINIMUM_SPEECH_DURATION in [0, 1] (NaN fails). */
ZorStatusCode zor_energy_vad_context_set_parameter(const ZorEnergyVadContext* context,
                                                   ZorVadParameter parameter, float value);
ZorStatusCode zor_energy_vad_context_is_speech_detected(const ZorEnergyVadContext* context,
                                                        uint8_t* out);
/* Clears the decision at once; the detector itself resets at its next hop. */
ZorStatusCode zor_energy_vad_context_reset(const ZorEnergyVadContext* context);
/* Equals the processor's audio delay. */
ZorStatusCode zor_energy_vad_context_get_prediction_delay(const ZorEnergyVadContext* context,
                                                          size_t* out);

/* ---- VAD functions --------------------------------------------------------------------- */

/* As the processor functions, for Vad models (MODEL_TYPE_UNSUPPORTED for any other kind). */
ZorStatusCode zor_vad_create(ZorVad** out, const ZorModel* model, const ZorOtelConfig* otel_config);
void zor_vad_destroy(ZorVad* vad);
/* Also (re)allocates the VAD's private copy buffer of block_size samples. */
ZorStatusCode zor_vad_initialize(ZorVad* vad, uint32_t sample_rate, size_t block_size,
                                 uint8_t variable_block_size);
/* Processes a private copy; audio is never written. AUDIO_CONFIG_MISMATCH: num_samples above
 * the block size, or below it for a fixed block size. */
ZorStatusCode zor_vad_process(ZorVad* vad, const float* audio, size_t num_samples);
ZorStatusCode zor_vad_terminate_session(ZorVad* vad);

/* INTERNAL: the VAD has no detector state. */
ZorStatusCode zor_vad_context_create(ZorVadContext** out, const ZorVad* vad);
void zor_vad_context_destroy(ZorVadContext* context);
ZorStatusCode zor_vad_context_get_parameter(const ZorVadContext* context, ZorVadParameter parameter,
                                            float* out);
/* PARAMETER_OUT_OF_RANGE unless SPEECH_HOLD_DURATION is in [0, the longest hold],
 * SENSITIVITY in [0, 1], MINIMUM_SPEECH_DURATION in [0, 1] (NaN fails). */
ZorStatusCode zor_vad_context_set_parameter(const ZorVadContext* context, ZorVadParameter parameter,
                                            float value);
ZorStatusCode zor_vad_context_is_speech_detected(const ZorVadContext* context, uint8_t* out);
/* The model's last speech probability. */
ZorStatusCode zor_vad_context_get_raw_probability(const ZorVadContext* context, float* out);
ZorStatusCode zor_vad_context_get_prediction_delay(const ZorVadContext* context, size_t* out);
/* Requests a full reset at the next process call; decision and probability read false and 0.0
 * at once. */
ZorStatusCode zor_vad_context_reset(const ZorVadContext* context);

/* ---- Analysis functions ---------------------------------------------------------------- */

/* The seven scores of one analysis, each 0.0 to 1.0; for all but speaker_loudness lower means
 * less problematic audio. */
typedef struct ZorAnalysisResult {
  float risk_score;
  float speaker_reverb;
  float speaker_loudness;
  float interfering_speech;
  float noise;
  float codec_degradation;
  float packet_loss;
} ZorAnalysisResult;

/*
 * Creates an analysis pair for an Analysis model: a collector for the audio thread and an
 * analyzer for any other thread, sharing the collected spectra. On success *collector and
 * *analyzer each own a new handle (release them with their destroy functions, in any order);
 * both keep their own reference to the model. The collector starts uninitialized; the pair has
 * one telemetry session that never exports metrics.
 * NULL_POINTER: an argument is null. MODEL_TYPE_UNSUPPORTED: not an Analysis model, or a
 * network whose weights do not fit its geometry. INTERNAL: no telemetry session.
 */
ZorStatusCode zor_analyzer_pair_create(ZorCollector** collector, ZorAnalyzer** analyzer,
                                       const ZorModel* model);
/* Frees the collector. Null does nothing. The analyzer keeps working on what was collected. */
void zor_collector_destroy(ZorCollector* collector);
/*
 * Configures sample rate and block size; allocates, so never call it on the audio thread. The
 * collector is marked uninitialized first and starts from an empty window.
 * AUDIO_CONFIG_UNSUPPORTED: rate outside 8000..192000, block size 0 or above 2^24, or a rate at
 * which the model's hop is 0 samples.
 */
ZorStatusCode zor_collector_initialize(ZorCollector* collector, uint32_t sample_rate,
                                       size_t block_size, uint8_t variable_block_size);
/*
 * Appends num_samples samples to the collected span; real-time safe (no allocation, no lock,
 * no wait for the analyzer). audio is only read. NOT_INITIALIZED before initialize.
 * AUDIO_CONFIG_MISMATCH: num_samples is not the block size (fixed) or exceeds it (variable);
 * nothing is collected.
 */
ZorStatusCode zor_collector_buffer(ZorCollector* collector, const float* audio, size_t num_samples);
/* Ends the pair's telemetry session (may block) and frees the analyzer. Null does nothing. */
void zor_analyzer_destroy(ZorAnalyzer* analyzer);
/*
 * Runs the analysis network over the newest collected window (a window the collector has not
 * filled yet is analysed with silence in its tail) and writes the scores to *out. Not real-time
 * safe. PROCESSING_NOT_ALLOWED: the telemetry session was terminated. INTERNAL: the collected
 * window is inconsistent with the model (a valid model excludes this).
 */
ZorStatusCode zor_analyzer_analyze_buffered(ZorAnalyzer* analyzer, ZorAnalysisResult* out);
/* Requests a reset of the pair; real-time safe, callable from any thread. The collector clears
 * its state at its next buffer call; until then analyses see silence. */
ZorStatusCode zor_analyzer_reset(ZorAnalyzer* analyzer);
/* Ends the telemetry session; may block. SUCCESS also without a session or when repeated. */
ZorStatusCode zor_analyzer_terminate_session(ZorAnalyzer* analyzer);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZOR_H */
