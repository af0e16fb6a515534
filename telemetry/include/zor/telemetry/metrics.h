#pragma once

// Our own small metrics layer: the session's instruments, their aggregation between exports,
// the OTLP/HTTP exporter settings from the standard OTEL_EXPORTER_OTLP_* variables, and the
// encoding of one collection as an OTLP ExportMetricsServiceRequest (protobuf).

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zor/telemetry/records.h"

namespace zor::telemetry {

enum class InstrumentKind { kU64Gauge, kF64Gauge, kU64Counter, kU64ObservableGauge };

struct InstrumentInfo {
  std::string_view name;
  InstrumentKind kind;
  std::string_view unit;
  std::string_view description;
};

inline constexpr std::size_t kInstrumentCount = 15;
// In creation order; the last one's callback performs the session's collection.
extern const std::array<InstrumentInfo, kInstrumentCount> kInstruments;

inline constexpr std::string_view kMeterName = "zor_usage";
inline constexpr std::string_view kServiceName = "zor-sdk";

// OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE.
enum class Temporality { kCumulative, kDelta, kLowMemory };

struct ExporterConfig {
  std::string endpoint;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{10'000};
  Temporality temporality = Temporality::kCumulative;
};

// The exporter's configuration from the environment, or nullopt with `error` set when it asks
// for something this exporter cannot do (compression, a protocol other than http/protobuf).
std::optional<ExporterConfig> exporter_config_from_env(std::string* error);

// Aggregation state of one session's instruments: one attribute set (session.id, sdk.version,
// model.id), so at most one data point per instrument.
class SessionMetrics {
 public:
  struct Attributes {
    std::string session_id;
    std::string sdk_version;
    std::string model_id;
  };

  SessionMetrics(Temporality temporality, Attributes attributes, std::uint64_t start_time_unix_ns);

  // The recordings of one collection callback that found a new interval record.
  void record(const IntervalRecord& r);

  // Builds the export request for everything the temporality says is due, and starts the next
  // delta interval. Nullopt when there is no data point to send.
  std::optional<std::string> collect(std::uint64_t now_unix_ns);

 private:
  struct Point {
    bool seen = false;   // recorded at least once
    bool fresh = false;  // recorded since the previous collection
    std::int64_t i = 0;  // gauge value or cumulative counter total
    double d = 0.0;
    std::int64_t delta = 0;  // counter increments since the previous collection
  };
  void set_u64(std::size_t index, std::uint64_t v);
  void set_f64(std::size_t index, double v);
  void add(std::size_t index, std::uint64_t v);

  Temporality temporality_;
  Attributes attributes_;
  std::uint64_t start_time_unix_ns_;
  std::uint64_t last_collection_unix_ns_;
  std::array<Point, kInstrumentCount> points_{};
};

std::uint64_t unix_now_ns();

}  // namespace zor::telemetry
