/*
 * Builds and runs the analysis runners. make_analyzer_runner takes the bin count (fft_size / 2 +
 * 1) and window length from the model's AnalysisMetadata, and builds whichever of the two networks
 * the model holds for that geometry. If the build refuses, it returns null and the build's reason
 * goes to `why`. analyze() rebuilds the whole input buffer on every call: whole frames are copied
 * and the rest is zeroed. It then runs the network on the runner's arenas through std::visit.
 * Assemble lays the two heads' outputs out as the ten AnalysisScores.
 */
#include "zor/runners/analyzer.h"

#include <algorithm>

#include "zor/common/check.h"
#include "zor/model/network_params.h"

namespace zor::runners {

namespace {

// Risk scores go in from kRiskClass0 and quality scores from kSpeakerReverb. The layout only holds
// if the risk head fills exactly the indices before kSpeakerReverb and both heads together fit in
// kAnalysisScores.
struct Assemble {
  const ravlet::AnalysisOutput& out;
  AnalysisScores operator()() const {
    AnalysisScores s{};
    for (std::size_t i = 0; i < ravlet::kRiskClasses; ++i) s[kRiskClass0 + i] = out.risk[i];
    // Second head: reverb, loudness, noise, interfering speech a and b, codec, packet loss.
    for (std::size_t i = 0; i < ravlet::kQualityScores; ++i) s[kSpeakerReverb + i] = out.quality[i];
    return s;
  }
};

}  // namespace

// The input buffer holds exactly one window: frames × bins complex values as interleaved floats.
// For example, 257 bins and 100 frames give 51400 floats.
AnalyzerRunner::AnalyzerRunner(std::shared_ptr<const model::LoadedModel> model, RunnerKind kind,
                               Network net, std::size_t bins, std::size_t frames)
    : Runner(model, kind),
      storage_(model->container().persistent_bytes, model->container().stack_bytes,
               model->container().heap_bytes, 2 * bins * frames),
      net_(std::move(net)),
      bins_(bins),
      frames_(frames) {}

// analyze() already overwrites the whole buffer, so this only clears what a previous call left
// behind.
void AnalyzerRunner::reset() noexcept {
  std::fill(storage_.input(), storage_.input() + storage_.input_len(), 0.0f);
}

AnalysisScores AnalyzerRunner::analyze(std::span<const float> window) noexcept {
  ZOR_CHECK(bins_ != 0, "AnalyzerRunner: zero bins per frame");
  // Only whole frames count, capped at frames_. For example, with bins_ = 257 and frames_ = 100, a
  // window of 5200 floats gives 5200 / 514 = 10 frames; 5140 floats are copied and the remaining
  // 60 are dropped.
  const std::size_t given = std::min(window.size() / (2 * bins_), frames_);
  float* input = storage_.input();
  std::copy(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(2 * bins_ * given), input);
  // Zeroing the tail keeps a shorter window from being analysed together with frames left over
  // from an earlier, longer one.
  std::fill(input + 2 * bins_ * given, input + storage_.input_len(), 0.0f);
  const std::span<const float> in(input, storage_.input_len());
  const ravlet::AnalysisOutput out =
      std::visit([&](const auto& net) { return net.forward(in, storage_.arenas()); }, net_);
  return Assemble{out}();
}

std::unique_ptr<Runner> make_analyzer_runner(std::shared_ptr<const model::LoadedModel> model,
                                             RunnerKind kind) {
  return make_analyzer_runner(std::move(model), kind, nullptr);
}

std::unique_ptr<Runner> make_analyzer_runner(std::shared_ptr<const model::LoadedModel> model,
                                             RunnerKind kind, const char** why) {
  const model::ModelContainer& c = model->container();
  const auto* md = std::get_if<model::AnalysisMetadata>(&c.metadata);
  ZOR_CHECK(md != nullptr, "AnalyzerRunner was created with an analysis model");
  // For example, an fft_size of 512 gives 257 bins.
  const std::size_t bins = md->stft.fft_size / 2 + 1, frames = md->window_frames;
  // Stays empty when the chosen network's build rejects its tensors for these bins and frames.
  std::optional<AnalyzerRunner::Network> net;
  if (const auto* r = std::get_if<model::AudioInsightCrnnParams>(&c.network)) {
    const model::AudioInsightCrnnNetwork n = model::audio_insight_crnn_network(*r);
    if (auto built = ravlet::AudioInsightCrnn::build(n.config, n.params, bins, frames, why))
      net.emplace(std::move(*built));
  } else if (const auto* r = std::get_if<model::ObservabilityUnetParams>(&c.network)) {
    const model::ObservabilityUnetNetwork n = model::observability_unet_network(*r);
    if (auto built = ravlet::ObservabilityUnet::build(n.config, n.params, bins, frames, why))
      net.emplace(std::move(*built));
  } else {
    ZOR_CHECK(false, "AnalyzerRunner was created with an analysis model");
  }
  if (!net) return nullptr;
  return std::make_unique<AnalyzerRunner>(std::move(model), kind, std::move(*net), bins, frames);
}

}  // namespace zor::runners
