/*
 * Checks the short-time Fourier transform stage: window construction and placement, the geometry
 * that scales native FFT, window and hop sizes to the configured sample rate, and the streaming
 * analyze/synthesize pair. A geometry is computed first and passed to Stft; each call then
 * consumes or produces exactly one hop, and round_trip chains the two with an unchanged spectrum.
 * The tests pin the round-trip delay, the spectrum the model sees at other rates, band limiting,
 * validation errors, allocation-free hops and reset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "zor/dsp/stft.h"

namespace zor::dsp {
namespace {

// Hann window of the given symmetry, native rate first.
StftSettings settings(std::uint32_t rate, std::size_t n, std::size_t w, std::size_t h,
                      WindowSymmetry sym = WindowSymmetry::kPeriodic) {
  return {rate, n, w, h, WindowKind::kHann, sym};
}

StftGeometry geometry_at(const StftSettings& s, std::uint32_t rate) {
  StftGeometry g;
  // A failed geometry is reported through EXPECT_EQ and the default geometry is returned.
  EXPECT_EQ(stft_geometry(s, rate, &g), StftError::kNone);
  return g;
}

// Runs `input` through analysis and synthesis with an identity model, hop by hop.
std::vector<float> round_trip(Stft& stft, const std::vector<float>& input) {
  const std::size_t h = stft.geometry().hop_size;
  std::vector<Complex> bins(stft.geometry().model_bins);
  std::vector<float> out(input.size());
  // Only whole hops are processed; trailing samples of out stay zero.
  for (std::size_t t = 0; t + h <= input.size(); t += h) {
    stft.analyze(std::span(input).subspan(t, h), bins);
    stft.synthesize(bins, std::span(out).subspan(t, h));
  }
  return out;
}

std::vector<float> tone(std::size_t n, double freq, std::uint32_t rate, float amp = 0.5f) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * i / rate));
  return x;
}

TEST(StftWindow, WorkedExamples) {
  std::vector<float> w(5);
  // Symmetric Hann of 5 peaks at the middle sample; the periodic one uses 0.5 - 0.5 cos(2 pi i /
  // 5), so i = 1 gives about 0.345 and i = 2 about 0.905.
  ASSERT_EQ(build_window(WindowKind::kHann, WindowSymmetry::kSymmetric, 5, w), StftError::kNone);
  const float symmetric[] = {0.0f, 0.5f, 1.0f, 0.5f, 0.0f};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(w[i], symmetric[i], 1e-6f) << i;
  ASSERT_EQ(build_window(WindowKind::kHann, WindowSymmetry::kPeriodic, 5, w), StftError::kNone);
  const float periodic[] = {0.0f, 0.345f, 0.905f, 0.905f, 0.345f};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(w[i], periodic[i], 5e-4f) << i;

  std::vector<float> one(4, 7.0f);
  // Every entry outside the one-sample window, filled with 7 beforehand, is overwritten with zero.
  ASSERT_EQ(build_window(WindowKind::kBlackman, WindowSymmetry::kSymmetric, 1, one),
            StftError::kNone);
  EXPECT_EQ(one, (std::vector<float>{0.0f, 1.0f, 0.0f, 0.0f}));  // starts at (4 - 1) / 2
}

TEST(StftWindow, ShorterWindowIsCentredInTheFrame) {
  for (WindowKind kind : {WindowKind::kHann, WindowKind::kHamming, WindowKind::kBlackman}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // framed starts at 9 so that any entry left unwritten shows up; 480 in 512 gives an offset of
    // (512 - 480) / 2 = 16.
    std::vector<float> alone(480), framed(512, 9.0f);
    ASSERT_EQ(build_window(kind, WindowSymmetry::kSymmetric, 480, alone), StftError::kNone);
    ASSERT_EQ(build_window(kind, WindowSymmetry::kSymmetric, 480, framed), StftError::kNone);
    for (std::size_t i = 0; i < 512; ++i)
      ASSERT_EQ(framed[i], i >= 16 && i < 496 ? alone[i - 16] : 0.0f) << i;
    // Hamming starts at 0.08, so the first non-zero value marks the start exactly.
    if (kind == WindowKind::kHamming) {
      EXPECT_NEAR(framed[16], 0.08f, 1e-6f);
    }
  }
}

TEST(StftWindow, LengthMustFitTheFrame) {
  std::vector<float> w(16);
  // 17 exceeds the 16-sample frame and 0 is empty; both are rejected, while 16 fills the frame
  // exactly.
  EXPECT_EQ(build_window(WindowKind::kHann, WindowSymmetry::kPeriodic, 17, w),
            StftError::kWindowSize);
  EXPECT_EQ(build_window(WindowKind::kHann, WindowSymmetry::kPeriodic, 0, w),
            StftError::kWindowSize);
  EXPECT_EQ(build_window(WindowKind::kHann, WindowSymmetry::kPeriodic, 16, w), StftError::kNone);
}

TEST(StftGeometry, VirtualRateWorkedExamples) {
  const auto s = settings(16000, 320, 320, 160);
  struct Case {
    std::uint32_t rate;
    std::size_t w, h, config_bins, shared_bins;
    float forward_scale, inverse_scale;
  };
  // Every size scales by rate / 16000: at 48 kHz 320 becomes 960 and hop 160 becomes 480, with 481
  // configured bins of which the model's 161 are shared; at 22.05 kHz the hop 220.5 rounds down to
  // 220. The forward scale is 320 / FFT size and the inverse scale its reciprocal, e.g. 2 and 0.5
  // at 8 kHz where only 81 bins are shared.
  const Case cases[] = {
      {16000, 320, 160, 161, 161, 1.0f, 1.0f},
      {48000, 960, 480, 481, 161, 320.0f / 960.0f, 3.0f},
      {8000, 160, 80, 81, 81, 2.0f, 0.5f},
      {44100, 882, 441, 442, 161, 320.0f / 882.0f, 882.0f / 320.0f},
      {22050, 441, 220, 221, 161, 320.0f / 441.0f, 441.0f / 320.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const StftGeometry g = geometry_at(s, c.rate);
    EXPECT_EQ(g.fft_size, c.w);
    EXPECT_EQ(g.window_size, c.w);
    EXPECT_EQ(g.hop_size, c.h);
    EXPECT_EQ(g.config_bins, c.config_bins);
    EXPECT_EQ(g.model_bins, 161u);
    EXPECT_EQ(g.shared_bins, c.shared_bins);
    EXPECT_EQ(g.forward_scale, c.forward_scale);
    EXPECT_EQ(g.inverse_scale, c.inverse_scale);
  }
  // A window shorter than the FFT scales too, and a product below the native rate gives 1.
  EXPECT_EQ(geometry_at(settings(48000, 960, 480, 240), 44100).window_size, 441u);
  EXPECT_EQ(geometry_at(settings(48000, 960, 1, 480), 47999).window_size, 1u);
}

TEST(StftGeometry, UnworkableSettingsAreErrorsNotAborts) {
  struct Case {
    const char* what;
    StftSettings s;
    std::uint32_t rate;
    StftError error;
  };
  // Hop 5 at 48 kHz scaled to 8 kHz is 5 / 6 of a sample and truncates to 0; 8192 at 192 kHz
  // scales by 24 beyond the FFT limit.
  const Case cases[] = {
      {"configured rate 0", settings(16000, 320, 320, 160), 0, StftError::kZeroRate},
      {"native rate 0", settings(0, 320, 320, 160), 16000, StftError::kZeroRate},
      {"window longer than FFT", settings(16000, 320, 321, 160), 16000, StftError::kWindowSize},
      {"empty window", settings(16000, 320, 0, 160), 16000, StftError::kWindowSize},
      {"hop 0", settings(16000, 320, 320, 0), 16000, StftError::kHopSize},
      {"hop beyond FFT", settings(16000, 320, 320, 321), 16000, StftError::kHopSize},
      {"hop scales to 0", settings(48000, 960, 960, 5), 8000, StftError::kHopSize},
      {"FFT beyond limit at 192 kHz", settings(8000, 8192, 8192, 4096), 192000,
       StftError::kFftTooLarge},
      {"native FFT beyond limit", settings(8000, std::size_t{1} << 40, 1, 1), 8000,
       StftError::kFftTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StftGeometry g;
    // A sentinel value shows that a failed call leaves the output geometry untouched.
    g.fft_size = 12345;
    EXPECT_EQ(stft_geometry(c.s, c.rate, &g), c.error);
    EXPECT_EQ(g.fft_size, 12345u) << "written on failure";
  }
  // check_stft_settings validates without a rate; a hop equal to the FFT size is accepted.
  EXPECT_EQ(check_stft_settings(settings(16000, 320, 320, 320)), StftError::kNone);
  EXPECT_EQ(check_stft_settings(settings(16000, 320, 321, 160)), StftError::kWindowSize);
  EXPECT_EQ(std::string(stft_error_message(StftError::kHopSize)),
            "hop_size must be in [1, fft_size]");
  EXPECT_EQ(std::string(stft_error_message(StftError::kWindowSize)),
            "window_size must be in [1, fft_size]");
  EXPECT_EQ(std::string(stft_error_message(StftError::kZeroRate)), "sample rates must be > 0");
}

TEST(Stft, NativeRoundTripIsTheInputDelayedByFftMinusHop) {
  const StftSettings cases[] = {
      settings(16000, 320, 320, 160),
      settings(48000, 960, 960, 480),
      settings(16000, 512, 480, 128, WindowSymmetry::kSymmetric),  // window shorter than FFT
      settings(16000, 400, 300, 100, WindowSymmetry::kPeriodic),
      settings(8000, 15, 12, 5, WindowSymmetry::kSymmetric),  // odd FFT
      settings(16000, 64, 64, 21),                            // hop not dividing w
  };
  for (const StftSettings& s : cases) {
    SCOPED_TRACE(std::to_string(s.fft_size) + "/" + std::to_string(s.window_size) + "/" +
                 std::to_string(s.hop_size));
    Stft stft(geometry_at(s, s.sample_rate));
    std::mt19937 rng(s.fft_size);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(s.hop_size * 40);
    for (float& v : x) v = dist(rng);
    const auto y = round_trip(stft, x);
    // The first fft - hop outputs are zero, e.g. 160 for 320 / 160 and 10 for the odd 15 / 5 case.
    const std::size_t delay = s.fft_size - s.hop_size;
    for (std::size_t t = 0; t < x.size(); ++t)
      ASSERT_NEAR(y[t], t >= delay ? x[t - delay] : 0.0f, 2e-6f) << "sample " << t;
  }
}

// The model must see the same spectrum whatever the configured rate: a 1 kHz tone lands in
// the model's bin 20 (50 Hz spacing) with the native magnitude thanks to the forward scale.
TEST(Stft, VirtualRateKeepsBinsAndMagnitudes) {
  const auto s = settings(16000, 320, 320, 160);
  // Feeds 8 hops of a 1 kHz tone; bins keeps only the last hop's spectrum, taken once the frame is
  // full of tone.
  auto peak_after_warmup = [&](std::uint32_t rate, std::vector<Complex>* bins) {
    Stft stft(geometry_at(s, rate));
    const std::size_t h = stft.geometry().hop_size;
    const auto x = tone(h * 8, 1000.0, rate);
    bins->assign(161, Complex{});
    for (std::size_t t = 0; t + h <= x.size(); t += h)
      stft.analyze(std::span(x).subspan(t, h), *bins);
  };
  std::vector<Complex> native, at48, at441, at8;
  peak_after_warmup(16000, &native);
  peak_after_warmup(48000, &at48);
  peak_after_warmup(44100, &at441);
  peak_after_warmup(8000, &at8);
  const auto mag = [](Complex c) { return std::hypot(c.re, c.im); };
  // At 48 kHz the 960-point sum is three times larger for the same tone; the forward scale of 1 /
  // 3 brings it back to the native magnitude.
  ASSERT_GT(mag(native[20]), 30.0f);  // 0.5 * 320 / 4 = 40
  for (const auto* other : {&at48, &at441, &at8})
    EXPECT_NEAR(mag((*other)[20]), mag(native[20]), 0.01f * mag(native[20]));
  // At 8 kHz everything above the configured Nyquist (bins 81..160) is zero.
  for (std::size_t k = 81; k < 161; ++k)
    ASSERT_EQ(at8[k].re == 0.0f && at8[k].im == 0.0f, true) << k;
}

// Above its native rate the 16 kHz model covers only 0..8 kHz: a tone inside comes back
// delayed, a tone above is removed. 35.25 kHz gives a 705-point FFT (prime factor 47), 44.1 kHz
// 882 points (factors of 7), 48 kHz 960 points.
TEST(Stft, VirtualRateSynthesisKeepsOnlyTheModelBand) {
  const auto s = settings(16000, 320, 320, 160);
  for (std::uint32_t rate : {48000u, 44100u, 35250u}) {
    SCOPED_TRACE(rate);
    const StftGeometry g = geometry_at(s, rate);
    // Output lags by fft - hop samples at the configured rate, 960 - 480 at 48 kHz.
    const std::size_t delay = g.fft_size - g.hop_size;
    {
      Stft stft(g);
      const auto x = tone(g.hop_size * 20, 1000.0, rate);
      const auto y = round_trip(stft, x);
      // Comparison starts after two FFT lengths so start-up samples are skipped.
      for (std::size_t t = g.fft_size * 2; t < x.size(); ++t)
        ASSERT_NEAR(y[t], x[t - delay], 1e-4f) << t;
    }
    {
      Stft stft(g);
      const auto x = tone(g.hop_size * 20, 12000.0, rate);
      const auto y = round_trip(stft, x);
      for (std::size_t t = g.fft_size * 2; t < x.size(); ++t) ASSERT_NEAR(y[t], 0.0f, 1e-4f) << t;
    }
  }
}

TEST(Stft, HopsDoNotAllocateAndResetRestartsFromSilence) {
  // 44.1 kHz gives an 882-point FFT, a non-power-of-two size.
  const StftGeometry g = geometry_at(settings(16000, 320, 320, 160), 44100);
  Stft used(g), fresh(g);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(g.hop_size), y(g.hop_size);
  std::vector<Complex> bins(g.model_bins);
  for (float& v : x) v = dist(rng);
  {
    test::AllocationScope scope;
    for (int i = 0; i < 10; ++i) {
      used.analyze(x, bins);
      used.synthesize(bins, y);
    }
    EXPECT_EQ(scope.count(), 0u);
  }
  // After reset the used instance must produce bit-identical output to a fresh one, so no history
  // from the earlier hops may survive.
  used.reset();
  std::vector<float> signal(g.hop_size * 6);
  for (float& v : signal) v = dist(rng);
  EXPECT_EQ(round_trip(used, signal), round_trip(fresh, signal));
}

}  // namespace
}  // namespace zor::dsp
