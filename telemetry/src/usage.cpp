/*
 * Builds usage reports from the newest published usage record, tracks what was last acknowledged,
 * and computes backoff waits and report timing.
 */
#include "zor/telemetry/usage.h"

#include <algorithm>

#include "proto_writer.h"

namespace zor::telemetry {

std::string encode_usage_report(const UsageReport& r) {
  proto::Writer w;
  // Zero or empty fields are omitted from the encoding.
  w.bytes_nonempty(2, r.session_id);
  w.varint_nonzero(3, r.processed_ms);
  w.varint_nonzero(4, r.final ? 1 : 0);
  w.varint_nonzero(6, r.delta_ms);
  w.varint_nonzero(7, r.vad_model ? 1 : 0);
  return w.take();
}

void UsageReportBuilder::read(TripleBuffer<UsageRecord>& usage) {
  // Keeps the previous record when the buffer offers nothing new.
  if (const UsageRecord* r = usage.read()) newest_ = *r;
}

UsageReport UsageReportBuilder::build(const UsageRecord& r, bool final) const {
  UsageReport report;
  report.session_id = session_id_;
  report.processed_ms = r.processed_ms;
  report.final = final;
  // delta_ms is measured against the acknowledged total: acknowledged 1000 and now 1500 give 500,
  // and a lower total gives 0.
  report.delta_ms =
      r.processed_ms > acknowledged_.processed_ms ? r.processed_ms - acknowledged_.processed_ms : 0;
  report.vad_model = r.vad_model != 0;
  return report;
}

std::optional<UsageReport> UsageReportBuilder::periodic(TripleBuffer<UsageRecord>& usage) {
  read(usage);
  if (!newest_) return std::nullopt;
  // No report is built before any record arrives, or when neither the total nor the model flag has
  // changed since the last acknowledgement.
  if (newest_->processed_ms == acknowledged_.processed_ms &&
      (newest_->vad_model != 0) == (acknowledged_.vad_model != 0)) {
    return std::nullopt;
  }
  return build(*newest_, false);
}

UsageReport UsageReportBuilder::final_report(TripleBuffer<UsageRecord>& usage) {
  read(usage);
  // If no record was ever read, the final report repeats the acknowledged values.
  return build(newest_ ? *newest_ : acknowledged_, true);
}

void UsageReportBuilder::acknowledge(const UsageReport& report) {
  acknowledged_.processed_ms = report.processed_ms;
  acknowledged_.vad_model = report.vad_model ? 1 : 0;
}

std::chrono::nanoseconds Backoff::next_wait(Rng& rng) {
  // Draws uniformly from 0 to the current bound, then doubles the bound, capped at kMax.
  std::uniform_int_distribution<std::int64_t> draw(0, bound_.count());
  const std::chrono::nanoseconds wait(draw(rng));
  bound_ = std::min(bound_ * 2, kMax);
  return wait;
}

std::chrono::nanoseconds usage_report_interval(std::uint64_t configured_s) {
  const std::uint64_t s =
      std::clamp<std::uint64_t>(configured_s, kMinUsageInterval.count(), kMaxUsageInterval.count());
  return std::chrono::seconds(s);
}

std::chrono::nanoseconds stretched_interval(std::chrono::nanoseconds interval, Rng& rng) {
  // Adds up to three quarters on top: a 60 s interval gives a wait between 60 s and 105 s.
  std::uniform_int_distribution<std::int64_t> draw(0, interval.count() * 3 / 4);
  return interval + std::chrono::nanoseconds(draw(rng));
}

}  // namespace zor::telemetry
