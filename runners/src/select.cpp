// Runner selection: the metadata variant and the network variant together choose the runner
// kind; the network variant chooses the runner class.

#include "zor/runners/analyzer.h"
#include "zor/runners/dfn.h"
#include "zor/runners/enrollment.h"
#include "zor/runners/fast_enhancer.h"
#include "zor/runners/passthrough.h"
#include "zor/runners/runner.h"

namespace zor::runners {

using model::MetadataKind;
using model::NetworkKind;

// Returns a runner kind only for the metadata and network pairs listed here.
std::optional<RunnerKind> runner_kind_for(MetadataKind metadata, NetworkKind network) noexcept {
  switch (metadata) {
    case MetadataKind::kEnhancement:
    case MetadataKind::kLegacyEnhancement:
      // Enhancement metadata, legacy or current, accepts three networks.
      if (network == NetworkKind::kDfn || network == NetworkKind::kFastEnhancer ||
          network == NetworkKind::kPassthrough)
        return RunnerKind::kEnhancement;
      break;
    case MetadataKind::kTseEnhancement:
      // Target-speaker enhancement is only offered for the Dfn network.
      if (network == NetworkKind::kDfn) return RunnerKind::kTseEnhancement;
      break;
    case MetadataKind::kVad:
      if (network == NetworkKind::kDfnVad) return RunnerKind::kVad;
      break;
    case MetadataKind::kAnalysis:
      if (network == NetworkKind::kAudioInsightCrnn || network == NetworkKind::kObservabilityUnet)
        return RunnerKind::kAnalyzer;
      break;
    case MetadataKind::kEnrollment:
      if (network == NetworkKind::kTitaNet) return RunnerKind::kEnrollment;
      break;
  }
  // Any other combination, including a metadata value the switch does not list, means no runner.
  return std::nullopt;
}

// Picks the factory from the network alone; the kind chosen by runner_kind_for is passed to it
// separately.
RunnerFactory runner_factory(NetworkKind network) noexcept {
  switch (network) {
    case NetworkKind::kPassthrough:
      return make_passthrough_runner;
    case NetworkKind::kFastEnhancer:
      return make_fast_enhancer_runner;
    case NetworkKind::kDfn:
      return make_dfn_runner;
    case NetworkKind::kDfnVad:
      return make_vad_runner;
    case NetworkKind::kTitaNet:
      return make_enrollment_runner;
    case NetworkKind::kAudioInsightCrnn:
    case NetworkKind::kObservabilityUnet:
      return make_analyzer_runner;
  }
  // Reached only for a network value outside the listed enumerators.
  return nullptr;
}

// Checks the pairing first, then looks up a factory, then calls it; each step has its own failure
// code, so callers can tell an unsupported pairing from an unavailable network or a rejected one.
RunnerOutcome create_runner(std::shared_ptr<const model::LoadedModel> model) {
  const model::ModelContainer& c = model->container();
  const std::optional<RunnerKind> kind = runner_kind_for(c.metadata_kind(), c.network_kind());
  if (!kind) return {nullptr, RunnerFailure::kUnsupportedPairing};
  const RunnerFactory factory = runner_factory(c.network_kind());
  if (factory == nullptr) return {nullptr, RunnerFailure::kNetworkUnavailable};
  // The model is moved into the factory, so `c` must not be used after this call.
  std::unique_ptr<Runner> runner = factory(std::move(model), *kind);
  // A factory may return null for a model it refuses.
  if (!runner) return {nullptr, RunnerFailure::kInvalidNetwork};
  return {std::move(runner), RunnerFailure::kNone};
}

}  // namespace zor::runners
