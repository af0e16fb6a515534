/*
 * Loads a model file by memory-mapping it read-only, decoding the mapping with decode_container
 * and validating the result. It then hands the mapping and the decoded container to a LoadedModel,
 * since the container's tensor data region lies inside that mapping. Mapping owns the mapping on
 * every early return; release() passes ownership on, and LoadedModel's destructor unmaps it later.
 * g_live_mappings counts mappings created but not yet unmapped, and live_mappings reads it.
 */
#include "zor/model/loaded_model.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "byte_reader.h"

namespace zor::model {
namespace {

// Incremented by each Mapping constructed with a pointer, and decremented by each non-null unmap,
// including the one in LoadedModel's destructor.
std::atomic<std::size_t> g_live_mappings{0};

// Owns a mapping until released into a LoadedModel; every early return unmaps.
class Mapping {
 public:
  Mapping() = default;
  Mapping(void* p, std::size_t n) : p_(p), n_(n) { g_live_mappings.fetch_add(1); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { unmap(p_, n_); }
  void* data() const { return p_; }
  std::size_t length() const { return n_; }
  // After release the destructor sees nullptr and does nothing, so the mapping stays mapped and
  // counted until its new owner unmaps it.
  void* release() { return std::exchange(p_, nullptr); }
  static void unmap(void* p, std::size_t n) {
    if (p == nullptr) return;
    ::munmap(p, n);
    g_live_mappings.fetch_sub(1);
  }

 private:
  void* p_ = nullptr;
  std::size_t n_ = 0;
};

LoadOutcome failed(LoadFailure f, std::string detail) {
  LoadOutcome o;
  o.failure = f;
  o.detail = std::move(detail);
  return o;
}

}  // namespace

LoadedModel::~LoadedModel() { Mapping::unmap(map_, map_len_); }

// Scales the model's hop size from its native rate to the caller's rate with truncating integer
// division. Hop 480 at 48000 Hz gives 160 for 16000 Hz and 441 for 44100 Hz.
std::uint64_t LoadedModel::optimal_block_size(std::uint32_t sample_rate) const {
  const StftConfig& s = container_.stft();
  // Validated at load: a native rate of 0 never reaches here, and hop <= fft <= 2^17 keeps
  // the product below 2^49.
  return static_cast<std::uint64_t>(sample_rate) * s.hop_size / s.sample_rate;
}

// Only misalignment and an unsupported version keep a distinct failure; every other container
// error becomes an invalid model.
LoadFailure failure_of(ContainerError::Kind kind) {
  switch (kind) {
    case ContainerError::Kind::kMisaligned:
      return LoadFailure::kDataUnaligned;
    case ContainerError::Kind::kUnsupportedVersion:
      return LoadFailure::kVersionUnsupported;
    default:
      return LoadFailure::kModelInvalid;
  }
}

std::size_t live_mappings() { return g_live_mappings.load(); }

LoadOutcome load_model_file(const char* path) {
  if (!detail::is_valid_utf8(reinterpret_cast<const std::uint8_t*>(path), std::strlen(path)))
    return failed(LoadFailure::kFilePathInvalid, "path is not UTF-8");

  // Non-blocking so that a FIFO cannot stall the load; it is then refused as not regular.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(LoadFailure::kFileSystem, std::strerror(errno));
  struct stat st;
  // Directories, FIFOs and other non-regular files are refused here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return failed(LoadFailure::kFileSystem, "not a readable regular file");
  }
  const std::size_t file_len = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of 0; the decoder still sees the real length.
  void* p = ::mmap(nullptr, file_len == 0 ? 1 : file_len, PROT_READ, MAP_SHARED, fd, 0);
  // errno is saved before close, which may overwrite it.
  const int map_err = errno;
  ::close(fd);
  if (p == MAP_FAILED) return failed(LoadFailure::kFileSystem, std::strerror(map_err));
  // The length given to Mapping matches the one given to mmap, so munmap releases the same range.
  // For an empty file that is 1 byte, while the decoder is given 0 and reports 2 missing bytes.
  Mapping mapping(p, file_len == 0 ? 1 : file_len);

  DecodeResult decoded = decode_container(
      std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), file_len));
  if (auto* e = std::get_if<ContainerError>(&decoded))
    return failed(failure_of(e->kind), e->message);
  ModelContainer& container = std::get<ModelContainer>(decoded);
  if (container.id.find('\0') != std::string::npos)
    return failed(LoadFailure::kModelInvalid, "model id contains a NUL byte");
  if (auto reason = validate_container(container))
    return failed(LoadFailure::kModelInvalid, *reason);

  LoadOutcome ok;
  const std::size_t n = mapping.length();
  // The mapping leaves Mapping only after every check has passed; n is the same mapped length
  // either way.
  ok.model = std::shared_ptr<const LoadedModel>(
      new LoadedModel(mapping.release(), n, std::move(container)));
  return ok;
}

}  // namespace zor::model
