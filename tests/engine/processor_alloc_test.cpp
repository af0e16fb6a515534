// The audio path is allocation-free: many process calls of a processor or a model VAD while
// another thread changes parameters, toggles bypass, requests resets and reads the results. Run
// under ThreadSanitizer by `make tsan-processor` (ZOR_PROCESSOR_STRESS_CALLS sets the number of
// calls).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifndef ZOR_NO_ALLOCATION_COUNTER
#include "allocation_counter.h"
#endif
#include "model_files.h"
#include "zor.h"

namespace {

using zor::test::ModelHandle;

size_t stress_calls() {
  const char* v = std::getenv("ZOR_PROCESSOR_STRESS_CALLS");
  return v ? std::strtoull(v, nullptr, 10) : 100000;
}

// Runs `calls` process calls of 1 to 40 samples while `control(k)` runs for k = 0, 1, ... on
// another thread; returns how many allocations the process calls made (0 when not counted).
template <typename Process, typename Control>
size_t stress(size_t calls, Process&& process, Control&& control) {
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (unsigned k = 0; !stop.load(std::memory_order_relaxed); ++k) {
      control(k);
      std::this_thread::yield();
    }
  });
  std::vector<float> x(40);
  size_t allocations = 0;
  {
#ifndef ZOR_NO_ALLOCATION_COUNTER
    zor::test::AllocationScope scope;
#endif
    for (size_t i = 0; i < calls; ++i) {
      const size_t n = 1 + i % 40;
      for (size_t j = 0; j < n; ++j) x[j] = 0.3f * static_cast<float>((i + j) % 7) - 0.9f;
      if (process(x.data(), n) != ZOR_STATUS_SUCCESS) {
        ADD_FAILURE() << "call " << i;
        break;
      }
    }
#ifndef ZOR_NO_ALLOCATION_COUNTER
    allocations = scope.count();
#endif
  }
  stop.store(true);
  other.join();
  return allocations;
}

TEST(ProcessorConcurrency, ProcessAllocatesNothingWhileContextsChangeEverything) {
  // A small model keeps a million calls affordable; the path is the same as for a large one.
  ModelHandle m(zor::test::passthrough_model(16000, 32, 16));
  const ZorOtelConfig metrics{1, "alloc-test", 60000};  // exercise the metrics hand-over too
  ZorProcessor* p = nullptr;
  ASSERT_EQ(zor_processor_create(&p, m.model, &metrics), ZOR_STATUS_SUCCESS);
  ASSERT_EQ(zor_processor_initialize(p, 48000, 40, 1), ZOR_STATUS_SUCCESS);
  ZorProcessorContext* ctx = nullptr;
  ZorEnergyVadContext* evad = nullptr;
  ASSERT_EQ(zor_processor_context_create(&ctx, p), ZOR_STATUS_SUCCESS);
  ASSERT_EQ(zor_energy_vad_context_create(&evad, p), ZOR_STATUS_SUCCESS);

  const size_t calls = stress_calls();
  const size_t allocations = stress(
      calls, [&](float* x, size_t n) { return zor_processor_process(p, x, n); },
      [&](unsigned k) {
        zor_processor_context_set_parameter(ctx, ZOR_PROCESSOR_PARAMETER_BYPASS,
                                            (k & 8) ? 1.0f : 0.0f);
        zor_processor_context_set_parameter(ctx, ZOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL,
                                            (k % 11) / 10.0f);
        zor_energy_vad_context_set_parameter(evad, ZOR_VAD_PARAMETER_SENSITIVITY, 1.0f + (k % 14));
        zor_energy_vad_context_set_parameter(evad, ZOR_VAD_PARAMETER_SPEECH_HOLD_DURATION,
                                             (k % 5) * 0.01f);
        if (k % 97 == 0) zor_processor_context_reset(ctx);
        if (k % 89 == 0) zor_energy_vad_context_reset(evad);
        uint8_t speech = 0;
        zor_energy_vad_context_is_speech_detected(evad, &speech);
      });
  EXPECT_EQ(allocations, 0u) << "over " << calls << " calls";
  zor_energy_vad_context_destroy(evad);
  zor_processor_context_destroy(ctx);
  zor_processor_destroy(p);
}

TEST(ProcessorConcurrency, VadProcessAllocatesNothingWhileItsContextsChangeEverything) {
  ModelHandle m(zor::test::modelkit_file("alloc-dfn-vad", "E.every_variant()[\"dfn-vad\"]"));
  const ZorOtelConfig metrics{1, "alloc-test-vad", 60000};
  ZorVad* v = nullptr;
  ASSERT_EQ(zor_vad_create(&v, m.model, &metrics), ZOR_STATUS_SUCCESS);
  ASSERT_EQ(zor_vad_initialize(v, 48000, 40, 1), ZOR_STATUS_SUCCESS);
  ZorVadContext* writer = nullptr;
  ZorVadContext* reader = nullptr;
  ASSERT_EQ(zor_vad_context_create(&writer, v), ZOR_STATUS_SUCCESS);
  ASSERT_EQ(zor_vad_context_create(&reader, v), ZOR_STATUS_SUCCESS);
  size_t delay = 0;
  ASSERT_EQ(zor_vad_context_get_prediction_delay(reader, &delay), ZOR_STATUS_SUCCESS);

  // The network costs far more per hop than a passthrough; a quarter of the calls still
  // interleaves every context write with many hops.
  const size_t calls = stress_calls() / 4;
  size_t bad_reads = 0;  // only the control thread touches it until the join
  const size_t allocations = stress(
      calls, [&](float* x, size_t n) { return zor_vad_process(v, x, n); },
      [&](unsigned k) {
        zor_vad_context_set_parameter(writer, ZOR_VAD_PARAMETER_SENSITIVITY, (k % 11) / 10.0f);
        zor_vad_context_set_parameter(writer, ZOR_VAD_PARAMETER_SPEECH_HOLD_DURATION,
                                      (k % 5) * 0.01f);
        zor_vad_context_set_parameter(writer, ZOR_VAD_PARAMETER_MINIMUM_SPEECH_DURATION,
                                      (k % 3) * 0.01f);
        if (k % 97 == 0) zor_vad_context_reset(writer);
        uint8_t speech = 0;
        float p = -1.0f;
        size_t d = 0;
        zor_vad_context_is_speech_detected(reader, &speech);
        zor_vad_context_get_raw_probability(reader, &p);
        zor_vad_context_get_prediction_delay(reader, &d);
        if (!(p >= 0.0f && p <= 1.0f) || d != delay) ++bad_reads;
      });
  EXPECT_EQ(allocations, 0u) << "over " << calls << " calls";
  EXPECT_EQ(bad_reads, 0u);
  zor_vad_context_destroy(reader);
  zor_vad_context_destroy(writer);
  zor_vad_destroy(v);
}

}  // namespace
