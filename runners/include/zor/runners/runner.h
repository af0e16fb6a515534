#pragma once

// A runner binds one loaded model to one processing instance and gives the pipeline the same
// per-frame interface whatever network is inside: hand it the spectrum of one STFT frame, get
// the enhanced spectrum back in place and, for networks with a speech head, a probability.
//
// Threads: one thread at a time per runner (the instance's processing thread); the shared
// model behind it may serve several runners at once. process() and reset() never allocate.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zor/model/loaded_model.h"

namespace zor::runners {

// Which instances may own a runner; processors take kEnhancement, VADs kVad, analyzers
// kAnalyzer. kTseEnhancement and kEnrollment are built by the same code but not reachable
// through the public API.
enum class RunnerKind : std::uint8_t {
  kEnhancement = 0,
  kTseEnhancement = 1,
  kVad = 2,
  kAnalyzer = 3,
  kEnrollment = 4,
};

// Drops the oldest frame of a (real plane, imaginary plane) history of `bins` rows of `frames`
// frames each and appends `spectrum` (bins interleaved (re, im) pairs) as the newest: one
// memory move per row, in place.
void push_history(float* planes, std::size_t bins, std::size_t frames,
                  std::span<const float> spectrum) noexcept;

// Writes a network's (1, 2, F, 1) output (real plane, then imaginary plane) into `spectrum` as F
// interleaved (re, im) pairs.
void write_spectrum(const float* planes, std::size_t bins, std::span<float> spectrum) noexcept;

class Runner {
 public:
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Release: drops the storage and the runner's reference to the model.
  virtual ~Runner();

  RunnerKind kind() const noexcept { return kind_; }
  // NUL-terminated; the instance's telemetry label.
  const char* model_id() const noexcept { return model_->id(); }
  const model::ModelMetadata& metadata() const noexcept { return model_->container().metadata; }
  const model::ModelContainer& container() const noexcept { return model_->container(); }
  const std::shared_ptr<const model::LoadedModel>& model() const noexcept { return model_; }

  // Whether process() ever returns a probability. Fixed for a runner's life; the pipeline
  // refuses a mixer that needs one when it is false.
  virtual bool reports_probability() const noexcept = 0;

  // One frame: `spectrum` holds F (re, im) pairs of the model-rate STFT (2F floats), F =
  // fft_size / 2 + 1 of the model. Enhancement kinds overwrite it with the network's output;
  // a VAD leaves it. Returns the frame's speech probability, if the network has one.
  virtual std::optional<float> process(std::span<float> spectrum) = 0;

  // Clears every streaming state: history and recurrent states (a speaker embedding stays).
  virtual void reset() noexcept = 0;

  // Target-speaker runners refuse to process until an embedding is set.
  virtual bool ready() const noexcept { return true; }

  // Target-speaker runners only: the embedding length the model expects (0 for others).
  virtual std::size_t speaker_embedding_size() const noexcept { return 0; }
  // Stores the embedding; false, storing nothing, when its length is not
  // speaker_embedding_size() (always false for other kinds).
  virtual bool set_speaker_embedding(std::span<const float> embedding);
  // The stored embedding, empty when none.
  virtual std::span<const float> speaker_embedding() const noexcept { return {}; }

 protected:
  Runner(std::shared_ptr<const model::LoadedModel> model, RunnerKind kind)
      : model_(std::move(model)), kind_(kind) {}

 private:
  std::shared_ptr<const model::LoadedModel> model_;
  RunnerKind kind_;
};

// Why no runner was built.
enum class RunnerFailure : std::uint8_t {
  kNone,
  // The metadata and network variants never go together.
  kUnsupportedPairing,
  // A valid pairing whose network this build cannot run yet.
  kNetworkUnavailable,
  // A valid pairing whose network the runner cannot use (weights of the wrong shape, sizes
  // it cannot hold); checked when the runner is built, not at load.
  kInvalidNetwork,
};

struct RunnerOutcome {
  std::unique_ptr<Runner> runner;  // set on success
  RunnerFailure failure = RunnerFailure::kNone;
};

// The runner kind a metadata / network pairing selects, if any.
std::optional<RunnerKind> runner_kind_for(model::MetadataKind metadata,
                                          model::NetworkKind network) noexcept;

// Builds the runner the model's pairing selects.
RunnerOutcome create_runner(std::shared_ptr<const model::LoadedModel> model);

// Loads a model file, then builds its runner and runs it on a few frames of silence with
// invariant failures turned into a refusal (kModelInvalid, the failed invariant as detail).
// Contents that decode and pass the sanity checks but that the network still cannot run with
// (arena sizes too small for it, ...) are refused at load, never at processor creation or in
// an audio call. Networks this build has no runner for are not tried.
model::LoadOutcome load_and_try(const char* path);

// The runner classes of the networks, one per network kind. A network whose factory is null
// cannot run in this build (kNetworkUnavailable). Adding a network means adding its runner
// class and its entry in select.cpp; nothing above the runners changes. A factory returns null
// for a model its runner cannot use (kInvalidNetwork).
using RunnerFactory = std::unique_ptr<Runner> (*)(std::shared_ptr<const model::LoadedModel> model,
                                                  RunnerKind kind);
RunnerFactory runner_factory(model::NetworkKind network) noexcept;

}  // namespace zor::runners
