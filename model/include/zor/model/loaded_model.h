#pragma once

// A model file loaded into memory: the read-only mapping, the container decoded from it and the
// id string. Shared and immutable; the mapping lives exactly as long as the last reference.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "zor/model/container.h"

namespace zor::model {

struct LoadOutcome;
LoadOutcome load_model_file(const char* path);

class LoadedModel {
 public:
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;
  ~LoadedModel();

  const ModelContainer& container() const { return container_; }
  // NUL-terminated, stable for the object's life.
  const char* id() const { return container_.id.c_str(); }
  const std::uint8_t* mapping() const { return static_cast<const std::uint8_t*>(map_); }
  std::size_t mapping_length() const { return map_len_; }

  std::uint32_t optimal_sample_rate() const { return container_.stft().sample_rate; }
  // floor(sample_rate * hop / native rate) in 64-bit unsigned arithmetic.
  std::uint64_t optimal_block_size(std::uint32_t sample_rate) const;

 private:
  friend LoadOutcome load_model_file(const char* path);
  LoadedModel(void* map, std::size_t map_len, ModelContainer container)
      : map_(map), map_len_(map_len), container_(std::move(container)) {}

  void* map_;
  std::size_t map_len_;
  ModelContainer container_;
};

// Why a load failed, one value per engine status it maps to.
enum class LoadFailure {
  kFilePathInvalid,  // path is not UTF-8
  kFileSystem,       // open, stat or map failed
  kModelInvalid,     // any container error but the two below, an id with NUL, a failed sanity check
  kVersionUnsupported,
  kDataUnaligned,
};

struct LoadOutcome {
  std::shared_ptr<const LoadedModel> model;  // set on success
  LoadFailure failure = LoadFailure::kModelInvalid;
  // Reason for tests: the container error, or the sanity check that refused the model.
  std::string detail;
};

// Opens, maps and decodes `path` (non-null, NUL-terminated). On failure nothing stays mapped.
LoadOutcome load_model_file(const char* path);

LoadFailure failure_of(ContainerError::Kind kind);

// Number of live file mappings made by load_model_file, for leak checks in tests.
std::size_t live_mappings();

}  // namespace zor::model
