/*
 * Reads the mixer's environment overrides: two flags that count as set when present and valid
 * UTF-8, and four float overrides that must parse as a whole value. A malformed override, or a
 * smoothing time that is negative or not finite, gives kParameterOutOfRange and leaves *out
 * unchanged.
 */
#include "zor/processor/environment.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zor::processor {
namespace {

// Checks a NUL-terminated string as UTF-8: the lead byte sets the continuation count, and overlong
// forms, values above 0x10FFFF and surrogates are refused; C0 80 decodes to 0, below the 0x80
// minimum, and fails.
bool valid_utf8(const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p != 0) {
    int extra = 0;
    std::uint32_t cp = 0;
    if (*p < 0x80) {
      ++p;
      continue;
    } else if ((*p & 0xE0) == 0xC0) {
      extra = 1;
      cp = *p & 0x1F;
    } else if ((*p & 0xF0) == 0xE0) {
      extra = 2;
      cp = *p & 0x0F;
    } else if ((*p & 0xF8) == 0xF0) {
      extra = 3;
      cp = *p & 0x07;
    } else {
      return false;
    }
    ++p;
    for (int i = 0; i < extra; ++i, ++p) {
      // A NUL ends a truncated sequence here, since it is not a continuation byte, so the scan
      // never passes the terminator.
      if ((*p & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (*p & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

// Unset and non-UTF-8 values both count as absent.
bool is_set(const char* value) { return value != nullptr && valid_utf8(value); }

// Whole-value float parse, surrounding blanks allowed; false for anything else.
bool parse_float(const char* value, float* out) {
  const char* begin = value;
  while (*begin == ' ' || *begin == '\t') ++begin;
  // An all-blank value is refused.
  if (*begin == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const float v = std::strtof(begin, &end);
  if (end == begin) return false;
  while (*end == ' ' || *end == '\t') ++end;
  // Trailing text other than blanks refuses the value: 0.5x fails.
  if (*end != '\0') return false;
  *out = v;
  return true;
}

bool read_override(const char* value, std::optional<float>* out) {
  // An absent override succeeds and leaves *out empty.
  if (!is_set(value)) return true;
  float v = 0.0f;
  if (!parse_float(value, &v)) return false;
  *out = v;
  return true;
}

}  // namespace

Status parse_mixer_environment(const char* disable_routing, const char* skip_postprocessing,
                               const char* low_clip, const char* threshold_max,
                               const char* max_dry_wet, const char* smoothing_time,
                               MixerEnvironment* out) {
  MixerEnvironment env;
  env.routing_disabled = is_set(disable_routing);
  env.skip_postprocessing = is_set(skip_postprocessing);
  if (!read_override(low_clip, &env.vad_threshold_low_clip) ||
      !read_override(threshold_max, &env.vad_threshold_max) ||
      !read_override(max_dry_wet, &env.max_dry_wet) ||
      !read_override(smoothing_time, &env.smoothing_time))
    return Status::kParameterOutOfRange;
  // NaN fails here too, as both comparisons are false; the other overrides get no range check.
  if (env.smoothing_time && !(std::isfinite(*env.smoothing_time) && *env.smoothing_time >= 0.0f))
    return Status::kParameterOutOfRange;
  *out = env;
  return Status::kSuccess;
}

Status read_mixer_environment(MixerEnvironment* out) {
  return parse_mixer_environment(std::getenv("ZOR_DISABLE_SMART_MIXER_ROUTING"),
                                 std::getenv("ZOR_SKIP_MODEL_POSTPROCESSING"),
                                 std::getenv("ZOR_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP"),
                                 std::getenv("ZOR_SMOOTH_MIXER_VAD_THRESHOLD_MAX"),
                                 std::getenv("ZOR_SMOOTH_MIXER_MAX_DRY_WET"),
                                 std::getenv("ZOR_SMOOTH_MIXER_SMOOTHING_TIME"), out);
}

}  // namespace zor::processor
