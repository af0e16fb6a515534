#pragma once

// Usage reports: what the reporter sends, how it decides to send, and how long it waits.

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "zor/telemetry/records.h"
#include "zor/telemetry/triple_buffer.h"

namespace zor::telemetry {

struct UsageReport {
  std::string session_id;
  std::uint64_t processed_ms = 0;
  bool final = false;
  std::uint64_t delta_ms = 0;  // processed since the last acknowledged report
  bool vad_model = false;
};

// proto3 wire form: fields 2, 3, 4, 6, 7 in ascending order, zero scalars omitted.
std::string encode_usage_report(const UsageReport& report);

// The reporter's memory: the newest usage publication read and the last acknowledged values.
class UsageReportBuilder {
 public:
  explicit UsageReportBuilder(std::string session_id) : session_id_(std::move(session_id)) {}

  // A report when something was ever published and it differs from the acknowledged values.
  std::optional<UsageReport> periodic(TripleBuffer<UsageRecord>& usage);
  // Always a report; the acknowledged values when nothing was ever published.
  UsageReport final_report(TripleBuffer<UsageRecord>& usage);
  void acknowledge(const UsageReport& report);

 private:
  void read(TripleBuffer<UsageRecord>& usage);
  UsageReport build(const UsageRecord& r, bool final) const;

  std::string session_id_;
  std::optional<UsageRecord> newest_;
  UsageRecord acknowledged_;
};

using Rng = std::mt19937_64;

// Randomised backoff after failed reports: a wait drawn uniformly from [0, current], after
// which the bound doubles up to 60 s; an acknowledgement resets it to 50 ms.
class Backoff {
 public:
  static constexpr std::chrono::nanoseconds kInitial = std::chrono::milliseconds(50);
  static constexpr std::chrono::nanoseconds kMax = std::chrono::seconds(60);

  std::chrono::nanoseconds next_wait(Rng& rng);
  void reset() { bound_ = kInitial; }
  std::chrono::nanoseconds bound() const { return bound_; }

 private:
  std::chrono::nanoseconds bound_ = kInitial;
};

// The configured usage interval, capped at 60 s and floored so that the reporter never spins.
inline constexpr std::chrono::seconds kMinUsageInterval{1};
inline constexpr std::chrono::seconds kMaxUsageInterval{60};
std::chrono::nanoseconds usage_report_interval(std::uint64_t configured_s);

// interval + u, u uniform in [0, 3/4 interval], so processes started together spread out.
std::chrono::nanoseconds stretched_interval(std::chrono::nanoseconds interval, Rng& rng);

}  // namespace zor::telemetry
