/*
 * Implements a float tensor of 1 to 4 dimensions, stored right-aligned in fixed four-slot shape
 * and stride arrays whose unused leading slots hold size 1. A tensor carries a data pointer and
 * len_, the number of elements reachable from that pointer. It also carries a Storage tag that
 * tells release how to free the data. Borrowed data is left alone, owned data goes back to aligned
 * delete, and stack or heap slots return to their arena by index. The factory functions set the
 * tag. The view-making methods share data_ and carry no ownership, except reshape_owned, which
 * hands its ownership to the new tensor. Negative dimension indices are resolved through position.
 */
#include "ravlet/tensor.h"

#include <cstring>
#include <new>
#include <utility>

#include "ravlet/arena.h"
#include "zor/common/check.h"

namespace ravlet {

namespace {

std::size_t product(const Dims& shape) noexcept {
  return shape[0] * shape[1] * shape[2] * shape[3];
}

// Resolves a possibly negative range bound against a dimension of `size`.
std::size_t resolve_bound(std::int64_t v, std::size_t size) {
  // kOpenEnd stands for the full size of the dimension.
  if (v == kOpenEnd) return size;
  // A negative bound counts from the end. For example, v = -1 with size 5 gives 4.
  std::int64_t r = v < 0 ? v + static_cast<std::int64_t>(size) : v;
  ZOR_CHECKF(r >= 0 && static_cast<std::size_t>(r) <= size,
             "index out of range: %lld for a dimension of size %zu", static_cast<long long>(v),
             size);
  return static_cast<std::size_t>(r);
}

// One past the furthest element a view addresses, relative to its data pointer.
std::size_t extent(const Dims& shape, const Dims& strides) noexcept {
  std::size_t last = 0;
  for (std::size_t k = 0; k < kMaxDims; ++k) {
    // Any dimension of size 0 makes the extent 0, which marks an empty view.
    if (shape[k] == 0) return 0;
    last += (shape[k] - 1) * strides[k];
  }
  return last + 1;
}

}  // namespace

Dims contiguous_strides(const Dims& shape) noexcept {
  Dims s{};
  s[3] = 1;
  // For example, shape (1, 2, 3, 4) gives strides (24, 12, 4, 1).
  for (int i = 2; i >= 0; --i) s[i] = s[i + 1] * shape[i + 1];
  return s;
}

Tensor::Tensor(Tensor&& o) noexcept
    : storage_(o.storage_),
      data_(o.data_),
      len_(o.len_),
      ndim_(o.ndim_),
      shape_(o.shape_),
      strides_(o.strides_),
      arena_(o.arena_),
      index_(o.index_) {
  // The moved-from tensor becomes an empty borrowed tensor, so its release frees nothing.
  // Ownership of the buffer or arena slot now belongs only to this tensor.
  o.storage_ = Storage::kBorrowed;
  o.data_ = nullptr;
  o.ndim_ = 0;
  o.len_ = 0;
  o.arena_ = nullptr;
}

Tensor& Tensor::operator=(Tensor&& o) noexcept {
  if (this != &o) {
    release();
    // The old contents are freed first. Then a new tensor is built in place by move construction,
    // which reuses the move constructor's reset of `o`.
    new (this) Tensor(std::move(o));
  }
  return *this;
}

void Tensor::release() noexcept {
  switch (storage_) {
    case Storage::kBorrowed:
      break;
    case Storage::kOwned:
      ::operator delete[](data_, std::align_val_t(64));
      break;
    case Storage::kStackSlot:
      static_cast<StackArena*>(arena_)->release(index_);
      break;
    case Storage::kHeapBlock:
      static_cast<HeapArena*>(arena_)->release(index_);
      break;
  }
  storage_ = Storage::kBorrowed;
  data_ = nullptr;
  ndim_ = 0;
  len_ = 0;
}

void Tensor::set_dims(std::span<const std::size_t> dims) {
  ZOR_CHECKF(!dims.empty() && dims.size() <= kMaxDims, "a tensor has 1 to 4 dimensions, got %zu",
             dims.size());
  ndim_ = dims.size();
  shape_ = {1, 1, 1, 1};
  // For example, dims (3, 4) become shape (1, 1, 3, 4).
  for (std::size_t i = 0; i < ndim_; ++i) shape_[kMaxDims - ndim_ + i] = dims[i];
  strides_ = contiguous_strides(shape_);
}

Tensor Tensor::borrow(const float* data, std::size_t len, std::span<const std::size_t> dims) {
  Tensor t;
  t.set_dims(dims);
  std::size_t n = product(t.shape_);
  // The buffer may be larger than the tensor. len_ keeps the full buffer length.
  ZOR_CHECKF(n <= len, "tensor of %zu elements does not fit a buffer of %zu", n, len);
  t.data_ = const_cast<float*>(data);
  t.len_ = len;
  return t;
}

Tensor Tensor::owned(std::span<const std::size_t> dims) {
  Tensor t;
  t.set_dims(dims);
  std::size_t n = product(t.shape_);
  // A zero-element request still allocates one float, while len_ is set to 0.
  std::size_t bytes = (n == 0 ? 1 : n) * sizeof(float);
  t.data_ = static_cast<float*>(::operator new[](bytes, std::align_val_t(64)));
  std::memset(t.data_, 0, bytes);
  t.len_ = n;
  t.storage_ = Storage::kOwned;
  return t;
}

Tensor Tensor::from_arena(float* data, std::span<const std::size_t> dims, Storage kind, void* arena,
                          std::uint8_t index) {
  Tensor t;
  t.set_dims(dims);
  t.data_ = data;
  t.len_ = product(t.shape_);
  t.storage_ = kind;
  t.arena_ = arena;
  t.index_ = index;
  return t;
}

Tensor Tensor::strided(float* data, std::size_t len, std::size_t ndim, const Dims& shape,
                       const Dims& strides) {
  ZOR_CHECKF(ndim >= 1 && ndim <= kMaxDims, "a tensor has 1 to 4 dimensions, got %zu", ndim);
  // Every strided view is checked here, so that its furthest element lies inside len.
  ZOR_CHECKF(extent(shape, strides) <= len, "view reaches element %zu of a range of %zu",
             extent(shape, strides), len);
  Tensor t;
  t.data_ = data;
  t.len_ = len;
  t.ndim_ = ndim;
  t.shape_ = shape;
  t.strides_ = strides;
  return t;
}

std::size_t Tensor::position(std::int64_t dim) const {
  std::int64_t n = static_cast<std::int64_t>(ndim_);
  std::int64_t d = dim < 0 ? dim + n : dim;
  ZOR_CHECKF(d >= 0 && d < n, "dimension index out of range: %lld for a %zu-dimensional tensor",
             static_cast<long long>(dim), ndim_);
  // Converts a dimension index into a slot. For example, with ndim 2, dim -1 maps to slot 3 and
  // dim 0 maps to slot 2.
  return static_cast<std::size_t>(d) + kMaxDims - ndim_;
}

std::size_t Tensor::size(std::int64_t dim) const { return shape_[position(dim)]; }
std::size_t Tensor::stride(std::int64_t dim) const { return strides_[position(dim)]; }
// A tensor with no dimensions, such as a moved-from or released one, counts as empty.
std::size_t Tensor::numel() const noexcept { return ndim_ == 0 ? 0 : product(shape_); }

bool Tensor::is_contiguous() const noexcept {
  if (ndim_ == 0) return true;
  Dims c = contiguous_strides(shape_);
  for (std::size_t k = kMaxDims - ndim_; k < kMaxDims; ++k) {
    // The strides of size-1 dimensions are ignored, because they never affect an address.
    if (shape_[k] != 1 && strides_[k] != c[k]) return false;
  }
  return true;
}

bool Tensor::same_dims(const Tensor& o) const noexcept {
  return ndim_ == o.ndim_ && shape_ == o.shape_;
}

std::size_t Tensor::offset(const Dims& idx) const {
  std::size_t off = 0;
  for (std::size_t k = 0; k < kMaxDims; ++k) {
    ZOR_CHECKF(idx[k] < shape_[k], "index out of range: %zu for a dimension of size %zu", idx[k],
               shape_[k]);
    off += idx[k] * strides_[k];
  }
  ZOR_CHECKF(off < len_, "element %zu outside the tensor's range of %zu", off, len_);
  return off;
}

float& Tensor::at(std::initializer_list<std::size_t> index) const {
  ZOR_CHECKF(index.size() == ndim_, "%zu indices for a %zu-dimensional tensor", index.size(),
             ndim_);
  Dims idx{0, 0, 0, 0};
  std::size_t k = kMaxDims - ndim_;
  for (std::size_t i : index) idx[k++] = i;
  return data_[offset(idx)];
}

Tensor Tensor::view() const {
  Tensor t = strided(data_, len_, ndim_, shape_, strides_);
  return t;
}

Tensor Tensor::view(std::initializer_list<Range> ranges) const {
  ZOR_CHECKF(ranges.size() <= ndim_, "%zu view ranges for a %zu-dimensional tensor", ranges.size(),
             ndim_);
  Dims shape = shape_;
  std::size_t start = 0;
  std::size_t k = kMaxDims - ndim_;
  for (const Range& r : ranges) {
    // Ranges apply to the leading real dimensions in order. Any dimensions left without a range
    // keep their full size.
    std::size_t s = resolve_bound(r.start, shape_[k]);
    std::size_t e = resolve_bound(r.end, shape_[k]);
    ZOR_CHECKF(s <= e, "empty or reversed view range [%zu, %zu)", s, e);
    shape[k] = e - s;
    start += s * strides_[k];
    ++k;
  }
  std::size_t ext = extent(shape, strides_);
  // An empty view gets len 0 and keeps the unshifted data pointer.
  if (ext != 0) ZOR_CHECKF(start + ext <= len_, "view outside the tensor's range");
  Tensor t;
  t.data_ = data_ + (ext == 0 ? 0 : start);
  t.len_ = ext;
  t.ndim_ = ndim_;
  t.shape_ = shape;
  t.strides_ = strides_;
  return t;
}

Tensor Tensor::reshape(std::int64_t d0, std::int64_t d1, std::int64_t d2, std::int64_t d3) const {
  return reshape({d0, d1, d2, d3});
}

Tensor Tensor::reshape(std::initializer_list<std::int64_t> dims) const {
  ZOR_CHECK(is_contiguous(), "reshape needs a contiguous tensor");
  ZOR_CHECKF(dims.size() >= 1 && dims.size() <= kMaxDims, "a tensor has 1 to 4 dimensions, got %zu",
             dims.size());
  std::size_t count = numel();
  std::size_t known = 1;
  int wildcard = -1;
  int i = 0;
  for (std::int64_t d : dims) {
    // Only one -1 is allowed. For example, 24 elements reshaped to (2, -1, 3) gives known = 6 and
    // a wildcard of 4.
    if (d == -1) {
      ZOR_CHECK(wildcard < 0, "Cannot have multiple wildcards in reshape");
      wildcard = i;
    } else {
      ZOR_CHECK(d >= 0, "Invalid reshape input");
      known *= static_cast<std::size_t>(d);
    }
    ++i;
  }
  std::array<std::size_t, kMaxDims> out{};
  i = 0;
  for (std::int64_t d : dims) {
    if (i == wildcard) {
      ZOR_CHECKF(known != 0 && count % known == 0,
                 "cannot reshape %zu elements with a wildcard and %zu others", count, known);
      out[i] = count / known;
    } else {
      out[i] = static_cast<std::size_t>(d);
    }
    ++i;
  }
  Tensor t;
  // set_dims assigns contiguous strides, which is valid because the source was required to be
  // contiguous.
  t.set_dims(std::span<const std::size_t>(out.data(), dims.size()));
  ZOR_CHECKF(product(t.shape_) == count, "cannot reshape %zu elements into %zu", count,
             product(t.shape_));
  t.data_ = data_;
  t.len_ = len_;
  return t;
}

Tensor Tensor::reshape_owned(std::initializer_list<std::int64_t> dims) && {
  Tensor t = reshape(dims);
  // The new tensor takes over the storage tag and arena slot. This tensor is marked borrowed
  // before release, so release only clears its fields and does not free the data.
  t.storage_ = storage_;
  t.arena_ = arena_;
  t.index_ = index_;
  storage_ = Storage::kBorrowed;
  release();
  return t;
}

Tensor Tensor::flatten(std::int64_t first, std::int64_t last) const {
  ZOR_CHECK(is_contiguous(), "flatten needs a contiguous tensor");
  // a and b are converted to 0-based indices among the real dimensions.
  std::size_t a = position(first) - (kMaxDims - ndim_);
  std::size_t b = position(last) - (kMaxDims - ndim_);
  ZOR_CHECK(a <= b, "flatten: first dimension after last");
  std::array<std::size_t, kMaxDims> out{};
  std::size_t n = 0;
  for (std::size_t d = 0; d < ndim_; ++d) {
    std::size_t s = shape_[kMaxDims - ndim_ + d];
    if (d > a && d <= b) {
      // Every dimension after a up to b is multiplied into out[a]. For example, (2, 3, 4, 5)
      // flattened from 1 to 2 gives (2, 12, 5).
      out[n - 1] *= s;
    } else {
      out[n++] = s;
    }
  }
  Tensor t;
  t.set_dims(std::span<const std::size_t>(out.data(), n));
  t.data_ = data_;
  t.len_ = len_;
  return t;
}

Tensor Tensor::unflatten(std::int64_t dim, std::size_t a, std::size_t b) const {
  std::size_t p = position(dim);
  ZOR_CHECKF(a * b == shape_[p], "unflatten: %zu x %zu does not equal %zu", a, b, shape_[p]);
  ZOR_CHECK(ndim_ < kMaxDims, "unflatten would exceed four dimensions");
  Tensor t = view();
  // Positions before p shift one to the left to make room.
  for (std::size_t k = kMaxDims - ndim_; k < p; ++k) {
    t.shape_[k - 1] = shape_[k];
    t.strides_[k - 1] = strides_[k];
  }
  t.shape_[p - 1] = a;
  // The outer factor steps over b inner elements at a time. For example, a size-12 dimension with
  // stride 1 split into 3 x 4 gets strides 4 and 1.
  t.strides_[p - 1] = strides_[p] * b;
  t.shape_[p] = b;
  t.strides_[p] = strides_[p];
  t.ndim_ = ndim_ + 1;
  std::size_t lead = kMaxDims - t.ndim_;
  for (std::size_t k = 0; k < lead; ++k) {
    t.shape_[k] = 1;
    // The leading padding slots take the extent of the first real dimension as their stride, so
    // every slot has a stride consistent with the layout.
    t.strides_[k] = t.shape_[lead] * t.strides_[lead];
  }
  return t;
}

Tensor Tensor::unsqueeze(std::int64_t dim) const {
  ZOR_CHECK(ndim_ < kMaxDims, "unsqueeze would exceed four dimensions");
  std::int64_t n = static_cast<std::int64_t>(ndim_) + 1;
  std::int64_t d = dim < 0 ? dim + n : dim;
  ZOR_CHECKF(d >= 0 && d < n, "unsqueeze: dimension %lld out of range",
             static_cast<long long>(dim));
  std::size_t p = static_cast<std::size_t>(d) + kMaxDims - static_cast<std::size_t>(n);
  Tensor t = view();
  for (std::size_t k = kMaxDims - ndim_; k <= p; ++k) {
    t.shape_[k - 1] = shape_[k];
    t.strides_[k - 1] = strides_[k];
  }
  t.shape_[p] = 1;
  // The new size-1 dimension takes the extent of the dimension after it as its stride, or 1 if it
  // is the last slot.
  t.strides_[p] = p + 1 < kMaxDims ? shape_[p + 1] * strides_[p + 1] : 1;
  t.ndim_ = ndim_ + 1;
  return t;
}

Tensor Tensor::squeeze(std::int64_t dim) const {
  std::size_t p = position(dim);
  ZOR_CHECKF(shape_[p] == 1, "squeeze of a dimension of size %zu", shape_[p]);
  ZOR_CHECK(ndim_ > 1, "squeeze would leave no dimension");
  Tensor t = view();
  // The slots before p move right by one, which overwrites the squeezed slot.
  for (std::size_t k = p; k > kMaxDims - ndim_; --k) {
    t.shape_[k] = shape_[k - 1];
    t.strides_[k] = strides_[k - 1];
  }
  t.ndim_ = ndim_ - 1;
  std::size_t lead = kMaxDims - t.ndim_;
  for (std::size_t k = 0; k < lead; ++k) {
    t.shape_[k] = 1;
    t.strides_[k] = t.shape_[lead] * t.strides_[lead];
  }
  return t;
}

}  // namespace ravlet
