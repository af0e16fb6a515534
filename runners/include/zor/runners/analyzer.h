#pragma once

// The runner of analysis models: one call over a whole window of spectra gives ten scores from
// the network's two heads. The window is copied into the runner's input buffer (frames x bins
// complex values); the network runs on the runner's arenas and keeps no state.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <variant>

#include "ravlet/arena.h"
#include "ravlet/custom_layers/analysis.h"
#include "zor/runners/runner.h"

namespace zor::runners {

// The ten scores in the order the analysis path reads them.
enum AnalysisScore : std::size_t {
  kRiskClass0 = 0,
  kRiskClass1 = 1,
  kRiskClass2 = 2,
  kSpeakerReverb = 3,
  kSpeakerLoudness = 4,
  kNoise = 5,
  kInterferingSpeechA = 6,
  kInterferingSpeechB = 7,
  kCodecDegradation = 8,
  kPacketLoss = 9,
};
inline constexpr std::size_t kAnalysisScores = 10;
using AnalysisScores = std::array<float, kAnalysisScores>;

class AnalyzerRunner final : public Runner {
 public:
  using Network = std::variant<ravlet::AudioInsightCrnn, ravlet::ObservabilityUnet>;
  AnalyzerRunner(std::shared_ptr<const model::LoadedModel> model, RunnerKind kind, Network net,
                 std::size_t bins, std::size_t frames);

  bool reports_probability() const noexcept override { return false; }
  // Analysis runs over whole windows (analyze); a single frame gives nothing.
  std::optional<float> process(std::span<float>) override { return std::nullopt; }
  void reset() noexcept override;

  std::size_t bins() const noexcept { return bins_; }
  std::size_t frames() const noexcept { return frames_; }
  // `window`: complex values frame after frame, bins() per frame, as interleaved (re, im)
  // floats. Frames beyond frames() are ignored and missing ones are zeros; a remainder of less
  // than one frame is ignored.
  AnalysisScores analyze(std::span<const float> window) noexcept;
  // The runner's arenas, for tests that compare the model's sizes with what a call takes.
  const ravlet::ModelStorage& storage() const noexcept { return storage_; }

 private:
  ravlet::ModelStorage storage_;
  Network net_;
  std::size_t bins_, frames_;
};

// Null when the network's tensors do not fit its geometry or the model's window (the model
// then cannot run); `why`, when given, receives the reason.
std::unique_ptr<Runner> make_analyzer_runner(std::shared_ptr<const model::LoadedModel> model,
                                             RunnerKind kind);
std::unique_ptr<Runner> make_analyzer_runner(std::shared_ptr<const model::LoadedModel> model,
                                             RunnerKind kind, const char** why);

}  // namespace zor::runners
