/*
 * Tests the audio decision helpers: numeric conventions for rounding, saturation and NaN;
 * conversion of seconds to hop counts; the DecisionWindow, which turns per-hop above/below flags
 * into a speech decision using a minimum run and a hold; and the VAD, noise gate and energy
 * detectors built on it. Each detector shares an atomic state object with its owner. Parameters
 * stored there take effect when apply_parameters() is called, and decisions and readings are
 * published back. A signal at the gate's open level yields zero detector energy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "allocation_counter.h"
#include "zor/dsp/decision.h"
#include "zor/dsp/detectors.h"
#include "zor/dsp/numeric.h"

namespace zor::dsp {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(NumericConventions, RoundingSaturationAndNan) {
  // Ties round away from zero, while the float just below 2.5 still rounds down.
  EXPECT_EQ(round_half_away(2.5f), 3.0f);
  EXPECT_EQ(round_half_away(-2.5f), -3.0f);
  EXPECT_EQ(round_half_away(2.4999998f), 2.0f);
  // Negative and NaN counts clamp to 0, and huge ones clamp to the largest size_t. Durations are
  // integers in units of 1e-9 s, so 1.5 s becomes 1'500'000'000.
  EXPECT_EQ(saturating_count(-1.0f), 0u);
  EXPECT_EQ(saturating_count(kNaN), 0u);
  EXPECT_EQ(saturating_count(1e30f), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(saturating_count(7.0f), 7u);
  EXPECT_EQ(max_ignoring_nan(kNaN, 2.0f), 2.0f);
  EXPECT_EQ(max_ignoring_nan(2.0f, kNaN), 2.0f);
  EXPECT_EQ(duration_from_seconds(-0.5f), 0u);
  EXPECT_EQ(duration_from_seconds(kNaN), 0u);
  EXPECT_EQ(duration_from_seconds(1.5f), 1'500'000'000u);
  EXPECT_EQ(duration_to_seconds(1'500'000'000u), 1.5f);
}

TEST(NumericConventions, SecondsToHopCounts) {
  struct Case {
    float seconds;
    std::uint32_t rate;
    std::size_t hop;
    std::size_t hops, window;
  };
  // Hops are round_half_away(seconds * rate / hop), with negative or NaN input giving 0, and the
  // window is twice the hops, capped at 600. For example, 0.025 s at 16000/160 is 2.5 hops, which
  // rounds to 3 with a window of 6; 10 s is 1000 hops, but the window stops at 600.
  const Case cases[] = {
      {0.5f, 16000, 160, 50, 100},  // 10 ms hops
      {0.0f, 16000, 160, 0, 0},
      {0.03f, 16000, 160, 3, 6},
      {0.025f, 16000, 160, 3, 6},  // 2.5 hops round away from zero
      {0.015f, 48000, 480, 2, 4},  // 1.5 hops
      {-1.0f, 16000, 160, 0, 0},
      {kNaN, 16000, 160, 0, 0},
      {3.0f, 16000, 160, 300, 600},
      {10.0f, 16000, 160, 1000, 600},  // the window saturates at its history
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(hops_from_seconds(c.seconds, c.rate, c.hop), c.hops);
    EXPECT_EQ(decision_window_hops(c.seconds, c.rate, c.hop), c.window);
  }
  // The longest hold is exactly 300 hops at every rate, odd hop lengths included.
  for (auto [rate, hop] : {std::pair{16000u, 160u},
                           {22050u, 220u},
                           {44100u, 441u},
                           {8000u, 80u},
                           {192000u, 1920u},
                           {11025u, 110u}}) {
    SCOPED_TRACE(rate);
    // max_hold_seconds must map back to the full 600-hop window even where rate / hop is not a
    // whole number, as with 22050 / 220.
    EXPECT_EQ(decision_window_hops(max_hold_seconds(rate, hop), rate, hop), 600u);
  }
  EXPECT_EQ(max_hold_seconds(16000, 160), 3.0f);
}

// Feeds a sequence of above/below flags, returns the decisions.
std::vector<bool> run(DecisionWindow& w, const std::vector<int>& above) {
  std::vector<bool> out;
  for (int a : above) out.push_back(w.update(a != 0));
  return out;
}

// Builds a fresh window with m hops of history and a minimum run of n consecutive hops above the
// threshold.
DecisionWindow window_with(std::size_t m, std::size_t n) {
  DecisionWindow w;
  w.set_window(m);
  w.set_min_hops(n);
  return w;
}

TEST(DecisionWindow, MinimumAndHoldCases) {
  {
    SCOPED_TRACE("N = 0 declares speech on the first hop above");
    auto w = window_with(10, 0);
    EXPECT_EQ(run(w, {1}), std::vector<bool>{true});
  }
  {
    SCOPED_TRACE("hold 0 ends speech on the first hop below");
    auto w = window_with(0, 0);
    // The hold is half the window, but a window of 0 still gives a hold of 1; 10 gives 5 and 100
    // gives 50.
    EXPECT_EQ(w.hold(), 1u);
    EXPECT_EQ(run(w, {1, 1, 0, 1, 0, 0}),
              (std::vector<bool>{true, true, false, true, false, false}));
  }
  {
    SCOPED_TRACE("hold 0.5 s at 10 ms hops: 50 hops of silence still speech, the 51st not");
    auto w = window_with(decision_window_hops(0.5f, 16000, 160), 0);
    EXPECT_EQ(w.window(), 100u);
    EXPECT_EQ(w.hold(), 50u);
    run(w, std::vector<int>(300, 1));
    const auto tail = run(w, std::vector<int>(51, 0));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(tail[i]) << i;
    EXPECT_FALSE(tail[50]);
  }
  {
    SCOPED_TRACE("N = 3, M = 10: a dip restarts the consecutive count");
    auto w = window_with(10, 3);
    EXPECT_EQ(w.hold(), 5u);
    // With N = 3, the third consecutive hop above is the first to report speech.
    EXPECT_EQ(run(w, {1, 1, 1}), (std::vector<bool>{false, false, true}));
    run(w, std::vector<int>(20, 1));
    // The hold covers the dip, but the dip resets the run, so the next two hops above report no
    // speech until the count reaches 3 again.
    EXPECT_EQ(run(w, {0, 1, 1, 1}), (std::vector<bool>{true, false, false, true}));
  }
}

TEST(DecisionWindow, ChangesClearOnlyBeyondTolerance) {
  auto w = window_with(10, 0);
  w.reset_threshold(0.5f);
  run(w, {1, 1});
  ASSERT_TRUE(w.decision());
  // A relative change of 2^-19 is within tolerance: set_threshold returns false and the decision
  // and run survive. A change of 2^-16 is beyond it and clears both.
  EXPECT_FALSE(w.set_threshold(0.5f * (1.0f + std::ldexp(1.0f, -19))));
  EXPECT_FALSE(w.set_window(10));
  EXPECT_TRUE(w.decision());
  EXPECT_EQ(w.consecutive(), 2u);
  EXPECT_TRUE(w.set_threshold(0.5f * (1.0f + std::ldexp(1.0f, -16))));
  EXPECT_FALSE(w.decision());
  EXPECT_EQ(w.consecutive(), 0u);
  run(w, {1, 1});
  // A different window clears the decision and history, so the next hop below is not held.
  EXPECT_TRUE(w.set_window(12));
  EXPECT_FALSE(w.decision());
  EXPECT_EQ(run(w, {0}), std::vector<bool>{false}) << "history cleared with the new window";
}

TEST(VadPostProcessor, PublishesAndFollowsParameters) {
  auto state = std::make_shared<VadDetectorState>();
  // Parameters are published to the shared state at construction. The maximum hold comes from
  // max_hold_seconds, which is 3 s at 16000/160.
  VadPostProcessor vad(state, {0.5f, 0.0f, 0.0f}, 16000, 160);
  EXPECT_EQ(state->sensitivity.load(), 0.5f);
  EXPECT_EQ(state->max_speech_hold_duration.load(), 3.0f);
  vad.apply_parameters();
  EXPECT_TRUE(vad.update(0.6f));
  EXPECT_EQ(state->raw_probability.load(), 0.6f);
  EXPECT_TRUE(state->speech_detected.load());
  EXPECT_FALSE(vad.update(0.5f)) << "above means strictly greater";
  // New values in the shared state apply on apply_parameters(). The threshold follows sensitivity,
  // and 0.02 s becomes 2 hops, so 0.8 twice gives false and then true.
  state->sensitivity.store(0.7f);
  state->minimum_speech_duration.store(0.02f);  // 2 hops
  vad.apply_parameters();
  EXPECT_EQ(vad.window().threshold(), 0.7f);
  EXPECT_EQ(vad.window().min_hops(), 2u);
  EXPECT_FALSE(vad.update(0.8f));
  EXPECT_TRUE(vad.update(0.8f));
  // Reconfiguring for a new rate clears the published detection and probability.
  vad.configure(48000, 480);
  EXPECT_FALSE(state->speech_detected.load());
  EXPECT_EQ(state->raw_probability.load(), 0.0f);
  EXPECT_EQ(state->sensitivity.load(), 0.7f) << "parameters survive a new configuration";
}

std::vector<float> constant(std::size_t n, float v) { return std::vector<float>(n, v); }

TEST(NoiseGate, OpensAboveMinus35DbAndReleasesAfterHold) {
  constexpr std::uint32_t kRate = 48000;
  {
    // A full second at exactly kOpenLevel, with alternating sign, does not open the gate, and the
    // closed gate outputs zeros.
    NoiseGate gate(kRate);
    auto x = constant(kRate, NoiseGate::kOpenLevel);
    for (std::size_t i = 1; i < x.size(); i += 2) x[i] = -x[i];
    gate.run(x);
    EXPECT_FALSE(gate.open());
    for (float v : x) ASSERT_EQ(v, 0.0f);
  }
  NoiseGate gate(kRate);
  auto loud = constant(2000, 0.02f);
  gate.run(loud);
  EXPECT_TRUE(gate.open());
  // The first loud sample is still nearly silent because the gain ramps up over the attack.
  EXPECT_LT(loud[0], 0.02f * 1e-3f);
  // Full gain within the 6 ms attack (288 samples at 48 kHz).
  for (std::size_t i = 290; i < loud.size(); ++i) ASSERT_EQ(loud[i], 0.02f) << i;
  // Quiet below the close level: the envelope decays linearly from 0.02 to 0.01 (the open-to-
  // close span takes 1/75 s, so ~823 samples here), then 100 ms of hold at full gain, then a
  // 400 ms release to silence.
  auto quiet = constant(48000, 0.005f);
  gate.run(quiet);
  EXPECT_FALSE(gate.open());
  // The margins of 2 samples around close + hold and around the end of the release leave room at
  // those boundaries.
  const std::size_t close = 823, hold = 4800, release = 19200;
  for (std::size_t i = 0; i < close + hold - 2; ++i) ASSERT_EQ(quiet[i], 0.005f) << i;
  EXPECT_LT(quiet[close + hold + release / 2], 0.005f);
  for (std::size_t i = close + hold + release + 2; i < quiet.size(); ++i)
    ASSERT_EQ(quiet[i], 0.0f) << i;
}

TEST(EnergyDetector, QuietSignalNeverDetectedAtAnySensitivity) {
  auto state = std::make_shared<EnergyDetectorState>();
  // Even at sensitivity 15, a hop at the gate's open level reads as zero energy, so speech is
  // never declared.
  EnergyDetector det(state, kEnergyDetectorDefaults, 16000, 160);
  state->sensitivity.store(15.0f);
  det.apply_parameters();
  auto hop = constant(160, NoiseGate::kOpenLevel);
  for (int i = 0; i < 200; ++i) {
    // Flipping one sample's sign per hop varies the input without changing its level.
    hop[i % 160] = -hop[i % 160];
    ASSERT_FALSE(det.update(hop));
    ASSERT_EQ(det.last_energy(), 0.0f);
  }
}

TEST(EnergyDetector, DetectsSpeechLevelsAndHonoursResetRequests) {
  auto state = std::make_shared<EnergyDetectorState>();
  EnergyDetector det(state, {6.4f, 0.0f, 0.0f}, 16000, 160);
  EXPECT_EQ(det.window().threshold(), 1e-6f) << "integer power until the first call";
  det.apply_parameters();
  EXPECT_EQ(det.window().threshold(), energy_threshold(6.4f));
  std::vector<float> hop(160);
  for (std::size_t i = 0; i < hop.size(); ++i)
    hop[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / 16000));
  {
    // Five hops of a 0.3-amplitude 440 Hz sine run without a heap allocation and are enough to
    // declare speech.
    test::AllocationScope scope;
    for (int i = 0; i < 5; ++i) det.update(hop);
    EXPECT_EQ(scope.count(), 0u);
  }
  EXPECT_TRUE(state->speech_detected.load());
  EXPECT_GT(det.last_energy(), 1.0f);
  // A context reset: published decision cleared at once by the context, state on the next hop.
  state->speech_detected.store(false);
  // The request is consumed on the next update: the flag is cleared and the consecutive count
  // restarts at 0.
  state->reset_requested.store(true);
  const auto silence = constant(160, 0.0f);
  EXPECT_FALSE(det.update(silence));
  EXPECT_FALSE(state->reset_requested.load());
  EXPECT_EQ(det.window().consecutive(), 0u);
  EXPECT_FALSE(det.update(silence));
  EXPECT_EQ(det.last_energy(), 0.0f) << "the gate was cleared with the request";
}

}  // namespace
}  // namespace zor::dsp
