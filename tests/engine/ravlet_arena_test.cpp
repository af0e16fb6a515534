// Arena disciplines: LIFO stack with out-of-order release, best-fit heap with coalescing,
// bounds that stop instead of overrunning.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ravlet/arena.h"

namespace ravlet {
namespace {

bool aligned64(const float* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }

// Blocks in address order as (offset, size, free).
struct BlockView {
  std::size_t offset, size;
  bool free;
  bool operator==(const BlockView&) const = default;
};
std::vector<BlockView> blocks(const HeapArena& h) {
  std::vector<BlockView> out;
  // The walk follows next links from head and checks that each successor's prev points back,
  // confirming the list is properly doubly linked.
  std::uint8_t b = h.head();
  for (;;) {
    const auto& blk = h.block(b);
    out.push_back({blk.offset, blk.size, blk.free});
    if (!blk.has_next) break;
    EXPECT_EQ(h.block(blk.next).prev, b);
    b = blk.next;
  }
  return out;
}

TEST(RavletArena, StorageLayoutRoundsRegionsTo64) {
  ModelStorage s(100, 70, 1000, 0);
  // The persistent size 100 and the stack size 70 each round up to 128 bytes. The heap's 1000
  // bytes are counted unrounded, and an input length of 0 is reported as 1.
  EXPECT_EQ(s.buffer_bytes(), 128u + 128u + 1000u);
  EXPECT_EQ(s.input_len(), 1u);
  EXPECT_EQ(s.stack().capacity(), 70u);
  Tensor p = s.persistent().allocate({5});
  Tensor q = s.persistent().allocate({3});
  // Five floats take 20 bytes, yet the next persistent allocation starts 64 bytes on. Used is
  // therefore 64 plus the 12 bytes of q.
  EXPECT_EQ(reinterpret_cast<std::byte*>(q.data()) - reinterpret_cast<std::byte*>(p.data()), 64);
  EXPECT_EQ(s.persistent().used(), 64u + 12u);
  Tensor st = s.stack().allocate({1});
  // The stack region begins 128 bytes into the buffer and the heap region at 256.
  EXPECT_EQ(reinterpret_cast<const std::byte*>(st.data()), s.buffer() + 128);
  Tensor h = s.heap().allocate({1});
  EXPECT_EQ(reinterpret_cast<const std::byte*>(h.data()), s.buffer() + 256);
  // The 0 read back from q shows persistent allocations come back zeroed.
  EXPECT_EQ(q.data()[2], 0.0f);
}

TEST(RavletArena, StackOutOfOrderReleaseAndPadding) {
  ModelStorage s(0, 4096, 0, 1);
  StackArena& st = s.stack();
  {
    Tensor a = st.allocate({1});
    Tensor b = st.allocate({10});
    // At used = 4, ten elements take 60 bytes of padding plus 40.
    EXPECT_EQ(st.slot_size(1), 100u);
    EXPECT_EQ(st.used(), 104u);
    EXPECT_TRUE(aligned64(b.data()));
  }
  EXPECT_EQ(st.used(), 0u);
  auto a = std::make_unique<Tensor>(st.allocate({16}));
  auto b = std::make_unique<Tensor>(st.allocate({16}));
  auto c = std::make_unique<Tensor>(st.allocate({16}));
  EXPECT_EQ(st.used(), 192u);
  // Releasing the middle slot frees nothing yet, because c is still above it.
  b.reset();
  EXPECT_EQ(st.used(), 192u);
  EXPECT_EQ(st.top(), 3u);
  // Popping c also pops the already released b, so only a's 64 bytes remain.
  c.reset();
  EXPECT_EQ(st.used(), 64u);
  EXPECT_EQ(st.top(), 1u);
  a.reset();
  EXPECT_EQ(st.used(), 0u);
  EXPECT_EQ(st.top(), 0u);
  EXPECT_EQ(st.live(), 0u);
  EXPECT_EQ(st.peak(), 192u);
}

TEST(RavletArena, HeapBestFitSplitsAndCoalesces) {
  ModelStorage s(0, 0, 4096, 1);
  HeapArena& h = s.heap();
  Tensor x = h.allocate({25});  // 100 bytes
  // y begins at the 64-aligned offset 128, so its block spans 28 + 200 = 228 bytes.
  Tensor y = h.allocate({50});  // 200 bytes after 28 bytes of padding
  const std::uint8_t xi = x.arena_index();
  EXPECT_EQ(xi, 0);
  EXPECT_EQ(y.arena_index(), 1);  // the first spare descriptor handed out is 1
  EXPECT_EQ(h.used(), 100u + 228u);
  x = Tensor();
  // Best fit picks the 100-byte hole over the large tail and splits it into 48 used and 52 free
  // bytes.
  Tensor z = h.allocate({12});  // 48 bytes: the released 100-byte block fits best
  EXPECT_EQ(z.arena_index(), xi);
  EXPECT_EQ(blocks(h),
            (std::vector<BlockView>{
                {0, 48, false}, {48, 52, true}, {100, 228, false}, {328, 4096 - 328, true}}));
  EXPECT_TRUE(aligned64(y.data()) && aligned64(z.data()));
  // Peak stays at 328 (100 + 228), although current use fell to 48 + 228 = 276.
  EXPECT_EQ(h.peak(), 328u);

  z = Tensor();
  y = Tensor();
  EXPECT_EQ(blocks(h), (std::vector<BlockView>{{0, 4096, true}}));
  // Once everything merges into one block, all but one of the 64 descriptors are spare.
  EXPECT_EQ(h.spare_count(), 63u);
}

TEST(RavletArena, HeapMiddleReleaseThenNeighboursLeavesOneBlock) {
  ModelStorage s(0, 0, 1024, 1);
  HeapArena& h = s.heap();
  auto a = std::make_unique<Tensor>(h.allocate({64}));
  auto b = std::make_unique<Tensor>(h.allocate({64}));
  auto c = std::make_unique<Tensor>(h.allocate({64}));
  // Four 256-byte tensors fill the 1024-byte heap exactly.
  auto d = std::make_unique<Tensor>(h.allocate({64}));  // fills the region exactly
  EXPECT_EQ(blocks(h).size(), 4u);
  b.reset();
  a.reset();
  c.reset();
  // Freeing b and then a merges them into 512 bytes, and c extends that to 768.
  EXPECT_EQ(blocks(h), (std::vector<BlockView>{{0, 768, true}, {768, 256, false}}));
  d.reset();
  EXPECT_EQ(blocks(h), (std::vector<BlockView>{{0, 1024, true}}));
  EXPECT_EQ(h.used(), 0u);
}

TEST(RavletArenaDeathTest, OverrunsStopWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ModelStorage s(64, 256, 1024, 1);
  // Fragmented heap: 512 free bytes in two holes, a 384-byte request fits neither.
  Tensor a = s.heap().allocate({64});
  Tensor b = s.heap().allocate({64});
  Tensor c = s.heap().allocate({64});
  Tensor d = s.heap().allocate({64});
  a = Tensor();
  c = Tensor();
  EXPECT_DEATH(s.heap().allocate({96}),
               "Failed to allocate 384 bytes: memory is too fragmented \\(512 bytes free\\)");
  // 65 floats are 260 bytes, more than the 256-byte stack. 17 floats are 68 bytes, more than the
  // 64-byte persistent region.
  EXPECT_DEATH(s.stack().allocate({65}), "stack arena overflow");
  EXPECT_DEATH(s.persistent().allocate({17}), "persistent region overflow");
  // Even empty allocations use slots, and the 65th exceeds the 64-slot limit.
  EXPECT_DEATH(
      {
        std::vector<Tensor> slots;
        for (int i = 0; i < 65; ++i) slots.push_back(s.stack().allocate({0}));
      },
      "more than 64 slots");
}

}  // namespace
}  // namespace ravlet
