// Tensor records, views and re-layouts.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "ravlet/arena.h"
#include "ravlet/ops.h"
#include "ravlet/tensor.h"

namespace ravlet {
namespace {

// Element i holds the value i, so each expected number in these tests is the flat buffer offset of
// the element read.
std::vector<float> iota_vec(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

// Walks all four dimensions in row-major order through offset(), so strided views are read in
// logical order whatever their strides; it relies on shape() always having four entries.
std::vector<float> values(const Tensor& t) {
  std::vector<float> out;
  const Dims& sh = t.shape();
  for (std::size_t a = 0; a < sh[0]; ++a)
    for (std::size_t b = 0; b < sh[1]; ++b)
      for (std::size_t c = 0; c < sh[2]; ++c)
        for (std::size_t d = 0; d < sh[3]; ++d) out.push_back(t.data()[t.offset({a, b, c, d})]);
  return out;
}

// Wraps a ModelStorage and exposes its stack arena, which the ops below take as the place to
// allocate their outputs.
struct Arena {
  Arena() : storage(0, 1 << 16, 1 << 16, 1) {}
  ModelStorage storage;
  StackArena& stack() { return storage.stack(); }
};

TEST(RavletTensor, ShapesAreRightAlignedWithFullProductStrides) {
  std::vector<float> buf = iota_vec(15);
  // A one-dimensional {7} becomes {1, 1, 1, 7}; every outer stride equals the full element count.
  Tensor v = Tensor::borrow(buf.data(), 7, {7});
  EXPECT_EQ(v.shape(), (Dims{1, 1, 1, 7}));
  EXPECT_EQ(v.strides(), (Dims{7, 7, 7, 1}));
  Tensor m = Tensor::borrow(buf.data(), buf.size(), {3, 5});
  EXPECT_EQ(m.shape(), (Dims{1, 1, 3, 5}));
  EXPECT_EQ(m.strides(), (Dims{15, 15, 5, 1}));
  // Negative indices count from the last dimension, and non-negative ones from the first dimension
  // given, so for {3, 5} index 0 is the 3.
  EXPECT_EQ(m.size(-1), 5u);
  EXPECT_EQ(m.size(0), 3u);
  // Flat offset 2 * 5 + 4 = 14.
  EXPECT_EQ(m.at({2, 4}), 14.0f);
  EXPECT_EQ(m.storage(), Storage::kBorrowed);
}

TEST(RavletTensor, ViewsSelectRangesAndShareMemory) {
  std::vector<float> buf = iota_vec(30);
  Tensor m = Tensor::borrow(buf.data(), buf.size(), {3, 10});
  // Range{-3, kOpenEnd} keeps the last three of the ten columns, which are columns 7 to 9 of every
  // row.
  Tensor tail = m.view({Range{}, Range{-3, kOpenEnd}});
  EXPECT_EQ(tail.size(1), 3u);
  EXPECT_EQ(values(tail), (std::vector<float>{7, 8, 9, 17, 18, 19, 27, 28, 29}));
  // On ten columns the end -5 resolves to 5, so row 1 keeps columns 2 to 4, which are offsets 12
  // to 14.
  Tensor mid = m.view({Range{1, 2}, Range{2, -5}});
  EXPECT_EQ(values(mid), (std::vector<float>{12, 13, 14}));
  mid.at({0, 1}) = -1.0f;
  EXPECT_EQ(buf[13], -1.0f);
  // The row stride stays 10 while only 3 columns are kept.
  EXPECT_FALSE(tail.is_contiguous());
}

TEST(RavletTensor, ReshapeFlattenUnflattenUnsqueeze) {
  std::vector<float> buf = iota_vec(48);
  Tensor t = Tensor::borrow(buf.data(), buf.size(), {48});
  // The wildcard resolves to 48 / (2 * 3 * 4) = 2; at({1, 1, 2, 3}) = 24 + 12 + 8 + 3 = 47.
  Tensor r = t.reshape(-1, 2, 3, 4);
  EXPECT_EQ(r.ndim(), 4u);
  EXPECT_EQ(r.shape(), (Dims{2, 2, 3, 4}));
  EXPECT_EQ(r.at({1, 1, 2, 3}), 47.0f);

  // Merging dims 1 and 2 gives 2 * 3 = 6, and with one dimension fewer the shape is padded back on
  // the left.
  Tensor f = r.flatten(1, 2);
  EXPECT_EQ(f.ndim(), 3u);
  EXPECT_EQ(f.shape(), (Dims{1, 2, 6, 4}));

  Tensor u = t.reshape({6, 8}).unflatten(1, 2, 4);
  EXPECT_EQ(u.shape(), (Dims{1, 6, 2, 4}));
  // Row 5, column 1 * 4 + 3 = 7, so 5 * 8 + 7 = 47.
  EXPECT_EQ(u.at({5, 1, 3}), 47.0f);
  // Unflatten of a strided view keeps its strides.
  Tensor cols = t.reshape({6, 8}).view({Range{}, Range{0, 4}}).unflatten(1, 2, 2);
  // Column 1 * 2 + 1 = 3 of row 1 is read with the parent's row stride 8: 8 + 3 = 11.
  EXPECT_EQ(cols.at({1, 1, 1}), 11.0f);

  Tensor s = t.reshape({6, 8}).unsqueeze(1);
  EXPECT_EQ(s.shape(), (Dims{1, 6, 1, 8}));
  // Row 2 of the 6x8 matrix, column 3: 16 + 3 = 19.
  EXPECT_EQ(s.at({2, 0, 3}), 19.0f);
  Tensor e = t.reshape({6, 8}).unsqueeze(-1);
  EXPECT_EQ(e.shape(), (Dims{1, 6, 8, 1}));
  EXPECT_EQ(e.squeeze(-1).shape(), (Dims{1, 1, 6, 8}));
}

TEST(RavletTensorDeathTest, ShapeErrorsStopWithTheirMessage) {
  // The threadsafe style re-runs the test binary for each death check instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<float> buf = iota_vec(48);
  Tensor t = Tensor::borrow(buf.data(), buf.size(), {48});
  EXPECT_DEATH(t.reshape(-1, -1, 3, 4), "Cannot have multiple wildcards in reshape");
  EXPECT_DEATH(t.reshape(-2, 2, 3, 4), "Invalid reshape input");
  EXPECT_DEATH(t.reshape(2, 2, 3, 4).unsqueeze(0), "exceed four dimensions");
  EXPECT_DEATH(t.view({Range{0, 49}}), "index out of range");
  Arena arena;
  EXPECT_DEATH(transpose(t.reshape({6, 8}), 1, 1, arena.stack()),
               "dim1 and dim2 must be different");
  EXPECT_DEATH(Tensor::borrow(buf.data(), 10, {3, 4}), "does not fit");
}

TEST(RavletTensor, TransposeSmallAndTiledAgreeWithIndexing) {
  Arena arena;
  for (auto [rows, cols] : {std::pair<std::size_t, std::size_t>{3, 5}, {70, 33}, {100, 129}}) {
    std::vector<float> buf = iota_vec(rows * cols);
    Tensor t = Tensor::borrow(buf.data(), buf.size(), {rows, cols});
    Tensor tt = transpose(t, 0, 1, arena.stack());
    ASSERT_EQ(tt.shape(), (Dims{1, 1, cols, rows}));
    EXPECT_TRUE(tt.is_contiguous());
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < cols; ++j) ASSERT_EQ(tt.at({j, i}), t.at({i, j}));
  }
  std::vector<float> buf = iota_vec(24);
  Tensor t3 = Tensor::borrow(buf.data(), buf.size(), {2, 3, 4});
  // Dim 0 of the {2, 3, 4} input is its 2 and dim -1 is its 4, so the two swap to give {1, 4, 3,
  // 2}.
  Tensor x = transpose(t3, 0, -1, arena.stack());
  EXPECT_EQ(x.shape(), (Dims{1, 4, 3, 2}));
  EXPECT_EQ(x.at({3, 1, 1}), t3.at({1, 1, 3}));
  // The output's dims are input dims 0, 3, 1 and 2, so p at (0, a, b, c) reads the input at (0, b,
  // c, a).
  Tensor p = permute(t3.reshape({1, 2, 3, 4}), 0, 3, 1, 2, arena.stack());
  EXPECT_EQ(p.shape(), (Dims{1, 4, 2, 3}));
  EXPECT_EQ(p.at({0, 2, 1, 0}), t3.at({1, 0, 2}));
  EXPECT_EQ(arena.stack().top(), 2u);  // x and p; the loop released its own
}

TEST(RavletTensor, ConcatAndPad) {
  Arena arena;
  std::vector<float> a = iota_vec(6), b = {10, 11, 12, 13};
  Tensor ta = Tensor::borrow(a.data(), 6, {2, 3});
  Tensor tb = Tensor::borrow(b.data(), 4, {2, 2});
  Tensor c = concat(ta, tb, -1, arena.stack());
  EXPECT_EQ(values(c), (std::vector<float>{0, 1, 2, 10, 11, 3, 4, 5, 12, 13}));
  Tensor r = concat(ta, ta, 0, arena.stack());
  EXPECT_EQ(r.shape(), (Dims{1, 1, 4, 3}));
  EXPECT_EQ(r.at({3, 2}), 5.0f);

  // Pads the last dim with 1 on the left and 2 on the right and the rows with 0 above and 1 below:
  // 2x3 becomes 3x6, filled with zeros.
  Tensor p = pad(ta, 1, 2, 0, 1, arena.stack());
  EXPECT_EQ(p.shape(), (Dims{1, 1, 3, 6}));
  EXPECT_EQ(values(p), (std::vector<float>{0, 0, 1, 2, 0, 0, 0, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(RavletTensor, SoftmaxRowsAndNanRule) {
  // Four rows of two: equal values, a pair that overflows exp unless the maximum is subtracted, a
  // row holding NaN, and an ordinary pair.
  std::vector<float> buf = {1, 1, 1000, 1001, 2, NAN, 5, 0};
  Tensor rows = Tensor::borrow(buf.data(), 8, {4, 2});
  softmax(rows);
  EXPECT_FLOAT_EQ(buf[0], 0.5f);
  EXPECT_FLOAT_EQ(buf[1], 0.5f);
  EXPECT_NEAR(buf[3], 1.0f / (1.0f + std::exp(-1.0f)), 1e-6);  // no overflow
  EXPECT_TRUE(std::isnan(buf[4]));  // the NaN row poisons its sum, not the maximum
  EXPECT_NEAR(buf[6] + buf[7], 1.0f, 1e-6);
  std::vector<float> one = {-3.0f};
  softmax(Tensor::borrow(one.data(), 1, {1}));
  EXPECT_EQ(one[0], 1.0f);
  // The maximum skips the NaN: exp(2 - 2) stays finite even for a huge other element.
  std::vector<float> big = {NAN, 100.0f};
  softmax(Tensor::borrow(big.data(), 2, {2}));
  EXPECT_TRUE(std::isnan(big[1]));
}

TEST(RavletTensor, ElementwiseOnStridedViews) {
  std::vector<float> buf = iota_vec(12), other(6, 2.0f);
  Tensor m = Tensor::borrow(buf.data(), 12, {3, 4});
  // Columns 1 and 2 only; mul then add maps each x there to 2x + 1, for example 9 to 19, and
  // leaves the other columns as they were.
  Tensor v = m.view({Range{}, Range{1, 3}});
  Tensor o = Tensor::borrow(other.data(), 6, {3, 2});
  mul(v, o);
  add(v, 1.0f);
  EXPECT_EQ(values(m), (std::vector<float>{0, 3, 5, 3, 4, 11, 13, 7, 8, 19, 21, 11}));
  std::vector<float> bias = {100, 200, 300, 400};
  // Adds bias[j] to column j of each row: 11 + 400 = 411.
  add_row_bias(m, Tensor::borrow(bias.data(), 4, {4}));
  EXPECT_EQ(m.at({2, 3}), 411.0f);
}

TEST(RavletTensor, MatmulOverStridedOperandsAndTransposedDestination) {
  Arena arena;
  std::vector<float> a = iota_vec(6), b = iota_vec(12);  // a: 2x3, b: 3x4
  // For example c[0][0] = 0*0 + 1*4 + 2*8 = 20 and c[1][0] = 3*0 + 4*4 + 5*8 = 56.
  std::vector<float> expect = {20, 23, 26, 29, 56, 68, 80, 92};
  Tensor ta = Tensor::borrow(a.data(), 6, {2, 3});
  Tensor tb = Tensor::borrow(b.data(), 12, {3, 4});
  Tensor c = arena.stack().allocate({2, 4});
  // The NaN fill makes any element that matmul leaves unwritten, or accumulates into, show up in
  // the comparison.
  fill(c, NAN);
  matmul(ta, tb, c);
  EXPECT_EQ(values(c), expect);
  // Same product with b given as the transposed view of its transpose.
  Tensor bt = transpose(tb, 0, 1, arena.stack());
  // bt is the contiguous 4x3 transpose; strides {1, 3} read element (i, j) at bt offset j * 3 + i,
  // which is b[i][j].
  Tensor bview = Tensor::strided(bt.data(), bt.len(), 2, Dims{1, 1, 3, 4}, Dims{12, 12, 1, 3});
  Tensor c2 = arena.stack().allocate({2, 4});
  matmul(ta, bview, c2);
  EXPECT_EQ(values(c2), expect);
  // Destination given transposed: c3 stores column-major.
  Tensor c3buf = arena.stack().allocate({4, 2});
  // Element (i, j) lands at offset j * 2 + i of the 4x2 buffer.
  Tensor c3 = Tensor::strided(c3buf.data(), 8, 2, Dims{1, 1, 2, 4}, Dims{8, 8, 1, 2});
  matmul(ta, tb, c3);
  EXPECT_EQ(values(c3), expect);
}

}  // namespace
}  // namespace ravlet
