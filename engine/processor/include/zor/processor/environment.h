#pragma once

// The environment switches and overrides of the model pipeline, read once when a processor is
// created so that the audio path never touches the environment.

#include <optional>

#include "zor/processor/status.h"

namespace zor::processor {

struct MixerEnvironment {
  // ZOR_DISABLE_SMART_MIXER_ROUTING set (any valid UTF-8 value, even empty or "0").
  bool routing_disabled = false;
  // ZOR_SKIP_MODEL_POSTPROCESSING set: plain mix instead of the smooth mixer.
  bool skip_postprocessing = false;
  std::optional<float> vad_threshold_low_clip;  // ZOR_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP
  std::optional<float> vad_threshold_max;       // ZOR_SMOOTH_MIXER_VAD_THRESHOLD_MAX
  std::optional<float> max_dry_wet;             // ZOR_SMOOTH_MIXER_MAX_DRY_WET
  std::optional<float> smoothing_time;          // ZOR_SMOOTH_MIXER_SMOOTHING_TIME, seconds
};

// Reads the variables. An override that is valid UTF-8 but not a float (the whole value must
// parse), or a smoothing time that is negative or not finite, is a configuration error: the
// result is kParameterOutOfRange and the processor is not created, since running on with a
// guessed value would hide the mistake. Unset or non-UTF-8 values are ignored.
Status read_mixer_environment(MixerEnvironment* out);

// The same rules on raw values (null: unset), for tests.
Status parse_mixer_environment(const char* disable_routing, const char* skip_postprocessing,
                               const char* low_clip, const char* threshold_max,
                               const char* max_dry_wet, const char* smoothing_time,
                               MixerEnvironment* out);

}  // namespace zor::processor
