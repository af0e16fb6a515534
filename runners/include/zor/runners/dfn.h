#pragma once

// The runners of the deep-filtering networks: `VadRunner` (DfnVad: one speech probability per
// frame, the spectrum untouched), `DfnRunner` (Dfn enhancement, with the VAD head's
// probability when the network has one) and `TseEnhancementRunner` (Dfn conditioned on a
// speaker embedding). Each keeps the frame history in its model storage's input buffer and
// runs its network on its own arenas.

#include <vector>

#include "ravlet/arena.h"
#include "ravlet/custom_layers/dfn.h"
#include "zor/runners/runner.h"

namespace zor::runners {

class VadRunner final : public Runner {
 public:
  VadRunner(std::shared_ptr<const model::LoadedModel> model, RunnerKind kind);

  bool reports_probability() const noexcept override { return true; }
  std::optional<float> process(std::span<float> spectrum) override;
  void reset() noexcept override;

 private:
  ravlet::ModelStorage storage_;
  ravlet::DfnVad net_;
  ravlet::Tensor history_;  // (1, 2, F, K) over the storage's input buffer
};

class DfnRunner : public Runner {
 public:
  DfnRunner(std::shared_ptr<const model::LoadedModel> model, RunnerKind kind);

  bool reports_probability() const noexcept override { return net_.config().vad.has_value(); }
  std::optional<float> process(std::span<float> spectrum) override;
  void reset() noexcept override;

 protected:
  ravlet::ModelStorage storage_;
  ravlet::Dfn net_;
  ravlet::Tensor history_;
};

// Refuses to process until an embedding of the network's speaker-embedding length is set;
// a reset keeps the embedding.
class TseEnhancementRunner final : public DfnRunner {
 public:
  TseEnhancementRunner(std::shared_ptr<const model::LoadedModel> model, RunnerKind kind);

  bool ready() const noexcept override { return !embedding_.empty(); }
  std::size_t speaker_embedding_size() const noexcept override {
    return net_.speaker_embedding_size();
  }
  bool set_speaker_embedding(std::span<const float> embedding) override;
  std::span<const float> speaker_embedding() const noexcept override { return embedding_; }

 private:
  std::vector<float> embedding_;
};

std::unique_ptr<Runner> make_vad_runner(std::shared_ptr<const model::LoadedModel> model,
                                        RunnerKind kind);
// DfnRunner for enhancement models, TseEnhancementRunner for target-speaker ones.
std::unique_ptr<Runner> make_dfn_runner(std::shared_ptr<const model::LoadedModel> model,
                                        RunnerKind kind);

}  // namespace zor::runners
