/*
 * Turns a whole utterance into a TitaNet speaker embedding. model_error checks everything the
 * constructor would otherwise stop on with a failed check: the metadata and network pairing, the
 * mel bins against the STFT bins, the four sizes, whether the arenas can hold max_frames, and the
 * TitaNet tensor shapes. For that reason make_enrollment_runner and enroll_speaker call it before
 * constructing anything. embed() validates the frame count, copies the spectra into the input
 * buffer, runs the network on the runner's arenas and copies the embedding into a vector.
 * enroll_speaker checks the target runner before spending a forward pass.
 */
#include "zor/runners/enrollment.h"

#include <algorithm>
#include <string>
#include <variant>

#include "zor/common/check.h"
#include "zor/model/network_params.h"

namespace zor::runners {

namespace {

// This is the alignment each arena allocation may pad up to. That padding is why the required
// sizes below add one kArenaAlign per allocation.
constexpr std::size_t kArenaAlign = 64;
// Arena allocations of one forward step: the heap holds three buffers, the stack at most four
// slots; each may need up to one alignment step of padding.
constexpr std::size_t kHeapAllocations = 3;
constexpr std::size_t kStackAllocations = 4;

const model::EnrollmentMetadata* metadata_of(const model::LoadedModel& model) {
  return std::get_if<model::EnrollmentMetadata>(&model.container().metadata);
}

const model::TitaNetParams& titanet_record(const model::LoadedModel& model) {
  const auto* record = std::get_if<model::TitaNetParams>(&model.container().network);
  ZOR_CHECK(record != nullptr && metadata_of(model) != nullptr,
            "EnrollmentRunner was created with a TitaNet model");
  return *record;
}

// The metadata of a model the runner may be built from (checked with the network).
const model::EnrollmentMetadata& checked_metadata(const model::LoadedModel& model) {
  // Called only for its check, which requires both the TitaNet record and the Enrollment metadata.
  titanet_record(model);
  return *metadata_of(model);
}

std::size_t input_len(const model::LoadedModel& model) {
  const model::EnrollmentMetadata& m = checked_metadata(model);
  // max_frames × 2 × bins. For example, 1000 frames with an fft_size of 512 (257 bins) gives
  // 514000 floats.
  return static_cast<std::size_t>(m.sizes[0]) * 2 * (m.stft.fft_size / 2 + 1);
}

std::string str(std::uint64_t v) { return std::to_string(v); }

}  // namespace

std::string EnrollmentRunner::model_error(const model::LoadedModel& model) {
  const model::EnrollmentMetadata* meta = metadata_of(model);
  const auto* record = std::get_if<model::TitaNetParams>(&model.container().network);
  if (meta == nullptr || record == nullptr)
    return "enrollment needs an Enrollment model with a TitaNet network";
  const std::uint64_t bins = meta->stft.fft_size / 2 + 1;
  // The filter bank's first dimension must be the number of STFT bins the frames will carry.
  const std::uint64_t mel_bins = record->mel_filter_bank.dim(0);
  if (mel_bins != bins)
    return "the mel filter bank takes " + str(mel_bins) + " bins, the model's STFT gives " +
           str(bins);
  // The sizes are unpacked in metadata order: max_frames, min_frames, embedding_size, reserved.
  const auto [max_frames, min_frames, embedding_size, reserved] = meta->sizes;
  (void)reserved;
  // A buffer bound keeps the arenas and the input buffer to what a model producer sized; 2^20
  // frames is about three hours at a 10 ms hop.
  if (max_frames == 0 || max_frames > (std::uint64_t{1} << 20))
    return "max_frames must lie in 1 .. 1048576, got " + str(max_frames);
  // A min_frames of 0 is accepted here; embed() raises it to 1.
  if (min_frames > max_frames)
    return "min_frames " + str(min_frames) + " exceeds max_frames " + str(max_frames);
  if (embedding_size != ravlet::kTitaNetEmbeddingSize)
    return "embedding_size must be " + str(ravlet::kTitaNetEmbeddingSize) + ", got " +
           str(embedding_size);
  const ravlet::TitaNet::ArenaFloats need = ravlet::TitaNet::arena_floats(max_frames, bins);
  // The float counts for max_frames, plus padding. For example, 1000 heap floats need 4000 + 3 ×
  // 64 = 4192 bytes, and the stack adds 4 × 64 = 256 bytes to its count.
  const std::size_t heap = need.heap * sizeof(float) + kHeapAllocations * kArenaAlign;
  const std::size_t stack = need.stack * sizeof(float) + kStackAllocations * kArenaAlign;
  const model::ModelContainer& c = model.container();
  if (c.heap_bytes < heap || c.stack_bytes < stack)
    return "arenas of " + str(c.stack_bytes) + " stack and " + str(c.heap_bytes) +
           " heap bytes cannot hold " + str(max_frames) + " frames: at least " + str(stack) +
           " and " + str(heap) + " needed";
  if (std::string e = ravlet::TitaNet::shape_error(model::titanet_params(*record)); !e.empty())
    return "TitaNet: " + e;
  return {};
}

// The members are initialised in declaration order: max_frames_ and min_frames_ first, then
// storage_ and net_. These initialisers rely on that order.
EnrollmentRunner::EnrollmentRunner(std::shared_ptr<const model::LoadedModel> model, RunnerKind kind)
    : Runner(model, kind),
      max_frames_(checked_metadata(*model).sizes[0]),
      min_frames_(checked_metadata(*model).sizes[1]),
      storage_(model->container().persistent_bytes, model->container().stack_bytes,
               model->container().heap_bytes, input_len(*model)),
      net_(ravlet::TitaNet::build(model::titanet_params(titanet_record(*model)))) {}

EnrollmentResult EnrollmentRunner::embed(std::span<const float> spectra,
                                         ravlet::TitaNetProbe* probe) {
  const std::size_t row = 2 * bins();
  // With 257 bins a frame is 514 floats, so 5141 floats leave a remainder and are refused.
  if (spectra.size() % row != 0) {
    return {EnrollmentStatus::kInvalidInput,
            {},
            "spectra of " + str(spectra.size()) + " floats are not whole frames of " + str(row) +
                " (" + str(bins()) + " bins, real and imaginary interleaved)"};
  }
  const std::size_t frames = spectra.size() / row;
  // A min_frames of 0 is lifted to 1, so an empty utterance is always refused.
  const std::size_t least = std::max<std::size_t>(1, min_frames_);
  if (frames < least || frames > max_frames_) {
    return {EnrollmentStatus::kInvalidInput,
            {},
            "the utterance has " + str(frames) + " frames, the model takes " + str(least) + " to " +
                str(max_frames_)};
  }
  std::copy(spectra.begin(), spectra.end(), storage_.input());
  const ravlet::Tensor input =
      ravlet::Tensor::borrow(storage_.input(), storage_.input_len(), {frames, row});
  const ravlet::Tensor embedding = net_.forward(input, storage_.arenas(), probe);
  // The embedding is copied into a vector, which allocates. That is why enrollment is not part of
  // the real-time path.
  return {EnrollmentStatus::kOk,
          std::vector<float>(embedding.data(), embedding.data() + embedding.numel()),
          {}};
}

std::unique_ptr<Runner> make_enrollment_runner(std::shared_ptr<const model::LoadedModel> model,
                                               RunnerKind kind) {
  // Checking first turns an unusable model into a null result rather than a failed check inside
  // the constructor.
  if (!EnrollmentRunner::model_error(*model).empty()) return nullptr;
  return std::make_unique<EnrollmentRunner>(std::move(model), kind);
}

EnrollmentResult enroll_speaker(std::shared_ptr<const model::LoadedModel> enrollment_model,
                                std::span<const float> spectra, Runner& target) {
  if (std::string e = EnrollmentRunner::model_error(*enrollment_model); !e.empty()) {
    // If the pairing does select enrollment, the model is the right kind but unusable
    // (kInvalidModel). Otherwise it is the wrong kind of model (kUnsupportedModel).
    const bool pairing =
        runner_kind_for(enrollment_model->container().metadata_kind(),
                        enrollment_model->container().network_kind()) == RunnerKind::kEnrollment;
    return {pairing ? EnrollmentStatus::kInvalidModel : EnrollmentStatus::kUnsupportedModel, {}, e};
  }
  // Runners that are not target-speaker runners report 0 here, so they are refused before any
  // network runs.
  if (target.speaker_embedding_size() != ravlet::kTitaNetEmbeddingSize) {
    return {EnrollmentStatus::kTargetMismatch,
            {},
            "the target runner takes a speaker embedding of " +
                str(target.speaker_embedding_size()) + " values, enrollment gives " +
                str(ravlet::kTitaNetEmbeddingSize)};
  }
  // The runner and its arenas live only for this call.
  EnrollmentRunner runner(std::move(enrollment_model), RunnerKind::kEnrollment);
  EnrollmentResult result = runner.embed(spectra);
  // The target is only touched after a successful embed. If the target refuses, the embedding is
  // dropped and the target keeps whatever it had before.
  if (result.ok() && !target.set_speaker_embedding(result.embedding)) {
    return {EnrollmentStatus::kTargetMismatch, {}, "the target runner refused the embedding"};
  }
  return result;
}

}  // namespace zor::runners
