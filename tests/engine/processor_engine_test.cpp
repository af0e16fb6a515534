// The processor below the C API: which hops reach the runner, and the cumulative sample counters
// telemetry reports. A counting runner wrapped around the model's own runner shows every call.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "model_files.h"
#include "zor/model/loaded_model.h"
#include "zor/processor/processor.h"
#include "zor/runners/runner.h"

namespace zor::processor {
namespace {

class CountingRunner final : public runners::Runner {
 public:
  explicit CountingRunner(std::unique_ptr<runners::Runner> inner)
      : Runner(inner->model(), inner->kind()), inner_(std::move(inner)) {}
  bool reports_probability() const noexcept override { return inner_->reports_probability(); }
  std::optional<float> process(std::span<float> spectrum) noexcept override {
    ++calls;
    return inner_->process(spectrum);
  }
  void reset() noexcept override {
    ++resets;
    inner_->reset();
  }

  int calls = 0;
  int resets = 0;

 private:
  std::unique_ptr<runners::Runner> inner_;
};

struct Built {
  std::unique_ptr<Processor> processor;
  CountingRunner* runner = nullptr;  // owned by the processor
};

// A passthrough enhancement model at 16 kHz (FFT 320, hop 160), no telemetry session.
Built build() {
  test::quiet_telemetry();
  model::LoadOutcome loaded =
      model::load_model_file(test::passthrough_model(16000, 320, 160).c_str());
  EXPECT_TRUE(loaded.model) << loaded.detail;
  runners::RunnerOutcome inner = runners::create_runner(loaded.model);
  EXPECT_TRUE(inner.runner);
  auto counting = std::make_unique<CountingRunner>(std::move(inner.runner));
  Built b;
  b.runner = counting.get();
  EXPECT_EQ(Processor::create(std::move(counting), MixerEnvironment{}, TelemetryChoice{false},
                              &b.processor),
            Status::kSuccess);
  return b;
}

// `blocks` blocks of a loud tone (the energy detector calls it speech) of the configured size.
void feed(Processor& p, int blocks) {
  std::vector<float> x(p.block_size());
  for (int k = 0; k < blocks; ++k) {
    for (std::size_t i = 0; i < x.size(); ++i)
      x[i] = 0.5f * std::sin(0.3f * static_cast<float>(i + k * x.size()));
    ASSERT_EQ(p.process(x), Status::kSuccess);
  }
}

TEST(ProcessorEngine, InactiveModelIsNeverCalledUntilAnEnergyVadKeepsItRunning) {
  struct Case {
    const char* name;
    bool bypass;
    float level;
  };
  // Bypass, and the other way to an effective level of zero.
  for (const Case c : {Case{"bypass", true, 1.0f}, Case{"level 0", false, 0.0f}}) {
    SCOPED_TRACE(c.name);
    Built b = build();
    Processor& p = *b.processor;
    ASSERT_EQ(p.initialize(16000, 160, false), Status::kSuccess);
    const int resets_after_initialize = b.runner->resets;
    feed(p, 5);
    EXPECT_EQ(b.runner->calls, 5);  // one hop per block

    p.control()->bypass.store(c.bypass);
    p.control()->enhancement_level.store(c.level);
    feed(p, 20);
    EXPECT_EQ(b.runner->calls, 5);
    // Stopping resets the model once, so that it restarts from a clean state.
    EXPECT_EQ(b.runner->resets, resets_after_initialize + 1);

    // What creating an energy-VAD context does to the shared detector state.
    p.energy_state()->keep_active.store(true);
    feed(p, 7);
    EXPECT_EQ(b.runner->calls, 12);
    EXPECT_EQ(b.runner->resets, resets_after_initialize + 1);
  }
}

TEST(ProcessorEngine, ReinitializeRescalesTheCumulativeSampleCounters) {
  Built b = build();
  Processor& p = *b.processor;
  ASSERT_EQ(p.initialize(16000, 160, false), Status::kSuccess);
  feed(p, 50);
  const std::uint64_t processed = p.processed_samples(), speech = p.speech_samples();
  ASSERT_EQ(processed, 50u * 160u);
  ASSERT_GT(speech, 0u);
  ASSERT_LT(speech, processed);  // the detector takes a few hops to decide
  ASSERT_EQ(speech % 160, 0u);

  struct Step {
    std::uint32_t rate;
    std::uint64_t processed, speech;  // expected right after initialize
  };
  // Scaled by new rate / old rate, product first, so the reported durations stay put.
  const Step steps[] = {
      {48000, 3 * processed, 3 * speech},
      {48000, 3 * processed, 3 * speech},  // same rate: unchanged
      {44100, 3 * processed * 44100 / 48000, 3 * speech * 44100 / 48000},
      {16000, 3 * processed * 44100 / 48000 * 16000 / 44100,
       3 * speech * 44100 / 48000 * 16000 / 44100},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.rate);
    const std::uint32_t block = s.rate / 100;
    ASSERT_EQ(p.initialize(s.rate, block, true), Status::kSuccess);
    EXPECT_EQ(p.processed_samples(), s.processed);
    EXPECT_EQ(p.speech_samples(), s.speech);
  }
  // A refused rate changes nothing, and the next good one scales from the last good rate.
  ASSERT_EQ(p.initialize(7999, 80, true), Status::kAudioConfigUnsupported);
  EXPECT_EQ(p.processed_samples(), steps[3].processed);
  ASSERT_EQ(p.initialize(48000, 480, true), Status::kSuccess);
  EXPECT_EQ(p.processed_samples(), steps[3].processed * 3);
}

}  // namespace
}  // namespace zor::processor
