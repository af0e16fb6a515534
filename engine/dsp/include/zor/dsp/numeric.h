#pragma once

// The numeric conventions every per-hop decision is defined with: 32-bit float arithmetic,
// rounding half away from zero, float-to-count conversions that saturate (negative and NaN
// give 0), a maximum that ignores a NaN operand, and durations held as whole nanoseconds.

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace zor::dsp {

// std::round on float rounds halfway cases away from zero and stays in float.
inline float round_half_away(float x) noexcept { return std::round(x); }

// fmax returns the other operand when one is NaN.
inline float max_ignoring_nan(float a, float b) noexcept { return std::fmax(a, b); }

// Truncates toward zero; negative and NaN give 0, values beyond the range give its maximum.
std::size_t saturating_count(float x) noexcept;

// Seconds as a duration of whole nanoseconds (nearest; negative and NaN give 0; saturating).
std::uint64_t duration_from_seconds(float seconds) noexcept;
// Whole seconds plus the nanosecond remainder, each converted to float.
float duration_to_seconds(std::uint64_t nanos) noexcept;

// round(seconds * rate / hop) as a count, seconds first taken through a duration. A parameter
// therefore acts as a whole number of hops.
std::size_t hops_from_seconds(float seconds, std::uint32_t rate, std::size_t hop) noexcept;

}  // namespace zor::dsp
