// The analysis functions of the C API: pair creation and its refusals, the halves' independent
// lifetimes, and session termination.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "analysis_files.h"
#include "model_files.h"
#include "zor.h"

namespace {

using zor::test::ModelHandle;

// Owns a collector and an analyzer created from one model and destroys both on scope exit. It uses
// EXPECT because a constructor cannot end the test early. Both handles start null, so after a
// failed create the destructor still calls destroy functions, which accept null as tested below.
struct ApiPair {
  explicit ApiPair(const ZorModel* model) {
    EXPECT_EQ(zor_analyzer_pair_create(&collector, &analyzer, model), ZOR_STATUS_SUCCESS);
  }
  ~ApiPair() {
    zor_collector_destroy(collector);
    zor_analyzer_destroy(analyzer);
  }
  ZorCollector* collector = nullptr;
  ZorAnalyzer* analyzer = nullptr;
};

// True when all seven scores lie in [0, 1]; the negated range test makes NaN count as out of
// range.
bool in_unit_range(const ZorAnalysisResult& r) {
  for (float v : {r.risk_score, r.speaker_reverb, r.speaker_loudness, r.interfering_speech, r.noise,
                  r.codec_degradation, r.packet_loss}) {
    if (!(v >= 0.0f && v <= 1.0f)) return false;
  }
  return true;
}

TEST(AnalysisApi, PairCreationRefusesNullsAndModelsOfOtherKinds) {
  ModelHandle analysis(zor::test::analysis_model("unet"));
  ZorCollector* c = nullptr;
  ZorAnalyzer* a = nullptr;
  // Each call makes one argument null and keeps the other two valid, so every argument is checked
  // on its own.
  EXPECT_EQ(zor_analyzer_pair_create(nullptr, &a, analysis.model), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_analyzer_pair_create(&c, nullptr, analysis.model), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_analyzer_pair_create(&c, &a, nullptr), ZOR_STATUS_NULL_POINTER);
  ModelHandle enhancement(zor::test::passthrough_model(16000, 32, 16));
  ModelHandle vad(
      zor::test::modelkit_file("api-analysis-dfn-vad", "E.every_variant()[\"dfn-vad\"]"));
  // Both an enhancement model and a VAD model are refused, and the out-pointers stay null after
  // each refusal.
  for (const ZorModel* m : {enhancement.model, vad.model}) {
    EXPECT_EQ(zor_analyzer_pair_create(&c, &a, m), ZOR_STATUS_MODEL_TYPE_UNSUPPORTED);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(a, nullptr);
  }
  // And the other way round: an analysis model makes no processor.
  ZorProcessor* p = nullptr;
  // Processor creation refuses the analysis model even with a null telemetry config.
  EXPECT_EQ(zor_processor_create(&p, analysis.model, nullptr), ZOR_STATUS_MODEL_TYPE_UNSUPPORTED);
  // Null handles everywhere else.
  ZorAnalysisResult r;
  float x = 0.0f;
  EXPECT_EQ(zor_collector_initialize(nullptr, 16000, 32, 0), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_collector_buffer(nullptr, &x, 1), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_analyzer_analyze_buffered(nullptr, &r), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_analyzer_reset(nullptr), ZOR_STATUS_NULL_POINTER);
  EXPECT_EQ(zor_analyzer_terminate_session(nullptr), ZOR_STATUS_NULL_POINTER);
  zor_collector_destroy(nullptr);
  zor_analyzer_destroy(nullptr);
}

// Runs twice: once destroying the collector before the analyzer, once the analyzer before the
// collector.
TEST(AnalysisApi, EachHalfOutlivesTheOtherAndTheModelHandle) {
  for (bool collector_first : {true, false}) {
    SCOPED_TRACE(collector_first);
    ZorCollector* c = nullptr;
    ZorAnalyzer* a = nullptr;
    {
      // The model handle is released at the end of this block, before either half is initialized
      // or used.
      ModelHandle m(zor::test::analysis_model("crnn"));
      ASSERT_EQ(zor_analyzer_pair_create(&c, &a, m.model), ZOR_STATUS_SUCCESS);
    }
    ASSERT_EQ(zor_collector_initialize(c, 16000, 160, 0), ZOR_STATUS_SUCCESS);
    std::vector<float> x(160);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.2f * std::sin(0.1f * static_cast<float>(i));
    EXPECT_EQ(zor_collector_buffer(c, nullptr, 160), ZOR_STATUS_NULL_POINTER);
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(zor_collector_buffer(c, x.data(), x.size()), ZOR_STATUS_SUCCESS);
    ZorAnalysisResult r{};
    // After the collector is gone, analysis still succeeds with scores in range; after the
    // analyzer is gone, buffering still succeeds.
    if (collector_first) {
      zor_collector_destroy(c);
      ASSERT_EQ(zor_analyzer_analyze_buffered(a, &r), ZOR_STATUS_SUCCESS);
      EXPECT_TRUE(in_unit_range(r));
      zor_analyzer_destroy(a);
    } else {
      zor_analyzer_destroy(a);
      EXPECT_EQ(zor_collector_buffer(c, x.data(), x.size()), ZOR_STATUS_SUCCESS);
      zor_collector_destroy(c);
    }
  }
}

TEST(AnalysisApi, AfterTheSessionEndsAnalysisIsRefusedAndTheResultUntouched) {
  ModelHandle m(zor::test::analysis_model("unet"));
  ApiPair p(m.model);
  ZorAnalysisResult r{};
  ASSERT_EQ(zor_analyzer_analyze_buffered(p.analyzer, &r), ZOR_STATUS_SUCCESS);
  EXPECT_TRUE(in_unit_range(r));
  EXPECT_EQ(zor_analyzer_analyze_buffered(p.analyzer, nullptr), ZOR_STATUS_NULL_POINTER);
  ASSERT_EQ(zor_analyzer_terminate_session(p.analyzer), ZOR_STATUS_SUCCESS);
  // A second terminate on the same analyzer also succeeds.
  ASSERT_EQ(zor_analyzer_terminate_session(p.analyzer), ZOR_STATUS_SUCCESS);
  // The telemetry thread handles the termination; from then on nothing is analysed.
  ZorAnalysisResult after{-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
  ZorStatusCode s = ZOR_STATUS_SUCCESS;
  // Polls at most 20000 times with a 1 ms pause after each success, about 20 s in all, since
  // refusal starts only once the telemetry thread has acted. risk_score is set to -1 before each
  // call, so the final check shows the refused call wrote nothing to the result.
  for (int i = 0; i < 20000 && s == ZOR_STATUS_SUCCESS; ++i) {
    after.risk_score = -1.0f;
    s = zor_analyzer_analyze_buffered(p.analyzer, &after);
    if (s == ZOR_STATUS_SUCCESS) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(s, ZOR_STATUS_PROCESSING_NOT_ALLOWED);
  EXPECT_EQ(after.risk_score, -1.0f);
  // The collector is not part of the session: it keeps collecting.
  ASSERT_EQ(zor_collector_initialize(p.collector, 16000, 32, 1), ZOR_STATUS_SUCCESS);
  float x[32] = {};
  EXPECT_EQ(zor_collector_buffer(p.collector, x, 32), ZOR_STATUS_SUCCESS);
}

}  // namespace
