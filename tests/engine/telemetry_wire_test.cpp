/*
 * Tests the telemetry wire side. It covers the binary usage report and the builder deciding when
 * to send one, the retry backoff and the report interval. It also checks the JSON error event, the
 * OTLP exporter configuration read from the standard variables, and when SessionMetrics has
 * anything to export. Rng objects are seeded so the random waits repeat between runs.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "telemetry_env.h"
#include "zor/telemetry/events.h"
#include "zor/telemetry/metrics.h"
#include "zor/telemetry/usage.h"

namespace zor::telemetry {
namespace {

using namespace std::chrono_literals;
using zor::test::ScopedEnv;

TEST(UsageReport, WireFormatOmitsZeroScalarsInFieldOrder) {
  // The expected bytes hold the fields in order and are compared whole, 14 bytes.
  UsageReport r{"ab", 300, true, 150, true};
  EXPECT_EQ(encode_usage_report(r), std::string("\x12\x02"
                                                "ab"
                                                "\x18\xac\x02"
                                                "\x20\x01"
                                                "\x30\x96\x01"
                                                "\x38\x01",
                                                14));
  UsageReport zero{"s", 0, false, 0, false};
  // With every scalar zero or false, only the session id is encoded, 3 bytes in all.
  EXPECT_EQ(encode_usage_report(zero), std::string("\x12\x01s", 3));
}

TEST(UsageReport, BuilderSendsOnlyChangesAndCountsSinceAcknowledgement) {
  TripleBuffer<UsageRecord> usage;
  UsageReportBuilder b("sid");
  // Nothing is sent until a record has been published.
  EXPECT_FALSE(b.periodic(usage).has_value());  // never published

  usage.publish({0, 0});
  // A published record equal to the acknowledged starting zero is not a change.
  EXPECT_FALSE(b.periodic(usage).has_value());  // same as the acknowledged zero

  usage.publish({120, 0});
  auto first = b.periodic(usage);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->processed_ms, 120u);
  // delta_ms is processed_ms minus the last acknowledged processed_ms: 120 - 0.
  EXPECT_EQ(first->delta_ms, 120u);
  EXPECT_FALSE(first->final);

  // Not acknowledged: the retry carries the newest totals, delta since the last ack.
  usage.publish({300, 0});
  auto retry = b.periodic(usage);
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(retry->processed_ms, 300u);
  // The unacknowledged 120 report does not move the base, so the delta is 300 - 0 = 300.
  EXPECT_EQ(retry->delta_ms, 300u);
  b.acknowledge(*retry);
  // After the acknowledgement at 300, an unchanged record gives no report.
  EXPECT_FALSE(b.periodic(usage).has_value());

  usage.publish({300, 1});  // the VAD flag alone is a change
  auto vad = b.periodic(usage);
  ASSERT_TRUE(vad.has_value());
  // The VAD change alone is reported, with delta 300 - 300 = 0.
  EXPECT_EQ(vad->delta_ms, 0u);
  EXPECT_TRUE(vad->vad_model);

  usage.publish({420, 1});
  UsageReport fin = b.final_report(usage);
  EXPECT_TRUE(fin.final);
  EXPECT_EQ(fin.processed_ms, 420u);
  // final_report returns a report even with nothing new. Its delta is 420 - 300 = 120, since the
  // VAD report was never acknowledged.
  EXPECT_EQ(fin.delta_ms, 120u);
}

TEST(UsageReport, FinalReportOfIdleSessionCarriesZero) {
  TripleBuffer<UsageRecord> usage;
  UsageReportBuilder b("idle");
  // final_report still yields a final report of zero when nothing was ever published, and the
  // final flag keeps it at 8 bytes encoded.
  UsageReport fin = b.final_report(usage);
  EXPECT_TRUE(fin.final);
  EXPECT_EQ(fin.processed_ms, 0u);
  EXPECT_EQ(encode_usage_report(fin), std::string("\x12\x04idle\x20\x01", 8));
}

// The bound starts at 50 ms and doubles on each next_wait. 50 ms * 2^11 is 102.4 s, so it is
// capped at 60 s from the eleventh wait on, and the 14 rounds check that the cap holds. reset
// returns it to 50 ms.
TEST(UsageReport, BackoffBoundsDoubleToCapAndReset) {
  Rng rng(7);
  Backoff b;
  std::chrono::nanoseconds bound = 50ms;
  for (int i = 0; i < 14; ++i) {
    EXPECT_EQ(b.bound(), bound);
    for (int k = 0; k < 20; ++k) {
      // Sampling a copy leaves b's bound unchanged, so all 20 waits in a round are drawn against
      // the same bound, each within [0, bound].
      Backoff probe = b;
      const auto w = probe.next_wait(rng);
      EXPECT_GE(w.count(), 0);
      EXPECT_LE(w, bound);
    }
    b.next_wait(rng);
    bound = std::min<std::chrono::nanoseconds>(bound * 2, 60s);
  }
  EXPECT_EQ(b.bound(), std::chrono::nanoseconds(60s));
  b.reset();
  EXPECT_EQ(b.bound(), std::chrono::nanoseconds(50ms));
}

TEST(UsageReport, IntervalIsCappedFlooredAndStretchedByUpToThreeQuarters) {
  // The interval is given in seconds and capped at 60 s (600 gives 60 s). A value of 0 is raised
  // to kMinUsageInterval.
  EXPECT_EQ(usage_report_interval(5), std::chrono::nanoseconds(5s));
  EXPECT_EQ(usage_report_interval(600), std::chrono::nanoseconds(60s));
  EXPECT_EQ(usage_report_interval(0), std::chrono::nanoseconds(kMinUsageInterval));
  Rng rng(1);
  std::chrono::nanoseconds lo = 1000s, hi = 0s;
  for (int i = 0; i < 2000; ++i) {
    // Stretching adds up to three quarters, so 60 s becomes a wait in [60 s, 105 s]. The 2000
    // draws must spread over more than 30 s of that range.
    const auto w = stretched_interval(usage_report_interval(600), rng);
    lo = std::min(lo, w);
    hi = std::max(hi, w);
  }
  EXPECT_GE(lo, std::chrono::nanoseconds(60s));
  EXPECT_LE(hi, std::chrono::nanoseconds(105s));
  EXPECT_GT(hi - lo, std::chrono::nanoseconds(30s));  // actually spread, not a constant
}

TEST(ErrorEvent, KeysInOrderAndFailureTexts) {
  EventSource src{"sess-1", "0.25.1-python", "python", "model-a", "Linux 6.1", "x86_64"};
  const auto t = std::chrono::system_clock::time_point(1'765'549'932'123ms);
  // The whole JSON text is compared, so key order and the status text are both part of the
  // contract.
  const std::string json = error_event_json(src, unexpected_response(503), t);
  EXPECT_EQ(
      json,
      R"({"api_key":"phc_zK4rT7mQ2xV9bN1cL8wS5dF3gH6jY0pE4uA7iO2sR9k","event":"$exception",)"
      R"("distinct_id":"sess-1","timestamp":"2025-12-12T14:32:12.123Z","properties":{)"
      R"("$process_person_profile":false,"$exception_list":[{"type":"UsageUnexpectedResponse",)"
      R"("value":"Usage report failed: Unexpected status: 503 Service Unavailable",)"
      R"("mechanism":{"handled":true,"type":"generic","synthetic":false}}],)"
      R"("$exception_fingerprint":"UsageUnexpectedResponse","$exception_level":"error",)"
      R"("http.status":503,"$lib":"sdk","sdk.version":"0.25.1-python","sdk.wrapper":"python",)"
      R"("model.id":"model-a","os":"Linux 6.1","arch":"x86_64","schema.version":2}})");

  src.session_id.reset();
  const auto net = nlohmann::ordered_json::parse(error_event_json(
      src, network_failure("connect", "Couldn't connect to server", "Connection refused"), t));
  // Without a session id, distinct_id falls back to a fixed placeholder.
  EXPECT_EQ(net["distinct_id"], "zor-sdk-unidentified");
  EXPECT_EQ(net["properties"]["network.cause"], "connect");
  // A network failure carries its cause and no http.status. Its value joins the message and the
  // detail after "Network error:".
  EXPECT_FALSE(net["properties"].contains("http.status"));
  EXPECT_EQ(net["properties"]["$exception_list"][0]["value"],
            "Usage report failed: Network error: Couldn't connect to server: Connection refused");
  // A status without a known reason phrase is reported as the number alone.
  EXPECT_EQ(unexpected_response(599).text, "Unexpected status: 599");
}

TEST(ExporterConfig, StandardVariables) {
  ScopedEnv e1("OTEL_EXPORTER_OTLP_ENDPOINT", nullptr);
  ScopedEnv e2("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", nullptr);
  // Header pairs are split on commas with spaces trimmed, and "bad", having no '=', is dropped.
  // The metrics-specific "b=2" replaces the general b, as the expected list shows.
  ScopedEnv e3("OTEL_EXPORTER_OTLP_HEADERS", "a=1, b = x%20y ,bad");
  ScopedEnv e4("OTEL_EXPORTER_OTLP_METRICS_HEADERS", "b=2");
  ScopedEnv e5("OTEL_EXPORTER_OTLP_TIMEOUT", "2500");
  ScopedEnv e6("OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", nullptr);
  ScopedEnv e7("OTEL_EXPORTER_OTLP_PROTOCOL", nullptr);
  ScopedEnv e8("OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", nullptr);
  ScopedEnv e9("OTEL_EXPORTER_OTLP_COMPRESSION", nullptr);
  ScopedEnv e10("OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", nullptr);
  ScopedEnv e11("OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", "Delta");

  std::string error;
  auto c = exporter_config_from_env(&error);
  ASSERT_TRUE(c.has_value()) << error;
  // With neither endpoint variable set, the local default collector URL is used.
  EXPECT_EQ(c->endpoint, "http://localhost:4318/v1/metrics");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(c->headers, (Headers{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(c->timeout, 2500ms);
  EXPECT_EQ(c->temporality, Temporality::kDelta);

  {
    ScopedEnv base("OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318");
    // A general endpoint gets "/v1/metrics" appended; a metrics-specific one is used exactly as
    // given.
    EXPECT_EQ(exporter_config_from_env(&error)->endpoint, "http://collector:4318/v1/metrics");
    ScopedEnv specific("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://m:1/custom");
    EXPECT_EQ(exporter_config_from_env(&error)->endpoint, "http://m:1/custom");
  }
  // Only "none" is accepted as compression. gzip and zstd fail with the error text set, and the
  // metrics-specific variable and the grpc protocol are refused too.
  const std::pair<const char*, bool> compression[] = {
      {"gzip", false}, {"zstd", false}, {"none", true}};
  for (auto [value, ok] : compression) {
    ScopedEnv z("OTEL_EXPORTER_OTLP_COMPRESSION", value);
    error.clear();
    EXPECT_EQ(exporter_config_from_env(&error).has_value(), ok) << value;
    EXPECT_EQ(error.empty(), ok) << value;
  }
  {
    ScopedEnv z("OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", "gzip");
    EXPECT_FALSE(exporter_config_from_env(&error).has_value());
  }
  {
    ScopedEnv p("OTEL_EXPORTER_OTLP_PROTOCOL", "grpc");
    EXPECT_FALSE(exporter_config_from_env(&error).has_value());
  }
}

TEST(SessionMetrics, NothingRecordedNothingSentAndDeltaEmptiesAfterCollection) {
  IntervalRecord r;
  r.calls = 1;
  r.processed_ms = 10;
  SessionMetrics cumulative(Temporality::kCumulative, {"s", "v", "m"}, 1);
  // Nothing has been recorded, so there is nothing to export.
  EXPECT_FALSE(cumulative.collect(2).has_value());
  cumulative.record(r);
  EXPECT_TRUE(cumulative.collect(3).has_value());
  EXPECT_TRUE(cumulative.collect(4).has_value());  // cumulative keeps reporting last values

  SessionMetrics delta(Temporality::kDelta, {"s", "v", "m"}, 1);
  delta.record(r);
  EXPECT_TRUE(delta.collect(3).has_value());
  // Delta temporality has nothing left once its one record has been collected.
  EXPECT_FALSE(delta.collect(4).has_value());
}

}  // namespace
}  // namespace zor::telemetry
