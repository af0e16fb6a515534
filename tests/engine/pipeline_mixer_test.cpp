// The smooth mixer's routing latch, threshold, gate and crossfade, and the environment rules
// around it.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "zor/processor/environment.h"
#include "zor/processor/smooth_mixer.h"

namespace {

using zor::processor::MixerEnvironment;
using zor::processor::SmoothMixer;
using zor::processor::SmoothMixerSettings;
using zor::processor::Status;

constexpr uint32_t kRate = 16000;
constexpr size_t kHop = 160;

SmoothMixerSettings settings() {
  SmoothMixerSettings s;
  s.vad_threshold_low_clip = 0.2f;
  s.vad_threshold_max = 0.6f;
  s.max_dry_wet = 0.5f;
  s.smoothing_time = 0.005f;  // 80 samples
  s.minimum_speech_duration = 0.0f;
  s.speech_hold_duration = 0.05f;
  s.routing_threshold = 0.5f;
  s.routing_hops = 3;
  return s;
}

// One hop with constant wet 1.0 and dry 0.25; returns the output.
std::vector<float> hop(SmoothMixer& m, float p, float e, float d) {
  std::vector<float> wet(kHop, 1.0f), dry(kHop, 0.25f), half(kHop), out(kHop);
  m.mix(p, e, d, wet, dry, half, out);
  return out;
}

TEST(SmoothMixer, ThresholdFollowsTheRawLevelAndRestartsTheDecision) {
  SmoothMixer m(settings());
  m.configure(kRate, kHop);
  EXPECT_FLOAT_EQ(m.threshold(), 0.6f);  // max(vad_threshold_max, low clip) after configure
  hop(m, 0.9f, 0.25f, 0.25f);
  EXPECT_FLOAT_EQ(m.threshold(), 0.3f);  // max(sqrt(0.25) * 0.6, 0.2)
  EXPECT_TRUE(m.speech());
  hop(m, 0.9f, 0.25f, 0.25f);
  EXPECT_TRUE(m.speech());
  // Level 0 moves the threshold to the low clip: the window restarts from empty, and the
  // probability 0.1 (below 0.2) does not count.
  hop(m, 0.1f, 0.0f, 0.0f);
  EXPECT_FLOAT_EQ(m.threshold(), 0.2f);
  EXPECT_FALSE(m.speech());
}

TEST(SmoothMixer, RoutingLatchesAfterMoreHopsThanTheCountAndCrossfades) {
  SmoothMixer m(settings());
  m.configure(kRate, kHop);
  ASSERT_EQ(m.crossfade_samples(), 480u);  // 30 ms
  // Exactly the routing threshold never counts.
  for (int k = 0; k < 50; ++k) hop(m, 0.5f, 1.0f, 1.0f);
  EXPECT_FALSE(m.routed());
  // A dip restarts the count: 3 above, one at the threshold, then 4 above.
  for (float p : {0.9f, 0.9f, 0.9f, 0.5f, 0.9f, 0.9f, 0.9f}) hop(m, p, 1.0f, 1.0f);
  EXPECT_FALSE(m.routed());
  // Until routed the output is the half-level mix: (d/2) * 1 + (1 - d/2) * 0.25.
  const auto half = hop(m, 0.9f, 1.0f, 0.5f);
  EXPECT_TRUE(m.routed());
  EXPECT_NEAR(half[0], 0.25f * 1.0f + 0.75f * 0.25f, 1e-2f);  // crossfade just begun
  // After 30 ms the weight sits at 1.0: the gated mix alone. Speech is on, so with the gate
  // fully open the output is G * 1 + (1 - G) * 0.25, G = e * max_dry_wet.
  for (int k = 0; k < 3; ++k) hop(m, 0.9f, 1.0f, 1.0f);
  EXPECT_EQ(m.routing_weight(), 1.0f);
  const auto gated = hop(m, 0.9f, 1.0f, 1.0f);
  EXPECT_NEAR(gated.back(), 0.5f * 1.0f + 0.5f * 0.25f, 1e-6f);
  // Latched until reset.
  for (int k = 0; k < 20; ++k) hop(m, 0.0f, 1.0f, 1.0f);
  EXPECT_TRUE(m.routed());
  m.reset();
  EXPECT_FALSE(m.routed());
  EXPECT_EQ(m.routing_weight(), 0.0f);
}

TEST(SmoothMixer, GateOpensAndClosesOverTheSmoothingLength) {
  SmoothMixerSettings s = settings();
  s.routing_disabled = true;  // weight 1.0 from the start
  SmoothMixer m(s);
  m.configure(kRate, kHop);
  ASSERT_EQ(m.smoothing_samples(), 80u);
  ASSERT_EQ(m.routing_weight(), 1.0f);
  // Speech: the gain approaches 1.0 and lands on it after exactly 80 samples.
  const auto open = hop(m, 0.9f, 1.0f, 1.0f);
  const float full = 0.5f * 1.0f + 0.5f * 0.25f;
  EXPECT_LT(open[0], 0.1f * full);
  EXPECT_LT(open[78], full);
  EXPECT_FLOAT_EQ(open[79], full);
  EXPECT_FLOAT_EQ(open.back(), full);
  // Silence long enough for the decision window to drop: the gate closes to 0.
  std::vector<float> last;
  for (int k = 0; k < 20; ++k) last = hop(m, 0.0f, 1.0f, 1.0f);
  EXPECT_FALSE(m.speech());
  EXPECT_EQ(last.back(), 0.0f);
}

TEST(SmoothMixer, ZeroSmoothingLengthSwitchesAtOnce) {
  SmoothMixerSettings s = settings();
  s.routing_disabled = true;
  s.smoothing_time = 0.00001f;  // below half a sample at 16 kHz
  SmoothMixer m(s);
  m.configure(kRate, kHop);
  ASSERT_EQ(m.smoothing_samples(), 0u);
  const auto out = hop(m, 0.9f, 1.0f, 1.0f);
  EXPECT_FLOAT_EQ(out[0], 0.5f * 1.0f + 0.5f * 0.25f);  // not silence
}

TEST(MixerEnvironment, ParsingRules) {
  MixerEnvironment env;
  ASSERT_EQ(parse_mixer_environment(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &env),
            Status::kSuccess);
  EXPECT_FALSE(env.routing_disabled);
  EXPECT_FALSE(env.skip_postprocessing);
  // Any valid UTF-8 value sets a switch, even empty or "0"; invalid UTF-8 is ignored.
  ASSERT_EQ(parse_mixer_environment("", "0", nullptr, nullptr, nullptr, nullptr, &env),
            Status::kSuccess);
  EXPECT_TRUE(env.routing_disabled);
  EXPECT_TRUE(env.skip_postprocessing);
  ASSERT_EQ(parse_mixer_environment("\xc3", nullptr, "\xff", nullptr, nullptr, nullptr, &env),
            Status::kSuccess);
  EXPECT_FALSE(env.routing_disabled);
  EXPECT_FALSE(env.vad_threshold_low_clip.has_value());
  ASSERT_EQ(parse_mixer_environment(nullptr, nullptr, "0.1", "0.9", "1e-1", "0.02", &env),
            Status::kSuccess);
  EXPECT_EQ(*env.vad_threshold_low_clip, 0.1f);
  EXPECT_EQ(*env.vad_threshold_max, 0.9f);
  EXPECT_EQ(*env.max_dry_wet, 0.1f);
  EXPECT_EQ(*env.smoothing_time, 0.02f);
  for (const char* bad : {"", "x", "0.1.2", "-0.5", "inf", "nan"}) {
    EXPECT_EQ(parse_mixer_environment(nullptr, nullptr, nullptr, nullptr, nullptr, bad, &env),
              Status::kParameterOutOfRange)
        << bad;
  }
}

}  // namespace
