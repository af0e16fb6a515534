// Runs frames of one model through its runner, for instruction counts under callgrind:
// only run_counted() is collected, so loading and warm-up stay out of the figure.
//
//   valgrind --tool=callgrind --callgrind-out-file=/dev/null --collect-atstart=no \
//       --toggle-collect='*run_counted*' build/bench/bench/engine_frames_count MODEL FRAMES
//
// Collected instructions / FRAMES is the cost of one frame. Valgrind's CPU has no AVX-512, so
// the engine runs its AVX2 kernels there (or the portable ones with ZOR_RAVLET_MAX_ISA).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <variant>
#include <vector>

#include "ravlet/kernels.h"
#include "zor/model/loaded_model.h"
#include "zor/runners/runner.h"

namespace {

[[gnu::noinline]] float run_counted(zor::runners::Runner& runner, std::vector<float>& spectrum,
                                    const std::vector<float>& frames, int count) {
  float sum = 0.0f;
  const std::size_t n = spectrum.size();
  for (int i = 0; i < count; ++i) {
    std::copy_n(frames.begin() + static_cast<std::ptrdiff_t>((i % 16) * n), n, spectrum.begin());
    runner.process(spectrum);
    sum += spectrum[0];
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODEL FRAMES\n", argv[0]);
    return 2;
  }
  zor::model::LoadOutcome loaded = zor::model::load_model_file(argv[1]);
  if (!loaded.model) {
    std::fprintf(stderr, "%s does not load\n", argv[1]);
    return 1;
  }
  zor::runners::RunnerOutcome r = zor::runners::create_runner(loaded.model);
  if (!r.runner) {
    std::fprintf(stderr, "%s has no runner\n", argv[1]);
    return 1;
  }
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
  std::vector<float> spectrum(2 * (fft / 2 + 1)), frames(16 * spectrum.size());
  std::mt19937 rng(0);
  std::normal_distribution<float> d;
  for (float& x : frames) x = d(rng);
  run_counted(*r.runner, spectrum, frames, 0);  // nothing: keeps the symbol's first call cheap
  volatile float warm = 0.0f;
  for (int i = 0; i < 4; ++i) {
    std::copy_n(frames.begin(), spectrum.size(), spectrum.begin());
    r.runner->process(spectrum);
    warm = warm + spectrum[0];
  }
  const int count = std::atoi(argv[2]);
  const float sum = run_counted(*r.runner, spectrum, frames, count);
  std::printf("isa %s frames %d checksum %g\n", ravlet::isa_name(ravlet::kernels().isa), count,
              static_cast<double>(sum));
  return 0;
}
