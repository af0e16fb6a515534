#include "zor/telemetry/endpoints.h"

#include <cstdlib>
#include <cstring>

namespace zor::telemetry {
namespace {

std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string api_base_url_from_env(const BuiltInHosts& hosts) {
  // Set and empty is an explicit "none", so a build with a service can be silenced per process.
  if (const char* url = std::getenv("ZOR_TELEMETRY_API_URL")) return without_trailing_slash(url);
  const char* env = std::getenv("ZOR_TELEMETRY_ENV");
  const bool staging = env != nullptr && std::strcmp(env, "staging") == 0;
  return without_trailing_slash(std::string(staging ? hosts.staging_api_base : hosts.api_base));
}

std::string events_url_from_env(const BuiltInHosts& hosts) {
  if (const char* url = std::getenv("ZOR_TELEMETRY_EVENTS_URL")) return url;
  return std::string(hosts.events_url);
}

bool error_events_enabled_from_env() {
  const char* v = std::getenv("DO_NOT_TRACK");
  return !(v != nullptr && std::strcmp(v, "1") == 0);
}

}  // namespace zor::telemetry
