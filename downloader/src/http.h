#pragma once

// The blocking HTTP(S) GET both downloader requests use, over a libcurl easy handle.

#include <cstddef>
#include <functional>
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
  // When set, each piece of the body goes here instead of into the response; returning false
  // stops the transfer (the sink keeps its own reason).
  std::function<bool(const char*, std::size_t)> body_sink;
  // When set and true, the transfer stops with kStopped.
  const std::function<bool()>* should_stop = nullptr;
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

struct HttpFailure {
  enum class Kind { kTransfer, kStopped, kSinkRefused } kind = Kind::kTransfer;
  std::string text;  // the client's error text and the redacted URL
};

// Follows up to 10 redirects; a status of 400 or more is a failure. Every request has the
// connection and low-speed limits of transfer_limits().
std::variant<HttpResponse, HttpFailure> http_get(const HttpRequest& request);

}  // namespace zor::downloader
