#pragma once

// The runner of Passthrough models: no network, the spectrum comes back bit-identical and no
// speech probability is reported. The STFT round trip around it is what such a model does.

#include "zor/runners/runner.h"

namespace zor::runners {

class PassthroughRunner final : public Runner {
 public:
  PassthroughRunner(std::shared_ptr<const model::LoadedModel> model, RunnerKind kind)
      : Runner(std::move(model), kind) {}

  bool reports_probability() const noexcept override { return false; }
  std::optional<float> process(std::span<float>) override { return std::nullopt; }
  void reset() noexcept override {}
};

std::unique_ptr<Runner> make_passthrough_runner(std::shared_ptr<const model::LoadedModel> model,
                                                RunnerKind kind);

}  // namespace zor::runners
