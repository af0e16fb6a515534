// The enrollment runner against the PyTorch reference (tests/engine/golden_titanet.py writes the
// case: random TitaNet weights exported by modelkit and the reference's embeddings of a single
// frame, a short and a 10 s utterance), the network's properties, the refusals, and enrollment
// end to end into a target-speaker runner.
//
// Tolerance: float32 on both sides with different summation orders through sixteen layers of
// 1024-term sums: max |engine - reference| <= 1e-5 * max |reference| over the embedding (3e-7
// measured) and over each block's squeeze-and-excitation weights, which pin every block down
// on its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "golden_dfn.h"
#include "model_files.h"
#include "zor/model/network_params.h"
#include "zor/runners/enrollment.h"

namespace zor::runners {
namespace {

namespace fs = std::filesystem;
using test::read_f32;

constexpr std::size_t kBins = 257;
constexpr std::size_t kMaxFrames = 1000;
constexpr std::size_t kTseFrames = 20;

struct Case {
  fs::path dir;
  std::shared_ptr<const model::LoadedModel> titanet, tse;
};

std::shared_ptr<const model::LoadedModel> load(const fs::path& path) {
  model::LoadOutcome loaded = model::load_model_file(path.c_str());
  EXPECT_TRUE(loaded.model) << path << ": " << loaded.detail;
  return loaded.model;
}

// Written once per process; the files go when the process ends.
const Case& golden() {
  struct Root {
    fs::path dir = fs::temp_directory_path() / ("zor-golden-titanet-" + std::to_string(::getpid()));
    ~Root() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  };
  static const Root root;
  static const Case c = [] {
    const fs::path repo = ZOR_REPO_DIR;
    const char* py = std::getenv("ZOR_PYTHON");
    const std::string cmd = "PYTHONPATH='" + repo.string() + "' " + (py ? py : "python3") + " '" +
                            (repo / "tests/engine/golden_titanet.py").string() + "' '" +
                            root.dir.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return Case{root.dir, load(root.dir / "titanet.zormodel"), load(root.dir / "tse.zormodel")};
  }();
  return c;
}

std::vector<float> utterance(std::size_t frames) {
  return read_f32(golden().dir / ("utterance-" + std::to_string(frames) + ".f32"));
}

std::unique_ptr<EnrollmentRunner> enrollment_runner() {
  RunnerOutcome r = create_runner(golden().titanet);
  EXPECT_EQ(r.failure, RunnerFailure::kNone);
  EXPECT_TRUE(r.runner && r.runner->kind() == RunnerKind::kEnrollment);
  return std::unique_ptr<EnrollmentRunner>(dynamic_cast<EnrollmentRunner*>(r.runner.release()));
}

TEST(RunnersEnrollment, MatchesTheReferenceWithTheNetworksProperties) {
  std::unique_ptr<EnrollmentRunner> runner = enrollment_runner();
  ASSERT_TRUE(runner);
  EXPECT_EQ(runner->bins(), kBins);
  EXPECT_EQ(runner->max_frames(), kMaxFrames);
  EXPECT_EQ(runner->embedding_size(), 192u);
  for (const std::size_t frames : {std::size_t{1}, std::size_t{37}, kMaxFrames}) {
    SCOPED_TRACE(frames);
    const std::vector<float> spectra = utterance(frames);
    const std::vector<float> ref =
        read_f32(golden().dir / ("embedding-" + std::to_string(frames) + ".f32"));
    ASSERT_EQ(spectra.size(), frames * 2 * kBins);
    ASSERT_EQ(ref.size(), 192u);
    ravlet::TitaNetProbe probe;
    const EnrollmentResult r = runner->embed(spectra, &probe);
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_EQ(r.embedding.size(), 192u);
    double worst = 0.0, largest = 0.0;
    for (std::size_t i = 0; i < 192; ++i) {
      ASSERT_TRUE(std::isfinite(r.embedding[i])) << i;
      worst = std::max(worst, std::abs(static_cast<double>(r.embedding[i]) - ref[i]));
      largest = std::max(largest, std::abs(static_cast<double>(ref[i])));
    }
    EXPECT_GT(largest, 0.0);
    EXPECT_LE(worst, 1e-5 * largest) << "largest " << largest;

    for (std::size_t b = 0; b < probe.excitation.size(); ++b) {
      const std::vector<float> se =
          read_f32(golden().dir /
                   ("excitation-" + std::to_string(frames) + "-" + std::to_string(b) + ".f32"));
      ASSERT_EQ(probe.excitation[b].size(), se.size()) << "block " << b;
      double se_worst = 0.0;
      for (std::size_t c = 0; c < se.size(); ++c)
        se_worst =
            std::max(se_worst, std::abs(static_cast<double>(probe.excitation[b][c]) - se[c]));
      EXPECT_LE(se_worst, 1e-5) << "block " << b;
      for (const float w : probe.excitation[b]) {
        ASSERT_GT(w, 0.0f) << "block " << b;
        ASSERT_LT(w, 1.0f) << "block " << b;
      }
    }
    ASSERT_EQ(probe.attention_sums.size(), 3072u);
    for (const float s : probe.attention_sums) ASSERT_NEAR(s, 1.0f, 1e-5f);
  }
  // Nothing is carried from one utterance to the next: the first again gives the same bits.
  const std::vector<float> first = runner->embed(utterance(37)).embedding;
  runner->reset();
  EXPECT_EQ(runner->embed(utterance(37)).embedding, first);

  // Every temporary of a 10 s utterance comes from the arenas sized at creation: the call
  // allocates the embedding it returns (the network's owned output and the result's copy).
  const std::vector<float> ten_seconds = utterance(kMaxFrames);
  std::size_t allocations = 0;
  {
    test::AllocationScope scope;
    const EnrollmentResult r = runner->embed(ten_seconds);
    allocations = scope.count();
    EXPECT_TRUE(r.ok());
  }
  EXPECT_LE(allocations, 2u);
}

TEST(RunnersEnrollment, RefusesUtterancesOutsideItsBuffer) {
  std::unique_ptr<EnrollmentRunner> runner = enrollment_runner();
  ASSERT_TRUE(runner);
  const std::vector<float> long_one = utterance(kMaxFrames);
  std::vector<float> too_long = long_one;
  too_long.insert(too_long.end(), long_one.begin(), long_one.begin() + 2 * kBins);
  const struct {
    std::vector<float> spectra;
    const char* message;
  } cases[] = {
      {{}, "the utterance has 0 frames, the model takes 1 to 1000"},
      {too_long, "the utterance has 1001 frames, the model takes 1 to 1000"},
      {std::vector<float>(2 * kBins + 1, 0.0f),
       "spectra of 515 floats are not whole frames of 514 (257 bins, real and imaginary "
       "interleaved)"},
  };
  for (const auto& c : cases) {
    const EnrollmentResult r = runner->embed(c.spectra);
    EXPECT_EQ(r.status, EnrollmentStatus::kInvalidInput);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(r.embedding.empty());
  }
}

TEST(RunnersEnrollment, EnrollsATargetSpeakerRunnerEndToEnd) {
  RunnerOutcome made = create_runner(golden().tse);
  ASSERT_TRUE(made.runner);
  Runner& tse = *made.runner;
  ASSERT_EQ(tse.kind(), RunnerKind::kTseEnhancement);
  EXPECT_FALSE(tse.ready());

  // A runner that takes no embedding is refused and keeps none.
  std::unique_ptr<EnrollmentRunner> other = enrollment_runner();
  const EnrollmentResult refused = enroll_speaker(golden().titanet, utterance(37), *other);
  EXPECT_EQ(refused.status, EnrollmentStatus::kTargetMismatch);
  EXPECT_EQ(refused.message,
            "the target runner takes a speaker embedding of 0 values, enrollment gives 192");
  // A bad utterance sets nothing on the target.
  EXPECT_EQ(enroll_speaker(golden().titanet, {}, tse).status, EnrollmentStatus::kInvalidInput);
  EXPECT_FALSE(tse.ready());

  const EnrollmentResult r = enroll_speaker(golden().titanet, utterance(37), tse);
  ASSERT_TRUE(r.ok()) << r.message;
  ASSERT_TRUE(tse.ready());
  EXPECT_TRUE(std::equal(r.embedding.begin(), r.embedding.end(), tse.speaker_embedding().begin(),
                         tse.speaker_embedding().end()));

  // The target-speaker network conditioned on the engine's embedding follows the reference
  // conditioned on the reference's embedding.
  const std::vector<float> frames = read_f32(golden().dir / "tse-frames.f32");
  const std::vector<float> spectra = read_f32(golden().dir / "tse-spectra.f32");
  const std::size_t bins = frames.size() / (2 * kTseFrames);
  ASSERT_GT(bins, 0u);
  double worst = 0.0;
  for (std::size_t i = 0; i < kTseFrames; ++i) {
    std::vector<float> s = test::interleaved(frames, i, bins);
    tse.process(s);
    const std::vector<float> ref = test::interleaved(spectra, i, bins);
    for (std::size_t k = 0; k < s.size(); ++k) {
      worst = std::max(worst, std::abs(static_cast<double>(s[k]) - ref[k]) /
                                  (1.0 + std::abs(static_cast<double>(ref[k]))));
    }
  }
  EXPECT_LE(worst, 1e-4);
}

TEST(RunnersEnrollment, RefusesModelsItCannotRun) {
  const struct {
    const char* name;
    const char* expr;
    const char* message;
  } cases[] = {
      // Channel counts scaled down: loads (presence of blocks is a load check), shapes are not.
      {"narrow",
       "E.model(N, R.Enrollment(stft=S, sizes=[10, 1, 192, 0]), stack_bytes=1 << 24, "
       "heap_bytes=1 << 24)",
       "TitaNet: block 0 sub-block 0 pointwise must be (1024, 80, 1), got (16, 80, 1)"},
      // The metadata is checked first, so the narrow network serves for these.
      {"small-arenas", "E.model(N, R.Enrollment(stft=S, sizes=[3000, 1, 192, 0]))",
       "arenas of 65536 stack and 65536 heap bytes cannot hold 3000 frames: at least 3902944 "
       "and 61440192 needed"},
      {"embedding-size", "E.model(N, R.Enrollment(stft=S, sizes=[3000, 1, 128, 0]))",
       "embedding_size must be 192, got 128"},
      {"min-frames", "E.model(N, R.Enrollment(stft=S, sizes=[30, 31, 192, 0]))",
       "min_frames 31 exceeds max_frames 30"},
      {"max-frames", "E.model(N, R.Enrollment(stft=S, sizes=[0, 0, 192, 0]))",
       "max_frames must lie in 1 .. 1048576, got 0"},
      {"bins", "E.model(N, R.Enrollment(stft=E.stft(16000, 256, 160), sizes=[3000, 1, 192, 0]))",
       "the mel filter bank takes 257 bins, the model's STFT gives 129"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expr = std::string("(lambda N, S: ") + c.expr +
                             ")(E.titanet(bins=257, width=1 / 64), E.stft(16000, 512, 160))";
    const auto m = load(test::modelkit_file(std::string("enrollment-") + c.name, expr));
    ASSERT_TRUE(m);
    EXPECT_EQ(EnrollmentRunner::model_error(*m), c.message);
    const RunnerOutcome r = create_runner(m);
    EXPECT_FALSE(r.runner);
    EXPECT_EQ(r.failure, RunnerFailure::kInvalidNetwork);
    std::unique_ptr<EnrollmentRunner> target = enrollment_runner();
    EXPECT_EQ(enroll_speaker(m, utterance(1), *target).status, EnrollmentStatus::kInvalidModel);
  }
  // Not an enrollment model at all.
  const auto dfn = golden().tse;
  std::unique_ptr<EnrollmentRunner> target = enrollment_runner();
  EXPECT_EQ(enroll_speaker(dfn, utterance(1), *target).status, EnrollmentStatus::kUnsupportedModel);
}

// The loader refuses such files, so only a caller building the network from its own records
// meets these stops.
TEST(RunnersEnrollment, BuildStopsOnAMissingBlockOrResidualPath) {
  const auto& record = std::get<model::TitaNetParams>(golden().titanet->container().network);
  const struct {
    void (*remove)(ravlet::TitaNetParams&);
    const char* message;
  } cases[] = {
      {[](ravlet::TitaNetParams& p) { p.blocks[2].reset(); }, "Block should exist"},
      {[](ravlet::TitaNetParams& p) { p.blocks[3]->sub_blocks[2].reset(); }, "Block should exist"},
      {[](ravlet::TitaNetParams& p) { p.blocks[1]->residual.reset(); },
       "Residual input should exist"},
  };
  for (const auto& c : cases) {
    ravlet::TitaNetParams p = model::titanet_params(record);
    EXPECT_TRUE(ravlet::TitaNet::shape_error(p).empty());
    c.remove(p);
    EXPECT_EQ(ravlet::TitaNet::shape_error(p), c.message);
    EXPECT_DEATH(ravlet::TitaNet::build(p), c.message);
  }
}

}  // namespace
}  // namespace zor::runners
