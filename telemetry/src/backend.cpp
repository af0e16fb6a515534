// The process-wide telemetry backend: the "zor-telemetry" thread with its Asio loop, the HTTP
// client on it, one task per session, and the termination bookkeeping that lets the last
// active session wait for every pending final report.

#include <pthread.h>

#include <asio.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "http_client.h"
#include "zor/common/version.h"
#include "zor/telemetry/endpoints.h"
#include "zor/telemetry/events.h"
#include "zor/telemetry/metrics.h"
#include "zor/telemetry/sdk_id.h"
#include "zor/telemetry/session.h"
#include "zor/telemetry/usage.h"

namespace zor::telemetry {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

namespace {

constexpr milliseconds kApiTimeout{5'000};
constexpr milliseconds kApiConnectTimeout{10'000};
constexpr milliseconds kEventTimeout{10'000};
constexpr milliseconds kEventConnectTimeout{10'000};
constexpr nanoseconds kFinalReportWindow = std::chrono::seconds(10);

// A one-shot signal for coroutines on the loop: waiters resume once notify() ran (also when
// it ran before they started waiting).
class Event {
 public:
  // The timer's expiry is set to the end of time, so it never fires on its own and only cancel()
  // in notify() wakes waiters. Every coroutine blocked in wait() resumes when that happens.
  explicit Event(const asio::any_io_executor& ex) : timer_(ex, steady_clock::time_point::max()) {}
  void notify() {
    set_ = true;
    timer_.cancel();
  }
  // A cancel only ends waits already pending, so set_ is checked before each wait. If notify() ran
  // first, the loop body never runs and the coroutine does not suspend. A cancelled wait ends with
  // operation_aborted, which redirect_error swallows, and the loop then finds set_ true.
  asio::awaitable<void> wait() {
    while (!set_) {
      asio::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// Maps a curl result to the coarse label sent as "network.cause" in error events. Any code not
// listed here becomes "other".
const char* network_cause(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "dns";
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return "connect";
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WRITE_ERROR:
      return "body";
    default:
      return "other";
  }
}

// Transport failures carry the cause label, curl's message and the transfer's detail text.
// Otherwise the transfer succeeded and the HTTP status is reported. It is only called after
// acknowledged() said no, so such a status is never 200 or 201.
UsageFailure classify(const HttpResponse& r) {
  if (!r.transport_ok())
    return network_failure(network_cause(r.code), curl_easy_strerror(r.code), r.detail);
  return unexpected_response(r.status);
}

// Only 200 and 201 acknowledge a report. A 202 or 204 counts as a failure, and the report is
// retried.
bool acknowledged(const HttpResponse& r) {
  return r.transport_ok() && (r.status == 200 || r.status == 201);
}

std::string random_session_id() {
  // thread_local because open() runs on caller threads. Each thread gets its own generator, so no
  // lock is needed.
  thread_local Rng rng{std::random_device{}()};
  const std::uint64_t hi = rng(), lo = rng();
  // UUID version 4, variant 1.
  const std::uint64_t a = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;
  const std::uint64_t b = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  // 36 characters plus the terminator. The 8-4-4-4-12 groups come from a's high 32 bits, its next
  // 16, its low 16, then b's high 16 and b's low 48.
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return buf;
}

}  // namespace

// Held by the session through task_ and by Task::run. terminate() reaches the Event only by
// posting onto the loop.
struct SessionTask {
  explicit SessionTask(asio::io_context& loop) : terminate(loop.get_executor()) {}
  Event terminate;  // touched on the loop only
};

class Backend {
 public:
  // Started by the first caller; concurrent first callers wait for that one start. Null when
  // it failed, for the rest of the process.
  static Backend* instance() {
    // A function-local static is initialised once, and concurrent callers block until that
    // finishes. A nullptr result is cached as well, so a failed start is never retried.
    static Backend* const backend = start();
    return backend;
  }

  static std::shared_ptr<TelemetrySession> open(std::string_view model_id,
                                                TelemetrySettings settings);
  static void terminate(TelemetrySession& s);
  // Counts terminate() calls that had to block for pending final work.
  static std::uint64_t final_work_waits() { return final_work_waits_.load(); }

 private:
  class Task;

  Backend() = default;
  static Backend* start();
  void complete(TelemetrySession& s);
  // An empty base URL, for example when the URL variable is set but empty, turns off periodic and
  // final usage reports.
  bool has_usage_service() const { return !api_base_url_.empty(); }
  // Work a terminated session still has to do on the network: a last metrics export, a final
  // usage report. Without either its termination need not be waited for.
  bool has_final_work(const TelemetrySession& s) const {
    return has_usage_service() || s.metrics_enabled();
  }

  // Concurrency hint 1: only the telemetry thread ever runs this loop.
  asio::io_context loop_{1};
  std::unique_ptr<HttpClient> http_;  // loop only
  Rng rng_{std::random_device{}()};   // loop only
  std::string api_base_url_;
  std::string events_url_;
  bool events_enabled_ = true;
  std::string os_;
  std::string arch_;

  // active_ counts sessions opened and not yet terminated. pending_, under pending_mutex_, counts
  // terminated sessions with final work whose Task has not yet completed.
  std::atomic<std::uint64_t> active_{0};
  std::mutex pending_mutex_;
  std::condition_variable pending_cv_;
  std::uint64_t pending_ = 0;
  const char* failure_ = nullptr;
  static inline std::atomic<std::uint64_t> final_work_waits_{0};
};

// One session's work on the loop: metrics export loop, usage reporter, final work.
class Backend::Task {
 public:
  // Both timers and both Events are bound to the loop executor the Task runs on.
  Task(Backend& b, std::shared_ptr<TelemetrySession> s, const asio::any_io_executor& ex)
      : b_(b),
        s_(std::move(s)),
        builder_(s_->session_id()),
        export_sleep_(ex),
        usage_sleep_(ex),
        export_done_(ex),
        usage_done_(ex) {}

  // The order is: set up metrics, start the export and usage loops, wait for termination, stop
  // both loops and wait for them to end, then run a last export and the final report. complete()
  // is only called after this coroutine returns, so a blocked terminate() waits through all of it.
  asio::awaitable<void> run() {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (s_->metrics_enabled()) {
      std::string error;
      // Without a usable exporter the session runs on, unexported.
      exporter_ = exporter_config_from_env(&error);
      if (exporter_) {
        metrics_.emplace(
            exporter_->temporality,
            SessionMetrics::Attributes{s_->session_id(), s_->version(), s_->model_id()},
            unix_now_ns());
      }
    }
    if (metrics_) {
      asio::co_spawn(ex, export_loop(), [this](std::exception_ptr) { export_done_.notify(); });
    } else {
      export_done_.notify();
    }
    if (b_.has_usage_service()) {
      asio::co_spawn(ex, usage_loop(), [this](std::exception_ptr) { usage_done_.notify(); });
    } else {
      usage_done_.notify();
    }

    co_await s_->task_->terminate.wait();
    // stopping_ makes each loop exit at its next check. Cancelling the timers cuts short any sleep
    // in progress. Abandoning the usage call resumes usage_loop at once with an abandoned
    // response.
    s_->refuse_processing();
    stopping_ = true;
    export_sleep_.cancel();
    usage_sleep_.cancel();
    if (usage_call_ != 0) b_.http_->abandon(usage_call_);
    co_await usage_done_.wait();
    co_await export_done_.wait();  // an export cycle in flight completes first
    // Both loops have ended by now, so this export and the final report cannot overlap their
    // cycles. final_report can then reuse usage_sleep_.
    if (metrics_) co_await export_cycle();
    if (b_.has_usage_service()) co_await final_report();
  }

 private:
  // Interruptible sleeps are skipped entirely once stopping_ is set, and a cancelled timer ends
  // them early with its error ignored. Callers therefore re-check stopping_ afterwards.
  asio::awaitable<void> sleep(asio::steady_timer& timer, nanoseconds d, bool interruptible) {
    if (interruptible && stopping_) co_return;
    timer.expires_after(d);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // First tick at once; ticks missed during a slow cycle follow one another without a pause.
  asio::awaitable<void> export_loop() {
    // next advances from its own previous value, not from now. Example with a 60 s interval: an
    // export at t0, then one at t0+60 that takes 150 s. That leaves next at t0+120, so exports run
    // back to back with next moving to t0+180 and then t0+240. After that the loop sleeps about 29
    // s.
    auto next = steady_clock::now();
    while (!stopping_) {
      if (steady_clock::now() < next) {
        co_await sleep(export_sleep_, next - steady_clock::now(), true);
        // Re-checks stopping_ and the clock, since a cancelled sleep returns before next.
        continue;
      }
      co_await export_cycle();
      next += s_->settings().export_interval;
    }
  }

  asio::awaitable<void> export_cycle() {
    IntervalRecord r;
    // The interval record is only added when collect() fills one. A nullopt body below means
    // nothing is sent this tick.
    if (s_->collect(&r)) metrics_->record(r);
    std::optional<std::string> body = metrics_->collect(unix_now_ns());
    if (!body) co_return;
    HttpRequest req;
    req.url = exporter_->endpoint;
    req.headers.emplace_back("Content-Type: application/x-protobuf");
    for (const auto& [k, v] : exporter_->headers) req.headers.push_back(k + ": " + v);
    req.body = std::move(*body);
    req.timeout = exporter_->timeout;
    // A failed export is dropped; the next tick exports the next collection.
    co_await b_.http_->fetch(std::move(req));
  }

  HttpRequest usage_request(const UsageReport& report, milliseconds timeout) const {
    HttpRequest req;
    req.url = b_.api_base_url_ + "/usages";
    req.headers.emplace_back("Content-Type: application/x-protobuf");
    req.body = encode_usage_report(report);
    req.timeout = timeout;
    // With kApiTimeout the connect limit is min(10000, 5000) = 5000 ms. A final attempt with 800
    // ms left gets 800 ms for both limits.
    req.connect_timeout = std::min(kApiConnectTimeout, timeout);
    return req;
  }

  asio::awaitable<void> usage_loop() {
    // Each regular wait is this interval stretched with the shared generator. A failure adds a
    // backoff wait before that regular wait.
    const nanoseconds interval = usage_report_interval(s_->settings().usage_interval_s);
    while (!stopping_) {
      // When periodic() yields no report, no request is made and the loop just sleeps.
      if (std::optional<UsageReport> report = builder_.periodic(s_->usage())) {
        const HttpResponse r =
            co_await b_.http_->fetch(usage_request(*report, kApiTimeout), &usage_call_);
        if (stopping_) co_return;  // abandoned by termination
        if (acknowledged(r)) {
          builder_.acknowledge(*report);
          backoff_.reset();
        } else {
          post_error_event(classify(r));
          // backoff_ grows across consecutive failures and is reset by the first acknowledgement.
          co_await sleep(usage_sleep_, backoff_.next_wait(b_.rng_), true);
        }
      }
      co_await sleep(usage_sleep_, stretched_interval(interval, b_.rng_), true);
    }
  }

  // Retried with backoff until acknowledged or the window has passed; no error events.
  asio::awaitable<void> final_report() {
    // Built from the session's usage as it stands after both loops have stopped.
    const UsageReport report = builder_.final_report(s_->usage());
    const auto deadline = steady_clock::now() + kFinalReportWindow;
    Backoff backoff;
    for (;;) {
      const auto remaining =
          std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
      // The window is spent, so the report is dropped.
      if (remaining <= milliseconds(0)) co_return;
      const HttpResponse r =
          co_await b_.http_->fetch(usage_request(report, std::min(kApiTimeout, remaining)));
      if (acknowledged(r)) co_return;
      const nanoseconds wait = backoff.next_wait(b_.rng_);
      // Gives up rather than sleep into the deadline. Example: 3 s left and a 4 s backoff returns
      // now.
      if (steady_clock::now() + wait >= deadline) co_return;
      // Not interruptible: stopping_ is already true here and would otherwise skip every wait.
      co_await sleep(usage_sleep_, wait, false);
    }
  }

  void post_error_event(const UsageFailure& failure) {
    // events_enabled_ is false when there is no events URL or when DO_NOT_TRACK is "1".
    if (!b_.events_enabled_) return;
    EventSource src{s_->session_id(), s_->version(), std::string(current_wrapper_name()),
                    s_->model_id(),   b_.os_,        b_.arch_};
    HttpRequest req;
    req.url = b_.events_url_;
    req.headers.emplace_back("content-type: application/json");
    req.body = error_event_json(src, failure, std::chrono::system_clock::now());
    req.timeout = kEventTimeout;
    req.connect_timeout = kEventConnectTimeout;
    // Its own transfer, so a slow event service never delays the next usage check.
    b_.http_->post(std::move(req), [](const HttpResponse&) {});
  }

  Backend& b_;
  std::shared_ptr<TelemetrySession> s_;
  std::optional<ExporterConfig> exporter_;
  std::optional<SessionMetrics> metrics_;
  UsageReportBuilder builder_;
  Backoff backoff_;
  // Read and written only between awaits on the single loop thread, so a plain bool is enough.
  bool stopping_ = false;
  std::uint64_t usage_call_ = 0;
  asio::steady_timer export_sleep_;
  asio::steady_timer usage_sleep_;
  Event export_done_;
  Event usage_done_;
};

Backend* Backend::start() {
  // Global curl setup happens before the thread that creates any curl handle.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Never destroyed: the thread and its clients live until the process ends, and tearing them
  // down during static destruction would race the running loop.
  auto* b = new Backend();
  b->api_base_url_ = api_base_url_from_env();
  b->events_url_ = events_url_from_env();

  std::promise<bool> ready;
  std::future<bool> ready_result = ready.get_future();
  try {
    // The HTTP client is created on the loop thread itself, and the promise reports whether that
    // worked. The work guard keeps run() from returning while no transfer or task is queued. If
    // creation fails, the thread exits without running the loop.
    std::thread thread([b, &ready] {
      pthread_setname_np(pthread_self(), "zor-telemetry");
      b->http_ = HttpClient::create(b->loop_);
      if (!b->http_) {
        ready.set_value(false);
        return;
      }
      auto work = asio::make_work_guard(b->loop_);
      ready.set_value(true);
      b->loop_.run();
    });
    thread.detach();
  } catch (const std::system_error&) {
    b->failure_ = "Could not spawn telemetry thread";
    return nullptr;
  }
  // Blocks the first caller until the thread has reported.
  if (!ready_result.get()) {
    b->failure_ = "Could not create telemetry backend";
    return nullptr;
  }
  // These fields are written before start() returns, so before any open() can post a Task that
  // reads them.
  b->events_enabled_ = !b->events_url_.empty() && error_events_enabled_from_env();
  if (b->events_enabled_) {
    b->os_ = os_description();
    b->arch_ = machine_architecture();
  }
  return b;
}

std::shared_ptr<TelemetrySession> Backend::open(std::string_view model_id,
                                                TelemetrySettings settings) {
  std::string version = std::string(kSdkVersion) + "-" + std::string(current_wrapper_name());
  Backend* b = instance();
  if (b == nullptr) return nullptr;
  // A caller-supplied session id is used as is; otherwise a random UUID is generated.
  std::string id = settings.session_id ? *settings.session_id : random_session_id();
  auto s = std::make_shared<TelemetrySession>(std::move(settings), std::string(model_id),
                                              std::move(version), std::move(id));
  // The Event lives in SessionTask, not in Task. A terminate() that arrives before the Task
  // exists, or before run() reaches its wait, is therefore not lost.
  s->task_ = std::make_shared<SessionTask>(b->loop_);
  asio::post(b->loop_, [b, s] {
    auto task = std::make_shared<Task>(*b, s, b->loop_.get_executor());
    // The completion handler holds s and task, keeping both alive until run() ends, and then marks
    // the session complete.
    asio::co_spawn(b->loop_, task->run(), [b, s, task](std::exception_ptr) { b->complete(*s); });
  });
  b->active_.fetch_add(1, std::memory_order_acq_rel);
  return s;
}

void Backend::terminate(TelemetrySession& s) {
  // The exchange makes every terminate() after the first a no-op.
  if (s.terminated_.exchange(true, std::memory_order_acq_rel)) return;
  Backend* b = instance();  // open succeeded, so it is running
  const bool final_work = b->has_final_work(s);
  if (final_work) {
    std::lock_guard<std::mutex> lock(b->pending_mutex_);
    // completion_ is 0 before either side acts, 1 once counted in pending_, and 2 once the task
    // has finished. A task that already finished (2) is not counted, so nobody waits for it.
    if (s.completion_ == 0) {
      s.completion_ = 1;
      ++b->pending_;
    }
  } else {
    // Nothing to wait for: processing ends here rather than when the task gets to it.
    s.refuse_processing();
  }
  asio::post(b->loop_, [task = s.task_] { task->terminate.notify(); });
  // Only the call that takes active_ from 1 to 0 goes on. It waits until pending_ is 0, which
  // covers sessions terminated earlier by other threads as well as this one.
  if (b->active_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::unique_lock<std::mutex> lock(b->pending_mutex_);
  if (b->pending_ == 0) return;
  final_work_waits_.fetch_add(1, std::memory_order_relaxed);
  b->pending_cv_.wait(lock, [b] { return b->pending_ == 0; });
}

void Backend::complete(TelemetrySession& s) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  // Only a session counted by terminate() (previous 1) decrements pending_. Setting 2 for an
  // uncounted session stops a later terminate() from counting it.
  const int previous = s.completion_;
  s.completion_ = 2;
  if (previous == 1 && --pending_ == 0) pending_cv_.notify_all();
}

std::shared_ptr<TelemetrySession> telemetry_session_open(std::string_view model_id,
                                                         const OtelRequest* request) {
  return Backend::open(model_id, resolve_settings(request));
}

std::shared_ptr<TelemetrySession> telemetry_session_open_analyzer(std::string_view model_id) {
  return Backend::open(model_id, analyzer_settings());
}

void telemetry_session_terminate(TelemetrySession& session) { Backend::terminate(session); }

std::uint64_t telemetry_final_work_waits() { return Backend::final_work_waits(); }

}  // namespace zor::telemetry
