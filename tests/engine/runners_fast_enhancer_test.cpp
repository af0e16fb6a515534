// The FastEnhancer runner on a model file written by modelkit: selection, independence of two
// runners of one model, reset, and an allocation-free process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "zor/model/loaded_model.h"
#include "zor/runners/runner.h"

namespace zor::runners {
namespace {

namespace fs = std::filesystem;

// Builds the model by running a Python one-liner that saves it into a temp file whose name carries
// the process id, loads it, and removes the file whatever the load outcome. EXPECT rather than
// ASSERT is used because gtest's ASSERT macros only work in functions returning void; callers
// ASSERT on the returned pointer instead.
std::shared_ptr<const model::LoadedModel> fast_enhancer_model() {
  const fs::path repo = ZOR_REPO_DIR;
  const fs::path file =
      fs::temp_directory_path() / ("zor-fe-runner-" + std::to_string(::getpid()) + ".zormodel");
  // ZOR_PYTHON picks the interpreter; unset, it falls back to python3 found on PATH.
  const char* py = std::getenv("ZOR_PYTHON");
  // PYTHONPATH points at the repository so the modelkit package imports without being installed.
  const std::string cmd = "PYTHONPATH='" + repo.string() + "' " + (py ? py : "python3") +
                          " -c \"from modelkit import examples as E, container as C; "
                          "C.save(E.model(E.fast_enhancer(), E.enhancement(E.stft(16000, 32, 16), "
                          "lookahead_frames=1)), '" +
                          file.string() + "')\"";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  model::LoadOutcome loaded = model::load_model_file(file.c_str());
  fs::remove(file);
  EXPECT_TRUE(loaded.model) << loaded.detail;
  return loaded.model;
}

// The fixed seed makes every call return the same frames. Each frame is 2 * bins floats, two per
// bin; n = 40, bins = 17 gives 1360 floats.
std::vector<float> random_frames(std::size_t n, std::size_t bins) {
  std::mt19937 rng(9);
  std::normal_distribution<float> d;
  std::vector<float> v(n * 2 * bins);
  for (float& x : v) x = d(rng);
  return v;
}

// Runs `frames` through `runner` from frame `first` on, returning the outputs.
std::vector<float> run(Runner& runner, const std::vector<float>& frames, std::size_t bins,
                       std::size_t first = 0) {
  // Copies from frame `first` on and processes the copy in place; with first = 10 and bins = 17 it
  // starts at float 340.
  std::vector<float> out(frames.begin() + first * 2 * bins, frames.end());
  for (std::size_t i = 0; i * 2 * bins < out.size(); ++i) {
    // Every call must return false; the frame's outputs replace its inputs.
    EXPECT_FALSE(runner.process(std::span<float>(out.data() + i * 2 * bins, 2 * bins)));
  }
  return out;
}

TEST(RunnersFastEnhancer, TwoRunnersAreIdenticalAndIndependentAndResetStartsAfresh) {
  auto model = fast_enhancer_model();
  ASSERT_TRUE(model);
  // Both runners share one loaded model, so any difference between their outputs comes from
  // per-runner state.
  RunnerOutcome a = create_runner(model), b = create_runner(model);
  ASSERT_TRUE(a.runner && b.runner);
  EXPECT_EQ(a.runner->kind(), RunnerKind::kEnhancement);
  EXPECT_FALSE(a.runner->reports_probability());
  const std::size_t bins = 17, n = 40;
  const std::vector<float> frames = random_frames(n, bins);

  const std::vector<float> out_a = run(*a.runner, frames, bins);
  // b runs after a finished: a's state must not leak into b.
  EXPECT_EQ(run(*b.runner, frames, bins), out_a);
  for (std::size_t i = 0; i < n; ++i) {
    // The last bin of every output frame, both of its floats, must come out as zero.
    EXPECT_EQ(out_a[i * 2 * bins + 2 * (bins - 1)], 0.0f);
    EXPECT_EQ(out_a[i * 2 * bins + 2 * (bins - 1) + 1], 0.0f);
  }
  // Guards against a runner that passes its input through unchanged.
  EXPECT_NE(out_a, std::vector<float>(frames.begin(), frames.end()));

  // After a reset, a behaves as a fresh runner fed the frames from there on.
  a.runner->reset();
  // The reference is a new runner fed frames 10 to 39; the reset runner must match it, so reset
  // has to drop everything the first 40 frames left behind.
  RunnerOutcome fresh = create_runner(model);
  const std::vector<float> tail = run(*fresh.runner, frames, bins, 10);
  EXPECT_EQ(run(*a.runner, frames, bins, 10), tail);
}

TEST(RunnersFastEnhancer, ProcessDoesNotAllocate) {
  auto model = fast_enhancer_model();
  ASSERT_TRUE(model);
  RunnerOutcome r = create_runner(model);
  ASSERT_TRUE(r.runner);
  std::vector<float> frames = random_frames(16, 17);
  // One call before the counting scope opens, so a first call that allocates is not counted.
  r.runner->process(std::span<float>(frames.data(), 34));
  zor::test::AllocationScope scope;
  for (std::size_t i = 0; i < 10000; ++i) {
    // Cycles through the 16 frames of 34 floats, 2 * 17 bins each.
    r.runner->process(std::span<float>(frames.data() + (i % 16) * 34, 34));
    // The reset also runs inside the scope, so it must not allocate either.
    if (i == 5000) r.runner->reset();
  }
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace zor::runners
