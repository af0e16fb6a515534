#pragma once

// Speaker enrollment: `EnrollmentRunner` turns a recording of the target speaker (its STFT
// spectra, a whole utterance at once) into the speaker embedding a target-speaker runner is
// conditioned on, with the TitaNet network of an `Enrollment` model. Not real-time: the
// embedding is returned in general-purpose memory.
//
// The `Enrollment` metadata's four values are max_frames (the input buffer, in frames: longer
// utterances are refused, not cut), min_frames (shorter ones are refused), embedding_size (the
// network's 192) and a reserved value.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ravlet/arena.h"
#include "ravlet/custom_layers/titanet.h"
#include "zor/runners/runner.h"

namespace zor::runners {

enum class EnrollmentStatus : std::uint8_t {
  kOk = 0,
  // The model is not an Enrollment model with a TitaNet network.
  kUnsupportedModel,
  // An Enrollment model whose network or metadata this runner cannot use (tensor shapes,
  // sizes, arena sizes); the message says which.
  kInvalidModel,
  // The utterance: a length that is not whole frames, or a frame count outside the model's
  // min_frames .. max_frames.
  kInvalidInput,
  // The runner meant to receive the embedding does not take one of this length.
  kTargetMismatch,
};

struct EnrollmentResult {
  EnrollmentStatus status = EnrollmentStatus::kOk;
  std::vector<float> embedding;  // set when status is kOk
  std::string message;           // why not, naming the value received and the values allowed
  bool ok() const noexcept { return status == EnrollmentStatus::kOk; }
};

class EnrollmentRunner final : public Runner {
 public:
  // Invariant: model_error(*model) is empty (make_enrollment_runner checks it first).
  EnrollmentRunner(std::shared_ptr<const model::LoadedModel> model, RunnerKind kind);

  // Empty when `model` is an Enrollment model this runner can build; otherwise why not.
  static std::string model_error(const model::LoadedModel& model);

  std::size_t bins() const noexcept { return net_.bins(); }
  std::size_t max_frames() const noexcept { return max_frames_; }
  std::size_t min_frames() const noexcept { return min_frames_; }
  std::size_t embedding_size() const noexcept { return ravlet::kTitaNetEmbeddingSize; }
  // The runner's memory, for its high-water marks.
  ravlet::ModelStorage& storage() noexcept { return storage_; }

  // The embedding of an utterance given as T frames of F interleaved (re, im) pairs, frame
  // after frame (2 F T floats; F = bins()). T must lie in max(1, min_frames) .. max_frames.
  // `probe`, when given, receives the network's intermediate weights (for checks).
  EnrollmentResult embed(std::span<const float> spectra, ravlet::TitaNetProbe* probe = nullptr);

  // The per-frame interface does not apply to a whole-utterance network: the spectrum is left
  // alone and nothing is reported. Enrollment goes through embed().
  bool reports_probability() const noexcept override { return false; }
  std::optional<float> process(std::span<float>) override { return std::nullopt; }
  // Nothing is carried from one utterance to the next.
  void reset() noexcept override {}

 private:
  std::size_t max_frames_ = 0, min_frames_ = 0;
  ravlet::ModelStorage storage_;
  ravlet::TitaNet net_;
};

// Null when EnrollmentRunner::model_error(*model) is not empty.
std::unique_ptr<Runner> make_enrollment_runner(std::shared_ptr<const model::LoadedModel> model,
                                               RunnerKind kind);

// Enrollment end to end: builds an EnrollmentRunner for `enrollment_model`, computes the
// embedding of `spectra` (as for EnrollmentRunner::embed) and sets it on `target`, a
// target-speaker runner. On any failure nothing is set on `target`. The embedding is returned
// as well.
EnrollmentResult enroll_speaker(std::shared_ptr<const model::LoadedModel> enrollment_model,
                                std::span<const float> spectra, Runner& target);

}  // namespace zor::runners
