// The trial run behind load_and_try. The arenas' sizes come from the file and the engine only
// learns what a network needs by running it, so the first run happens here, under a
// TrialScope, on a runner that is thrown away afterwards.

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "zor/common/check.h"
#include "zor/runners/runner.h"

namespace zor::runners {

namespace {

constexpr int kTrialFrames = 2;

std::optional<std::string> try_run(const std::shared_ptr<const model::LoadedModel>& model) {
  const model::ModelContainer& c = model->container();
  const std::optional<RunnerKind> kind = runner_kind_for(c.metadata_kind(), c.network_kind());
  if (!kind || runner_factory(c.network_kind()) == nullptr) return std::nullopt;
  detail::TrialScope scope;
  try {
    RunnerOutcome outcome = create_runner(model);
    // A factory may decline a model it checks itself (enrollment); its users report why.
    if (!outcome.runner) return std::nullopt;
    Runner& runner = *outcome.runner;
    if (const std::size_t n = runner.speaker_embedding_size(); n > 0) {
      const std::vector<float> embedding(n, 0.0f);
      runner.set_speaker_embedding(embedding);
    }
    std::vector<float> spectrum(2 * (c.stft().fft_size / 2 + 1));
    for (int i = 0; i < kTrialFrames; ++i) {
      std::fill(spectrum.begin(), spectrum.end(), 0.0f);
      runner.process(spectrum);
    }
  } catch (const detail::TrialFailure& f) {
    return std::string("the network cannot run with this file's contents: ") + f.what();
  } catch (const std::bad_alloc&) {
    return std::string("the network cannot run with this file's contents: out of memory");
  }
  return std::nullopt;
}

}  // namespace

model::LoadOutcome load_and_try(const char* path) {
  model::LoadOutcome outcome = model::load_model_file(path);
  if (!outcome.model) return outcome;
  if (std::optional<std::string> reason = try_run(outcome.model)) {
    model::LoadOutcome refused;
    refused.failure = model::LoadFailure::kModelInvalid;
    refused.detail = std::move(*reason);
    return refused;
  }
  return outcome;
}

}  // namespace zor::runners
