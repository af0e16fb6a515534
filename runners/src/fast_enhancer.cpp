/*
 * Wraps a FastEnhancer network as a runner that enhances one complex spectrum frame per call. The
 * constructor takes the FastEnhancer parameters from the model container and sizes the storage
 * arenas from the container's byte counts plus a history of 2·bins·frames floats. It then builds
 * the network into persistent storage and views the input area as a 1×2×F×T tensor. Each process()
 * shifts the new frame into that history, runs the network over it and overwrites the spectrum
 * with the output. reset() zeroes the history and the network's own state.
 */
#include "zor/runners/fast_enhancer.h"

#include <variant>

#include "ravlet/ops.h"
#include "zor/common/check.h"
#include "zor/model/network_params.h"

namespace zor::runners {

namespace {

// Stops with a check failure unless the model's network variant holds FastEnhancerParams, so later
// code can dereference the record freely.
const model::FastEnhancerParams& record_of(const model::LoadedModel& model) {
  const auto* record = std::get_if<model::FastEnhancerParams>(&model.container().network);
  ZOR_CHECK(record != nullptr,
            "EnhancementRunner new was created with either a Dfn or FastEnhancer model");
  return *record;
}

std::size_t history_len(const model::FastEnhancerParams& r) {
  // Floats in the input history: two planes (real, imaginary), each with fft_size/2+1 bins by
  // `frames` columns; fft_size 512 and 4 frames give 2·257·4 = 2056.
  return 2 * (r.hyper.fft_size / 2 + 1) * r.hyper.frames;
}

}  // namespace

FastEnhancerRunner::FastEnhancerRunner(std::shared_ptr<const model::LoadedModel> model,
                                       RunnerKind kind)
    : Runner(model, kind),
      storage_(model->container().persistent_bytes, model->container().stack_bytes,
               model->container().heap_bytes, history_len(record_of(*model))),
      net_(ravlet::FastEnhancer::build(model::fast_enhancer_params(record_of(*model)),
                                       storage_.persistent())) {
  const std::size_t F = net_.config().bins(), T = net_.config().frames;
  // The history tensor borrows the storage's input area, whose layout is the one push_history
  // writes: the whole real plane, then the imaginary plane.
  history_ = ravlet::Tensor::borrow(storage_.input(), 2 * F * T, {1, 2, F, T});
}

std::optional<float> FastEnhancerRunner::process(std::span<float> spectrum) {
  const std::size_t F = net_.config().bins(), T = net_.config().frames;
  ZOR_CHECK(spectrum.size() == 2 * F, "FastEnhancer runner: spectrum length mismatch");
  push_history(storage_.input(), F, T, spectrum);
  const ravlet::Tensor y = net_.forward(history_, storage_.arenas());
  write_spectrum(y.data(), F, spectrum);
  // The spectrum is enhanced in place, so this runner never returns an extra value.
  return std::nullopt;
}

void FastEnhancerRunner::reset() noexcept {
  ravlet::fill(history_, 0.0f);
  net_.reset();
}

std::unique_ptr<Runner> make_fast_enhancer_runner(std::shared_ptr<const model::LoadedModel> model,
                                                  RunnerKind kind) {
  return std::make_unique<FastEnhancerRunner>(std::move(model), kind);
}

}  // namespace zor::runners
