#pragma once

// Results of the processing objects, numbered as the engine API's status codes so the API
// passes them through unchanged.

#include <cstdint>

namespace zor::processor {

enum class Status : std::int32_t {
  kSuccess = 0,
  kParameterOutOfRange = 2,
  kNotInitialized = 3,
  kAudioConfigUnsupported = 4,
  kAudioConfigMismatch = 5,
  kProcessingNotAllowed = 6,
  kInternal = 7,
  kModelInvalid = 100,
  kModelTypeUnsupported = 105,
};

}  // namespace zor::processor
