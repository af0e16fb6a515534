/*
 * Builds one IntervalRecord per processing call and merges consecutive records. Quantities
 * accumulated over an interval are summed or maximised, while the configuration snapshot comes
 * from the newer record.
 */
#include "zor/telemetry/records.h"

#include <algorithm>

namespace zor::telemetry {

// Fields not listed here take newer's value, among them processed_ms, speech_ms and sample_rate.
IntervalRecord merge(const IntervalRecord& older, const IntervalRecord& newer) noexcept {
  IntervalRecord m = newer;
  m.calls = older.calls + newer.calls;
  m.input_clips = older.input_clips + newer.input_clips;
  m.output_clips = older.output_clips + newer.output_clips;
  m.signal_power = older.signal_power + newer.signal_power;
  m.noise_power = older.noise_power + newer.noise_power;
  m.process_time_total_ns = older.process_time_total_ns + newer.process_time_total_ns;
  m.process_time_max_ns = std::max(older.process_time_max_ns, newer.process_time_max_ns);
  m.realtime_violations = older.realtime_violations + newer.realtime_violations;
  return m;
}

std::uint64_t realtime_violation(std::uint64_t frame_size, std::uint64_t sample_rate,
                                 std::uint64_t elapsed_ns) noexcept {
  // A zero rate has no budget, so it never counts as a violation.
  if (sample_rate == 0) return 0;
  // 128-bit so that absurd frame sizes cannot wrap into a tiny budget.
  const unsigned __int128 budget_ns =
      static_cast<unsigned __int128>(frame_size) * 1'000'000'000u / sample_rate;
  return budget_ns < elapsed_ns ? 1 : 0;
}

IntervalRecord interval_record(const TelemetryUpdate& u, std::uint64_t elapsed_ns) noexcept {
  IntervalRecord r;
  r.calls = u.calls;
  r.speech_ms = u.speech_ms;
  r.input_clips = u.input_clips;
  r.output_clips = u.output_clips;
  r.signal_power = u.signal_power;
  r.noise_power = u.noise_power;
  // The record covers one call, so its time is both the total and the maximum.
  r.process_time_total_ns = elapsed_ns;
  r.process_time_max_ns = elapsed_ns;
  r.realtime_violations = realtime_violation(u.frame_size, u.sample_rate, elapsed_ns);
  r.processed_ms = u.processed_ms;
  r.model_kind = u.vad_model;
  r.sample_rate = u.sample_rate;
  r.frame_size = u.frame_size;
  r.output_delay = u.output_delay;
  r.enhancement_level = u.enhancement_level;
  r.bypass = u.bypass;
  return r;
}

}  // namespace zor::telemetry
