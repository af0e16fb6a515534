#pragma once

// The one value type of the inference library: a float32 tensor of one to four dimensions whose
// shape and strides live inline, so creating, viewing and dropping tensors never touches the
// general-purpose heap (except the explicitly Owned kind, which is for tests and tools).
//
// Shapes are right-aligned in four positions: dimension d of an n-dimensional tensor sits at
// position d + 4 - n, and unused leading positions hold size 1 with the full product as stride.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>

namespace ravlet {

inline constexpr std::size_t kMaxDims = 4;
// An open end of a view range reaches the end of its dimension.
inline constexpr std::int64_t kOpenEnd = std::numeric_limits<std::int64_t>::max();

using Dims = std::array<std::size_t, kMaxDims>;

enum class Storage : std::uint8_t {
  kBorrowed,   // memory owned elsewhere (mapped weights, persistent region, caller buffer)
  kOwned,      // heap buffer owned by this tensor
  kStackSlot,  // slot of a StackArena, released when the tensor is dropped
  kHeapBlock,  // block of a HeapArena, returned when the tensor is dropped
};

class StackArena;
class HeapArena;

struct Range {
  std::int64_t start = 0;
  std::int64_t end = kOpenEnd;
};

class Tensor {
 public:
  Tensor() noexcept = default;
  ~Tensor() { release(); }
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(Tensor&& other) noexcept;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  // A contiguous view of memory owned elsewhere. `len` elements must be readable from `data`
  // and the dimensions' product must not exceed it. Weights are passed as const and are never
  // written by any operation of this library.
  static Tensor borrow(const float* data, std::size_t len, std::span<const std::size_t> dims);
  static Tensor borrow(const float* data, std::size_t len,
                       std::initializer_list<std::size_t> dims) {
    return borrow(data, len, std::span<const std::size_t>(dims.begin(), dims.size()));
  }
  // A zero-filled tensor owning a 64-byte aligned heap buffer. Never on the processing path.
  static Tensor owned(std::span<const std::size_t> dims);
  static Tensor owned(std::initializer_list<std::size_t> dims) {
    return owned(std::span<const std::size_t>(dims.begin(), dims.size()));
  }
  // Used by the arenas: a contiguous tensor over arena memory that releases itself.
  static Tensor from_arena(float* data, std::span<const std::size_t> dims, Storage kind,
                           void* arena, std::uint8_t index);
  // Fully explicit strided view (borrowed); checked against `len`.
  static Tensor strided(float* data, std::size_t len, std::size_t ndim, const Dims& shape,
                        const Dims& strides);

  bool empty() const noexcept { return ndim_ == 0; }
  Storage storage() const noexcept { return storage_; }
  float* data() const noexcept { return data_; }
  std::size_t len() const noexcept { return len_; }
  std::size_t ndim() const noexcept { return ndim_; }
  const Dims& shape() const noexcept { return shape_; }
  const Dims& strides() const noexcept { return strides_; }
  std::uint8_t arena_index() const noexcept { return index_; }

  // Size and stride of dimension `dim` (negative counts from the end).
  std::size_t size(std::int64_t dim) const;
  std::size_t stride(std::int64_t dim) const;
  // Position (0..3) of dimension `dim`; out-of-range dims stop the program.
  std::size_t position(std::int64_t dim) const;
  std::size_t numel() const noexcept;
  bool is_contiguous() const noexcept;
  bool same_dims(const Tensor& other) const noexcept;

  // Bounds-checked element access by one index per dimension.
  float& at(std::initializer_list<std::size_t> index) const;
  // Offset of a four-position index; bounds-checked against len.
  std::size_t offset(const Dims& index4) const;

  // ---- Views: share the elements, never copy. The result is Borrowed. ----
  Tensor view() const;
  Tensor view(std::initializer_list<Range> ranges) const;
  // Four-dimensional contiguous view; one argument may be -1 (wildcard).
  Tensor reshape(std::int64_t d0, std::int64_t d1, std::int64_t d2, std::int64_t d3) const;
  // Contiguous view with 1 to 4 dimensions, one of which may be -1.
  Tensor reshape(std::initializer_list<std::int64_t> dims) const;
  // Merges dimensions [first, last] (inclusive, negatives count from the end) into one.
  Tensor flatten(std::int64_t first = 0, std::int64_t last = -1) const;
  // Splits dimension `dim` into (a, b) with a * b equal to its size.
  Tensor unflatten(std::int64_t dim, std::size_t a, std::size_t b) const;
  Tensor unsqueeze(std::int64_t dim) const;
  // Removes a dimension of size 1.
  Tensor squeeze(std::int64_t dim) const;
  // Like reshape, but the result takes over this tensor's storage, so an arena tensor stays
  // one and is released when the result is dropped.
  Tensor reshape_owned(std::initializer_list<std::int64_t> dims) &&;

 private:
  void release() noexcept;
  void set_dims(std::span<const std::size_t> dims);

  Storage storage_ = Storage::kBorrowed;
  float* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t ndim_ = 0;
  Dims shape_{1, 1, 1, 1};
  Dims strides_{0, 0, 0, 0};
  void* arena_ = nullptr;
  std::uint8_t index_ = 0;
};

// Contiguous strides for a four-position shape.
Dims contiguous_strides(const Dims& shape) noexcept;

}  // namespace ravlet
