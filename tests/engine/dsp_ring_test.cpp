/*
 * Checks the buffers that sit between differently sized blocks: a bounded ring preloaded with
 * latency zeros, an in-place delay line, and a reblocker that gathers blocks into hops, runs a
 * callback on each hop and returns samples after a fixed delay. That delay is compared with a
 * brute-force search, and allocation scopes check that steady processing makes no heap allocation.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "allocation_counter.h"
#include "zor/dsp/ring.h"

namespace zor::dsp {
namespace {

// Consecutive values make each sample's position visible after delays and wraps.
std::vector<float> ramp(std::size_t n, float start = 1.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(RingBuffer, WrapsAndTellsFullFromEmpty) {
  // Capacity 5 with 2 queued zeros: only 3 of the 4 pushed samples fit, and the pop returns the
  // two zeros before 1 and 2.
  RingBuffer ring(5, 2);
  EXPECT_EQ(ring.occupied(), 2u);
  EXPECT_EQ(ring.free(), 3u);
  const auto in = ramp(4);
  EXPECT_EQ(ring.push(in), 3u);  // only three fit
  EXPECT_EQ(ring.free(), 0u);
  EXPECT_EQ(ring.occupied(), 5u);
  std::vector<float> out(4, -1.0f);
  EXPECT_EQ(ring.pop(std::span(out).first(4)), 4u);
  EXPECT_EQ(out, (std::vector<float>{0, 0, 1, 2}));
  // Around the end of the storage several times; the full count must survive the wrap.
  for (int round = 0; round < 7; ++round) {
    // One sample stays queued between rounds, so each push of 4 exactly fills the ring and each
    // pop returns that sample before the chunk.
    const auto chunk = ramp(4, 10.0f * round);
    ASSERT_EQ(ring.push(chunk), 4u);
    ASSERT_EQ(ring.occupied(), 5u);
    std::vector<float> got(4);
    ASSERT_EQ(ring.pop(got), 4u);
    ASSERT_EQ(got[1], chunk[0]);
  }
  std::vector<float> rest(9);
  EXPECT_EQ(ring.pop(rest), 1u);
  EXPECT_EQ(ring.occupied(), 0u);
  EXPECT_EQ(ring.pop(rest), 0u);
}

TEST(RingBuffer, ClearRefillsTheLatencyZeros) {
  RingBuffer ring(8, 3);
  const auto in = ramp(4);
  ring.push(in);
  ring.clear();
  std::vector<float> out(8, -1.0f);
  EXPECT_EQ(ring.pop(out), 3u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[2], 0.0f);
}

TEST(DelayLine, EverySampleLeavesDelaySamplesLater) {
  // Capacity 12 covers the delay of 5 plus the largest chunk of 7; input sample i holds i + 1, so
  // output i holds i - 4.
  DelayLine line(5 + 7, 5);
  std::vector<float> all;
  float next = 1.0f;
  for (std::size_t n : {1u, 7u, 3u, 0u, 7u, 2u}) {
    std::vector<float> chunk(n);
    for (float& v : chunk) v = next++;
    line.process(chunk);
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
  for (std::size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(all[i], i < 5 ? 0.0f : static_cast<float>(i - 4)) << i;
}

// The delay is the largest remainder (k * B) mod h a fixed block sequence can leave.
std::size_t brute_force_delay(std::size_t block, std::size_t hop) {
  std::size_t worst = 0;
  for (std::size_t k = 1; k <= hop; ++k) worst = std::max(worst, k * block % hop);
  return worst;
}

TEST(Reblocking, DelayRule) {
  EXPECT_EQ(reblocking_delay(480, 480, false), 0u);
  EXPECT_EQ(reblocking_delay(960, 480, false), 0u);
  // Block 3 on hop 2 leaves remainders 1 and 0; 512 on 480 leaves multiples of 32 up to 448.
  EXPECT_EQ(reblocking_delay(3, 2, false), 1u);
  EXPECT_EQ(reblocking_delay(512, 480, false), 448u);
  // Both calls with true as third argument give hop - 1.
  EXPECT_EQ(reblocking_delay(100, 160, true), 159u);
  EXPECT_EQ(reblocking_delay(1, 1, true), 0u);
  for (std::size_t b = 1; b <= 40; ++b)
    for (std::size_t h = 1; h <= 40; ++h)
      ASSERT_EQ(reblocking_delay(b, h, false), brute_force_delay(b, h)) << b << "/" << h;
}

TEST(Reblocking, BlockEqualToHopReturnsTheHopJustProcessed) {
  Reblocker r(4, 4, false, true);
  EXPECT_EQ(r.delay(), 0u);
  auto block = ramp(4);
  ASSERT_TRUE(r.process(block, [](std::span<float> hop) {
    for (float& v : hop) v *= 2.0f;
  }));
  EXPECT_EQ(block, (std::vector<float>{2, 4, 6, 8}));
}

TEST(Reblocking, OversizedCallIsRefusedWithoutDisturbingTheStream) {
  Reblocker r(3, 2, false, true);  // d = 1
  const auto identity = [](std::span<float>) {};
  std::vector<float> out;
  float next = 1.0f;
  auto feed = [&](std::size_t n) {
    std::vector<float> block(n);
    for (float& v : block) v = next++;
    const bool ok = r.process(block, identity);
    if (ok)
      out.insert(out.end(), block.begin(), block.end());
    else {
      next -= static_cast<float>(n);  // refused: those samples were never taken
      EXPECT_EQ(block, std::vector<float>(n, 0.0f));
    }
    return ok;
  };
  EXPECT_TRUE(feed(3));
  // Six samples exceed the block size of 3, so the call is refused and the stream carries on as if
  // it never happened.
  EXPECT_FALSE(feed(6));
  EXPECT_TRUE(feed(3));
  EXPECT_TRUE(feed(3));
  EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Reblocking, VariableBlocksAndResetAndNoAllocation) {
  Reblocker r(8, 3, true, true);  // d = 2
  const auto identity = [](std::span<float>) {};
  std::vector<float> empty;
  EXPECT_TRUE(r.process(empty, identity));
  std::vector<float> block = ramp(8);
  {
    test::AllocationScope scope;
    // Sizes cycle 0..8, so partial hops carry across calls.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(r.process(std::span(block).first(i % 9), identity));
    EXPECT_EQ(scope.count(), 0u);
  }
  // clear restores the two delay zeros ahead of the new samples.
  r.clear();
  block = ramp(5, 100.0f);
  ASSERT_TRUE(r.process(block, identity));
  EXPECT_EQ(block, (std::vector<float>{0, 0, 100, 101, 102}));
}

}  // namespace
}  // namespace zor::dsp
