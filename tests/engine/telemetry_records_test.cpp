#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "zor/telemetry/records.h"
#include "zor/telemetry/session.h"
#include "zor/telemetry/triple_buffer.h"

namespace zor::telemetry {
namespace {

// A session object alone, without the telemetry thread: the hand-over is all in-process.
std::unique_ptr<TelemetrySession> local_session(bool metrics) {
  TelemetrySettings s;
  s.metrics_enabled = metrics;
  return std::make_unique<TelemetrySession>(s, "model", "0.25.1-c", "id");
}

TelemetryUpdate call(std::uint64_t processed_ms, std::uint64_t in_clips, std::uint64_t out_clips) {
  TelemetryUpdate u;
  u.calls = 1;
  u.processed_ms = processed_ms;
  u.input_clips = in_clips;
  u.output_clips = out_clips;
  u.sample_rate = 48'000;
  u.frame_size = 480;
  return u;
}

TEST(TripleBuffer, ReaderSeesNothingUntilPublishedThenKeepsLastRecord) {
  TripleBuffer<UsageRecord> buf;
  EXPECT_FALSE(buf.acquire());
  EXPECT_EQ(buf.read(), nullptr);
  EXPECT_EQ(buf.current().processed_ms, 0u);

  buf.publish({10, 0});
  buf.publish({20, 1});  // the newest replaces an unread publication
  const UsageRecord* r = buf.read();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->processed_ms, 20u);
  EXPECT_EQ(r->vad_model, 1);
  EXPECT_FALSE(buf.acquire());
  ASSERT_NE(buf.read(), nullptr);  // a plain read keeps returning the last publication
  EXPECT_EQ(buf.read()->processed_ms, 20u);
}

TEST(TripleBuffer, MergesOnlyWhileThePreviousPublicationIsUnread) {
  TripleBuffer<int> buf;
  EXPECT_EQ(buf.publish_merging(1, -1), 1);  // nothing unread: fresh
  EXPECT_EQ(buf.publish_merging(2, 3), 3);   // unread: merged
  EXPECT_TRUE(buf.acquire());
  EXPECT_EQ(buf.current(), 3);
  EXPECT_EQ(buf.publish_merging(4, 7), 4);  // taken: fresh again, no double counting
  EXPECT_TRUE(buf.acquire());
  EXPECT_EQ(buf.current(), 4);
}

TEST(IntervalRecord, RealtimeViolationBoundary) {
  // 480 samples at 48 kHz is a 10 ms budget.
  EXPECT_EQ(realtime_violation(480, 48'000, 10'500'000), 1u);
  EXPECT_EQ(realtime_violation(480, 48'000, 10'000'000), 0u);
  EXPECT_EQ(realtime_violation(480, 48'000, 10'000'001), 1u);
  EXPECT_EQ(realtime_violation(480, 0, 1'000'000'000), 0u);  // analyzer: no budget
  EXPECT_EQ(realtime_violation(~0ull, 8'000, ~0ull), 0u);    // huge frames do not wrap
  EXPECT_EQ(interval_record(call(1, 0, 0), 10'500'000).realtime_violations, 1u);
}

TEST(IntervalRecord, StalledReaderSeesEveryCallOnceAndMaxOverStall) {
  auto s = local_session(true);
  const std::uint64_t elapsed[] = {3'000'000, 12'000'000, 1'000'000, 11'000'000, 2'000'000};
  std::uint64_t clips_in = 0, clips_out = 0, total = 0;
  for (std::uint64_t i = 0; i < 5; ++i) {
    TelemetryUpdate u = call(100 * (i + 1), i + 1, 2 * i);
    u.signal_power = 1.5;
    u.noise_power = 0.25;
    u.enhancement_level = 0.1f * static_cast<float>(i);
    u.output_delay = 100 + i;
    s->publish(u, elapsed[i]);
    clips_in += i + 1;
    clips_out += 2 * i;
    total += elapsed[i];
  }
  IntervalRecord r;
  ASSERT_TRUE(s->collect(&r));
  EXPECT_EQ(r.calls, 5u);
  EXPECT_EQ(r.input_clips, clips_in);
  EXPECT_EQ(r.output_clips, clips_out);
  EXPECT_EQ(r.realtime_violations, 2u);  // 12 ms and 11 ms exceed 10 ms
  EXPECT_EQ(r.process_time_total_ns, total);
  EXPECT_EQ(r.process_time_max_ns, 12'000'000u);
  EXPECT_DOUBLE_EQ(r.signal_power, 7.5);
  EXPECT_DOUBLE_EQ(r.noise_power, 1.25);
  // Latest fields come from the newest call.
  EXPECT_EQ(r.processed_ms, 500u);
  EXPECT_EQ(r.output_delay, 104u);
  EXPECT_FLOAT_EQ(r.enhancement_level, 0.4f);

  // Nothing new: the collection finds nothing.
  EXPECT_FALSE(s->collect(&r));

  // After a collection the next interval starts from scratch.
  s->publish(call(600, 0, 0), 4'000'000);
  ASSERT_TRUE(s->collect(&r));
  EXPECT_EQ(r.calls, 1u);
  EXPECT_EQ(r.input_clips, 0u);
  EXPECT_EQ(r.process_time_max_ns, 4'000'000u);
  EXPECT_EQ(r.realtime_violations, 0u);
}

TEST(IntervalRecord, AnalysisCountsTowardsMaximumButNotCalls) {
  auto s = local_session(true);
  s->publish(call(10, 0, 0), 2'000'000);
  TelemetryUpdate analysis;
  analysis.calls = 0;
  analysis.processed_ms = 10;
  s->publish(analysis, 30'000'000);
  IntervalRecord r;
  ASSERT_TRUE(s->collect(&r));
  EXPECT_EQ(r.calls, 1u);
  EXPECT_EQ(r.process_time_max_ns, 30'000'000u);
  EXPECT_EQ(r.realtime_violations, 0u);
}

TEST(IntervalRecord, WithoutMetricsOnlyUsageIsPublished) {
  auto s = local_session(false);
  s->publish(call(250, 3, 3), 1);
  IntervalRecord r;
  EXPECT_FALSE(s->collect(&r));
  const UsageRecord* u = s->usage().read();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->processed_ms, 250u);
}

// A writer publishing many records while a reader collects concurrently: every record arrives
// whole and every count exactly once. Run under ThreadSanitizer by `make tsan-telemetry` with
// tens of millions of records (ZOR_TELEMETRY_STRESS_RECORDS).
TEST(TripleBufferStress, ConcurrentWriterAndReaderLoseNothing) {
  std::uint64_t n = 200'000;
  if (const char* v = std::getenv("ZOR_TELEMETRY_STRESS_RECORDS"))
    n = std::strtoull(v, nullptr, 10);
  auto s = local_session(true);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> taken{0};

  std::thread writer([&] {
    for (std::uint64_t i = 1; i <= n; ++i) {
      TelemetryUpdate u = call(i, i % 7, 2 * (i % 7));
      u.signal_power = static_cast<double>(i % 5);
      u.output_delay = 3 * i;
      // elapsed == i keeps the maximum of any merged run equal to its newest call.
      s->publish(u, i);
      // Halfway, make sure the reader really ran concurrently at least once, however the
      // threads get scheduled.
      if (i == n / 2) {
        while (taken.load() == 0) std::this_thread::yield();
      }
    }
    done.store(true);
  });

  std::uint64_t calls = 0, clips_in = 0, clips_out = 0, time_total = 0, violations = 0;
  double signal = 0.0;
  std::uint64_t last_processed = 0, collections = 0;
  bool consistent = true;
  const auto take = [&](const IntervalRecord& r) {
    ++collections;
    calls += r.calls;
    clips_in += r.input_clips;
    clips_out += r.output_clips;
    time_total += r.process_time_total_ns;
    violations += r.realtime_violations;
    signal += r.signal_power;
    // Fields of one record written together must be read together.
    consistent = consistent && r.output_delay == 3 * r.processed_ms &&
                 r.process_time_max_ns == r.processed_ms && r.processed_ms > last_processed &&
                 r.output_clips == 2 * r.input_clips;
    last_processed = r.processed_ms;
  };
  IntervalRecord r;
  while (!done.load()) {
    if (s->collect(&r)) {
      take(r);
      taken.store(collections);
    }
  }
  writer.join();
  if (s->collect(&r)) take(r);

  std::uint64_t want_clips = 0, want_time = 0, want_violations = 0;
  double want_signal = 0.0;
  for (std::uint64_t i = 1; i <= n; ++i) {
    want_clips += i % 7;
    want_time += i;
    want_violations += realtime_violation(480, 48'000, i);
    want_signal += static_cast<double>(i % 5);
  }
  EXPECT_TRUE(consistent);
  EXPECT_EQ(calls, n);
  EXPECT_EQ(clips_in, want_clips);
  EXPECT_EQ(clips_out, 2 * want_clips);
  EXPECT_EQ(time_total, want_time);
  EXPECT_EQ(violations, want_violations);
  EXPECT_DOUBLE_EQ(signal, want_signal);
  EXPECT_EQ(last_processed, n);
  EXPECT_GT(collections, 1u);
}

}  // namespace
}  // namespace zor::telemetry
