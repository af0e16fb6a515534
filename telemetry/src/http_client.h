#pragma once

// Asynchronous HTTP client of the telemetry thread: libcurl's multi interface driven by the
// thread's Asio loop (socket readiness and curl's timer become Asio waits). Everything here
// runs on the loop thread only.

#include <curl/curl.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace zor::telemetry {

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;              // "Name: value"
  std::string body;                              // POSTed
  std::chrono::milliseconds timeout{0};          // overall; 0: none
  std::chrono::milliseconds connect_timeout{0};  // 0: curl's default
};

struct HttpResponse {
  bool abandoned = false;
  CURLcode code = CURLE_OK;  // transport result
  long status = 0;           // HTTP status when code is CURLE_OK
  std::string detail;        // curl's own description of a transport failure

  bool transport_ok() const { return !abandoned && code == CURLE_OK; }
};

class HttpClient {
 public:
  using Callback = std::function<void(const HttpResponse&)>;

  // Null when curl's multi handle cannot be created.
  static std::unique_ptr<HttpClient> create(asio::io_context& loop);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts a POST; `done` runs on the loop once it ends (never from inside this call).
  // Returns an id for abandon().
  std::uint64_t post(HttpRequest request, Callback done);
  // Drops a transfer still running; its callback runs at once with `abandoned` set.
  void abandon(std::uint64_t id);

  // Awaitable POST. `id_out`, when given, receives the id while the request runs.
  asio::awaitable<HttpResponse> fetch(HttpRequest request, std::uint64_t* id_out = nullptr);

 private:
  struct Transfer;
  struct SocketWatch;

  HttpClient(asio::io_context& loop, CURLM* multi);
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  void arm(curl_socket_t s, const std::shared_ptr<SocketWatch>& watch);
  void socket_ready(curl_socket_t s, const std::shared_ptr<SocketWatch>& watch, int direction);
  void drain_finished();

  asio::io_context& loop_;
  CURLM* multi_;
  asio::steady_timer timer_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
};

}  // namespace zor::telemetry
