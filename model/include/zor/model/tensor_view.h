#pragma once

// A weight tensor as the container stores it: a read-only view into the mapped file. The
// inference library turns these into its own tensors when a network is built; nothing here
// owns memory.

#include <cstdint>

namespace zor::model {

struct TensorView {
  // First element of the range the tensor may address; 4-byte aligned, inside the mapping.
  const float* data = nullptr;
  // Elements in that range. Every index reachable through shape and strides is below it
  // (checked at decode, so consumers may index without further bounds checks).
  std::uint64_t count = 0;
  // 1 to 4. Shape and strides are right-aligned: the dimensions are entries 4 - ndim to 3;
  // the unused leading entries hold shape 1 and stride 0.
  std::uint32_t ndim = 1;
  std::uint64_t shape[4] = {1, 1, 1, 1};
  std::uint64_t strides[4] = {0, 0, 0, 0};

  // Size of dimension i of the tensor's own ndim dimensions (0 = outermost).
  std::uint64_t dim(std::uint32_t i) const { return shape[4 - ndim + i]; }
  std::uint64_t stride(std::uint32_t i) const { return strides[4 - ndim + i]; }
  // Product of the dimensions; the decoder guarantees it cannot overflow.
  std::uint64_t elements() const {
    std::uint64_t n = 1;
    for (std::uint32_t i = 4 - ndim; i < 4; ++i) n *= shape[i];
    return n;
  }
};

}  // namespace zor::model
