// libFuzzer target for the container decoder and the load-time sanity checks. The input is
// copied into a 64-byte aligned heap buffer of exactly its size, so AddressSanitizer reports
// any read past the image; every decoded tensor is read at its first and its highest reachable
// element, which must lie inside the image as well.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "zor/model/container.h"

namespace {

volatile float g_sink;

void touch(const zor::model::TensorView& t) {
  std::uint64_t last = 0;
  for (std::uint32_t i = 4 - t.ndim; i < 4; ++i) {
    if (t.shape[i] == 0) return;  // no elements
    last += (t.shape[i] - 1) * t.strides[i];
  }
  if (last >= t.count) std::abort();  // the decoder promised this cannot happen
  g_sink = t.data[0] + t.data[last];
  (void)t.elements();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Aligned new of exactly `size` bytes: ASan's redzone starts right after the image.
  auto* buf = static_cast<std::uint8_t*>(::operator new(size == 0 ? 1 : size, std::align_val_t{64}));
  if (size != 0) std::memcpy(buf, data, size);
  {
    auto result = zor::model::decode_container(std::span<const std::uint8_t>(buf, size));
    if (auto* c = std::get_if<zor::model::ModelContainer>(&result)) {
      for (const auto& t : c->tensors) touch(t);
      if (!zor::model::validate_container(*c)) (void)c->stft();
    }
    // The same bytes as a tensor reference outside a container (inline elements).
    auto tensor = zor::model::decode_standalone_tensor(std::span<const std::uint8_t>(buf, size));
    if (auto* t = std::get_if<zor::model::TensorView>(&tensor)) touch(*t);
  }
  ::operator delete(buf, std::align_val_t{64});
  return 0;
}
