#pragma once

// Decoding a .zormodel byte image into a ModelContainer whose tensors borrow from the image.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "zor/model/records.h"

namespace zor::model {

inline constexpr std::uint8_t kContainerMagic[5] = {0xD3, 0x5A, 0x7E, 0x91, 0x0B};
inline constexpr std::uint32_t kContainerFormatVersion = 7;
inline constexpr std::size_t kContainerAlignment = 64;

struct ContainerError {
  enum class Kind {
    kMisaligned,
    kUnsupportedVersion,
    kDecode,
    kBadMagic,
    kHeaderChecksumMismatch,
    kSizeMismatch,
    kBodyChecksumMismatch,
  };
  Kind kind = Kind::kDecode;
  // Human-readable detail, for tests and the fuzzer; the engine API reports only the kind.
  std::string message;
  std::uint64_t missing_bytes = 0;     // kDecode of an unexpected end
  std::uint32_t found_version = 0;     // kUnsupportedVersion
  std::uint32_t expected_version = 0;  // kUnsupportedVersion
};

// Either the decoded container or the first check that failed.
using DecodeResult = std::variant<ModelContainer, ContainerError>;

// `bytes` must start 64-byte aligned (else kMisaligned). The checks run in the container's
// fixed order, the first failure decides the error. Tensors of the result point into `bytes`.
DecodeResult decode_container(std::span<const std::uint8_t> bytes);

// Decodes one tensor reference outside any container: element count, the f32 data inline
// (starting 4-byte aligned in memory), then ndim, shape and strides. The view borrows from
// `bytes`; the whole span must be consumed.
std::variant<TensorView, ContainerError> decode_standalone_tensor(
    std::span<const std::uint8_t> bytes);

// Sanity of a decoded container beyond its encoding: geometry that would divide by zero or
// can never run, hyper-parameters outside what the builders accept, required records that are
// absent. Returns the reason for refusing the model, or nothing when it is usable.
std::optional<std::string> validate_container(const ModelContainer& container);

}  // namespace zor::model
