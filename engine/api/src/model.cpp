/*
 * Loads models from file into ZorModel handles and answers queries about a loaded model. Each load
 * goes through load_and_try; a failure kind becomes an API status in status_of, and the loader's
 * detail text is kept per thread so zor_model_get_last_error_detail can return it after a failed
 * create on the same thread. The getters read through the handle's shared pointer to the loaded
 * model.
 */
#include <string>

#include "handles.h"
#include "zor/runners/runner.h"

namespace {

// kModelInvalid breaks out of the switch, as does any value outside the listed cases, so both end
// at MODEL_INVALID.
ZorStatusCode status_of(zor::model::LoadFailure f) {
  using zor::model::LoadFailure;
  switch (f) {
    case LoadFailure::kFilePathInvalid:
      return ZOR_STATUS_FILE_PATH_INVALID;
    case LoadFailure::kFileSystem:
      return ZOR_STATUS_FILE_SYSTEM;
    case LoadFailure::kVersionUnsupported:
      return ZOR_STATUS_MODEL_VERSION_UNSUPPORTED;
    case LoadFailure::kDataUnaligned:
      return ZOR_STATUS_MODEL_DATA_UNALIGNED;
    case LoadFailure::kModelInvalid:
      break;
  }
  return ZOR_STATUS_MODEL_INVALID;
}

// thread_local, so loads on different threads never overwrite each other's detail; the pointer
// returned from c_str stays valid until the next load on the same thread.
thread_local std::string t_last_detail;

// noexcept: an allocation failure inside the load terminates the process, as documented.
ZorStatusCode create_from_file(ZorModel** out, const char* path) noexcept {
  zor::model::LoadOutcome outcome = zor::runners::load_and_try(path);
  t_last_detail = std::move(outcome.detail);
  if (!outcome.model) return status_of(outcome.failure);
  // Cleared after a successful load so that the detail of an earlier failure does not linger.
  t_last_detail.clear();
  *out = new ZorModel{std::move(outcome.model)};
  return ZOR_STATUS_SUCCESS;
}

}  // namespace

extern "C" ZorStatusCode zor_model_create_from_file(ZorModel** out, const char* path) {
  // Null inputs are rejected here, before the noexcept loading path is entered.
  if (out == nullptr || path == nullptr) return ZOR_STATUS_NULL_POINTER;
  return create_from_file(out, path);
}

extern "C" const char* zor_model_get_last_error_detail(void) { return t_last_detail.c_str(); }

extern "C" void zor_model_destroy(ZorModel* model) { delete model; }

extern "C" const char* zor_model_get_id(const ZorModel* model) {
  // A null handle yields a null id rather than a status, because this getter returns the string
  // directly.
  return model == nullptr ? nullptr : model->model->id();
}

extern "C" ZorStatusCode zor_model_get_optimal_sample_rate(const ZorModel* model, uint32_t* out) {
  if (model == nullptr || out == nullptr) return ZOR_STATUS_NULL_POINTER;
  *out = model->model->optimal_sample_rate();
  return ZOR_STATUS_SUCCESS;
}

extern "C" ZorStatusCode zor_model_get_optimal_block_size(const ZorModel* model,
                                                          uint32_t sample_rate, size_t* out) {
  if (model == nullptr || out == nullptr) return ZOR_STATUS_NULL_POINTER;
  *out = static_cast<size_t>(model->model->optimal_block_size(sample_rate));
  return ZOR_STATUS_SUCCESS;
}
