/*
 * Reads OTLP exporter settings from the environment and turns per-interval processing records into
 * OTLP metrics request payloads. kInstruments describes each instrument, and the Index enum
 * addresses the same slots, so both must keep the same order. SessionMetrics::record folds one
 * IntervalRecord into per-instrument points, setting gauges and adding to counters. collect later
 * encodes every point that is due under the temporality preference using nested proto::Writer
 * calls, then clears the per-interval marks, so each update reaches at most one delta export.
 */
#include "zor/telemetry/metrics.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "proto_writer.h"

namespace zor::telemetry {

using enum InstrumentKind;

// Each entry gives name, kind, unit and description. Its position is its index into SessionMetrics
// points and must match the Index enumerator for the same instrument.
const std::array<InstrumentInfo, kInstrumentCount> kInstruments = {{
    {"usage.processed", kU64Gauge, "ms", "Cumulative duration of audio processed this session."},
    {"audio.sample_rate", kU64Gauge, "Hz",
     "Sample rate of the audio stream configured for this session."},
    {"audio.channels", kU64Gauge, "", "Number of audio channels configured for this session."},
    {"audio.frame_size", kU64Gauge, "{samples}",
     "Number of samples per processing block configured for this session."},
    {"processor.enhancement_level", kF64Gauge, "",
     "Current enhancement strength on a scale from 0.0 to 1.0."},
    {"processor.bypass", kU64Gauge, "",
     "Whether the enhancement processor is in bypass mode (1 = bypass active, 0 = processing "
     "active)."},
    {"processor.vad_created", kU64Gauge, "",
     "Whether this session runs a dedicated voice activity detection (VAD) model (1 = VAD "
     "model, 0 = any other model)."},
    {"experimental.processor.realtime_violations", kU64Counter, "",
     "Cumulative number of process() calls that exceeded the audio buffer duration, indicating "
     "real-time budget overruns."},
    {"experimental.processor.process_duration_avg", kF64Gauge, "ns",
     "Average wall-clock time spent inside process() per call over the last export interval."},
    {"experimental.processor.process_duration_max", kU64Gauge, "ns",
     "Peak wall-clock time spent inside process() in any single call during the last export "
     "interval."},
    {"experimental.vad.speech_duration", kU64Gauge, "ms",
     "Cumulative duration of audio frames classified as containing speech by the voice "
     "activity detector. Reported for dedicated VAD models only; always zero for enhancement "
     "and bypass models."},
    {"experimental.audio.input_clipping_samples", kU64Counter, "{samples}",
     "Cumulative number of input samples outside the [-1.0, 1.0] range (full-scale clipping)."},
    {"experimental.audio.output_clipping_samples", kU64Counter, "{samples}",
     "Cumulative number of output samples whose absolute value reached or exceeded 1.0 "
     "(full-scale clipping) after enhancement."},
    {"experimental.audio.snr", kF64Gauge, "dB",
     "Signal-to-noise ratio of the enhanced audio over the last export interval, computed as "
     "10*log10(signal_power / noise_power) where noise is the residual between the original "
     "and enhanced signal. Not reported during bypass."},
    {"processor.output_delay", kU64ObservableGauge, "{samples}",
     "Algorithmic delay introduced by the enhancement model, measured in samples."},
}};

namespace {

// Positions into kInstruments and into the points array: kProcessed is 0 and kOutputDelay is 14,
// matching the fifteen table entries in order.
enum Index : std::size_t {
  kProcessed,
  kSampleRate,
  kChannels,
  kFrameSize,
  kEnhancementLevel,
  kBypass,
  kVadCreated,
  kRealtimeViolations,
  kDurationAvg,
  kDurationMax,
  kSpeechDuration,
  kInputClips,
  kOutputClips,
  kSnr,
  kOutputDelay,
};

// ---- environment -------------------------------------------------------------------------

const char* env_nonempty(const char* name) {
  // Treats an empty variable like an unset one, so a variable set to nothing falls back to the
  // general variable or the default.
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// The signal-specific variable wins over the general one.
const char* env_pick(const char* specific, const char* general) {
  const char* v = env_nonempty(specific);
  return v != nullptr ? v : env_nonempty(general);
}

// Strips only spaces and tabs at both ends; blanks inside the text stay.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Lowers ASCII only, independent of the C locale; used for case-insensitive header names and
// option values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX pairs with hex digits in either case. A % not followed by two hex digits is copied
// as is, so "%zz" stays unchanged while "%41" becomes "A".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// "k1=v1,k2=v2" with percent-encoded values; malformed entries are skipped.
void parse_headers(const char* text, std::vector<std::pair<std::string, std::string>>* out) {
  if (text == nullptr) return;
  std::string_view rest(text);
  // Entries are split on commas. Keys and values are trimmed before decoding, so "a = 1 ,b=%20x"
  // yields ("a","1") and ("b"," x"), keeping the encoded space. Entries without '=' or with an
  // empty key are dropped.
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = percent_decode(trim(entry.substr(0, eq)));
    if (key.empty()) continue;
    const std::string value = percent_decode(trim(entry.substr(eq + 1)));
    bool replaced = false;
    // Keys compare case-insensitively, and a later entry overwrites the value of an earlier one
    // with the same name. This lets a second call on the same vector override names set by the
    // first.
    for (auto& [k, v] : *out) {
      if (lower(k) == lower(key)) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) out->emplace_back(key, value);
  }
}

std::optional<std::chrono::milliseconds> parse_millis(const char* text) {
  if (text == nullptr) return std::nullopt;
  // Accepts digits only, with no sign or blanks. Values above one year (31,536,000,000 ms) are
  // rejected; the check runs after every digit, which also keeps v far from overflowing.
  std::uint64_t v = 0;
  const char* p = text;
  if (*p == '\0') return std::nullopt;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    if (v > 86'400'000ull * 365) return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(v));
}

// ---- encoding ----------------------------------------------------------------------------

void write_string_attribute(proto::Writer& parent, std::uint32_t field, std::string_view key,
                            std::string_view value) {
  // Builds a KeyValue message with the key in field 1 and an AnyValue holding the string in field
  // 2, then embeds it into parent under the given field.
  proto::Writer any;
  any.bytes(1, value);  // AnyValue.string_value
  proto::Writer kv;
  kv.bytes(1, key);
  kv.message(2, any);
  parent.message(field, kv);
}

}  // namespace

// Wall-clock nanoseconds since the Unix epoch, the form used for OTLP timestamps.
std::uint64_t unix_now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::optional<ExporterConfig> exporter_config_from_env(std::string* error) {
  ExporterConfig c;
  if (const char* v = env_nonempty("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT")) {
    c.endpoint = v;
  } else if (const char* base = env_nonempty("OTEL_EXPORTER_OTLP_ENDPOINT")) {
    c.endpoint = base;
    if (c.endpoint.back() != '/') c.endpoint += '/';
    c.endpoint += "v1/metrics";
  } else {
    c.endpoint = "http://localhost:4318/v1/metrics";
  }

  // General headers are parsed first and metrics headers second, so on a name clash the metrics
  // value wins.
  parse_headers(env_nonempty("OTEL_EXPORTER_OTLP_HEADERS"), &c.headers);
  parse_headers(env_nonempty("OTEL_EXPORTER_OTLP_METRICS_HEADERS"), &c.headers);

  // A timeout that fails parse_millis is ignored and the next source is tried; if none parses,
  // c.timeout keeps its default.
  if (auto t = parse_millis(env_nonempty("OTEL_EXPORTER_OTLP_METRICS_TIMEOUT"))) {
    c.timeout = *t;
  } else if (auto g = parse_millis(env_nonempty("OTEL_EXPORTER_OTLP_TIMEOUT"))) {
    c.timeout = *g;
  }

  if (const char* p =
          env_pick("OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "OTEL_EXPORTER_OTLP_PROTOCOL")) {
    if (std::strcmp(p, "http/protobuf") != 0) {
      *error = std::string("unsupported OTLP protocol: ") + p;
      return std::nullopt;
    }
  }
  if (const char* z =
          env_pick("OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION")) {
    // Only "none", in any letter case, is accepted.
    if (lower(z) != "none") {
      *error = std::string("unsupported OTLP compression: ") + z;
      return std::nullopt;
    }
  }

  // Unrecognised values leave the default temporality unchanged.
  if (const char* t = env_nonempty("OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE")) {
    const std::string v = lower(t);
    if (v == "delta") c.temporality = Temporality::kDelta;
    if (v == "lowmemory") c.temporality = Temporality::kLowMemory;
  }
  return c;
}

// Both timestamps start at the session start, so the first delta counter point spans from then to
// the first collection.
SessionMetrics::SessionMetrics(Temporality temporality, Attributes attributes,
                               std::uint64_t start_time_unix_ns)
    : temporality_(temporality),
      attributes_(std::move(attributes)),
      start_time_unix_ns_(start_time_unix_ns),
      last_collection_unix_ns_(start_time_unix_ns) {}

// seen marks a point that has ever had a value, and fresh marks one updated since the last
// collect. Values are stored as int64 because OTLP integer points are signed.
void SessionMetrics::set_u64(std::size_t index, std::uint64_t v) {
  Point& p = points_[index];
  p.seen = p.fresh = true;
  p.i = static_cast<std::int64_t>(v);
}

void SessionMetrics::set_f64(std::size_t index, double v) {
  Point& p = points_[index];
  p.seen = p.fresh = true;
  p.d = v;
}

// Counters keep the running total in i and the amount added since the last collect in delta.
void SessionMetrics::add(std::size_t index, std::uint64_t v) {
  Point& p = points_[index];
  p.seen = p.fresh = true;
  p.i += static_cast<std::int64_t>(v);
  p.delta += static_cast<std::int64_t>(v);
}

void SessionMetrics::record(const IntervalRecord& r) {
  set_u64(kProcessed, r.processed_ms);
  set_u64(kSampleRate, r.sample_rate);
  // The channel count is always reported as 1, whatever the record holds.
  set_u64(kChannels, 1);
  set_u64(kFrameSize, r.frame_size);
  set_f64(kEnhancementLevel, static_cast<double>(r.enhancement_level));
  set_u64(kBypass, r.bypass);
  set_u64(kVadCreated, r.model_kind);
  add(kRealtimeViolations, r.realtime_violations);
  // Average time per call: 3,000,000 ns over 3 calls gives 1,000,000 ns. With no calls the
  // division is skipped and the gauge keeps its previous value.
  if (r.calls > 0) {
    set_f64(kDurationAvg,
            static_cast<double>(r.process_time_total_ns) / static_cast<double>(r.calls));
  }
  // A zero maximum leaves the previous peak in place instead of reporting 0.
  if (r.process_time_max_ns > 0) set_u64(kDurationMax, r.process_time_max_ns);
  set_u64(kSpeechDuration, r.speech_ms);
  add(kInputClips, r.input_clips);
  add(kOutputClips, r.output_clips);
  // SNR in dB: signal power 100 and noise power 1 give 20 dB. Zero noise is skipped, and a zero
  // signal gives -inf, which isfinite filters out; in both cases the gauge keeps its previous
  // value.
  if (r.noise_power > 0.0) {
    const double snr = 10.0 * std::log10(r.signal_power / r.noise_power);
    if (std::isfinite(snr)) set_f64(kSnr, snr);
  }
  set_u64(kOutputDelay, r.output_delay);
}

// The preference maps as follows. kCumulative reports counter totals and every seen gauge; kDelta
// reports only fresh counters and fresh gauges; kLowMemory reports counter deltas but the last
// value of each gauge.
std::optional<std::string> SessionMetrics::collect(std::uint64_t now_unix_ns) {
  // Synchronous counters follow the preference; gauges report only fresh values under a delta
  // preference and their last value otherwise.
  const bool counters_delta = temporality_ != Temporality::kCumulative;
  const bool gauges_delta = temporality_ == Temporality::kDelta;

  proto::Writer scope_metrics;
  {
    proto::Writer scope;
    scope.bytes(1, kMeterName);
    scope_metrics.message(1, scope);
  }
  std::size_t points = 0;
  for (std::size_t k = 0; k < kInstrumentCount; ++k) {
    const InstrumentInfo& info = kInstruments[k];
    const Point& p = points_[k];
    const bool counter = info.kind == kU64Counter;
    const bool delta = counter ? counters_delta : gauges_delta;
    // Under delta a point needs a fresh update; otherwise any value seen since the session began
    // is exported again.
    if (!(delta ? p.fresh : p.seen)) continue;

    proto::Writer dp;  // NumberDataPoint
    // Delta counters start at the previous collection and cumulative ones at the session start;
    // gauges carry no start time.
    if (counter) dp.fixed64(2, delta ? last_collection_unix_ns_ : start_time_unix_ns_);
    dp.fixed64(3, now_unix_ns);
    if (info.kind == kF64Gauge) {
      dp.double_(4, p.d);
    } else {
      // Integer instruments go to the integer value field 6, and float gauges to the double field
      // 4.
      dp.sfixed64(6, counter && delta ? p.delta : p.i);
    }
    write_string_attribute(dp, 7, "session.id", attributes_.session_id);
    write_string_attribute(dp, 7, "sdk.version", attributes_.sdk_version);
    write_string_attribute(dp, 7, "model.id", attributes_.model_id);

    proto::Writer data;
    data.message(1, dp);
    proto::Writer metric;
    metric.bytes(1, info.name);
    metric.bytes_nonempty(2, info.description);
    metric.bytes_nonempty(3, info.unit);
    // Counters become a monotonic Sum carrying the chosen temporality; every other kind is written
    // as a Gauge.
    if (counter) {
      data.varint(2, delta ? 1 : 2);  // AggregationTemporality DELTA / CUMULATIVE
      data.varint(3, 1);              // monotonic
      metric.message(7, data);        // Sum
    } else {
      metric.message(5, data);  // Gauge
    }
    scope_metrics.message(2, metric);
    ++points;
  }

  // The reset runs even when nothing was written, so an empty collection still starts the next
  // delta window here.
  last_collection_unix_ns_ = now_unix_ns;
  for (Point& p : points_) {
    p.fresh = false;
    p.delta = 0;
  }
  // nullopt tells the caller there is nothing to export this time.
  if (points == 0) return std::nullopt;

  // Wraps the scope metrics in a resource carrying service.name, then in the outer request
  // message.
  proto::Writer resource;
  write_string_attribute(resource, 1, "service.name", kServiceName);
  proto::Writer resource_metrics;
  resource_metrics.message(1, resource);
  resource_metrics.message(2, scope_metrics);
  proto::Writer request;
  request.message(1, resource_metrics);
  return request.take();
}

}  // namespace zor::telemetry
