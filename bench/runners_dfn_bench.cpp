// One frame of a deep-filtering model through its runner (history update, network, output
// copy), for every .zormodel in the directory named by ZOR_BENCH_MODELS; the benchmark is
// named after the file. bench/dfn_engine_bench.py exports the presets and runs this next to
// the same modules in PyTorch.
//
//   ZOR_BENCH_MODELS=DIR build/bench/bench/runners_dfn_bench

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "zor/model/loaded_model.h"
#include "zor/runners/runner.h"

namespace {

void run_frames(benchmark::State& state, std::shared_ptr<const zor::model::LoadedModel> model) {
  zor::runners::RunnerOutcome r = zor::runners::create_runner(model);
  if (!r.runner) {
    state.SkipWithError("no runner for this model");
    return;
  }
  const auto& net = model->container().network;
  const auto* dfn = std::get_if<zor::model::DfnParams>(&net);
  const auto* vad = std::get_if<zor::model::DfnVadParams>(&net);
  const std::size_t bins = (dfn ? dfn->common.fft_size : vad ? vad->common.fft_size : 0) / 2 + 1;
  if (const std::size_t n = r.runner->speaker_embedding_size(); n > 0) {
    r.runner->set_speaker_embedding(std::vector<float>(n, 0.1f));
  }
  std::mt19937 rng(0);
  std::normal_distribution<float> d;
  constexpr std::size_t kFrames = 64;
  std::vector<float> frames(kFrames * 2 * bins), spectrum(2 * bins);
  for (float& x : frames) x = d(rng);
  std::size_t i = 0;
  for (auto _ : state) {
    std::copy_n(frames.begin() + (i++ % kFrames) * 2 * bins, 2 * bins, spectrum.begin());
    benchmark::DoNotOptimize(r.runner->process(spectrum));
    benchmark::ClobberMemory();
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const char* dir = std::getenv("ZOR_BENCH_MODELS");
  if (dir != nullptr) {
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".zormodel") continue;
      zor::model::LoadOutcome loaded = zor::model::load_model_file(e.path().c_str());
      if (!loaded.model) continue;
      benchmark::RegisterBenchmark(e.path().stem().c_str(), run_frames, loaded.model)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
