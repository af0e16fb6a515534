#pragma once

// Where the telemetry thread sends usage reports and error events. Read once, when the backend
// starts. An empty URL means there is no such service: nothing is sent to it, and a session
// ends without waiting for a final report.

#include <string>
#include <string_view>

#include "zor/telemetry/hosts.h"

namespace zor::telemetry {

// The hosts a build carries (CMake ZOR_TELEMETRY_API_BASE, ZOR_TELEMETRY_STAGING_API_BASE,
// ZOR_TELEMETRY_EVENTS_URL); all empty unless the build was configured for a service.
struct BuiltInHosts {
  std::string_view api_base = kBuiltInApiBase;
  std::string_view staging_api_base = kBuiltInStagingApiBase;
  std::string_view events_url = kBuiltInEventsUrl;
};

// ZOR_TELEMETRY_API_URL when set (the whole base URL; set but empty: no service), else the
// staging base when ZOR_TELEMETRY_ENV is exactly "staging", else the production base. No
// trailing "/".
std::string api_base_url_from_env(const BuiltInHosts& hosts = {});
// ZOR_TELEMETRY_EVENTS_URL when set (set but empty: no service), else the built-in capture URL.
std::string events_url_from_env(const BuiltInHosts& hosts = {});
// False when DO_NOT_TRACK is exactly "1".
bool error_events_enabled_from_env();

}  // namespace zor::telemetry
