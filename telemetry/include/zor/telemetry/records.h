#pragma once

// Plain fixed-size records that the processing path hands to the telemetry thread.

#include <chrono>
#include <cstdint>

namespace zor::telemetry {

// Built by the processing path after every call.
struct TelemetryUpdate {
  // When the call began; only meaningful when has_start (sessions with metrics enabled).
  bool has_start = false;
  std::chrono::steady_clock::time_point start{};
  std::uint64_t processed_ms = 0;  // cumulative
  std::uint8_t vad_model = 0;      // 1: the instance runs a dedicated VAD model
  std::uint64_t calls = 0;         // 1 per process call, 0 for an analysis
  std::uint64_t speech_ms = 0;     // cumulative
  std::uint64_t input_clips = 0;
  std::uint64_t output_clips = 0;
  double signal_power = 0.0;
  double noise_power = 0.0;
  std::uint64_t sample_rate = 0;
  std::uint64_t frame_size = 0;
  std::uint64_t output_delay = 0;
  float enhancement_level = 0.0f;
  std::uint8_t bypass = 0;
};

// One export interval's worth of statistics. Sums add up over unread publications, "latest"
// fields take the newer value.
struct IntervalRecord {
  std::uint64_t calls = 0;                  // sum
  std::uint64_t speech_ms = 0;              // latest
  std::uint64_t input_clips = 0;            // sum
  std::uint64_t output_clips = 0;           // sum
  double signal_power = 0.0;                // sum
  double noise_power = 0.0;                 // sum
  std::uint64_t process_time_total_ns = 0;  // sum
  std::uint64_t process_time_max_ns = 0;    // maximum
  std::uint64_t realtime_violations = 0;    // sum
  std::uint64_t processed_ms = 0;           // latest
  std::uint64_t model_kind = 0;             // latest
  std::uint64_t sample_rate = 0;            // latest
  std::uint64_t frame_size = 0;             // latest
  std::uint64_t output_delay = 0;           // latest
  float enhancement_level = 0.0f;           // latest
  std::uint8_t bypass = 0;                  // latest
};

struct UsageRecord {
  std::uint64_t processed_ms = 0;
  std::uint8_t vad_model = 0;
};

// `older` followed by `newer`, as if both had been one interval.
IntervalRecord merge(const IntervalRecord& older, const IntervalRecord& newer) noexcept;

// 1 when a call of frame_size samples at sample_rate took longer than the audio it carried.
std::uint64_t realtime_violation(std::uint64_t frame_size, std::uint64_t sample_rate,
                                 std::uint64_t elapsed_ns) noexcept;

// The record of one update whose call took elapsed_ns.
IntervalRecord interval_record(const TelemetryUpdate& update, std::uint64_t elapsed_ns) noexcept;

}  // namespace zor::telemetry
