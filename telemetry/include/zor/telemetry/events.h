#pragma once

// Error events: a failed usage report described as a JSON exception event for the event
// service.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "zor/telemetry/hosts.h"

namespace zor::telemetry {

// The project key of the event service, chosen with its host when the build is configured.
inline constexpr std::string_view kEventsApiKey = kBuiltInEventsKey;

// How a report attempt failed.
struct UsageFailure {
  enum Kind { kNetwork, kUnexpectedResponse };
  Kind kind = kNetwork;
  std::string text;                  // after "Usage report failed: "
  std::optional<std::string> cause;  // network failures: timeout, dns, connect, body, other
  std::optional<long> status;        // unexpected responses
};

// "Unexpected status: 503 Service Unavailable".
UsageFailure unexpected_response(long status);
// "Network error: <description>: <detail>", with the cause class.
UsageFailure network_failure(std::string_view cause, std::string_view description,
                             std::string_view detail);

struct EventSource {
  std::optional<std::string> session_id;
  std::string sdk_version;
  std::string wrapper;
  std::string model_id;
  std::string os;
  std::string arch;
};

// The event JSON with its keys in their fixed order.
std::string error_event_json(const EventSource& source, const UsageFailure& failure,
                             std::chrono::system_clock::time_point now);

// RFC 3339 UTC with milliseconds: 2026-12-12T14:32:12.123Z.
std::string rfc3339_millis(std::chrono::system_clock::time_point t);

// "Linux 6.1.0-18-amd64" (or "Unknown") and "x86_64", as the operating system reports them.
std::string os_description();
std::string machine_architecture();

}  // namespace zor::telemetry
