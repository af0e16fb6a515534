// The deep-filtering runners against the PyTorch reference: random weights exported by modelkit,
// loaded from the file, 200 consecutive random frames with a reset in the middle, compared
// frame by frame (tests/engine/golden_dfn.py writes each case). Then the runner properties:
// independent identical runners, the speaker-embedding contract, allocation-free processing.
//
// Tolerance: both sides compute in float32 but sum in different orders (GEMM blocking, fused
// multiply-adds): max |engine - reference| <= 2e-5 * (1 + |reference|) element-wise.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "golden_dfn.h"
#include "zor/runners/runner.h"

namespace zor::runners {
namespace {

using test::golden;
using test::Golden;
using test::interleaved;
constexpr std::size_t kFrames = test::kGoldenFrames;
constexpr std::size_t kResetAt = test::kGoldenResetAt;

std::unique_ptr<Runner> runner_for(const Golden& g) {
  RunnerOutcome r = create_runner(g.model);
  EXPECT_TRUE(r.runner) << static_cast<int>(r.failure);
  if (r.runner && !g.speaker.empty()) {
    EXPECT_TRUE(r.runner->set_speaker_embedding(g.speaker));
  }
  return std::move(r.runner);
}

double relative_error(float ours, float ref) {
  return std::abs(static_cast<double>(ours) - ref) / (1.0 + std::abs(static_cast<double>(ref)));
}

struct GoldenCase {
  const char* name;
  RunnerKind kind;
};

TEST(RunnersDfn, MatchesTheReferenceFrameByFrameAcrossAReset) {
  const GoldenCase cases[] = {
      {"dfnvad-small", RunnerKind::kVad},
      {"dfnvad-wide", RunnerKind::kVad},
      {"dfnvad-preset", RunnerKind::kVad},
      {"dfn-small", RunnerKind::kEnhancement},
      {"dfn-wide-vad", RunnerKind::kEnhancement},
      {"dfn-tse", RunnerKind::kTseEnhancement},
      {"dfn-preset", RunnerKind::kEnhancement},
      {"dfn-preset-vad-tse", RunnerKind::kTseEnhancement},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Golden& g = golden(c.name);
    ASSERT_TRUE(g.model);
    std::unique_ptr<Runner> runner = runner_for(g);
    ASSERT_TRUE(runner);
    EXPECT_EQ(runner->kind(), c.kind);
    EXPECT_EQ(runner->reports_probability(), !g.probability.empty());
    double worst_spectrum = 0.0, worst_probability = 0.0, largest = 0.0;
    for (std::size_t i = 0; i < kFrames; ++i) {
      if (i == kResetAt) runner->reset();
      std::vector<float> s = interleaved(g.frames, i, g.bins);
      const std::vector<float> input = s;
      const std::optional<float> p = runner->process(s);
      ASSERT_EQ(p.has_value(), !g.probability.empty()) << "frame " << i;
      if (p) {
        EXPECT_GE(*p, 0.0f);
        EXPECT_LE(*p, 1.0f);
        worst_probability = std::max(worst_probability, relative_error(*p, g.probability[i]));
      }
      if (g.spectra.empty()) {
        ASSERT_EQ(s, input) << "a detector leaves the spectrum alone, frame " << i;
        continue;
      }
      const std::vector<float> ref = interleaved(g.spectra, i, g.bins);
      for (std::size_t k = 0; k < ref.size(); ++k) {
        worst_spectrum = std::max(worst_spectrum, relative_error(s[k], ref[k]));
        largest = std::max(largest, static_cast<double>(std::abs(ref[k])));
      }
    }
    EXPECT_LE(worst_spectrum, 2e-5);
    EXPECT_LE(worst_probability, 2e-5);
    // Not a comparison of two near-zero signals.
    if (!g.spectra.empty()) {
      EXPECT_GT(largest, 0.1);
    }
    if (!g.probability.empty()) {
      // The probabilities move: a head stuck at one value would hide a wrong encoder.
      const auto [lo, hi] = std::minmax_element(g.probability.begin(), g.probability.end());
      EXPECT_GT(*hi - *lo, 1e-3f);
    }
  }
}

// Runs frames [first, N) through `runner`; returns the spectra and probabilities.
std::vector<float> run(Runner& runner, const Golden& g, std::size_t first = 0) {
  std::vector<float> out;
  for (std::size_t i = first; i < kFrames; ++i) {
    std::vector<float> s = interleaved(g.frames, i, g.bins);
    const std::optional<float> p = runner.process(s);
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(p.value_or(-1.0f));
  }
  return out;
}

TEST(RunnersDfn, TwoRunnersOfOneModelAreIdenticalAndIndependent) {
  for (const char* name : {"dfnvad-small", "dfn-wide-vad", "dfn-tse"}) {
    SCOPED_TRACE(name);
    const Golden& g = golden(name);
    std::unique_ptr<Runner> a = runner_for(g), b = runner_for(g);
    ASSERT_TRUE(a && b);
    const std::vector<float> out_a = run(*a, g);
    // b runs after a has finished: nothing of a's state may leak into it.
    EXPECT_EQ(run(*b, g), out_a);
    // After a reset, a behaves as a fresh runner fed the frames from there on.
    a->reset();
    std::unique_ptr<Runner> fresh = runner_for(g);
    EXPECT_EQ(run(*a, g, 50), run(*fresh, g, 50));
  }
}

TEST(RunnersDfn, ProcessDoesNotAllocate) {
  for (const char* name : {"dfnvad-preset", "dfn-tse"}) {
    SCOPED_TRACE(name);
    const Golden& g = golden(name);
    std::unique_ptr<Runner> r = runner_for(g);
    ASSERT_TRUE(r);
    std::vector<std::vector<float>> inputs;
    for (std::size_t i = 0; i < kFrames; ++i) inputs.push_back(interleaved(g.frames, i, g.bins));
    std::vector<float> s = inputs[0];
    r->process(s);
    zor::test::AllocationScope scope;
    for (std::size_t i = 0; i < 10000; ++i) {
      std::copy(inputs[i % kFrames].begin(), inputs[i % kFrames].end(), s.begin());
      r->process(s);
      if (i == 5000) r->reset();
    }
    EXPECT_EQ(scope.count(), 0u);
  }
}

TEST(RunnersDfn, TargetSpeakerRunnerTakesAnEmbeddingOfTheNetworksLengthOnly) {
  const Golden& g = golden("dfn-tse");
  RunnerOutcome r = create_runner(g.model);
  ASSERT_TRUE(r.runner);
  Runner& tse = *r.runner;
  ASSERT_EQ(tse.speaker_embedding_size(), g.speaker.size());
  EXPECT_FALSE(tse.ready());
  EXPECT_TRUE(tse.speaker_embedding().empty());
  for (std::size_t n : {g.speaker.size() - 1, g.speaker.size() + 1, std::size_t{0}}) {
    const std::vector<float> wrong(n, 0.5f);
    EXPECT_FALSE(tse.set_speaker_embedding(wrong)) << n;
    EXPECT_FALSE(tse.ready());
  }
  ASSERT_TRUE(tse.set_speaker_embedding(g.speaker));
  EXPECT_TRUE(tse.ready());
  const std::span<const float> stored = tse.speaker_embedding();
  EXPECT_EQ(std::vector<float>(stored.begin(), stored.end()), g.speaker);

  // A reset keeps the embedding, and the conditioning it derived: the stream replays.
  const std::vector<float> first = run(tse, g, kResetAt);
  tse.reset();
  EXPECT_TRUE(tse.ready());
  EXPECT_EQ(run(tse, g, kResetAt), first);
  // Another embedding conditions differently.
  std::vector<float> other = g.speaker;
  for (float& v : other) v = -v;
  ASSERT_TRUE(tse.set_speaker_embedding(other));
  tse.reset();
  EXPECT_NE(run(tse, g, kResetAt), first);

  // Runners of other kinds take no embedding.
  RunnerOutcome plain = create_runner(golden("dfn-small").model);
  ASSERT_TRUE(plain.runner);
  EXPECT_EQ(plain.runner->speaker_embedding_size(), 0u);
  EXPECT_FALSE(plain.runner->set_speaker_embedding(g.speaker));
  EXPECT_TRUE(plain.runner->ready());
  EXPECT_FALSE(plain.runner->reports_probability());
}

}  // namespace
}  // namespace zor::runners
