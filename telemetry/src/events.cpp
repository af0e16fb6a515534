/*
 * Turns failed usage reports into descriptive failures and serialises them as JSON exception
 * events. unexpected_response and network_failure each build a UsageFailure, filling either the
 * HTTP status or the network cause. error_event_json then combines that failure with the session's
 * EventSource, a UTC millisecond timestamp and the fixed event fields. os_description and
 * machine_architecture read uname() for the os and arch properties.
 */
#include "zor/telemetry/events.h"

#include <sys/utsname.h>

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace zor::telemetry {
namespace {

// Returns nullptr for any code not listed, and the caller then leaves the phrase out.
const char* reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return nullptr;
  }
}

}  // namespace

UsageFailure unexpected_response(long status) {
  UsageFailure f;
  f.kind = UsageFailure::kUnexpectedResponse;
  // Example: 503 gives "Unexpected status: 503 Service Unavailable". 499 has no phrase and gives
  // "Unexpected status: 499".
  f.text = "Unexpected status: " + std::to_string(status);
  if (const char* reason = reason_phrase(status)) {
    f.text += ' ';
    f.text += reason;
  }
  f.status = status;
  return f;
}

UsageFailure network_failure(std::string_view cause, std::string_view description,
                             std::string_view detail) {
  UsageFailure f;
  f.kind = UsageFailure::kNetwork;
  f.text = "Network error: ";
  f.text += description;
  // The detail is appended only when it adds something. An empty detail, or one equal to curl's
  // own message, is skipped.
  if (!detail.empty() && detail != description) {
    f.text += ": ";
    f.text += detail;
  }
  f.cause = std::string(cause);
  return f;
}

std::string rfc3339_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Milliseconds are split into whole seconds for gmtime_r and a three-digit fraction. Example:
  // 1500 ms gives 1 s and ".500".
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // Uses the reentrant gmtime_r, in UTC, so concurrent calls do not share static state.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

std::string os_description() {
  utsname u{};
  // A uname() failure or an empty system name gives "Unknown". The release is appended after a
  // space only when it is present.
  if (uname(&u) != 0 || u.sysname[0] == '\0') return "Unknown";
  std::string s = u.sysname;
  if (u.release[0] != '\0') {
    s += ' ';
    s += u.release;
  }
  return s;
}

std::string machine_architecture() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return u.machine;
}

std::string error_event_json(const EventSource& src, const UsageFailure& failure,
                             std::chrono::system_clock::time_point now) {
  using Json = nlohmann::ordered_json;
  // Any kind other than kNetwork is labelled an unexpected response.
  const char* kind =
      failure.kind == UsageFailure::kNetwork ? "UsageNetworkFailure" : "UsageUnexpectedResponse";
  Json exception;
  exception["type"] = kind;
  exception["value"] = "Usage report failed: " + failure.text;
  exception["mechanism"] = Json{{"handled", true}, {"type", "generic"}, {"synthetic", false}};

  Json props;
  props["$process_person_profile"] = false;
  props["$exception_list"] = Json::array({exception});
  // The fingerprint is the kind alone, so all failures of one kind group together whatever their
  // text.
  props["$exception_fingerprint"] = kind;
  props["$exception_level"] = "error";
  // Each property is emitted only when set. A network failure carries the cause, and an unexpected
  // response carries the status.
  if (failure.cause) props["network.cause"] = *failure.cause;
  if (failure.status) props["http.status"] = *failure.status;
  props["$lib"] = "sdk";
  props["sdk.version"] = src.sdk_version;
  props["sdk.wrapper"] = src.wrapper;
  props["model.id"] = src.model_id;
  props["os"] = src.os;
  props["arch"] = src.arch;
  props["schema.version"] = 2;

  Json event;
  event["api_key"] = kEventsApiKey;
  event["event"] = "$exception";
  // Without a session id, every such event shares one fixed distinct_id.
  event["distinct_id"] = src.session_id ? *src.session_id : "zor-sdk-unidentified";
  event["timestamp"] = rfc3339_millis(now);
  event["properties"] = std::move(props);
  // Replace rather than throw on text that is not UTF-8 (model ids come from files).
  return event.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zor::telemetry
