#pragma once

// Weight tensors and the per-thread context that tells the decoder where the tensor data
// region of the container being decoded lies.

#include <cstdint>
#include <vector>

#include "byte_reader.h"
#include "zor/model/tensor_view.h"

namespace zor::model::detail {

// Installs the region for the current thread for its scope. Nesting is an engine bug: one
// thread decodes one container at a time.
class TensorDecodeScope {
 public:
  // Decoded tensors are also appended to `sink`.
  TensorDecodeScope(const std::uint8_t* region, std::uint64_t length,
                    std::vector<TensorView>* sink);
  ~TensorDecodeScope();
  TensorDecodeScope(const TensorDecodeScope&) = delete;
  TensorDecodeScope& operator=(const TensorDecodeScope&) = delete;
};

// Reads a tensor reference. Inside a container the elements are offsets into the region;
// without a context they follow inline in the stream (count, then count f32, 4-byte aligned).
TensorView read_tensor(ByteReader& r);

}  // namespace zor::model::detail
