// A DfnVad model through the VAD engine functions: the raw probability of every hop is the
// runner's probability for that hop's model-rate STFT frame, and the decision follows the
// detector rule (Sensitivity as threshold, MinimumSpeechDuration in hops) on those
// probabilities, also across a context reset in the middle of the stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "golden_dfn.h"
#include "model_files.h"
#include "zor.h"
#include "zor/dsp/stft.h"
#include "zor/runners/runner.h"

namespace {

const ZorOtelConfig kOff{0, nullptr, 0};

TEST(VadApi, DfnVadModelGivesTheRunnersProbabilitiesAndTheirDecisions) {
  const zor::test::Golden& g = zor::test::golden("dfnvad-small");
  ASSERT_TRUE(g.model);
  const auto& md = std::get<zor::model::VadMetadata>(g.model->container().metadata);
  const std::uint32_t rate = md.stft.sample_rate;
  const std::size_t hop = md.stft.hop_size, hops = 400, reset_at = 250;
  std::vector<float> audio(hops * hop);
  std::mt19937 rng(4);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  for (float& x : audio) x = noise(rng);

  // The expected probabilities: the engine's STFT at the native rate into a fresh runner.
  std::vector<float> expected(hops);
  {
    zor::dsp::StftSettings s{rate, md.stft.fft_size, md.stft.window_size, hop};
    zor::dsp::StftGeometry geometry;
    ASSERT_EQ(zor::dsp::stft_geometry(s, rate, &geometry), zor::dsp::StftError::kNone);
    zor::dsp::Stft stft(geometry);
    zor::runners::RunnerOutcome r = zor::runners::create_runner(g.model);
    ASSERT_TRUE(r.runner);
    std::vector<zor::dsp::Complex> spectrum(geometry.model_bins);
    for (std::size_t i = 0; i < hops; ++i) {
      if (i == reset_at) {
        stft.reset();
        r.runner->reset();
      }
      stft.analyze(std::span<const float>(audio.data() + i * hop, hop), spectrum);
      expected[i] = *r.runner->process(
          std::span<float>(reinterpret_cast<float*>(spectrum.data()), 2 * spectrum.size()));
    }
  }
  std::vector<float> sorted = expected;
  std::nth_element(sorted.begin(), sorted.begin() + hops / 2, sorted.end());
  const float threshold = sorted[hops / 2];
  const std::size_t min_hops = 3;

  zor::test::ModelHandle m(g.path);
  ZorVad* vad = nullptr;
  ASSERT_EQ(zor_vad_create(&vad, m.model, &kOff), ZOR_STATUS_SUCCESS);
  ZorVadContext* ctx = nullptr;
  ASSERT_EQ(zor_vad_context_create(&ctx, vad), ZOR_STATUS_SUCCESS);
  ASSERT_EQ(zor_vad_context_set_parameter(ctx, 1, threshold), ZOR_STATUS_SUCCESS);
  ASSERT_EQ(zor_vad_context_set_parameter(ctx, 2, static_cast<float>(min_hops * hop) / rate),
            ZOR_STATUS_SUCCESS);
  ASSERT_EQ(zor_vad_context_set_parameter(ctx, 0, 0.0f), ZOR_STATUS_SUCCESS);
  ASSERT_EQ(zor_vad_initialize(vad, rate, hop, 0), ZOR_STATUS_SUCCESS);

  std::size_t run = 0, speech_hops = 0;
  for (std::size_t i = 0; i < hops; ++i) {
    if (i == reset_at) {
      ASSERT_EQ(zor_vad_context_reset(ctx), ZOR_STATUS_SUCCESS);
      run = 0;
    }
    ASSERT_EQ(zor_vad_process(vad, audio.data() + i * hop, hop), ZOR_STATUS_SUCCESS);
    float p = -1.0f;
    std::uint8_t speech = 2;
    ASSERT_EQ(zor_vad_context_get_raw_probability(ctx, &p), ZOR_STATUS_SUCCESS);
    ASSERT_EQ(zor_vad_context_is_speech_detected(ctx, &speech), ZOR_STATUS_SUCCESS);
    EXPECT_FLOAT_EQ(p, expected[i]) << "hop " << i;
    // No hold: speech while the last `min_hops` probabilities were all above the threshold.
    run = expected[i] > threshold ? run + 1 : 0;
    EXPECT_EQ(speech != 0, run >= min_hops) << "hop " << i;
    speech_hops += speech;
  }
  EXPECT_GT(speech_hops, 0u);
  EXPECT_LT(speech_hops, hops / 2);
  zor_vad_context_destroy(ctx);
  zor_vad_destroy(vad);
}

}  // namespace
