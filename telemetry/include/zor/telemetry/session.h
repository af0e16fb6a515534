#pragma once

// Telemetry sessions: one per processor, VAD or analysis pair. The processing path publishes
// fixed-size records through lock-free triple buffers; the "zor-telemetry" thread exports them.
//
// Threads: update() and permits_processing() are called on the instance's processing thread
// and never allocate, lock or block; terminate() may block and must not run on the audio
// thread; everything else of a session lives on the telemetry thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zor/telemetry/records.h"
#include "zor/telemetry/settings.h"
#include "zor/telemetry/triple_buffer.h"

namespace zor::telemetry {

struct SessionTask;  // the telemetry thread's side, private to the backend

class TelemetrySession {
 public:
  TelemetrySession(TelemetrySettings settings, std::string model_id, std::string version,
                   std::string session_id);
  TelemetrySession(const TelemetrySession&) = delete;
  TelemetrySession& operator=(const TelemetrySession&) = delete;
  ~TelemetrySession();

  const TelemetrySettings& settings() const { return settings_; }
  bool metrics_enabled() const { return metrics_ != nullptr; }
  const std::string& model_id() const { return model_id_; }
  const std::string& version() const { return version_; }  // "0.25.1-python"
  const std::string& session_id() const { return session_id_; }

  // ---- processing side ----
  bool permits_processing() const noexcept {
    return processing_permitted_.load(std::memory_order_acquire);
  }
  // Publishes one call's statistics; `elapsed_ns` is how long the call took.
  void publish(const TelemetryUpdate& update, std::uint64_t elapsed_ns) noexcept;

  // ---- telemetry side ----
  // Takes the newest interval record under the collection lock; false when nothing was
  // published since the previous collection (or metrics are off).
  bool collect(IntervalRecord* out);
  TripleBuffer<UsageRecord>& usage() { return usage_; }
  void refuse_processing() noexcept {
    processing_permitted_.store(false, std::memory_order_release);
  }

 private:
  friend class Backend;

  const TelemetrySettings settings_;
  const std::string model_id_;
  const std::string version_;
  const std::string session_id_;

  std::atomic<bool> processing_permitted_{true};
  std::unique_ptr<TripleBuffer<IntervalRecord>> metrics_;  // present when metrics are enabled
  IntervalRecord last_published_;                          // writer's copy
  TripleBuffer<UsageRecord> usage_;
  std::mutex collection_mutex_;

  std::atomic<bool> terminated_{false};
  int completion_ = 0;  // 0 running, 1 termination pending, 2 task finished; backend mutex
  std::shared_ptr<SessionTask> task_;
};

// Opens a session for an instance of `model_id`. `request` null: configure from the
// environment. Null result: the telemetry backend could not be started in this process (now or
// earlier); callers report an internal error.
std::shared_ptr<TelemetrySession> telemetry_session_open(std::string_view model_id,
                                                         const OtelRequest* request);
// The analysis pair's session: fixed settings, never metrics.
std::shared_ptr<TelemetrySession> telemetry_session_open_analyzer(std::string_view model_id);

// False once the session's task has begun its final work. An instance without a session is
// always permitted.
inline bool telemetry_session_permits_processing(const TelemetrySession* s) noexcept {
  return s == nullptr || s->permits_processing();
}

// Real-time safe: reads the monotonic clock, copies into preallocated slots, nothing else.
void telemetry_session_update(TelemetrySession& session, const TelemetryUpdate& update) noexcept;

// Idempotent. Returns at once unless this ends the last active session of the process; then it
// waits until every terminated session's final work (last export, final usage report) is done.
// A session with neither metrics nor a usage service has no final work and is never waited for.
void telemetry_session_terminate(TelemetrySession& session);

// How often ending the last active session had to wait for final work in this process.
std::uint64_t telemetry_final_work_waits();

}  // namespace zor::telemetry
