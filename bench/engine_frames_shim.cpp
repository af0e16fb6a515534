// C entry points to one model's runner and to one STFT hop, loaded by bench/onnx_peers.py so
// that the engine and ONNX Runtime run in one process, round by round, on the same frames:
// separate processes on a shared VM differ by more than the ratios worth measuring. The build
// hides symbols by default; these are exported.

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <variant>
#include <vector>

#include "ravlet/kernels.h"
#include "zor/dsp/stft.h"
#include "zor/model/loaded_model.h"
#include "zor/runners/runner.h"

#define ZOR_BENCH_EXPORT extern "C" [[gnu::visibility("default")]]

namespace {

double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct BenchRunner {
  std::unique_ptr<zor::runners::Runner> runner;
  std::vector<float> spectrum;
};

}  // namespace

// The runner of the model file at `path` (null when it does not load or has no runner); its
// frame length in floats (2F, interleaved re / im) goes to *floats.
ZOR_BENCH_EXPORT void* zor_bench_runner_open(const char* path, int* floats) {
  zor::model::LoadOutcome loaded = zor::model::load_model_file(path);
  if (!loaded.model) return nullptr;
  zor::runners::RunnerOutcome r = zor::runners::create_runner(loaded.model);
  if (!r.runner) return nullptr;
  if (const std::size_t n = r.runner->speaker_embedding_size(); n > 0) {
    r.runner->set_speaker_embedding(std::vector<float>(n, 0.1f));
  }
  std::size_t fft = 0;
  std::visit(
      [&](const auto& p) {
        if constexpr (requires { p.hyper.fft_size; }) {
          fft = p.hyper.fft_size;
        } else if constexpr (requires { p.common.fft_size; }) {
          fft = p.common.fft_size;
        }
      },
      r.runner->container().network);
  if (fft == 0) return nullptr;
  auto* h = new BenchRunner{std::move(r.runner), std::vector<float>(2 * (fft / 2 + 1))};
  *floats = static_cast<int>(h->spectrum.size());
  return h;
}

ZOR_BENCH_EXPORT void zor_bench_runner_close(void* handle) {
  delete static_cast<BenchRunner*>(handle);
}

ZOR_BENCH_EXPORT void zor_bench_runner_reset(void* handle) {
  static_cast<BenchRunner*>(handle)->runner->reset();
}

// Runs `frames` consecutive frames (each 2F floats, interleaved re / im) through the runner,
// writing each result to `out` (may be null) and its speech probability to `probability`
// (NaN when the network has none; may be null). Returns thread CPU seconds for the whole loop.
ZOR_BENCH_EXPORT double zor_bench_runner_run(void* handle, const float* in, int frames, float* out,
                                             float* probability) {
  auto* h = static_cast<BenchRunner*>(handle);
  const std::size_t n = h->spectrum.size();
  const double t0 = thread_seconds();
  for (int i = 0; i < frames; ++i) {
    std::copy_n(in + i * n, n, h->spectrum.begin());
    const std::optional<float> p = h->runner->process(h->spectrum);
    if (out != nullptr) std::copy_n(h->spectrum.begin(), n, out + i * n);
    if (probability != nullptr) probability[i] = p.value_or(NAN);
  }
  return thread_seconds() - t0;
}

// Thread CPU seconds per STFT hop (analysis plus synthesis) of a model at `model_rate` with
// this FFT and hop, run at the model's own rate, over `calls` hops of noise.
ZOR_BENCH_EXPORT double zor_bench_stft_hop(int model_rate, int fft, int hop, int calls) {
  const zor::dsp::StftSettings s{static_cast<std::uint32_t>(model_rate),
                                 static_cast<std::size_t>(fft),
                                 static_cast<std::size_t>(fft),
                                 static_cast<std::size_t>(hop),
                                 zor::dsp::WindowKind::kHann,
                                 zor::dsp::WindowSymmetry::kPeriodic};
  zor::dsp::StftGeometry g;
  if (zor::dsp::stft_geometry(s, static_cast<std::uint32_t>(model_rate), &g) !=
      zor::dsp::StftError::kNone) {
    return -1.0;
  }
  zor::dsp::Stft stft(g);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> x(g.hop_size), y(g.hop_size);
  for (float& v : x) v = d(rng);
  std::vector<zor::dsp::Complex> bins(g.model_bins);
  const double t0 = thread_seconds();
  for (int i = 0; i < calls; ++i) {
    stft.analyze(x, bins);
    stft.synthesize(bins, y);
  }
  return (thread_seconds() - t0) / calls;
}

// The kernel variant the engine runs in this process: 0 portable, 1 AVX2, 2 AVX-512.
ZOR_BENCH_EXPORT int zor_bench_active_isa() { return static_cast<int>(ravlet::kernels().isa); }
