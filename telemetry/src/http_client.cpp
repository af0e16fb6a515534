/*
 * Runs libcurl multi transfers on an Asio io_context through curl's socket and timer callbacks.
 * post() builds an easy handle for a POST, keeps it in transfers_ under a numeric id, and adds it
 * to the multi handle. on_socket and on_timer turn curl's requests into descriptor waits and a
 * steady_timer. Their handlers call curl_multi_socket_action and then drain_finished, which passes
 * each finished transfer's response to its callback. fetch() wraps post() as a coroutine, and
 * abandon() drops a transfer and reports it as abandoned.
 */
#include "http_client.h"

#include <strings.h>

#include "zor/tls/trust.h"

namespace zor::telemetry {

// Owns the easy handle and header list and frees both on destruction. The body is stored here
// because CURLOPT_POSTFIELDS keeps only a pointer to it.
struct HttpClient::Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  Callback done;
  char error[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

struct HttpClient::SocketWatch {
  SocketWatch(asio::io_context& loop, curl_socket_t s) : descriptor(loop, s) {}
  // Never closes the socket: curl owns it, we only watch it.
  ~SocketWatch() {
    if (descriptor.is_open()) descriptor.release();
  }
  asio::posix::stream_descriptor descriptor;
  // reading and writing mark a wait already queued in that direction, so arm() never queues a
  // second one.
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
};

namespace {

// Response bodies are ignored. Returning the full byte count tells curl the data was consumed.
std::size_t discard_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

bool is_https(const std::string& url) { return strncasecmp(url.c_str(), "https:", 6) == 0; }

constexpr long kMaxConnections = 16;

}  // namespace

std::unique_ptr<HttpClient> HttpClient::create(asio::io_context& loop) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return nullptr;
  return std::unique_ptr<HttpClient>(new HttpClient(loop, multi));
}

HttpClient::HttpClient(asio::io_context& loop, CURLM* multi)
    : loop_(loop), multi_(multi), timer_(loop) {
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &HttpClient::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &HttpClient::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // Thousands of sessions ending together each post a final report; unbounded, every one would
  // hold its own connection (and file descriptor) at once. Transfers beyond the limit wait
  // for a free connection, and finished connections stay cached for reuse.
  curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, kMaxConnections);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxConnections);
}

HttpClient::~HttpClient() {
  // Handles are detached from the multi handle before their Transfers are destroyed. No callbacks
  // run here.
  for (auto& [id, t] : transfers_) curl_multi_remove_handle(multi_, t->easy);
  transfers_.clear();
  sockets_.clear();
  curl_multi_cleanup(multi_);
}

std::uint64_t HttpClient::post(HttpRequest request, Callback done) {
  auto t = std::make_unique<Transfer>();
  t->id = next_id_++;
  t->body = std::move(request.body);
  t->done = std::move(done);
  const std::uint64_t id = t->id;

  std::string setup_error;
  t->easy = curl_easy_init();
  if (t->easy == nullptr) {
    setup_error = "cannot create a transfer";
  } else {
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // Points into t->body. The Transfer is heap-allocated and kept until the transfer ends, so
    // moving the unique_ptr into transfers_ does not move the buffer.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    // Servers that do not answer "100 Continue" would cost a second per larger request.
    request.headers.emplace_back("Expect:");
    for (const std::string& h : request.headers) {
      curl_slist* next = curl_slist_append(t->headers, h.c_str());
      // If an append fails, the list built so far is kept and the transfer goes on without that
      // header.
      if (next != nullptr) t->headers = next;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard_body);
    // Stores the id, not a pointer, so drain_finished looks the transfer up in transfers_ and
    // skips one that is no longer there.
    curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)));
    if (is_https(request.url)) setup_error = tls::configure_trust(e);
    if (setup_error.empty() && curl_multi_add_handle(multi_, e) != CURLM_OK) {
      setup_error = "cannot start a transfer";
    }
  }
  if (!setup_error.empty()) {
    HttpResponse r;
    r.code = CURLE_FAILED_INIT;
    r.detail = std::move(setup_error);
    // Setup failures are reported through the loop, never from inside post(), with
    // CURLE_FAILED_INIT and the setup message. The Transfer and any easy handle are freed when
    // post() returns.
    asio::post(loop_, [done = std::move(t->done), r] { done(r); });
    return id;
  }
  transfers_.emplace(id, std::move(t));
  return id;
}

void HttpClient::abandon(std::uint64_t id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  // The transfer leaves the map before its callback runs. The response carries only the abandoned
  // flag, with no code or status.
  std::unique_ptr<Transfer> t = std::move(it->second);
  transfers_.erase(it);
  curl_multi_remove_handle(multi_, t->easy);
  HttpResponse r;
  r.abandoned = true;
  t->done(r);
}

asio::awaitable<HttpResponse> HttpClient::fetch(HttpRequest request, std::uint64_t* id_out) {
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex)
        : wake(ex, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer wake;
    bool done = false;
    HttpResponse response;
  };
  // Pending is shared with the callback, so a late callback still writes into live memory. The
  // wake timer never expires, and only the callback's cancel() ends the wait. done is then
  // re-checked.
  auto pending = std::make_shared<Pending>(co_await asio::this_coro::executor);
  const std::uint64_t id = post(std::move(request), [pending](const HttpResponse& r) {
    pending->response = r;
    pending->done = true;
    pending->wake.cancel();
  });
  // *id_out holds the transfer id only while the call is pending and is 0 again once the response
  // is in.
  if (id_out != nullptr) *id_out = id;
  while (!pending->done) {
    asio::error_code ec;
    co_await pending->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (id_out != nullptr) *id_out = 0;
  co_return pending->response;
}

int HttpClient::on_socket(CURL*, curl_socket_t s, int what, void* self_ptr, void*) {
  auto* self = static_cast<HttpClient*>(self_ptr);
  if (what == CURL_POLL_REMOVE) {
    // The map held the only strong reference, because queued waits hold weak_ptrs. The descriptor
    // is released without being closed.
    self->sockets_.erase(s);  // releases the descriptor; pending waits end as aborted
    return 0;
  }
  std::shared_ptr<SocketWatch>& watch = self->sockets_[s];
  // An existing watch is reused, and want is replaced by curl's latest interest.
  if (!watch) watch = std::make_shared<SocketWatch>(self->loop_, s);
  watch->want = what;
  self->arm(s, watch);
  return 0;
}

int HttpClient::on_timer(CURLM*, long timeout_ms, void* self_ptr) {
  auto* self = static_cast<HttpClient*>(self_ptr);
  self->timer_.cancel();
  // A negative timeout means curl wants no timer. The cancel above has already removed the old
  // one.
  if (timeout_ms < 0) return 0;
  self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  // curl must not be re-entered from its own callback; the wait runs it from the loop.
  self->timer_.async_wait([self](const asio::error_code& ec) {
    if (ec) return;
    int running = 0;
    curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    self->drain_finished();
  });
  return 0;
}

void HttpClient::arm(curl_socket_t s, const std::shared_ptr<SocketWatch>& watch) {
  const auto wait = [this, s](const std::shared_ptr<SocketWatch>& w,
                              asio::posix::stream_descriptor::wait_type type, int direction) {
    std::weak_ptr<SocketWatch> weak = w;
    w->descriptor.async_wait(type, [this, s, weak, direction](const asio::error_code& ec) {
      std::shared_ptr<SocketWatch> w = weak.lock();
      if (!w) return;
      (direction == CURL_CSELECT_IN ? w->reading : w->writing) = false;
      if (ec) return;
      auto it = sockets_.find(s);
      if (it == sockets_.end() || it->second != w) return;
      socket_ready(s, w, direction);
    });
  };
  if ((watch->want & CURL_POLL_IN) && !watch->reading) {
    watch->reading = true;
    wait(watch, asio::posix::stream_descriptor::wait_read, CURL_CSELECT_IN);
  }
  if ((watch->want & CURL_POLL_OUT) && !watch->writing) {
    watch->writing = true;
    wait(watch, asio::posix::stream_descriptor::wait_write, CURL_CSELECT_OUT);
  }
}

void HttpClient::socket_ready(curl_socket_t s, const std::shared_ptr<SocketWatch>& watch,
                              int direction) {
  // Curl is only driven if it still wants this direction. socket_action may then remove or replace
  // the watch, so re-arming checks the map again.
  const int wanted = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  if (watch->want & wanted) {
    int running = 0;
    curl_multi_socket_action(multi_, s, direction, &running);
    drain_finished();
  }
  auto it = sockets_.find(s);
  if (it != sockets_.end() && it->second == watch) arm(s, watch);
}

void HttpClient::drain_finished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    // Messages other than CURLMSG_DONE are skipped.
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    HttpResponse r;
    r.code = msg->data.result;
    void* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    auto it = transfers_.find(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(priv)));
    if (it == transfers_.end()) {
      curl_multi_remove_handle(multi_, easy);
      continue;
    }
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    // The HTTP status is read only after a successful transfer. Otherwise the detail comes from
    // curl's error buffer.
    if (r.code == CURLE_OK) {
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.status);
    } else {
      r.detail = t->error;
    }
    // The handle is removed before the callback runs. The Transfer is freed when this iteration
    // ends.
    curl_multi_remove_handle(multi_, easy);
    t->done(r);
  }
}

}  // namespace zor::telemetry
