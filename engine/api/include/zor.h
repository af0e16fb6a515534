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
enum {
  ZOR_PROCESSOR_PARAMETER_BYPASS = 0,
  ZOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL = 1
};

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
  uint8_t enable;             /* export OpenTelemetry metrics for this instance */
  const char* session_id;     /* NUL-terminated; null: a random session id is generated */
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
 * MODEL_INVALID: any other defect of the file. The caller keeps ownership of path.
 */
ZorStatusCode zor_model_create_from_file(ZorModel** out, const char* path);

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

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* ZOR_H */
