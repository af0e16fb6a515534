// End-to-end timing of the processing path on Passthrough models: the output is the input
// delayed by exactly the reported audio delay, whatever the rate, block size or resets.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "model_files.h"
#include "zor.h"

namespace {

using zor::test::ModelHandle;
using zor::test::passthrough_model;

struct Engine {
  Engine(const ZorModel* model, uint32_t rate, size_t block, bool variable) {
    // This all-zero telemetry configuration is the one every processor in this file is created
    // with.
    ZorOtelConfig off{0, nullptr, 0};
    // EXPECT rather than ASSERT, so a failed step is reported but construction carries on to the
    // next call.
    EXPECT_EQ(zor_processor_create(&p, model, &off), ZOR_STATUS_SUCCESS);
    EXPECT_EQ(zor_processor_initialize(p, rate, block, variable), ZOR_STATUS_SUCCESS);
    EXPECT_EQ(zor_processor_context_create(&ctx, p), ZOR_STATUS_SUCCESS);
  }
  ~Engine() {
    // The context is destroyed before the processor it was created from.
    zor_processor_context_destroy(ctx);
    zor_processor_destroy(p);
  }
  size_t delay() const {
    size_t d = 0;
    // If the query fails the failure is recorded and 0 is returned, because d starts at 0.
    EXPECT_EQ(zor_processor_context_get_audio_delay(ctx, &d), ZOR_STATUS_SUCCESS);
    return d;
  }
  ZorProcessor* p = nullptr;
  ZorProcessorContext* ctx = nullptr;
};

std::vector<float> noise(size_t n, unsigned seed) {
  // A fixed seed gives the same uniform noise in [-0.5, 0.5) on every run, so failures reproduce.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Feeds `in` in blocks (sizes from `next_block`), returns everything that came out.
template <typename NextBlock>
std::vector<float> run(Engine& e, const std::vector<float>& in, NextBlock next_block) {
  std::vector<float> out;
  size_t pos = 0;
  while (pos < in.size()) {
    // The last block is clipped to what remains. In variable mode next_block can return 0, and the
    // processor is then called with zero samples. The loop still ends because later draws advance
    // pos.
    const size_t n = std::min(next_block(), in.size() - pos);
    // The copy is needed because processing works in place: the block is overwritten with output
    // and then appended. The result therefore has exactly the input's length.
    std::vector<float> block(in.begin() + pos, in.begin() + pos + n);
    EXPECT_EQ(zor_processor_process(e.p, block.data(), n), ZOR_STATUS_SUCCESS);
    out.insert(out.end(), block.begin(), block.end());
    pos += n;
  }
  return out;
}

// out[t] == in[t - delay] (zeros before), from `from` on.
void expect_delayed(const std::vector<float>& in, const std::vector<float>& out, size_t delay,
                    size_t from = 0, float tol = 2e-5f) {
  // A length mismatch aborts the check, since the indexing below relies on equal sizes.
  ASSERT_EQ(in.size(), out.size());
  size_t bad = 0;
  for (size_t t = from; t < out.size(); ++t) {
    // The stream starts from silence, so the first `delay` output samples must be zero.
    const float want = t >= delay ? in[t - delay] : 0.0f;
    // The post-increment counts every mismatch but prints only the first three.
    if (std::fabs(out[t] - want) > tol && bad++ < 3)
      ADD_FAILURE() << "t=" << t << " out=" << out[t] << " want=" << want << " delay=" << delay;
  }
  EXPECT_EQ(bad, 0u);
}

struct DelayCase {
  // native, fft and hop build the model. rate, block and variable go to initialize. expected_delay
  // is what the context must then report.
  unsigned native, fft, hop;  // model
  uint32_t rate;
  size_t block;
  bool variable;
  size_t expected_delay;
};

class PassthroughDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(PassthroughDelay, OutputIsInputDelayedByReportedDelay) {
  const DelayCase c = GetParam();
  ModelHandle m(passthrough_model(c.native, c.fft, c.hop));
  Engine e(m.model, c.rate, c.block, c.variable);
  ASSERT_EQ(e.delay(), c.expected_delay);
  // Half a second of input, rounded down to whole blocks. For example, 44100 Hz with blocks of 512
  // gives 22050 / 512 = 43 blocks, or 22016 samples.
  const auto in = noise(c.rate / 2 / c.block * c.block, 7);
  std::mt19937 rng(3);
  // Lengths are drawn from 0 to block inclusive, so empty calls and full-size calls both occur. In
  // variable mode, block is the largest size initialize was given.
  std::uniform_int_distribution<size_t> len(0, c.block);
  const auto out =
      c.variable ? run(e, in, [&] { return len(rng); }) : run(e, in, [&] { return c.block; });
  // The delay is read again after streaming, so a value that changed during processing would be
  // caught here.
  expect_delayed(in, out, e.delay());
}

// Delays: d + w - h (lookahead 0), d the reblocking delay.
INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, PassthroughDelay,
                         ::testing::Values(DelayCase{48000, 960, 480, 48000, 480, false, 480},
                                           DelayCase{48000, 960, 480, 48000, 512, false, 448 + 480},
                                           DelayCase{48000, 960, 480, 48000, 480, true, 479 + 480},
                                           DelayCase{48000, 960, 480, 16000, 160, false, 160},
                                           DelayCase{48000, 960, 480, 8000, 80, false, 80},
                                           DelayCase{48000, 960, 480, 44100, 441, false, 441},
                                           DelayCase{48000, 960, 480, 44100, 512, true, 440 + 441},
                                           DelayCase{16000, 320, 160, 16000, 160, false, 160},
                                           DelayCase{16000, 320, 160, 8000, 100, false, 60 + 80},
                                           DelayCase{16000, 320, 160, 11025, 64, true, 109 + 110}));

TEST(PassthroughDelay, ExamplesOfTheDelayRule) {
  // 16 kHz model, fft 320, hop 160, lookahead 1: base delay 320.
  ModelHandle m(passthrough_model(16000, 320, 160, 1));
  ZorProcessor* p = nullptr;
  ZorProcessorContext* ctx = nullptr;
  ZorOtelConfig off{0, nullptr, 0};
  // The context is created before any initialize, so this first delay is reported at the model's
  // own rate and block layout.
  ASSERT_EQ(zor_processor_create(&p, m.model, &off), ZOR_STATUS_SUCCESS);
  ASSERT_EQ(zor_processor_context_create(&ctx, p), ZOR_STATUS_SUCCESS);
  size_t d = 0;
  ASSERT_EQ(zor_processor_context_get_audio_delay(ctx, &d), ZOR_STATUS_SUCCESS);
  EXPECT_EQ(d, 320u);
  struct {
    uint32_t rate;
    size_t block;
    uint8_t variable;
    size_t delay;
  } cases[] = {
      {48000, 480, 0, 960}, {48000, 512, 0, 1408}, {16000, 160, 1, 479}, {16000, 160, 0, 320}};
  for (const auto& c : cases) {
    // The same processor is reinitialized for each case, and the context created earlier must
    // report each new delay.
    ASSERT_EQ(zor_processor_initialize(p, c.rate, c.block, c.variable), ZOR_STATUS_SUCCESS);
    ASSERT_EQ(zor_processor_context_get_audio_delay(ctx, &d), ZOR_STATUS_SUCCESS);
    EXPECT_EQ(d, c.delay) << c.rate << " " << c.block << " " << int(c.variable);
  }
  zor_processor_context_destroy(ctx);
  zor_processor_destroy(p);

  // Legacy models run at 48 kHz with fft 960, hop 480 and no lookahead frame.
  ModelHandle legacy(
      zor::test::modelkit_file("legacy", "E.model(R.Passthrough(), R.LegacyEnhancement())"));
  // 480 is fft 960 minus hop 480 at 48 kHz, with no lookahead frame added.
  Engine e(legacy.model, 48000, 480, false);
  EXPECT_EQ(e.delay(), 480u);
  // 9600 samples is exactly 20 blocks of 480.
  const auto in = noise(9600, 5);
  expect_delayed(in, run(e, in, [] { return size_t{480}; }), 480);
}

TEST(PassthroughDelay, ResetRestartsTheStreamWithTheSameDelay) {
  ModelHandle m(passthrough_model(48000, 960, 480));
  for (size_t block : {size_t{480}, size_t{512}}) {
    Engine e(m.model, 48000, block, false);
    const auto first = noise(block * 20, 1);
    // Output of the first stream is discarded. It exists only to leave samples buffered when the
    // reset comes.
    run(e, first, [&] { return block; });
    ASSERT_EQ(zor_processor_context_reset(e.ctx), ZOR_STATUS_SUCCESS);
    const auto second = noise(block * 30, 2);
    // Zeros are expected for the first delay samples, so the reset must clear everything buffered
    // from the first stream, with blocks of 480 and of 512 alike.
    expect_delayed(second, run(e, second, [&] { return block; }), e.delay());
  }
}

TEST(PassthroughDelay, HigherRateIsBandLimitedWithTheSameDelay) {
  // A 16 kHz model at 48 kHz: a 1 kHz tone passes, delayed; a 12 kHz tone (above the model's
  // band) is removed.
  ModelHandle m(passthrough_model(16000, 320, 160));
  Engine e(m.model, 48000, 480, false);
  // The window latency of 160 samples at 16 kHz (fft 320 minus hop 160) becomes 480 samples at 48
  // kHz.
  ASSERT_EQ(e.delay(), 480u);
  const size_t n = 48000;
  std::vector<float> low(n), high(n);
  for (size_t t = 0; t < n; ++t) {
    low[t] = 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * t / 48000.0f);
    high[t] = 0.5f * std::sin(2.0f * 3.14159265f * 12000.0f * t / 48000.0f);
  }
  // Samples before 2000 are skipped, and the tolerance is looser than the default 2e-5.
  expect_delayed(low, run(e, low, [] { return size_t{480}; }), 480, 2000, 1e-3f);
  // The high tone runs on the same engine without a reset. Skipping its first 2000 samples also
  // drops the 480 samples of low tone still in flight.
  const auto out = run(e, high, [] { return size_t{480}; });
  double energy = 0.0;
  for (size_t t = 2000; t < n; ++t) energy += out[t] * out[t];
  // The input's mean square is 0.125, so this bound is roughly 51 dB below it.
  EXPECT_LT(energy / (n - 2000), 1e-6);
}

TEST(PassthroughDelay, BypassTogglingNeverShiftsTiming) {
  ModelHandle m(passthrough_model(48000, 960, 480));
  for (bool keep_active : {false, true}) {
    Engine e(m.model, 48000, 512, false);
    ZorEnergyVadContext* vad = nullptr;
    if (keep_active) {
      // Only the keep_active pass creates an energy VAD context.
      ASSERT_EQ(zor_energy_vad_context_create(&vad, e.p), ZOR_STATUS_SUCCESS);
    }
    const size_t block = 512;
    const auto in = noise(block * 60, 9);
    std::vector<float> out;
    std::vector<bool> bypassed;
    for (size_t k = 0; k < 60; ++k) {
      // Bypass is off for blocks 0–6, on for 7–13, off for 14–20, and so on, so it is left four
      // times.
      const bool on = (k / 7) % 2 == 1;
      // The parameter is set before every block, even when it is unchanged.
      ASSERT_EQ(zor_processor_context_set_parameter(e.ctx, ZOR_PROCESSOR_PARAMETER_BYPASS,
                                                    on ? 1.0f : 0.0f),
                ZOR_STATUS_SUCCESS);
      std::vector<float> b(in.begin() + k * block, in.begin() + (k + 1) * block);
      ASSERT_EQ(zor_processor_process(e.p, b.data(), block), ZOR_STATUS_SUCCESS);
      out.insert(out.end(), b.begin(), b.end());
      // Each sample is tagged with the bypass state of the block it was processed in.
      bypassed.insert(bypassed.end(), block, on);
    }
    // Under bypass the output is the delayed input exactly. Leaving bypass restarts the
    // model's STFT from silence (without an energy VAD) so its first frame (w samples after
    // the restart reaches the output) may differ; the timing never does.
    const size_t d = e.delay();
    // A very large start value makes samples before the first exit from bypass count as settled.
    size_t since_restart = 1u << 30;
    for (size_t t = 0; t < out.size(); ++t) {
      // A restart is marked at the first sample whose block has bypass off right after one with it
      // on.
      if (t > 0 && bypassed[t - 1] && !bypassed[t]) since_restart = 0;
      ++since_restart;
      // Without the VAD, samples within d + 960 of a restart are skipped. Here d is 448 + 480 =
      // 928 for blocks of 512, so 1888 samples are skipped after each exit.
      const bool settled = keep_active || bypassed[t] || since_restart > d + 960;
      if (!settled) continue;
      const float want = t >= d ? in[t - d] : 0.0f;
      // ASSERT_NEAR stops this pass at its first mismatch.
      ASSERT_NEAR(out[t], want, 2e-5f) << "t=" << t << " keep_active=" << keep_active;
    }
    zor_energy_vad_context_destroy(vad);
  }
}

}  // namespace
