/*
 * Turns tensor references in a byte stream into views over float32 data. A reference is read one
 * of two ways: as offsets into a data region that TensorDecodeScope installs in the thread-local
 * Region, or as a count followed by the data inline. The scope fills Region on construction and
 * clears it on destruction, so region offsets are honoured only while a scope lives on the calling
 * thread. Once the data pointer is fixed, read_layout reads shape and strides and check_layout
 * bounds every reachable index by the element count.
 */
#include "tensor_decode.h"

#include <string>

#include "zor/common/check.h"

namespace zor::model::detail {
namespace {

struct Region {
  const std::uint8_t* start = nullptr;
  std::uint64_t length = 0;
  std::vector<TensorView>* sink = nullptr;
  bool active = false;
};

thread_local Region t_region;

bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  return __builtin_mul_overflow(a, b, out);
}

// Shape and strides come from the file: every index they can reach must stay below the
// element count, computed without wrapping, so no consumer can read outside the tensor.
void check_layout(const TensorView& t) {
  std::uint64_t product = 1;
  // Example: ndim 2 with shape (2, 3) and strides (3, 1) gives last = 1*3 + 2*1 = 5, so count must
  // be at least 6.
  std::uint64_t last = 0;  // highest reachable element index
  bool empty = false;
  for (std::uint32_t i = 4 - t.ndim; i < 4; ++i) {
    const std::uint64_t n = t.shape[i];
    if (n == 0) {
      empty = true;
      continue;
    }
    if (mul_overflows(product, n, &product)) fail("Tensor shape is too large");
    std::uint64_t span;
    if (mul_overflows(n - 1, t.strides[i], &span) || __builtin_add_overflow(last, span, &last))
      fail("Tensor strides reach outside of its elements");
  }
  // A zero dimension makes no element reachable, so the index bound is skipped.
  if (empty) return;
  if (last >= t.count) fail("Tensor strides reach outside of its elements");
}

void read_layout(ByteReader& r, TensorView& t) {
  const std::uint64_t ndim = r.u64("tensor ndim");
  if (ndim < 1 || ndim > 4) fail("Tensor ndim " + std::to_string(ndim) + " is outside 1 to 4");
  t.ndim = static_cast<std::uint32_t>(ndim);
  for (auto& s : t.shape) s = r.u64("tensor shape");
  for (auto& s : t.strides) s = r.u64("tensor stride");
  // Unused leading positions mean nothing; keep them neutral for consumers that walk all four.
  for (std::uint32_t i = 0; i < 4 - t.ndim; ++i) {
    t.shape[i] = 1;
    t.strides[i] = 0;
  }
  check_layout(t);
}

}  // namespace

TensorDecodeScope::TensorDecodeScope(const std::uint8_t* region, std::uint64_t length,
                                     std::vector<TensorView>* sink) {
  ZOR_CHECK(!t_region.active, "tensor decode context already in use");
  t_region = Region{region, length, sink, true};
}

TensorDecodeScope::~TensorDecodeScope() { t_region = Region{}; }

TensorView read_tensor(ByteReader& r) {
  TensorView t;
  if (t_region.active) {
    const std::uint64_t start = r.u64("tensor start");
    const std::uint64_t end = r.u64("tensor end");
    if (end < start || end > t_region.length) fail("Tensor offsets outside of data region");
    if ((end - start) % 4 != 0) fail("Tensor byte length is not a multiple of element size");
    const std::uint8_t* p = t_region.start + start;
    if (reinterpret_cast<std::uintptr_t>(p) % 4 != 0) fail("Tensor data is not properly aligned");
    t.data = reinterpret_cast<const float*>(p);
    // Offsets are relative to the region start: start 8 and end 24 give four elements.
    t.count = (end - start) / 4;
  } else {
    const std::uint64_t count = r.u64("tensor element count");
    if (reinterpret_cast<std::uintptr_t>(r.cursor()) % 4 != 0)
      fail("Tensor data is not properly aligned");
    // Dividing the remaining bytes avoids computing count * 4 before it is known not to wrap; the
    // reported shortfall saturates at UINT64_MAX.
    if (count > r.remaining() / 4) {
      const std::uint64_t need = count > UINT64_MAX / 4 ? UINT64_MAX : count * 4;
      fail_unexpected_end(need - r.remaining());
    }
    t.data = reinterpret_cast<const float*>(r.take(count * 4));
    t.count = count;
  }
  read_layout(r, t);
  if (t_region.sink != nullptr) t_region.sink->push_back(t);
  return t;
}

}  // namespace zor::model::detail
