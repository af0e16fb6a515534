#pragma once

// The runner of FastEnhancer models: the frame history in the runner's model storage, the
// network on the runner's arenas, no speech probability.

#include "ravlet/arena.h"
#include "ravlet/custom_layers/fast_enhancer.h"
#include "zor/runners/runner.h"

namespace zor::runners {

class FastEnhancerRunner final : public Runner {
 public:
  FastEnhancerRunner(std::shared_ptr<const model::LoadedModel> model, RunnerKind kind);

  bool reports_probability() const noexcept override { return false; }
  std::optional<float> process(std::span<float> spectrum) override;
  void reset() noexcept override;

 private:
  ravlet::ModelStorage storage_;
  ravlet::FastEnhancer net_;
  ravlet::Tensor history_;  // (1, 2, F, T) over the storage's input buffer
};

std::unique_ptr<Runner> make_fast_enhancer_runner(std::shared_ptr<const model::LoadedModel> model,
                                                  RunnerKind kind);

}  // namespace zor::runners
