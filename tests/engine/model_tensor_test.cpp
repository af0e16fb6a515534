// Tensor references decoded outside a container: the elements follow inline in the stream.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "zor/model/container.h"

namespace zm = zor::model;

namespace {

// stated count, `count` floats, ndim 1, shape (1, 1, 1, dim), strides (0, 0, 0, 1), placed so
// that the floats start at `float_offset` within a 64-byte aligned buffer.
struct InlineTensor {
  alignas(64) std::uint8_t buf[256] = {};
  std::size_t begin = 0, size = 0;

  InlineTensor(std::uint8_t count, std::size_t float_offset, std::uint8_t stated_count,
               std::uint8_t dim) {
    begin = float_offset - 1;
    std::size_t p = begin;
    buf[p++] = stated_count;
    for (std::uint8_t i = 0; i < count; ++i) {
      const float f = 1.5f * i;
      std::memcpy(buf + p, &f, 4);
      p += 4;
    }
    for (std::uint8_t b : {1, 1, 1, 1, 0, 0, 0, 0, 1}) buf[p++] = b;
    buf[p - 5] = dim;  // last shape entry
    size = p - begin;
  }
  std::span<const std::uint8_t> span() const { return {buf + begin, size}; }
};

TEST(StandaloneTensor, ElementsAreBorrowedFromTheStream) {
  InlineTensor t(3, 4, 3, 3);
  auto result = zm::decode_standalone_tensor(t.span());
  ASSERT_TRUE(std::holds_alternative<zm::TensorView>(result))
      << std::get<zm::ContainerError>(result).message;
  const zm::TensorView& v = std::get<zm::TensorView>(result);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(v.data), t.buf + 4);
  EXPECT_EQ(v.count, 3u);
  EXPECT_EQ(v.ndim, 1u);
  EXPECT_EQ(v.dim(0), 3u);
  EXPECT_EQ(v.data[2], 3.0f);
}

TEST(StandaloneTensor, Refusals) {
  InlineTensor misaligned(3, 6, 3, 3);
  auto r = zm::decode_standalone_tensor(misaligned.span());
  ASSERT_TRUE(std::holds_alternative<zm::ContainerError>(r));
  EXPECT_EQ(std::get<zm::ContainerError>(r).message, "Tensor data is not properly aligned");

  InlineTensor short_data(3, 4, 200, 3);  // claims 200 elements
  r = zm::decode_standalone_tensor(short_data.span());
  ASSERT_TRUE(std::holds_alternative<zm::ContainerError>(r));
  EXPECT_GT(std::get<zm::ContainerError>(r).missing_bytes, 0u);

  InlineTensor shape_past(2, 4, 2, 3);  // shape says 3 elements, 2 stored
  r = zm::decode_standalone_tensor(shape_past.span());
  ASSERT_TRUE(std::holds_alternative<zm::ContainerError>(r));
  EXPECT_EQ(std::get<zm::ContainerError>(r).message,
            "Tensor strides reach outside of its elements");
}

}  // namespace
