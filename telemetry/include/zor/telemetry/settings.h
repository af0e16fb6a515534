#pragma once

// Per-session telemetry settings, resolved once when a session opens from the instance's
// request and the process environment. Parsing never fails: unusable values give defaults.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zor::telemetry {

// What an instance asks for; mirrors the engine API's ZorOtelConfig without depending on it.
struct OtelRequest {
  bool enable = false;
  const char* session_id = nullptr;      // NUL-terminated, any bytes; null: generate one
  std::uint64_t export_interval_ms = 0;  // 0: the default interval
};

struct TelemetrySettings {
  bool metrics_enabled = false;
  std::optional<std::string> session_id;
  std::chrono::milliseconds export_interval{60'000};
  float speech_threshold = 1e-4f;      // linear mean power per sample
  std::uint64_t usage_interval_s = 5;  // as configured; the reporter caps and floors it
};

inline constexpr std::chrono::milliseconds kDefaultExportInterval{60'000};
inline constexpr std::uint64_t kDefaultUsageIntervalS = 5;
inline constexpr float kDefaultSpeechThresholdDb = -40.0f;

// Settings from the environment, overridden by `request` when one is given.
TelemetrySettings resolve_settings(const OtelRequest* request);
// The analysis pair's fixed settings: no metrics whatever the environment says, no session id,
// the default export interval; only the usage interval comes from the environment.
TelemetrySettings analyzer_settings();

// Individual parsing rules, on the raw value of a variable (null when unset).
bool parse_enable_flag(const char* value);
float parse_speech_threshold(const char* value);  // decibels in, linear power out
std::uint64_t parse_usage_interval(const char* value);

// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zor::telemetry
