#pragma once

// Single-threaded float rings with a built-in initial latency, the delay line built on one,
// and the reblocking that turns caller blocks of any size into model hops and back.

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace zor::dsp {

class RingBuffer {
 public:
  // Allocates `capacity` floats and pushes `latency` zeros. Invariant: latency < capacity.
  RingBuffer(std::size_t capacity, std::size_t latency);

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t latency() const noexcept { return latency_; }
  std::size_t occupied() const noexcept {
    return write_ >= read_ ? write_ - read_ : write_ + 2 * capacity_ - read_;
  }
  std::size_t free() const noexcept { return capacity_ - occupied(); }

  // Copies as many samples as fit; returns how many.
  std::size_t push(std::span<const float> samples) noexcept;
  // Copies min(out.size(), occupied()) samples out; returns how many.
  std::size_t pop(std::span<float> out) noexcept;
  // Empties the ring and refills its latency zeros.
  void clear() noexcept;

 private:
  void push_zeros(std::size_t n) noexcept;
  std::size_t advance(std::size_t index, std::size_t n) const noexcept {
    index += n;
    return index >= 2 * capacity_ ? index - 2 * capacity_ : index;
  }

  std::size_t capacity_;
  std::size_t latency_;
  // Both in 0 .. 2*capacity-1: counting modulo twice the size tells full from empty.
  std::size_t read_ = 0;
  std::size_t write_ = 0;
  std::vector<float> data_;
};

// Delays a stream by a fixed number of samples.
class DelayLine {
 public:
  // Invariant: delay < capacity; each process() call may pass at most capacity - delay samples.
  DelayLine(std::size_t capacity, std::size_t delay) : ring_(capacity, delay) {}

  std::size_t delay() const noexcept { return ring_.latency(); }
  void process(std::span<float> samples) noexcept;
  void clear() noexcept { ring_.clear(); }

 private:
  RingBuffer ring_;
};

// The latency the output ring needs so that fixed blocks of `block` samples (or, when
// `variable`, any block up to `block`) always find a full block of finished hops.
// Invariant: block > 0 and hop > 0.
std::size_t reblocking_delay(std::size_t block, std::size_t hop, bool variable) noexcept;

// Caller blocks in, hops through a per-hop function, caller blocks out, with the reblocking
// delay above. Rings and the hop buffer are allocated here; the calls never allocate.
class Reblocker {
 public:
  // Invariant: block > 0 and hop > 0. Without output the hops are only consumed (analysis).
  Reblocker(std::size_t block, std::size_t hop, bool variable, bool with_output);

  std::size_t block() const noexcept { return block_; }
  std::size_t hop() const noexcept { return hop_.size(); }
  std::size_t delay() const noexcept { return delay_; }

  // Whether a call of n samples fits the configuration: exactly the block when fixed, at most
  // the block when variable.
  bool accepts(std::size_t n) const noexcept { return variable_ ? n <= block_ : n == block_; }

  // Feeds `in` and calls on_hop(std::span<float>) for every complete hop, which it may change
  // in place; with output, the hop then goes to the output ring. False, taking nothing, when
  // the call does not fit the configuration or the rings.
  template <class OnHop>
  bool consume(std::span<const float> in, OnHop&& on_hop) noexcept {
    if (!fits(in.size())) return false;
    input_.push(in);
    while (input_.occupied() >= hop_.size()) {
      input_.pop(hop_);
      on_hop(std::span<float>(hop_));
      if (has_output_) output_.push(hop_);
    }
    return true;
  }

  // consume(), then replaces io with as many finished samples. False, with io zero-filled and
  // nothing changed, when the call does not fit (always, without an output ring).
  template <class OnHop>
  bool process(std::span<float> io, OnHop&& on_hop) noexcept {
    if (!has_output_ || !consume(io, on_hop)) {
      std::fill(io.begin(), io.end(), 0.0f);
      return false;
    }
    output_.pop(io);
    return true;
  }

  void clear() noexcept {
    input_.clear();
    output_.clear();
  }

 private:
  // Decides before touching anything, so a refused call leaves the stream intact: the input
  // ring must take the call, and the output ring must take the hops it completes and then hold
  // the whole call. With the reblocking delay this holds for every accepted length; the check
  // keeps a broken invariant from dropping samples silently.
  bool fits(std::size_t n) const noexcept {
    if (!accepts(n) || n > input_.free()) return false;
    if (!has_output_) return true;
    const std::size_t produced = (input_.occupied() + n) / hop_.size() * hop_.size();
    return produced <= output_.free() && output_.occupied() + produced >= n;
  }

  std::size_t block_;
  std::size_t delay_;
  bool variable_;
  bool has_output_;
  RingBuffer input_;
  RingBuffer output_;
  std::vector<float> hop_;
};

}  // namespace zor::dsp
