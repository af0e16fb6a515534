/*
 * Builds a PassthroughRunner of the requested kind around the loaded model.
 */
#include "zor/runners/passthrough.h"

namespace zor::runners {

std::unique_ptr<Runner> make_passthrough_runner(std::shared_ptr<const model::LoadedModel> model,
                                                RunnerKind kind) {
  return std::make_unique<PassthroughRunner>(std::move(model), kind);
}

}  // namespace zor::runners
