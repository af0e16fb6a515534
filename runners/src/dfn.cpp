/*
 * Runs the deep-filtering networks frame by frame. Each runner's ModelStorage input buffer holds a
 * sliding history of df_order frames as a real plane and an imaginary plane, viewed as a (1, 2,
 * bins, df_order) tensor. process() first pushes the new frame into that history and then runs
 * forward on the runner's arenas. reset() zeros the history and the network's own state.
 * TseEnhancementRunner reuses DfnRunner's processing unchanged and adds a stored speaker embedding
 * that it hands to the network.
 */
#include "zor/runners/dfn.h"

#include <variant>

#include "ravlet/ops.h"
#include "zor/common/check.h"
#include "zor/model/network_params.h"

namespace zor::runners {

namespace {

// Fails a check, instead of returning null, when the model's network record is not of the expected
// type.
template <typename Record>
const Record& record_of(const model::LoadedModel& model, const char* message) {
  const auto* record = std::get_if<Record>(&model.container().network);
  ZOR_CHECK(record != nullptr, message);
  return *record;
}

const model::DfnVadParams& vad_record(const model::LoadedModel& model) {
  return record_of<model::DfnVadParams>(model, "VadRunner new was created with a DfnVad model");
}

const model::DfnParams& dfn_record(const model::LoadedModel& model) {
  return record_of<model::DfnParams>(
      model, "EnhancementRunner new was created with either a Dfn or FastEnhancer model");
}

// Two planes × bins × df_order. For example, an fft_size of 960 gives 481 bins, and a df_order of
// 5 gives 4810 floats.
std::size_t history_len(const model::DfnCommon& c) { return 2 * (c.fft_size / 2 + 1) * c.df_order; }

// The tensor borrows the storage's input buffer and owns no memory, so it stays valid only as long
// as `storage`.
ravlet::Tensor history_view(ravlet::ModelStorage& storage, std::size_t bins, std::size_t frames) {
  return ravlet::Tensor::borrow(storage.input(), 2 * bins * frames, {1, 2, bins, frames});
}

}  // namespace

// ---- VadRunner ---------------------------------------------------------------------------

VadRunner::VadRunner(std::shared_ptr<const model::LoadedModel> model, RunnerKind kind)
    : Runner(model, kind),
      storage_(model->container().persistent_bytes, model->container().stack_bytes,
               model->container().heap_bytes, history_len(vad_record(*model).common)),
      net_(
          ravlet::DfnVad::build(model::dfn_vad_params(vad_record(*model)), storage_.persistent())) {
  // This runs in the body because it needs net_.config(). Its size, 2 × bins × df_order, must
  // match the buffer length that history_len computed from the record.
  history_ = history_view(storage_, net_.config().bins(), net_.config().df_order);
}

std::optional<float> VadRunner::process(std::span<float> spectrum) {
  // Pushing first makes the current frame the newest column the network sees. The caller's
  // spectrum is only read.
  push_history(storage_.input(), net_.config().bins(), net_.config().df_order, spectrum);
  return net_.forward(history_, storage_.arenas());
}

void VadRunner::reset() noexcept {
  ravlet::fill(history_, 0.0f);
  net_.reset();
}

// ---- DfnRunner ---------------------------------------------------------------------------

DfnRunner::DfnRunner(std::shared_ptr<const model::LoadedModel> model, RunnerKind kind)
    : Runner(model, kind),
      storage_(model->container().persistent_bytes, model->container().stack_bytes,
               model->container().heap_bytes, history_len(dfn_record(*model).common)),
      net_(ravlet::Dfn::build(model::dfn_params(dfn_record(*model)), storage_.persistent())) {
  history_ = history_view(storage_, net_.config().bins(), net_.config().df_order);
}

std::optional<float> DfnRunner::process(std::span<float> spectrum) {
  const std::size_t F = net_.config().bins();
  push_history(storage_.input(), F, net_.config().df_order, spectrum);
  std::optional<float> probability;
  // The probability starts empty, and forward() may fill it. It is returned as forward() leaves
  // it.
  const ravlet::Tensor y = net_.forward(history_, storage_.arenas(), &probability);
  // The caller's frame is overwritten in place with the enhanced planes, interleaved back into
  // (re, im) pairs.
  write_spectrum(y.data(), F, spectrum);
  return probability;
}

// The speaker embedding is not touched here, and TseEnhancementRunner does not override this
// method, so a reset keeps it.
void DfnRunner::reset() noexcept {
  ravlet::fill(history_, 0.0f);
  net_.reset();
}

// ---- TseEnhancementRunner ----------------------------------------------------------------

TseEnhancementRunner::TseEnhancementRunner(std::shared_ptr<const model::LoadedModel> model,
                                           RunnerKind kind)
    : DfnRunner(std::move(model), kind) {
  // A Dfn network without speaker conditioning reports size 0, and that fails this check.
  ZOR_CHECK(net_.speaker_embedding_size() > 0, "TseEnhancementRunner was created with a Dfn model");
}

bool TseEnhancementRunner::set_speaker_embedding(std::span<const float> embedding) {
  // On a wrong length the call stores nothing, and any embedding set earlier stays in force.
  if (embedding.size() != net_.speaker_embedding_size()) return false;
  embedding_.assign(embedding.begin(), embedding.end());
  // The network gets the runner-owned copy in embedding_, not the caller's span.
  net_.set_speaker_embedding(embedding_, storage_.arenas());
  return true;
}

std::unique_ptr<Runner> make_vad_runner(std::shared_ptr<const model::LoadedModel> model,
                                        RunnerKind kind) {
  return std::make_unique<VadRunner>(std::move(model), kind);
}

std::unique_ptr<Runner> make_dfn_runner(std::shared_ptr<const model::LoadedModel> model,
                                        RunnerKind kind) {
  // The kind alone chooses the class. Both classes read a Dfn record.
  if (kind == RunnerKind::kTseEnhancement)
    return std::make_unique<TseEnhancementRunner>(std::move(model), kind);
  return std::make_unique<DfnRunner>(std::move(model), kind);
}

}  // namespace zor::runners
