/*
 * Per-session telemetry: after each processing call, telemetry_session_update feeds the usage
 * buffer and, when metrics are enabled, the metrics triple buffer. A collector reads the metrics
 * side through collect.
 */
#include "zor/telemetry/session.h"

namespace zor::telemetry {

TelemetrySession::TelemetrySession(TelemetrySettings settings, std::string model_id,
                                   std::string version, std::string session_id)
    : settings_(std::move(settings)),
      model_id_(std::move(model_id)),
      version_(std::move(version)),
      session_id_(std::move(session_id)) {
  // With metrics disabled, metrics_ stays null and collect always returns false.
  if (settings_.metrics_enabled) metrics_ = std::make_unique<TripleBuffer<IntervalRecord>>();
}

TelemetrySession::~TelemetrySession() = default;

void TelemetrySession::publish(const TelemetryUpdate& u, std::uint64_t elapsed_ns) noexcept {
  if (metrics_) {
    const IntervalRecord fresh = interval_record(u, elapsed_ns);
    // merged combines the previously published record with the new one; last_published_ then takes
    // whatever publish_merging returns.
    const IntervalRecord merged = merge(last_published_, fresh);
    last_published_ = metrics_->publish_merging(fresh, merged);
  }
  usage_.publish(UsageRecord{u.processed_ms, u.vad_model});
}

bool TelemetrySession::collect(IntervalRecord* out) {
  if (!metrics_) return false;
  // The mutex lets only one collector acquire and read at a time.
  std::lock_guard<std::mutex> lock(collection_mutex_);
  if (!metrics_->acquire()) return false;
  *out = metrics_->current();
  return true;
}

void telemetry_session_update(TelemetrySession& s, const TelemetryUpdate& u) noexcept {
  // elapsed stays 0 when metrics are off, when there is no start time, or when the clock has not
  // moved past the start.
  std::uint64_t elapsed_ns = 0;
  if (s.metrics_enabled() && u.has_start) {
    const auto now = std::chrono::steady_clock::now();
    if (now > u.start) {
      elapsed_ns = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - u.start).count());
    }
  }
  s.publish(u, elapsed_ns);
}

}  // namespace zor::telemetry
