#pragma once

// Tensor operations. Re-layouts return a new contiguous tensor from the stack arena; in-place
// helpers walk any strided view; matmul runs the GEMM kernel on strided operands without
// copying them.

#include <cstdint>

#include "ravlet/arena.h"
#include "ravlet/tensor.h"

namespace ravlet {

// Contiguous copy of any view.
Tensor contiguous(const Tensor& t, StackArena& stack);
// Output dimension k is input dimension p[k]; the input must have as many dimensions as p
// names (all four when called with four).
Tensor permute(const Tensor& t, std::int64_t p0, std::int64_t p1, std::int64_t p2, std::int64_t p3,
               StackArena& stack);
Tensor transpose(const Tensor& t, std::int64_t dim1, std::int64_t dim2, StackArena& stack);
Tensor concat(const Tensor& a, const Tensor& b, std::int64_t dim, StackArena& stack);
// Zero padding of the last dimension (left, right) and the one before it (top, bottom).
Tensor pad(const Tensor& t, std::size_t left, std::size_t right, std::size_t top,
           std::size_t bottom, StackArena& stack);

// Copies src into dst of the same dimensions (any strides on both sides).
void copy_into(const Tensor& src, const Tensor& dst);
void fill(const Tensor& t, float value);

// Row-wise softmax over the last dimension, in place. NaN elements are skipped when forming
// the row maximum.
void softmax(const Tensor& t);

// Elementwise, in place on `dst`; tensors must have equal dimensions.
void add(const Tensor& dst, const Tensor& src);
void mul(const Tensor& dst, const Tensor& src);
void add(const Tensor& dst, float value);
void mul(const Tensor& dst, float value);
// dst[..., j] += bias[j] over the last dimension.
void add_row_bias(const Tensor& dst, const Tensor& bias);

// c = a x b over the last two dimensions (leading dimensions must be 1). c is overwritten.
void matmul(const Tensor& a, const Tensor& b, const Tensor& c);

}  // namespace ravlet
