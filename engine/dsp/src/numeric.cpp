#include "zor/dsp/numeric.h"

#include <cmath>
#include <limits>

namespace zor::dsp {

std::size_t saturating_count(float x) noexcept {
  if (!(x > 0.0f)) return 0;  // also NaN
  // 2^64 is exactly representable; anything at or above it saturates.
  if (x >= 18446744073709551616.0f) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(x);
}

std::uint64_t duration_from_seconds(float seconds) noexcept {
  if (!(seconds > 0.0f)) return 0;
  // A float significand (24 bits) times 1e9 (2^9 * 21 bits) fits a double exactly, so the
  // product is exact and the one rounding is to the nearest nanosecond: 0.015f is then 15 ms
  // exactly, not 14.999999 ms, and acts as the 1.5 hops it was meant as.
  const double nanos = std::round(static_cast<double>(seconds) * 1e9);
  if (nanos >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(nanos);
}

float duration_to_seconds(std::uint64_t nanos) noexcept {
  constexpr std::uint64_t kPerSecond = 1'000'000'000;
  return static_cast<float>(nanos / kPerSecond) + static_cast<float>(nanos % kPerSecond) / 1e9f;
}

std::size_t hops_from_seconds(float seconds, std::uint32_t rate, std::size_t hop) noexcept {
  const float s = duration_to_seconds(duration_from_seconds(seconds));
  return saturating_count(round_half_away(s * static_cast<float>(rate) / static_cast<float>(hop)));
}

}  // namespace zor::dsp
