#pragma once

// Where the telemetry thread sends usage reports and error events. Read once, when the backend
// starts.

#include <string>
#include <string_view>

namespace zor::telemetry {

inline constexpr std::string_view kProductionApiBase = "https://sdk.zor-audio.com/v1/sdk";
inline constexpr std::string_view kStagingApiBase = "https://sdk.staging.zor-audio.com/v1/sdk";
inline constexpr std::string_view kEventsCaptureUrl = "https://eu.i.posthog.com/i/v0/e/";

// ZOR_TELEMETRY_API_URL when set (whole base URL, for on-premise services and tests), else the
// staging base when ZOR_TELEMETRY_ENV is exactly "staging", else production. No trailing "/".
std::string api_base_url_from_env();
// ZOR_TELEMETRY_EVENTS_URL when set, else the capture URL.
std::string events_url_from_env();
// False when DO_NOT_TRACK is exactly "1".
bool error_events_enabled_from_env();

}  // namespace zor::telemetry
