/*
 * Runs one blocking HTTP(S) GET per call on a fresh libcurl easy handle. http_get configures the
 * handle, sends body bytes through write_body into the response or the caller's sink under an
 * optional size cap, and polls the caller's stop predicate through on_progress. Both callbacks
 * record why they aborted in one BodySink, which http_get reads after curl_easy_perform to choose
 * the failure kind and text. Connection and low-speed limits come from a process-wide
 * TransferLimits guarded by a mutex. Every error text ends with the URL stripped of its user name
 * and password.
 */
#include "http.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "zor/common/version.h"
#include "zor/downloader/downloader.h"
#include "zor/tls/trust.h"

namespace zor::downloader {
namespace {

// The platform words are fixed texts of this build, not probed at run time.
const std::string kUserAgent = std::string("zor-sdk/") + kSdkVersion + " (Linux; x86_64)";

// Frees the easy handle when http_get returns by any path, including the early failures.
struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// State shared by write_body, on_progress and http_get; the three flags tell http_get which
// callback aborted the transfer.
struct BodySink {
  std::string* body;
  std::optional<std::size_t> limit;
  const std::function<bool(const char*, std::size_t)>* stream = nullptr;
  const std::function<bool()>* should_stop = nullptr;
  // Counts bytes whether they were streamed or appended, so max_body caps both paths.
  std::size_t received = 0;
  bool overflow = false;
  bool refused = false;
  bool stopped = false;
};

// Returning anything other than n makes libcurl abort the transfer with a write error; the flags
// keep the real reason.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  // Compared as a remainder so received + n cannot overflow; received never passes the limit, so
  // the subtraction cannot wrap. With limit 100, received 90 and n 20, the remainder is 10 and the
  // transfer aborts.
  if (sink->limit && n > *sink->limit - sink->received) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->received += n;
  // The sink pointer is always set by http_get, so the emptiness of the std::function decides
  // between streaming and buffering.
  if (sink->stream != nullptr && *sink->stream) {
    if (!(*sink->stream)(data, n)) {
      sink->refused = true;
      return 0;
    }
  } else {
    sink->body->append(data, n);
  }
  return n;
}

// libcurl calls this often while data flows and about once a second while it waits.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<BodySink*>(user);
  // An empty predicate is treated like a null one and never stops the transfer.
  if (sink->should_stop != nullptr && *sink->should_stop && (*sink->should_stop)()) {
    sink->stopped = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

// Read under the mutex by transfer_limits; only the test seam writes it.
std::mutex g_limits_mu;
TransferLimits g_limits;

// The URL without user name or password, for error texts.
std::string redacted(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return "the server";
  std::string out = "the server";
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    // Setting a part to null clears it from the handle.
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) out = text;
    curl_free(text);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

// Compares ASCII letters only; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string> HttpResponse::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

// Returns a copy so callers never hold the lock.
TransferLimits transfer_limits() {
  std::lock_guard<std::mutex> lock(g_limits_mu);
  return g_limits;
}

#ifdef ZOR_DOWNLOADER_TEST_SEAMS
namespace testing {
void set_transfer_limits(const TransferLimits& limits) {
  std::lock_guard<std::mutex> lock(g_limits_mu);
  g_limits = limits;
}
}  // namespace testing
#endif

std::variant<HttpResponse, HttpFailure> http_get(const HttpRequest& request) {
  static std::once_flag curl_ready;
  // curl_global_init is not thread-safe, so call_once runs it exactly once, even under concurrent
  // first requests.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto failure = [](std::string text) {
    return HttpFailure{HttpFailure::Kind::kTransfer, std::move(text)};
  };

  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  if (!easy) return failure("cannot create an HTTP client handle");
  CURL* c = easy.get();

  if (std::string trust = tls::configure_trust(c); !trust.empty()) return failure(std::move(trust));

  HttpResponse response;
  // The sink points into response, so response must outlive curl_easy_perform.
  BodySink sink{&response.body, request.max_body, &request.body_sink, request.should_stop};
  // libcurl writes its detailed message here during perform; it stays empty when there is no
  // detail.
  char error_text[CURL_ERROR_SIZE] = {};

  // libcurl does not copy this list, so it must live until perform returns; a null list sends only
  // the default headers.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  if (request.if_none_match) {
    headers.reset(curl_slist_append(nullptr, ("if-none-match: " + *request.if_none_match).c_str()));
    if (!headers) return failure("out of memory building request headers");
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Makes a status of 400 or more a transfer error instead of a response.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Stops libcurl from using signals for timeouts, which is required when several threads make
  // requests.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // Only HTTP(S), and a redirect never downgrades an HTTPS request to plain HTTP.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  const bool https = request.url.starts_with("https:") || request.url.starts_with("HTTPS:");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  // A zero timeout sets no option, so there is no overall time limit.
  if (request.timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  const TransferLimits limits = transfer_limits();
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
  // The progress callback is installed only when a stop predicate is callable; otherwise progress
  // stays off.
  if (request.should_stop != nullptr && *request.should_stop) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.max_body) {
    // Refuses early when the announced length is already too large.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body));
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    HttpFailure f;
    // The flags are checked before rc because the callback that aborted knows the cause better
    // than libcurl's generic code.
    if (sink.stopped) {
      f.kind = HttpFailure::Kind::kStopped;
      f.text = "stopped by the caller";
    } else if (sink.refused) {
      f.kind = HttpFailure::Kind::kSinkRefused;
      f.text = "the body could not be stored";
    } else if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
      f.text = "response body larger than " + std::to_string(*request.max_body) + " bytes";
    } else {
      f.text = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    }
    f.text += " (" + redacted(request.url) + ")";
    return f;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // Request -1 selects the last response after redirects; headers are kept in arrival order with
  // names as sent.
  for (curl_header* h = nullptr; (h = curl_easy_nextheader(c, CURLH_HEADER, -1, h)) != nullptr;) {
    response.headers.emplace_back(h->name, h->value);
  }
  return response;
}

}  // namespace zor::downloader
