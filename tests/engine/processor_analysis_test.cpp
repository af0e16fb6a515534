// The analysis pair below the C API: the noise floor, what the collector's window holds after
// each hop, the hand-over to the analyzer, reset requests, length checks, and how the ten scores
// become seven.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "analysis_files.h"
#include "zor/model/loaded_model.h"
#include "zor/processor/analysis.h"

namespace zor::processor {
namespace {

// Shape of the analysis window for the test models: 50 frames of 33 bins, stored frame by frame
// (index frame * kBins + bin), with a 32-sample hop at 16 kHz.
constexpr std::size_t kBins = 33, kFrames = 50, kHop = 32;

// The collector is fed audio and builds the window; the analyzer runs the network on the window it
// is handed.
struct Pair {
  std::unique_ptr<Collector> collector;
  std::unique_ptr<Analyzer> analyzer;
};

// Uses EXPECT rather than ASSERT because a helper returning a value cannot use ASSERT; on failure
// the members may stay null.
Pair make_pair(const std::string& network = "unet") {
  model::LoadOutcome loaded = model::load_model_file(test::analysis_model(network).c_str());
  EXPECT_TRUE(loaded.model) << loaded.detail;
  runners::RunnerOutcome r = runners::create_runner(loaded.model);
  EXPECT_TRUE(r.runner);
  Pair p;
  EXPECT_EQ(create_analysis_pair(std::move(r.runner), false, &p.collector, &p.analyzer),
            Status::kSuccess);
  return p;
}

// A 0.05 rad/sample sine with slow amplitude modulation. `offset` continues the same signal across
// calls, so a stretch can be replayed exactly by rewinding it.
std::vector<float> tone(std::size_t n, std::size_t offset, float amplitude = 0.3f) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = amplitude * std::sin(0.05f * static_cast<float>(offset + i)) *
           (1.0f + 0.5f * std::sin(0.001f * static_cast<float>(offset + i)));
  return x;
}

// The ASSERT inside only returns from this helper; the calling test carries on after a failure.
void feed_hops(Collector& c, std::size_t hops, std::size_t* offset) {
  for (std::size_t k = 0; k < hops; ++k) {
    const std::vector<float> x = tone(kHop, *offset);
    ASSERT_EQ(c.buffer(x), Status::kSuccess);
    *offset += kHop;
  }
}

// True only if every bin of the frame is exactly zero.
bool frame_is_zero(std::span<const dsp::Complex> w, std::size_t frame) {
  for (std::size_t b = 0; b < kBins; ++b) {
    const dsp::Complex v = w[frame * kBins + b];
    if (v.re != 0.0f || v.im != 0.0f) return false;
  }
  return true;
}

// Copies the window because the next analysis replaces last_window. A local result is used when
// the caller does not need the scores.
std::vector<dsp::Complex> analyse_window(Analyzer& a, AnalysisResult* r = nullptr) {
  AnalysisResult local;
  EXPECT_EQ(a.analyze(r ? r : &local), Status::kSuccess);
  return {a.last_window().begin(), a.last_window().end()};
}

TEST(AnalysisNoise, FloorIsSeededLowPassedAndAtItsLevel) {
  for (std::uint32_t rate : {8000u, 16000u, 48000u}) {
    SCOPED_TRACE(rate);
    NoiseGenerator n;
    n.configure(rate);
    // The pole is 0.99 at 16 kHz and is raised to 16000/rate elsewhere, so the filter behaves the
    // same in time: 0.9801 at 8 kHz and about 0.99665 at 48 kHz.
    EXPECT_FLOAT_EQ(n.coefficient(), static_cast<float>(std::pow(0.99, 16000.0 / rate)));
    double energy = 0.0;
    std::vector<float> first(1000);
    for (std::size_t i = 0; i < 200000; ++i) {
      const float v = n.next();
      if (i < first.size()) first[i] = v;
      energy += static_cast<double>(v) * v;
    }
    // The RMS over 200000 samples must be within 5% of kRms.
    EXPECT_NEAR(std::sqrt(energy / 200000), NoiseGenerator::kRms, 0.05 * NoiseGenerator::kRms);
    n.reset();
    // reset returns to the seed, so the first 1000 samples repeat exactly.
    for (std::size_t i = 0; i < first.size(); ++i) ASSERT_EQ(n.next(), first[i]) << i;
  }
  // The first step from the seed by hand: xorshift32 (13, 17, 5), u in [-1, 1), s = u (1 - g).
  NoiseGenerator n;
  n.configure(16000);
  // The generator's seed as the test assumes it. The three shifts are one xorshift32 step.
  std::uint32_t s = 0x5EED1EAF;
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  // 2.3283064e-10 is about 2^-32, which scales the 32-bit state into [0, 1); doubling and
  // subtracting 1 maps it to [-1, 1).
  const float u = static_cast<float>(s) * 2.3283064e-10f * 2.0f - 1.0f;
  // The filter state starts at zero, so the first output is the gain times u × (1 − 0.99).
  EXPECT_FLOAT_EQ(n.next(), n.gain() * (u * (1.0f - 0.99f)));
}

TEST(AnalysisPair, AnalysisBeforeAnyAudioRunsOverSilence) {
  Pair p = make_pair();
  const std::vector<dsp::Complex> w = analyse_window(*p.analyzer);
  ASSERT_EQ(w.size(), kFrames * kBins);
  for (std::size_t f = 0; f < kFrames; ++f) EXPECT_TRUE(frame_is_zero(w, f)) << f;
  // Even with no audio at all, one analysis counts as a full window: 50 × 32 = 1600 samples.
  EXPECT_EQ(p.analyzer->analysed_samples(), kFrames * kHop);
}

TEST(AnalysisPair, WindowHoldsTheNewestFramesOldestFirstWithZerosAfterThem) {
  Pair p = make_pair();
  ASSERT_EQ(p.collector->initialize(16000, kHop, false), Status::kSuccess);
  std::size_t offset = 0;
  // After 47 hops, frames 0–46 hold audio and frames 47–49 are zero padding. Data comes first,
  // oldest at the front.
  feed_hops(*p.collector, kFrames - 3, &offset);
  std::vector<dsp::Complex> w = analyse_window(*p.analyzer);
  for (std::size_t f = 0; f < kFrames - 3; ++f) EXPECT_FALSE(frame_is_zero(w, f)) << f;
  for (std::size_t f = kFrames - 3; f < kFrames; ++f) EXPECT_TRUE(frame_is_zero(w, f)) << f;

  feed_hops(*p.collector, 3, &offset);
  w = analyse_window(*p.analyzer);
  EXPECT_EQ(p.collector->frames_held(), kFrames);
  for (std::size_t f = 0; f < kFrames; ++f) EXPECT_FALSE(frame_is_zero(w, f)) << f;

  // One hop more drops the oldest frame: the window moves by exactly one frame.
  feed_hops(*p.collector, 1, &offset);
  const std::vector<dsp::Complex> next = analyse_window(*p.analyzer);
  // After one more hop, frame i of the new window equals frame i+1 of the old one for the first 49
  // frames.
  for (std::size_t i = 0; i < (kFrames - 1) * kBins; ++i) {
    ASSERT_EQ(next[i].re, w[i + kBins].re) << i;
    ASSERT_EQ(next[i].im, w[i + kBins].im) << i;
  }
}

TEST(AnalysisPair, WithNothingNewTwoAnalysesSeeTheSameWindow) {
  // Uses the crnn network with a 100-sample hop.
  Pair p = make_pair("crnn");
  ASSERT_EQ(p.collector->initialize(16000, 100, false), Status::kSuccess);
  std::size_t offset = 0;
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(p.collector->buffer(tone(100, offset)), Status::kSuccess);
    offset += 100;
  }
  AnalysisResult a, b;
  const std::vector<dsp::Complex> first = analyse_window(*p.analyzer, &a);
  const std::vector<dsp::Complex> second = analyse_window(*p.analyzer, &b);
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i].re, second[i].re);
  // With no new audio between them, both the window and the scores must repeat exactly.
  EXPECT_EQ(a.risk_score, b.risk_score);
  EXPECT_EQ(a.noise, b.noise);
  EXPECT_EQ(a.packet_loss, b.packet_loss);
}

TEST(AnalysisPair, ResetMakesAnalysesSeeSilenceUntilTheCollectorStartsOver) {
  Pair p = make_pair();
  ASSERT_EQ(p.collector->initialize(16000, kHop, false), Status::kSuccess);
  std::size_t offset = 0;
  feed_hops(*p.collector, kFrames, &offset);
  AnalysisResult with_audio, silence, after_reset;
  analyse_window(*p.analyzer, &with_audio);
  Pair fresh = make_pair();
  analyse_window(*fresh.analyzer, &silence);

  // The analyzer only records the request; the collector acts on it.
  p.analyzer->request_reset();
  const std::vector<dsp::Complex> w = analyse_window(*p.analyzer, &after_reset);
  for (std::size_t f = 0; f < kFrames; ++f) EXPECT_TRUE(frame_is_zero(w, f)) << f;
  EXPECT_EQ(after_reset.risk_score, silence.risk_score);
  EXPECT_EQ(after_reset.speaker_loudness, silence.speaker_loudness);
  // Loudness has to differ between audio and silence, or the equality checks above would prove
  // nothing.
  EXPECT_NE(with_audio.speaker_loudness, silence.speaker_loudness);

  // The collector performs the reset at its next call: only that call's hops are held, and the
  // noise floor starts again from its seed, so the frames equal a fresh collector's.
  feed_hops(*p.collector, 2, &offset);
  EXPECT_EQ(p.collector->frames_held(), 2u);
  ASSERT_EQ(fresh.collector->initialize(16000, kHop, false), Status::kSuccess);
  // Rewinding by two hops feeds the fresh collector the same 64 samples. Bit-identical windows
  // show the reset also reseeded the noise floor.
  offset -= 2 * kHop;
  feed_hops(*fresh.collector, 2, &offset);
  const std::vector<dsp::Complex> a = analyse_window(*p.analyzer);
  const std::vector<dsp::Complex> b = analyse_window(*fresh.analyzer);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i].re, b[i].re) << i;
  EXPECT_FALSE(frame_is_zero(a, 1));
  // Only the two new frames hold audio; frame 2 onward is zero.
  EXPECT_TRUE(frame_is_zero(a, 2));
}

TEST(AnalysisPair, CallsOfTheWrongLengthCollectNothing) {
  Pair p = make_pair();
  ASSERT_EQ(p.collector->initialize(16000, 64, false), Status::kSuccess);
  const std::vector<float> x = tone(65, 0);
  const std::vector<float> copy = x;
  // With the flag false, the block must be exactly 64 samples: 63 and 65 are both refused, the
  // input is left unchanged and nothing is held.
  EXPECT_EQ(p.collector->buffer(std::span<const float>(x).first(63)), Status::kAudioConfigMismatch);
  EXPECT_EQ(p.collector->buffer(x), Status::kAudioConfigMismatch);
  EXPECT_EQ(x, copy);
  EXPECT_EQ(p.collector->frames_held(), 0u);
  ASSERT_EQ(p.collector->initialize(16000, 64, true), Status::kSuccess);
  // With the flag true, shorter calls are accepted, including empty ones, while longer ones are
  // still refused; the 63 samples leave one frame held.
  EXPECT_EQ(p.collector->buffer(std::span<const float>(x).first(63)), Status::kSuccess);
  EXPECT_EQ(p.collector->buffer(std::span<const float>(x).first(0)), Status::kSuccess);
  EXPECT_EQ(p.collector->buffer(x), Status::kAudioConfigMismatch);
  EXPECT_EQ(p.collector->frames_held(), 1u);
}

TEST(AnalysisPair, InitializeRefusesWhatItCannotServeAndStaysUninitialized) {
  Pair p = make_pair();
  const struct {
    std::uint32_t rate;
    std::size_t block;
  } bad[] = {{7999, 32},
             {192001, 32},
             {16000, 0},
             {16000, kMaxCollectorBlock + 1},
             {16000, std::numeric_limits<std::size_t>::max()}};
  // Each case starts from a good configuration, so the refusal is seen to clear the earlier
  // initialized state. buffer then reports kNotInitialized.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.block);
    ASSERT_EQ(p.collector->initialize(16000, 32, false), Status::kSuccess);
    EXPECT_EQ(p.collector->initialize(c.rate, c.block, false), Status::kAudioConfigUnsupported);
    EXPECT_FALSE(p.collector->initialized());
    EXPECT_EQ(p.collector->buffer(tone(32, 0)), Status::kNotInitialized);
  }
  // Any rate in range is served: the window keeps its frame count through the virtual rate.
  for (std::uint32_t rate : {8000u, 44100u, 192000u}) {
    ASSERT_EQ(p.collector->initialize(rate, 480, false), Status::kSuccess);
    std::size_t offset = 0;
    for (int i = 0; i < 20; ++i, offset += 480)
      ASSERT_EQ(p.collector->buffer(tone(480, offset)), Status::kSuccess);
    EXPECT_GT(p.collector->frames_held(), 0u);
    EXPECT_EQ(analyse_window(*p.analyzer).size(), kFrames * kBins);
  }
}

// Weights w0–w2 are paired with scores o2, o0 and o1: risk = o2·w0 + o0·w1 + o1·w2, as each
// one-hot case shows (o0 = 1 gives 0.25). interfering_speech is the larger of o6 and o7, with a
// NaN in either ignored (nan and 0.4 give 0.4). Scores o3, o4, o5, o8 and o9 are copied through,
// so ten scores become seven fields.
TEST(AnalysisResultAssembly, RiskWeightsAndTheInterferingSpeechMaximum) {
  using runners::AnalysisScores;
  const std::array<float, 3> w{0.5f, 0.25f, 2.0f};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    AnalysisScores o;
    float risk, interfering;
  } cases[] = {
      {{0.2f, 0.3f, 0.5f, 0.1f, 0.2f, 0.3f, 0.4f, 0.6f, 0.7f, 0.8f},
       0.2f * 0.25f + 0.5f * 0.5f + 0.3f * 2.0f,
       0.6f},
      {{1.0f, 0.0f, 0.0f, 0.1f, 0.2f, 0.3f, 0.9f, 0.1f, 0.7f, 0.8f}, 0.25f, 0.9f},
      {{0.0f, 0.0f, 1.0f, 0.1f, 0.2f, 0.3f, nan, 0.4f, 0.7f, 0.8f}, 0.5f, 0.4f},
      {{0.0f, 1.0f, 0.0f, 0.1f, 0.2f, 0.3f, 0.4f, nan, 0.7f, 0.8f}, 2.0f, 0.4f},
  };
  for (const auto& c : cases) {
    const AnalysisResult r = assemble_result(c.o, w);
    EXPECT_FLOAT_EQ(r.risk_score, c.risk);
    EXPECT_FLOAT_EQ(r.interfering_speech, c.interfering);
    EXPECT_EQ(r.speaker_reverb, c.o[3]);
    EXPECT_EQ(r.speaker_loudness, c.o[4]);
    EXPECT_EQ(r.noise, c.o[5]);
    EXPECT_EQ(r.codec_degradation, c.o[8]);
    EXPECT_EQ(r.packet_loss, c.o[9]);
  }
}

}  // namespace
}  // namespace zor::processor
