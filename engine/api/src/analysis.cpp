// Analysis pairs: the collector for the audio thread and the analyzer for any other thread.

#include <memory>

#include "handles.h"
#include "zor/runners/runner.h"

// The size and the offset of packet_loss must match between the API's result struct and the
// engine's, so a change to either layout fails the build instead of silently mismatching the
// fields copied out of analyze below.
static_assert(sizeof(ZorAnalysisResult) == sizeof(zp::AnalysisResult) &&
              offsetof(ZorAnalysisResult, packet_loss) ==
                  offsetof(zp::AnalysisResult, packet_loss));

extern "C" ZorStatusCode zor_analyzer_pair_create(ZorCollector** collector, ZorAnalyzer** analyzer,
                                                  const ZorModel* model) {
  // All three pointers are checked before anything is built, and *collector and *analyzer are
  // written only on full success, so a failed call leaves the caller's pointers as they were.
  if (collector == nullptr || analyzer == nullptr || model == nullptr)
    return ZOR_STATUS_NULL_POINTER;
  // Another kind of model never builds its runner here.
  if (model->model->container().metadata_kind() != zm::MetadataKind::kAnalysis)
    return ZOR_STATUS_MODEL_TYPE_UNSUPPORTED;
  zr::RunnerOutcome runner = zr::create_runner(model->model);
  // A model whose metadata says analysis can still yield no runner; that case is reported with the
  // same status as a model of the wrong kind.
  if (!runner.runner) return ZOR_STATUS_MODEL_TYPE_UNSUPPORTED;
  std::unique_ptr<zp::Collector> c;
  std::unique_ptr<zp::Analyzer> a;
  // c and a are filled only when the pair is created; the runner is moved in, so on failure
  // nothing is left for this function to release.
  const zp::Status s = zp::create_analysis_pair(std::move(runner.runner), true, &c, &a);
  // code() converts the engine status value for value into the API code.
  if (s != zp::Status::kSuccess) return code(s);
  *collector = new ZorCollector{std::move(c)};
  *analyzer = new ZorAnalyzer{std::move(a)};
  return ZOR_STATUS_SUCCESS;
}

extern "C" void zor_collector_destroy(ZorCollector* collector) { delete collector; }

extern "C" ZorStatusCode zor_collector_initialize(ZorCollector* collector, uint32_t sample_rate,
                                                  size_t block_size, uint8_t variable_block_size) {
  if (collector == nullptr) return ZOR_STATUS_NULL_POINTER;
  // Any nonzero byte means variable block size, so 1 and 2 both pass true.
  return code(collector->collector->initialize(sample_rate, block_size, variable_block_size != 0));
}

extern "C" ZorStatusCode zor_collector_buffer(ZorCollector* collector, const float* audio,
                                              size_t num_samples) {
  if (collector == nullptr || audio == nullptr) return ZOR_STATUS_NULL_POINTER;
  // The span covers num_samples floats starting at audio; zero samples with a non-null pointer
  // passes the checks here.
  return code(collector->collector->buffer({audio, num_samples}));
}

extern "C" void zor_analyzer_destroy(ZorAnalyzer* analyzer) { delete analyzer; }

extern "C" ZorStatusCode zor_analyzer_analyze_buffered(ZorAnalyzer* analyzer,
                                                       ZorAnalysisResult* out) {
  if (analyzer == nullptr || out == nullptr) return ZOR_STATUS_NULL_POINTER;
  // Filled by analyze and copied field by field into the caller's struct only on success, in the
  // order the static_assert above keeps in step with the layout.
  zp::AnalysisResult r;
  const zp::Status s = analyzer->analyzer->analyze(&r);
  if (s != zp::Status::kSuccess) return code(s);
  *out =
      ZorAnalysisResult{r.risk_score, r.speaker_reverb,    r.speaker_loudness, r.interfering_speech,
                        r.noise,      r.codec_degradation, r.packet_loss};
  return ZOR_STATUS_SUCCESS;
}

extern "C" ZorStatusCode zor_analyzer_reset(ZorAnalyzer* analyzer) {
  if (analyzer == nullptr) return ZOR_STATUS_NULL_POINTER;
  // Only requests the reset and always reports success.
  analyzer->analyzer->request_reset();
  return ZOR_STATUS_SUCCESS;
}

extern "C" ZorStatusCode zor_analyzer_terminate_session(ZorAnalyzer* analyzer) {
  if (analyzer == nullptr) return ZOR_STATUS_NULL_POINTER;
  analyzer->analyzer->terminate_session();
  return ZOR_STATUS_SUCCESS;
}
