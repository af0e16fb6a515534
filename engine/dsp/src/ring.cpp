/*
 * Fixed-size float rings, and the delay and reblocking helpers built on them. A RingBuffer finds
 * its slots by taking write_ and read_ modulo its capacity, and it starts out holding `latency`
 * zeros. So each popped sample leaves that many samples after it was pushed. DelayLine keeps that
 * lag exact by pushing and popping the same count on every call.
 */
#include "zor/dsp/ring.h"

#include <cstring>
#include <numeric>

#include "zor/common/check.h"

namespace zor::dsp {

RingBuffer::RingBuffer(std::size_t capacity, std::size_t latency)
    : capacity_(capacity), latency_(latency), data_(capacity, 0.0f) {
  ZOR_CHECK(capacity > 0 && latency < capacity, "Ringbuf should be large enough!");
  push_zeros(latency);
}

void RingBuffer::push_zeros(std::size_t n) noexcept {
  ZOR_CHECK(n <= free(), "Ringbuf should be large enough!");
  for (std::size_t i = 0; i < n; ++i) {
    data_[write_ % capacity_] = 0.0f;
    write_ = advance(write_, 1);
  }
}

std::size_t RingBuffer::push(std::span<const float> samples) noexcept {
  const std::size_t n = std::min(samples.size(), free());
  const std::size_t slot = write_ % capacity_;
  // The copy splits into at most two pieces. With capacity 8, slot 6 and n 5, two samples go to
  // slots 6..7 and three to slots 0..2. Input beyond free() is dropped, and the return value
  // reports what was kept.
  const std::size_t first = std::min(n, capacity_ - slot);
  std::memcpy(data_.data() + slot, samples.data(), first * sizeof(float));
  std::memcpy(data_.data(), samples.data() + first, (n - first) * sizeof(float));
  write_ = advance(write_, n);
  return n;
}

std::size_t RingBuffer::pop(std::span<float> out) noexcept {
  const std::size_t n = std::min(out.size(), occupied());
  const std::size_t slot = read_ % capacity_;
  const std::size_t first = std::min(n, capacity_ - slot);
  std::memcpy(out.data(), data_.data() + slot, first * sizeof(float));
  std::memcpy(out.data() + first, data_.data(), (n - first) * sizeof(float));
  read_ = advance(read_, n);
  return n;
}

void RingBuffer::clear() noexcept {
  // Drops every unread sample, then primes the latency zeros again, so the lag matches a freshly
  // built ring.
  read_ = write_;
  push_zeros(latency_);
}

void DelayLine::process(std::span<float> samples) noexcept {
  // The push must come before the pop, because the popped samples are the ones pushed `latency`
  // samples earlier. Any push that cannot take the whole span fails the check.
  ZOR_CHECK(ring_.push(samples) == samples.size(), "delay line overflow");
  ZOR_CHECK(ring_.pop(samples) == samples.size(), "delay line underflow");
}

std::size_t reblocking_delay(std::size_t block, std::size_t hop, bool variable) noexcept {
  ZOR_CHECK(block > 0 && hop > 0, "reblocking needs a block and a hop");
  // Variable blocks always get hop - 1. For example, with block 6 and hop 4: 6 mod 4 is 2 and the
  // gcd is 2, so the delay is 2. With block 8 and hop 4 the delay is 0.
  if (variable) return hop - 1;
  // The largest (k * block) mod hop over the cycle of k is hop - gcd(block, hop), and 0 when
  // the block is a whole number of hops.
  return block % hop == 0 ? 0 : hop - std::gcd(block, hop);
}

// delay_ sizes input_ and output_, so it must be declared before them. Without output, output_ is
// built with 1 and 0 instead of a full block.
Reblocker::Reblocker(std::size_t block, std::size_t hop, bool variable, bool with_output)
    : block_(block),
      delay_(reblocking_delay(block, hop, variable)),
      variable_(variable),
      has_output_(with_output),
      input_(block + delay_, 0),
      output_(with_output ? block + delay_ : 1, with_output ? delay_ : 0),
      hop_(hop, 0.0f) {}

}  // namespace zor::dsp
