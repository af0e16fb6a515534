// The collector's buffer call is allocation-free and never waits for the analyzer: 100,000
// calls of varying length while another thread analyses, reset requests included. Run under
// ThreadSanitizer by `make tsan-processor` (ZOR_ANALYSIS_STRESS_CALLS sets the number of calls).

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#ifndef ZOR_NO_ALLOCATION_COUNTER
#include "allocation_counter.h"
#endif
#include "analysis_files.h"
#include "zor.h"

namespace {

// Reads the call count from ZOR_ANALYSIS_STRESS_CALLS in base 10 and falls back to 100000 when it
// is unset; a value with no leading digits parses as 0, which runs the buffering loop no times.
size_t stress_calls() {
  const char* v = std::getenv("ZOR_ANALYSIS_STRESS_CALLS");
  return v ? std::strtoull(v, nullptr, 10) : 100000;
}

TEST(AnalysisConcurrency, BufferAllocatesNothingWhileAnotherThreadAnalyses) {
  zor::test::ModelHandle m(zor::test::analysis_model("crnn"));
  ZorCollector* c = nullptr;
  ZorAnalyzer* a = nullptr;
  ASSERT_EQ(zor_analyzer_pair_create(&c, &a, m.model), ZOR_STATUS_SUCCESS);
  ASSERT_EQ(zor_collector_initialize(c, 48000, 40, 1), ZOR_STATUS_SUCCESS);

  std::atomic<bool> stop{false};
  std::atomic<size_t> analyses{0}, failures{0};
  // Runs until `stop` is set. A failure is counted when analysis fails or the noise score is
  // outside [0, 1], and the negated test also counts NaN. It resets on every seventh pass (k = 0,
  // 7, 14, ...) so that resets land among the buffer calls.
  std::thread analyzer([&] {
    for (unsigned k = 0; !stop.load(std::memory_order_relaxed); ++k) {
      ZorAnalysisResult r;
      if (zor_analyzer_analyze_buffered(a, &r) != ZOR_STATUS_SUCCESS ||
          !(r.noise >= 0.0f && r.noise <= 1.0f))
        failures.fetch_add(1);
      if (k % 7 == 0) zor_analyzer_reset(a);
      analyses.fetch_add(1);
    }
  });
  const size_t calls = stress_calls();
  std::vector<float> x(40);
  size_t allocations = 0;
  {
#ifndef ZOR_NO_ALLOCATION_COUNTER
    // The scope covers only the buffering loop, and counting is per thread, so neither the
    // analyzer thread's allocations nor the vector made above are counted.
    zor::test::AllocationScope scope;
#endif
    for (size_t i = 0; i < calls; ++i) {
      // Lengths cycle through 1, 2, ..., 40 (i = 39 gives 40, i = 40 gives 1), so no call exceeds
      // the 40 given to initialize.
      const size_t n = 1 + i % 40;
      for (size_t j = 0; j < n; ++j) x[j] = 0.5f * std::sin(0.01f * static_cast<float>(i * 40 + j));
      if (zor_collector_buffer(c, x.data(), n) != ZOR_STATUS_SUCCESS) {
        ADD_FAILURE() << "call " << i;
        break;
      }
    }
#ifndef ZOR_NO_ALLOCATION_COUNTER
    allocations = scope.count();
#endif
  }
  // Stop is set only after the loop, so analysis overlaps every buffer call. The counters are read
  // after the join, and a positive analysis count shows the thread really ran.
  stop.store(true);
  analyzer.join();
  EXPECT_EQ(allocations, 0u) << "over " << calls << " calls";
  EXPECT_GT(analyses.load(), 0u);
  EXPECT_EQ(failures.load(), 0u);
  zor_collector_destroy(c);
  zor_analyzer_destroy(a);
}

}  // namespace
