// The analysis runner against the PyTorch reference: random weights exported by modelkit, loaded
// from the file, three windows per geometry (a full one, one filled only in its first frames
// with zeros in the tail, silence), the ten scores compared (tests/engine/golden_analysis.py
// writes each case). The arena sizes the exporter wrote are a bound: a call that needed more
// would stop at the first overflow.
//
// Tolerance: float32 on both sides, different summation orders, a logarithm in front:
// |engine - reference| <= 2e-6 per score (scores lie in 0..1; 1.8e-7 was the largest seen).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "golden_dfn.h"
#include "model_files.h"
#include "zor/runners/analyzer.h"

namespace zor::runners {
namespace {

constexpr double kTolerance = 2e-6;

struct AnalysisGolden {
  std::shared_ptr<const model::LoadedModel> model;
  std::vector<float> windows;  // W x frames x bins x 2
  std::vector<float> scores;   // W x 10
};

AnalysisGolden golden_case(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("zor-golden-analysis-" + std::to_string(::getpid())) / name;
  const fs::path repo = ZOR_REPO_DIR;
  const char* py = std::getenv("ZOR_PYTHON");
  const std::string cmd = "PYTHONPATH='" + repo.string() + "' " + (py ? py : "python3") + " '" +
                          (repo / "tests/engine/golden_analysis.py").string() + "' " + name + " '" +
                          dir.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  AnalysisGolden g;
  model::LoadOutcome loaded = model::load_model_file((dir / "model.zormodel").c_str());
  EXPECT_TRUE(loaded.model) << loaded.detail;
  g.model = loaded.model;
  g.windows = test::read_f32(dir / "windows.f32");
  g.scores = test::read_f32(dir / "scores.f32");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return g;
}

AnalyzerRunner* as_analyzer(const std::unique_ptr<Runner>& r) {
  return dynamic_cast<AnalyzerRunner*>(r.get());
}

TEST(RunnersAnalysis, TenScoresMatchTheReferenceForEveryGeometry) {
  for (const char* name : {"crnn-default", "crnn-small", "unet-default", "unet-small"}) {
    SCOPED_TRACE(name);
    const AnalysisGolden g = golden_case(name);
    ASSERT_TRUE(g.model);
    RunnerOutcome r = create_runner(g.model);
    ASSERT_TRUE(r.runner) << static_cast<int>(r.failure);
    EXPECT_EQ(r.runner->kind(), RunnerKind::kAnalyzer);
    AnalyzerRunner* runner = as_analyzer(r.runner);
    ASSERT_NE(runner, nullptr);
    const std::size_t window_len = 2 * runner->bins() * runner->frames();
    const std::size_t count = g.scores.size() / kAnalysisScores;
    ASSERT_EQ(g.windows.size(), count * window_len);
    for (std::size_t w = 0; w < count; ++w) {
      SCOPED_TRACE(w);
      const AnalysisScores s = runner->analyze({g.windows.data() + w * window_len, window_len});
      for (std::size_t i = 0; i < kAnalysisScores; ++i) {
        EXPECT_NEAR(s[i], g.scores[w * kAnalysisScores + i], kTolerance) << "score " << i;
      }
    }
    // A window handed over frame by frame with its tail missing reads as zeros there: the
    // short window (index 1) given without its zero tail scores the same.
    const std::size_t filled = std::max<std::size_t>(1, runner->frames() * 3 / 5);
    const AnalysisScores tail =
        runner->analyze({g.windows.data() + window_len, 2 * runner->bins() * filled});
    for (std::size_t i = 0; i < kAnalysisScores; ++i) {
      EXPECT_NEAR(tail[i], g.scores[kAnalysisScores + i], kTolerance) << "score " << i;
    }
  }
}

TEST(RunnersAnalysis, AnalyzeAllocatesNothing) {
  const AnalysisGolden g = golden_case("unet-small");
  RunnerOutcome r = create_runner(g.model);
  ASSERT_TRUE(r.runner);
  AnalyzerRunner* runner = as_analyzer(r.runner);
  const std::size_t len = 2 * runner->bins() * runner->frames();
  runner->analyze({g.windows.data(), len});
  test::AllocationScope scope;
  for (int i = 0; i < 5; ++i) runner->analyze({g.windows.data(), len});
  EXPECT_EQ(scope.count(), 0u);
}

TEST(RunnersAnalysis, WeightsThatDoNotFitTheGeometryAreRefused) {
  // modelkit's decoding fixtures carry four-value quality heads, fewer than the seven scores.
  for (const char* variant : {"audio-insight-crnn", "observability-unet"}) {
    SCOPED_TRACE(variant);
    const std::string path = test::modelkit_file(
        std::string("refused-") + variant, std::string("E.every_variant()[\"") + variant + "\"]");
    model::LoadOutcome loaded = model::load_model_file(path.c_str());
    ASSERT_TRUE(loaded.model) << loaded.detail;
    const RunnerOutcome r = create_runner(loaded.model);
    EXPECT_FALSE(r.runner);
    EXPECT_EQ(r.failure, RunnerFailure::kInvalidNetwork);
  }
}

}  // namespace
}  // namespace zor::runners
