// Deep-filtering models in the processor. Wet and dry paths meet in step: a Dfn made to pass its
// produced frame through (so its output lags the newest frame by exactly its lookahead, 2 hops)
// runs through the processor with the plain mix at partial enhancement levels. Both paths then
// carry the input delayed by the reported delay, and any misalignment between them (a comb filter)
// would show as a mismatch.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "allocation_counter.h"
#include "golden_dfn.h"
#include "model_files.h"
#include "zor.h"

namespace {

TEST(ProcessorAlignment, PartialMixOfALaggingNetworkIsTheInputDelayedByTheReportedDelay) {
  const zor::test::Golden& g = zor::test::golden("dfn-identity");
  ASSERT_TRUE(g.model);
  const auto& md = std::get<zor::model::EnhancementMetadata>(g.model->container().metadata);
  ASSERT_EQ(md.lookahead_frames, 2u);
  ASSERT_FALSE(md.dynamic_oa.has_value());  // plain mix
  // The network really lags by its lookahead: the reference output is frame i - 2.
  for (std::size_t i = 2; i < zor::test::kGoldenResetAt; ++i) {
    ASSERT_EQ(zor::test::interleaved(g.spectra, i, g.bins),
              zor::test::interleaved(g.frames, i - 2, g.bins));
  }

  zor::test::ModelHandle m(g.path);
  const std::uint32_t rate = md.stft.sample_rate;
  const ZorOtelConfig off{0, nullptr, 0};
  struct Case {
    float level;
    std::size_t block;
  } cases[] = {{0.5f, 256}, {0.3f, 256}, {0.5f, 200}, {1.0f, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " block " << c.block);
    ZorProcessor* p = nullptr;
    ZorProcessorContext* ctx = nullptr;
    ASSERT_EQ(zor_processor_create(&p, m.model, &off), ZOR_STATUS_SUCCESS);
    ASSERT_EQ(zor_processor_context_create(&ctx, p), ZOR_STATUS_SUCCESS);
    ASSERT_EQ(zor_processor_initialize(p, rate, c.block, 0), ZOR_STATUS_SUCCESS);
    ASSERT_EQ(zor_processor_context_set_parameter(ctx, ZOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL,
                                                  c.level),
              ZOR_STATUS_SUCCESS);
    std::size_t delay = 0;
    ASSERT_EQ(zor_processor_context_get_audio_delay(ctx, &delay), ZOR_STATUS_SUCCESS);
    // Blocks of one hop need no reblocking: the window latency w - h and two hops of lookahead.
    if (c.block == 256) {
      EXPECT_EQ(delay, 512 - 256 + 2 * 256);
    }

    std::mt19937 rng(8);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> in(c.block * 200), out;
    for (float& x : in) x = u(rng);
    for (std::size_t pos = 0; pos < in.size(); pos += c.block) {
      std::vector<float> block(in.begin() + pos, in.begin() + pos + c.block);
      ASSERT_EQ(zor_processor_process(p, block.data(), c.block), ZOR_STATUS_SUCCESS);
      out.insert(out.end(), block.begin(), block.end());
    }
    std::size_t bad = 0;
    for (std::size_t t = 0; t < out.size(); ++t) {
      const float want = t >= delay ? in[t - delay] : 0.0f;
      if (std::abs(out[t] - want) > 2e-5f && bad++ < 3)
        ADD_FAILURE() << "t=" << t << " out=" << out[t] << " want=" << want;
    }
    EXPECT_EQ(bad, 0u);
    zor_processor_context_destroy(ctx);
    zor_processor_destroy(p);
  }
}

}  // namespace

namespace {

// A Dfn with a VAD head drives the smooth mixer: the processor takes it, and a stream of
// blocks (with resets and level changes) runs without allocating and without NaN.
TEST(ProcessorDfn, SmoothMixerOnTheVadHeadRunsAllocationFree) {
  zor::test::ModelHandle m(zor::test::modelkit_file(
      "dfn-vad-mixer",
      "E.model(E.dfn(vad_head=True), E.enhancement(E.stft(16000,32,16), lookahead_frames=1, "
      "dynamic_oa=E.dynamic_oa()))"));
  const ZorOtelConfig off{0, nullptr, 0};
  ZorProcessor* p = nullptr;
  ZorProcessorContext* ctx = nullptr;
  ASSERT_EQ(zor_processor_create(&p, m.model, &off), ZOR_STATUS_SUCCESS);
  ASSERT_EQ(zor_processor_context_create(&ctx, p), ZOR_STATUS_SUCCESS);
  ASSERT_EQ(zor_processor_initialize(p, 48000, 480, 0), ZOR_STATUS_SUCCESS);
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> block(480);
  std::size_t non_finite = 0;
  {
    zor::test::AllocationScope scope;
    for (std::size_t k = 0; k < 2000; ++k) {
      for (float& x : block) x = u(rng);
      if (k % 500 == 250) zor_processor_context_reset(ctx);
      zor_processor_context_set_parameter(ctx, ZOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL,
                                          (k % 7) / 6.0f);
      ASSERT_EQ(zor_processor_process(p, block.data(), block.size()), ZOR_STATUS_SUCCESS);
      for (float x : block) non_finite += std::isfinite(x) ? 0 : 1;
    }
    EXPECT_EQ(scope.count(), 0u);
  }
  EXPECT_EQ(non_finite, 0u);
  zor_processor_context_destroy(ctx);
  zor_processor_destroy(p);
}

}  // namespace
