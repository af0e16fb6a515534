// Statuses of the processor, energy-VAD and VAD engine functions: null handles, rates, lengths,
// parameter ranges, refused model kinds, failed re-initialization, contexts after destroy.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "model_files.h"
#include "telemetry_env.h"
#include "zor.h"

namespace {

using zor::test::ModelHandle;
using zor::test::modelkit_file;
using zor::test::passthrough_model;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Zero and null fields, passed as the telemetry config to the create calls in this file.
const ZorOtelConfig kOff{0, nullptr, 0};

// Creates a processor and one processor context, recording but not aborting on failure, and
// destroys the context before the processor.
struct Created {
  explicit Created(const ZorModel* m) {
    EXPECT_EQ(zor_processor_create(&p, m, &kOff), ZOR_STATUS_SUCCESS);
    EXPECT_EQ(zor_processor_context_create(&ctx, p), ZOR_STATUS_SUCCESS);
  }
  ~Created() {
    zor_processor_context_destroy(ctx);
    zor_processor_destroy(p);
  }
  ZorProcessor* p = nullptr;
  ZorProcessorContext* ctx = nullptr;
};

// Each call gives one null handle or null out-pointer while the other arguments are valid, so the
// null is the only fault, and each must return ZOR_STATUS_NULL_POINTER. Every destroy function
// must accept null.
TEST(ProcessorApi, NullPointers) {
  ModelHandle m(passthrough_model(48000, 960, 480));
  Created c(m.model);
  ZorProcessor* p = nullptr;
  float x = 0.0f, v = 0.0f;
  size_t n = 0;
  uint8_t flag = 0;
  EXPECT_EQ(zor_processor_create(nullptr, m.model, nullptr), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_processor_create(&p, nullptr, nullptr), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_processor_initialize(nullptr, 48000, 480, 0), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_processor_process(nullptr, &x, 1), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_processor_process(c.p, nullptr, 1), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_processor_terminate_session(nullptr), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_processor_context_create(nullptr, c.p), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_processor_context_reset(nullptr), ZOR_STATUS_NULL_POINTER);
  // A valid context with a null out-pointer shows the out-pointer is checked as well as the
  // handle.
  EXPECT_EQ(zor_processor_context_get_parameter(c.ctx, 0, nullptr), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_processor_context_set_parameter(nullptr, 0, 0.0f), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_processor_context_get_audio_delay(c.ctx, nullptr), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_energy_vad_context_create(nullptr, c.p), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_energy_vad_context_get_parameter(nullptr, 0, &v), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_energy_vad_context_is_speech_detected(nullptr, &flag), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_energy_vad_context_get_prediction_delay(nullptr, &n), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_vad_create(nullptr, m.model, nullptr), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_vad_process(nullptr, &x, 1), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_vad_context_get_raw_probability(nullptr, &v), ZOR_STATUS_NULL_POINTER);
  zor_processor_destroy(nullptr);
  zor_processor_context_destroy(nullptr);
  zor_energy_vad_context_destroy(nullptr);
  zor_vad_destroy(nullptr);
  zor_vad_context_destroy(nullptr);
}

TEST(ProcessorApi, InitializeRatesAndFailedReinitialize) {
  ModelHandle m(passthrough_model(48000, 960, 480));
  Created c(m.model);
  std::vector<float> x(256, 0.25f);
  EXPECT_EQ(zor_processor_process(c.p, x.data(), x.size()), ZOR_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(x[0], 0.25f);  // untouched
  const struct {
    uint32_t rate;
    size_t block;
    ZorStatusCode want;
  } cases[] = {{7999, 256, ZOR_STATUS_AUDIO_CONFIG_UNSUPPORTED},
               {8000, 256, ZOR_STATUS_SUCCESS},
               {192000, 256, ZOR_STATUS_SUCCESS},
               {192001, 256, ZOR_STATUS_AUDIO_CONFIG_UNSUPPORTED},
               {48000, 0, ZOR_STATUS_AUDIO_CONFIG_UNSUPPORTED},
               {0, 256, ZOR_STATUS_AUDIO_CONFIG_UNSUPPORTED}};
  // Rates from 8000 to 192000 inclusive are accepted, and rate 0 or block 0 is refused. A refused
  // initialize leaves the processor uninitialized even after a good one: 192000 succeeds, then
  // 192001 fails, and the next process returns NOT_INITIALIZED.
  for (const auto& k : cases) {
    EXPECT_EQ(zor_processor_initialize(c.p, k.rate, k.block, 0), k.want)
        << k.rate << " " << k.block;
    const ZorStatusCode want =
        k.want == ZOR_STATUS_SUCCESS ? ZOR_STATUS_SUCCESS : ZOR_STATUS_NOT_INITIALIZED;
    // The process call after each case shows the state the initialize left behind.
    EXPECT_EQ(zor_processor_process(c.p, x.data(), x.size()), want) << k.rate;
  }
}

TEST(ProcessorApi, BlockLengths) {
  ModelHandle m(passthrough_model(48000, 960, 480));
  Created c(m.model);
  ASSERT_EQ(zor_processor_initialize(c.p, 48000, 480, 0), ZOR_STATUS_SUCCESS);
  // With last argument 0 the block must be exactly 480, so 479, 481 and 0 are refused. The n
  // samples given are zeroed, and the sentinel one past them keeps 0.5.
  for (size_t n : {size_t{479}, size_t{481}, size_t{0}}) {
    std::vector<float> x(n + 1, 0.5f);
    EXPECT_EQ(zor_processor_process(c.p, x.data(), n), ZOR_STATUS_AUDIO_CONFIG_MISMATCH) << n;
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(x[i], 0.0f);
    EXPECT_EQ(x[n], 0.5f);  // nothing beyond the count
  }
  std::vector<float> ok(480, 0.0f);
  EXPECT_EQ(zor_processor_process(c.p, ok.data(), 480), ZOR_STATUS_SUCCESS);

  // With last argument 1, every length from 0 to 480 is accepted (stepped by 48 here), while 481
  // is still refused and its buffer zeroed.
  ASSERT_EQ(zor_processor_initialize(c.p, 48000, 480, 1), ZOR_STATUS_SUCCESS);
  for (size_t n = 0; n <= 480; n += 48) {
    std::vector<float> x(n + 1, 0.0f);
    EXPECT_EQ(zor_processor_process(c.p, x.data(), n), ZOR_STATUS_SUCCESS) << n;
  }
  std::vector<float> big(481, 0.5f);
  EXPECT_EQ(zor_processor_process(c.p, big.data(), 481), ZOR_STATUS_AUDIO_CONFIG_MISMATCH);
  EXPECT_EQ(big[0], 0.0f);
}

TEST(ProcessorApi, ProcessorParameters) {
  // The extra argument sets the model's default enhancement level to 0.7, which is read back
  // before any set.
  ModelHandle m(passthrough_model(48000, 960, 480, 0, ", default_enhancement_level=0.7"));
  Created c(m.model);
  float v = 0.0f;
  ASSERT_EQ(
      zor_processor_context_get_parameter(c.ctx, ZOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, &v),
      ZOR_STATUS_SUCCESS);
  EXPECT_EQ(v, 0.7f);  // the model's default
  // Rows run in order, and each read expects the value left by the last accepted set. Bypass 0.3
  // is accepted and reads 1.0; bypass 1.5 is refused and 0.0 from the row before remains. The
  // refused levels NaN, -0.1 and 1.1 leave 1.0, and id 2 is refused.
  const struct {
    ZorProcessorParameter id;
    float value;
    ZorStatusCode want;
    float read;
  } cases[] = {
      {ZOR_PROCESSOR_PARAMETER_BYPASS, 0.3f, ZOR_STATUS_SUCCESS, 1.0f},
      {ZOR_PROCESSOR_PARAMETER_BYPASS, 0.0f, ZOR_STATUS_SUCCESS, 0.0f},
      {ZOR_PROCESSOR_PARAMETER_BYPASS, 1.5f, ZOR_STATUS_PARAMETER_OUT_OF_RANGE, 0.0f},
      {ZOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, 0.0f, ZOR_STATUS_SUCCESS, 0.0f},
      {ZOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, 1.0f, ZOR_STATUS_SUCCESS, 1.0f},
      {ZOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, kNaN, ZOR_STATUS_PARAMETER_OUT_OF_RANGE, 1.0f},
      {ZOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, -0.1f, ZOR_STATUS_PARAMETER_OUT_OF_RANGE, 1.0f},
      {ZOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, 1.1f, ZOR_STATUS_PARAMETER_OUT_OF_RANGE, 1.0f},
      {2, 0.5f, ZOR_STATUS_PARAMETER_OUT_OF_RANGE, 0.0f},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(zor_processor_context_set_parameter(c.ctx, k.id, k.value), k.want)
        << k.id << " " << k.value;
    // Only ids 0 and 1 are read back after their set.
    if (k.id > 1) continue;
    ASSERT_EQ(zor_processor_context_get_parameter(c.ctx, k.id, &v), ZOR_STATUS_SUCCESS);
    EXPECT_EQ(v, k.read) << k.id << " " << k.value;
  }
}

// Every model kind listed is refused by processor creation, and the out-pointer stays null after
// each refusal.
TEST(ProcessorApi, ModelKindsRefused) {
  const struct {
    const char* name;
    const char* expr;
  } cases[] = {
      {"vad",
       "E.model(E.dfn_vad(), R.Vad(stft=E.stft(16000,32,16), lookahead_frames=1, "
       "vad=E.vad_config(0.5,0.1,0.2)))"},
      {"tse",
       "E.model(E.dfn(speaker=True), R.TseEnhancement(stft=E.stft(16000,32,16), "
       "lookahead_frames=1, max_enrollment_frames=500, vad=E.vad_config()))"},
      {"analysis", "E.every_variant()[\"audio-insight-crnn\"]"},
      {"enrollment", "E.every_variant()[\"titanet\"]"},
      // A smooth mixer needs a speech probability: a Dfn without a VAD head has none.
      {"dfn-mixer",
       "E.model(E.dfn(), E.enhancement(E.stft(16000,32,16), lookahead_frames=1, "
       "dynamic_oa=E.dynamic_oa()))"},
      // A smooth mixer needs a network with a speech probability; this example model carries
      // one but its FastEnhancer reports none.
      {"fast-enhancer", "E.every_variant()[\"fast-enhancer\"]"},
      {"passthrough-mixer", "E.model(R.Passthrough(), E.enhancement(dynamic_oa=E.dynamic_oa()))"},
  };
  for (const auto& k : cases) {
    // Each case is written to its own model file, named "refused-" plus the case name.
    ModelHandle m(modelkit_file(std::string("refused-") + k.name, k.expr));
    ZorProcessor* p = nullptr;
    EXPECT_EQ(zor_processor_create(&p, m.model, &kOff), ZOR_STATUS_MODEL_TYPE_UNSUPPORTED)
        << k.name;
    EXPECT_EQ(p, nullptr);
  }
  // A VAD from an enhancement model.
  ModelHandle enh(passthrough_model(48000, 960, 480));
  ZorVad* vad = nullptr;
  EXPECT_EQ(zor_vad_create(&vad, enh.model, &kOff), ZOR_STATUS_MODEL_TYPE_UNSUPPORTED);
  EXPECT_EQ(vad, nullptr);
}

// Each row sets one variable through ScopedEnv for a single creation. Negative, infinite, NaN,
// non-numeric and trailing-garbage values refuse creation. A value that is not UTF-8 is ignored,
// and surrounding spaces are accepted. destroy runs even after a refusal, when p is null.
TEST(ProcessorApi, MixerEnvironmentErrorsRefuseCreation) {
  ModelHandle m(passthrough_model(48000, 960, 480));
  const struct {
    const char* name;
    const char* value;
    ZorStatusCode want;
  } cases[] = {
      {"ZOR_SMOOTH_MIXER_SMOOTHING_TIME", "-1", ZOR_STATUS_PARAMETER_OUT_OF_RANGE},
      {"ZOR_SMOOTH_MIXER_SMOOTHING_TIME", "inf", ZOR_STATUS_PARAMETER_OUT_OF_RANGE},
      {"ZOR_SMOOTH_MIXER_SMOOTHING_TIME", "nan", ZOR_STATUS_PARAMETER_OUT_OF_RANGE},
      {"ZOR_SMOOTH_MIXER_MAX_DRY_WET", "abc", ZOR_STATUS_PARAMETER_OUT_OF_RANGE},
      {"ZOR_SMOOTH_MIXER_VAD_THRESHOLD_MAX", "0.5x", ZOR_STATUS_PARAMETER_OUT_OF_RANGE},
      {"ZOR_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP", "\xff",
       ZOR_STATUS_SUCCESS},  // not UTF-8: ignored
      {"ZOR_SMOOTH_MIXER_SMOOTHING_TIME", " 0.25 ", ZOR_STATUS_SUCCESS},
  };
  for (const auto& k : cases) {
    zor::test::ScopedEnv env(k.name, k.value);
    ZorProcessor* p = nullptr;
    EXPECT_EQ(zor_processor_create(&p, m.model, &kOff), k.want) << k.name << "=" << k.value;
    zor_processor_destroy(p);
  }
}

// The model is destroyed right after processor creation, and the processor before its two
// contexts, yet initialize, process and every context call still succeed.
TEST(ProcessorApi, ContextsOutliveProcessorAndModel) {
  ZorModel* model = nullptr;
  ModelHandle keep(passthrough_model(16000, 320, 160));  // starts telemetry quietly
  ASSERT_EQ(zor_model_create_from_file(&model, passthrough_model(16000, 320, 160).c_str()),
            ZOR_STATUS_SUCCESS);
  ZorProcessor* p = nullptr;
  ASSERT_EQ(zor_processor_create(&p, model, &kOff), ZOR_STATUS_SUCCESS);
  zor_model_destroy(model);  // the processor keeps its own reference
  ASSERT_EQ(zor_processor_initialize(p, 48000, 512, 0), ZOR_STATUS_SUCCESS);
  std::vector<float> x(512, 0.1f);
  ASSERT_EQ(zor_processor_process(p, x.data(), x.size()), ZOR_STATUS_SUCCESS);
  ZorProcessorContext* ctx = nullptr;
  ZorEnergyVadContext* evad = nullptr;
  ASSERT_EQ(zor_processor_context_create(&ctx, p), ZOR_STATUS_SUCCESS);
  ASSERT_EQ(zor_energy_vad_context_create(&evad, p), ZOR_STATUS_SUCCESS);
  zor_processor_destroy(p);
  size_t d = 0;
  EXPECT_EQ(zor_processor_context_get_audio_delay(ctx, &d), ZOR_STATUS_SUCCESS);
  // Both contexts report the same delay, and it is still readable after the processor is gone.
  EXPECT_EQ(d, 448u + 480u);
  EXPECT_EQ(zor_energy_vad_context_get_prediction_delay(evad, &d), ZOR_STATUS_SUCCESS);
  EXPECT_EQ(d, 448u + 480u);
  // Setting bypass and resetting both contexts also succeed after the processor is destroyed.
  EXPECT_EQ(zor_processor_context_set_parameter(ctx, ZOR_PROCESSOR_PARAMETER_BYPASS, 1.0f),
            ZOR_STATUS_SUCCESS);
  EXPECT_EQ(zor_processor_context_reset(ctx), ZOR_STATUS_SUCCESS);
  EXPECT_EQ(zor_energy_vad_context_reset(evad), ZOR_STATUS_SUCCESS);
  zor_energy_vad_context_destroy(evad);
  zor_processor_context_destroy(ctx);
}

TEST(ProcessorApi, EnergyVadParameters) {
  ModelHandle m(passthrough_model(48000, 960, 480));
  Created c(m.model);
  ASSERT_EQ(zor_processor_initialize(c.p, 48000, 480, 0), ZOR_STATUS_SUCCESS);
  ZorEnergyVadContext* e = nullptr;
  ASSERT_EQ(zor_energy_vad_context_create(&e, c.p), ZOR_STATUS_SUCCESS);
  float v = 0.0f;
  ASSERT_EQ(zor_energy_vad_context_get_parameter(e, ZOR_VAD_PARAMETER_SENSITIVITY, &v),
            ZOR_STATUS_SUCCESS);
  EXPECT_EQ(v, 6.0f);  // built-in defaults without a VadConfig
  ASSERT_EQ(zor_energy_vad_context_get_parameter(e, ZOR_VAD_PARAMETER_SPEECH_HOLD_DURATION, &v),
            ZOR_STATUS_SUCCESS);
  EXPECT_FLOAT_EQ(v, 0.03f);
  // 300 hops of 480 samples at 48000 Hz gives 144000 / 48000 = 3.0 s, the longest hold the rows
  // accept.
  const float max_hold = 300 * 480 / 48000.0f;  // 300 hops
  const struct {
    ZorVadParameter id;
    float value;
    ZorStatusCode want;
  } cases[] = {
      {ZOR_VAD_PARAMETER_SENSITIVITY, 0.5f, ZOR_STATUS_PARAMETER_OUT_OF_RANGE},
      {ZOR_VAD_PARAMETER_SENSITIVITY, 1.0f, ZOR_STATUS_SUCCESS},
      {ZOR_VAD_PARAMETER_SENSITIVITY, 15.0f, ZOR_STATUS_SUCCESS},
      {ZOR_VAD_PARAMETER_SENSITIVITY, 15.5f, ZOR_STATUS_PARAMETER_OUT_OF_RANGE},
      {ZOR_VAD_PARAMETER_SENSITIVITY, kNaN, ZOR_STATUS_PARAMETER_OUT_OF_RANGE},
      {ZOR_VAD_PARAMETER_SPEECH_HOLD_DURATION, max_hold, ZOR_STATUS_SUCCESS},
      {ZOR_VAD_PARAMETER_SPEECH_HOLD_DURATION, max_hold * 1.01f, ZOR_STATUS_PARAMETER_OUT_OF_RANGE},
      {ZOR_VAD_PARAMETER_SPEECH_HOLD_DURATION, -0.01f, ZOR_STATUS_PARAMETER_OUT_OF_RANGE},
      {ZOR_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, 1.0f, ZOR_STATUS_SUCCESS},
      {ZOR_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, 1.01f, ZOR_STATUS_PARAMETER_OUT_OF_RANGE},
      {7, 0.5f, ZOR_STATUS_PARAMETER_OUT_OF_RANGE},
  };
  // The rows show the accepted ranges: sensitivity 1 to 15, hold 0 to 3.0 s (3.03 s is refused),
  // and minimum speech duration up to 1.0 s; id 7 is refused. Ids above 2 are not read back, and
  // an accepted value must read back exactly.
  for (const auto& k : cases) {
    // Sensitivity is read before each set; the read must succeed, but its value is not compared.
    ASSERT_EQ(zor_energy_vad_context_get_parameter(e, ZOR_VAD_PARAMETER_SENSITIVITY, &v),
              ZOR_STATUS_SUCCESS);
    EXPECT_EQ(zor_energy_vad_context_set_parameter(e, k.id, k.value), k.want)
        << k.id << " " << k.value;
    float after = 0.0f;
    if (k.id > 2) continue;
    ASSERT_EQ(zor_energy_vad_context_get_parameter(e, k.id, &after), ZOR_STATUS_SUCCESS);
    if (k.want == ZOR_STATUS_SUCCESS) {
      EXPECT_EQ(after, k.value);
    }
  }
  zor_energy_vad_context_destroy(e);
}

// Creating an energy VAD context makes the model run at enhancement level 0, so detection works.
// Processing keeps succeeding after that context is destroyed.
TEST(ProcessorApi, EnergyVadDetectsSpeechAndKeepsTheModelRunning) {
  ModelHandle m(passthrough_model(16000, 320, 160));
  Created c(m.model);
  ASSERT_EQ(zor_processor_initialize(c.p, 16000, 160, 0), ZOR_STATUS_SUCCESS);
  // Level 0 without an energy VAD: the model does not run, so no detection.
  ASSERT_EQ(
      zor_processor_context_set_parameter(c.ctx, ZOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, 0.0f),
      ZOR_STATUS_SUCCESS);
  ZorEnergyVadContext* e = nullptr;
  ASSERT_EQ(zor_energy_vad_context_create(&e, c.p), ZOR_STATUS_SUCCESS);
  uint8_t speech = 1;
  // Feeds `blocks` blocks of 160 samples of a sine whose phase continues across blocks; amplitude
  // 0 gives silence.
  auto feed = [&](float amplitude, int blocks) {
    for (int k = 0; k < blocks; ++k) {
      std::vector<float> x(160);
      for (size_t i = 0; i < x.size(); ++i) x[i] = amplitude * std::sin(0.3f * float(i + k * 160));
      ASSERT_EQ(zor_processor_process(c.p, x.data(), x.size()), ZOR_STATUS_SUCCESS);
    }
  };
  // Twenty silent blocks must leave no speech detected.
  feed(0.0f, 20);
  ASSERT_EQ(zor_energy_vad_context_is_speech_detected(e, &speech), ZOR_STATUS_SUCCESS);
  EXPECT_EQ(speech, 0);
  feed(0.5f, 50);  // loud: the energy (of the enhanced signal, computed although level is 0)
  ASSERT_EQ(zor_energy_vad_context_is_speech_detected(e, &speech), ZOR_STATUS_SUCCESS);
  EXPECT_EQ(speech, 1);
  ASSERT_EQ(zor_energy_vad_context_reset(e), ZOR_STATUS_SUCCESS);
  ASSERT_EQ(zor_energy_vad_context_is_speech_detected(e, &speech), ZOR_STATUS_SUCCESS);
  EXPECT_EQ(speech, 0);  // cleared at once
  // Destroying the context keeps detection (and the model) running.
  zor_energy_vad_context_destroy(e);
  // Processing must still succeed with no energy VAD context left.
  feed(0.0f, 100);
}

// Termination is requested twice, and both requests succeed. Processing then continues until the
// processor refuses, and the output is compared against the input.
TEST(ProcessorApi, TerminatedSessionPassesTheDelayedInput) {
  ModelHandle m(passthrough_model(16000, 320, 160));
  Created c(m.model);
  ASSERT_EQ(zor_processor_initialize(c.p, 16000, 160, 0), ZOR_STATUS_SUCCESS);
  EXPECT_EQ(zor_processor_terminate_session(c.p), ZOR_STATUS_SUCCESS);
  EXPECT_EQ(zor_processor_terminate_session(c.p), ZOR_STATUS_SUCCESS);
  // Refused once the telemetry thread has handled the termination; until then it succeeds.
  ZorStatusCode s = ZOR_STATUS_SUCCESS;
  std::vector<float> in, out;
  // Polls at most 20000 blocks with a 1 ms pause after each success. `in` keeps every input sample
  // and `out` every sample the call left in the buffer, including the first refused block.
  for (int k = 0; k < 20000 && s == ZOR_STATUS_SUCCESS; ++k) {
    std::vector<float> x(160);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01f * float(in.size() + i));
    in.insert(in.end(), x.begin(), x.end());
    s = zor_processor_process(c.p, x.data(), x.size());
    ASSERT_TRUE(s == ZOR_STATUS_SUCCESS || s == ZOR_STATUS_PROCESSING_NOT_ALLOWED) << s;
    out.insert(out.end(), x.begin(), x.end());
    if (s == ZOR_STATUS_SUCCESS) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(s, ZOR_STATUS_PROCESSING_NOT_ALLOWED);
  // Refused calls carry the input delayed by the audio delay.
  for (int k = 0; k < 5; ++k) {
    std::vector<float> x(160);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01f * float(in.size() + i));
    in.insert(in.end(), x.begin(), x.end());
    ASSERT_EQ(zor_processor_process(c.p, x.data(), x.size()), ZOR_STATUS_PROCESSING_NOT_ALLOWED);
    out.insert(out.end(), x.begin(), x.end());
  }
  // The last 800 samples are the five extra refused blocks, and each must match the input 160
  // samples earlier within 2e-5.
  for (size_t t = out.size() - 800; t < out.size(); ++t)
    ASSERT_NEAR(out[t], in[t - 160], 2e-5f) << t;
}

}  // namespace
