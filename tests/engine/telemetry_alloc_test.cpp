#include <gtest/gtest.h>

#include "allocation_counter.h"
#include "telemetry_env.h"
#include "zor/telemetry/session.h"

namespace zor::telemetry {
namespace {

using zor::test::ScopedEnv;

TEST(TelemetryAllocations, UpdateAndPermitsAllocateNothing) {
  // Keep the telemetry thread off the network: nothing listens on port 9 of the loopback.
  ScopedEnv api("ZOR_TELEMETRY_API_URL", "http://127.0.0.1:9/v1/sdk");
  ScopedEnv otlp("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9");
  ScopedEnv dnt("DO_NOT_TRACK", "1");

  OtelRequest request{true, "alloc-test", 1};
  std::shared_ptr<TelemetrySession> s = telemetry_session_open("model", &request);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->metrics_enabled());

  TelemetryUpdate u;
  u.calls = 1;
  u.sample_rate = 48'000;
  u.frame_size = 480;
  bool permitted = true;
  zor::test::AllocationScope scope;
  for (std::uint64_t i = 0; i < 20'000; ++i) {
    u.has_start = true;
    u.start = std::chrono::steady_clock::now();
    u.processed_ms = i;
    u.input_clips = i % 3;
    permitted = permitted && telemetry_session_permits_processing(s.get());
    telemetry_session_update(*s, u);
  }
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_TRUE(permitted);
  // The session is left open: terminating the last one would wait for the final report.
}

}  // namespace
}  // namespace zor::telemetry
