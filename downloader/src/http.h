#pragma once

// The blocking HTTP(S) GET both downloader requests use, over a libcurl easy handle.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zor::downloader {

struct HttpRequest {
  std::string url;
  std::optional<std::string> if_none_match;
  long timeout_ms = 0;                  // 0: no limit
  std::optional<std::size_t> max_body;  // no limit when empty
};

struct HttpResponse {
  long status = 0;
  // Headers of the final response (after redirects), names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Values of every header called `name` (letter case ignored), in order of arrival.
  std::vector<std::string> values(std::string_view name) const;
};

// HTTP header names and cache-control directives compare without regard to ASCII letter case.
bool iequals(std::string_view a, std::string_view b);

// Follows up to 10 redirects; a status of 400 or more is a failure. On failure returns the
// client's error text.
std::variant<HttpResponse, std::string> http_get(const HttpRequest& request);

}  // namespace zor::downloader
