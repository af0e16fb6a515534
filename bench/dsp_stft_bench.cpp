// One STFT hop (analysis plus synthesis) and the bare real FFT, next to FFTW doing the same
// work. FFTW is only the yardstick here: it is GPL and never part of the product.
//
//   make bench && build/bench/bench/dsp_stft_bench

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <random>
#include <vector>

#include "zor/dsp/fft.h"
#include "zor/dsp/stft.h"

namespace {

using zor::dsp::Complex;

std::vector<float> noise(std::size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

zor::dsp::StftGeometry geometry_of(std::size_t fft, std::size_t hop, std::uint32_t rate) {
  const zor::dsp::StftSettings s{
      16000, fft, fft, hop, zor::dsp::WindowKind::kHann, zor::dsp::WindowSymmetry::kPeriodic};
  zor::dsp::StftGeometry g;
  if (zor::dsp::stft_geometry(s, rate, &g) != zor::dsp::StftError::kNone) std::abort();
  return g;
}

// A 16 kHz model with 20 ms frames and 10 ms hops, as most of ours are.
zor::dsp::StftGeometry geometry(std::uint32_t rate) { return geometry_of(320, 160, rate); }

// The FastEnhancer presets: 16 kHz, FFT 512, hop 256. Measured to put the STFT's share of a
// FastEnhancer-T frame next to the network's time.
zor::dsp::StftGeometry fast_enhancer_geometry(std::uint32_t rate) {
  return geometry_of(512, 256, rate);
}

void run_stft_hop(benchmark::State& state, const zor::dsp::StftGeometry& g) {
  zor::dsp::Stft stft(g);
  const auto x = noise(g.hop_size);
  std::vector<float> y(g.hop_size);
  std::vector<Complex> bins(g.model_bins);
  for (auto _ : state) {
    stft.analyze(x, bins);
    stft.synthesize(bins, y);
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["fft"] = static_cast<double>(g.fft_size);
}

void BM_StftHop(benchmark::State& state) {
  run_stft_hop(state, geometry(static_cast<std::uint32_t>(state.range(0))));
}

void BM_StftHopFastEnhancer(benchmark::State& state) {
  run_stft_hop(state, fast_enhancer_geometry(static_cast<std::uint32_t>(state.range(0))));
}

// The same hop with FFTW plans in place of ours: same windows, scales and overlap-add.
class FftwHop {
 public:
  explicit FftwHop(const zor::dsp::StftGeometry& g)
      : g_(g), stft_(g), frame_(g.fft_size), time_(g.fft_size), tail_(g.fft_size - g.hop_size) {
    const int n = static_cast<int>(g.fft_size);
    spec_ = fftwf_alloc_complex(g.config_bins);
    buf_ = fftwf_alloc_real(g.fft_size);
    fwd_ = fftwf_plan_dft_r2c_1d(n, buf_, spec_, FFTW_MEASURE);
    inv_ = fftwf_plan_dft_c2r_1d(n, spec_, buf_, FFTW_MEASURE);
  }
  ~FftwHop() {
    fftwf_destroy_plan(fwd_);
    fftwf_destroy_plan(inv_);
    fftwf_free(spec_);
    fftwf_free(buf_);
  }

  void run(const std::vector<float>& x, std::vector<Complex>& bins, std::vector<float>& y) {
    const std::size_t w = g_.fft_size, h = g_.hop_size;
    const auto a = stft_.analysis_window();
    const auto s = stft_.synthesis_window();
    std::copy(frame_.begin() + h, frame_.end(), frame_.begin());
    std::copy(x.begin(), x.end(), frame_.end() - h);
    for (std::size_t i = 0; i < w; ++i) buf_[i] = frame_[i] * a[i];
    fftwf_execute(fwd_);
    for (std::size_t k = 0; k < g_.shared_bins; ++k)
      bins[k] = {spec_[k][0] * g_.forward_scale, spec_[k][1] * g_.forward_scale};
    for (std::size_t k = 0; k < g_.config_bins; ++k) {
      const bool in = k < g_.shared_bins;
      spec_[k][0] = in ? bins[k].re * g_.inverse_scale : 0.0f;
      spec_[k][1] = in ? bins[k].im * g_.inverse_scale : 0.0f;
    }
    fftwf_execute(inv_);
    for (std::size_t i = 0; i < w; ++i) time_[i] = buf_[i] * s[i];
    for (std::size_t i = 0; i < w - h; ++i) time_[i] += tail_[i];
    std::copy(time_.begin(), time_.begin() + h, y.begin());
    std::copy(time_.begin() + h, time_.end(), tail_.begin());
  }

 private:
  zor::dsp::StftGeometry g_;
  zor::dsp::Stft stft_;  // only for its windows
  std::vector<float> frame_, time_, tail_;
  fftwf_complex* spec_;
  float* buf_;
  fftwf_plan fwd_, inv_;
};

void run_fftw_hop(benchmark::State& state, const zor::dsp::StftGeometry& g) {
  FftwHop hop(g);
  const auto x = noise(g.hop_size);
  std::vector<float> y(g.hop_size);
  std::vector<Complex> bins(g.model_bins);
  for (auto _ : state) {
    hop.run(x, bins, y);
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["fft"] = static_cast<double>(g.fft_size);
}

void BM_FftwHop(benchmark::State& state) {
  run_fftw_hop(state, geometry(static_cast<std::uint32_t>(state.range(0))));
}

void BM_FftwHopFastEnhancer(benchmark::State& state) {
  run_fftw_hop(state, fast_enhancer_geometry(static_cast<std::uint32_t>(state.range(0))));
}

void run_real_fft(benchmark::State& state, zor::dsp::RealFft& fft) {
  const auto x = noise(fft.size());
  std::vector<Complex> spec(fft.bins());
  std::vector<float> back(fft.size());
  for (auto _ : state) {
    fft.forward(x, spec);
    fft.inverse(spec, back);
    benchmark::DoNotOptimize(back.data());
  }
}

void BM_RealFft(benchmark::State& state) {
  zor::dsp::RealFft fft(static_cast<std::size_t>(state.range(0)));
  run_real_fft(state, fft);
}

// The same with the plan's path forced (0 direct, 1 Bluestein), to refit the estimate that
// chooses between them: BM_RealFft shows what the plan picks.
void BM_RealFftPath(benchmark::State& state) {
  using zor::dsp::detail::FftPath;
  const FftPath path = state.range(1) == 0 ? FftPath::kDirect : FftPath::kBluestein;
  zor::dsp::RealFft fft(
      zor::dsp::detail::forced_real_fft_plan(static_cast<std::size_t>(state.range(0)), path));
  run_real_fft(state, fft);
}

void BM_FftwReal(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  float* buf = fftwf_alloc_real(n);
  fftwf_complex* spec = fftwf_alloc_complex(n / 2 + 1);
  fftwf_plan fwd = fftwf_plan_dft_r2c_1d(n, buf, spec, FFTW_MEASURE);
  fftwf_plan inv = fftwf_plan_dft_c2r_1d(n, spec, buf, FFTW_MEASURE);
  const auto x = noise(n);
  for (auto _ : state) {
    std::copy(x.begin(), x.end(), buf);
    fftwf_execute(fwd);
    fftwf_execute(inv);
    benchmark::DoNotOptimize(buf);
  }
  fftwf_destroy_plan(fwd);
  fftwf_destroy_plan(inv);
  fftwf_free(spec);
  fftwf_free(buf);
}

// 16 kHz native, 44.1 kHz (882 = 2 * 3^2 * 7^2 points; 1411 = 17 * 83 for the FastEnhancer
// STFT), 48 kHz (960 points; 1536 = 2^9 * 3).
BENCHMARK(BM_StftHop)->Arg(16000)->Arg(44100)->Arg(48000);
BENCHMARK(BM_StftHopFastEnhancer)->Arg(16000)->Arg(44100)->Arg(48000);
BENCHMARK(BM_FftwHop)->Arg(16000)->Arg(44100)->Arg(48000);
BENCHMARK(BM_FftwHopFastEnhancer)->Arg(16000)->Arg(44100)->Arg(48000);
// 1031 is a prime above the direct bound (Bluestein); 2822 = 2 * 17 * 83 is the 44.1 kHz STFT
// of a 16 kHz model with FFT 1024.
BENCHMARK(BM_RealFft)->ArgsProduct({{320, 441, 512, 705, 882, 960, 1031, 1411, 1536, 2822}});
BENCHMARK(BM_FftwReal)->ArgsProduct({{320, 441, 512, 705, 882, 960, 1031, 1411, 1536, 2822}});
// Lengths with a large prime factor that the direct passes can take (all up to 127).
BENCHMARK(BM_RealFftPath)->ArgsProduct({{97, 113, 127, 254, 381, 705, 1001, 1411, 2822}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
