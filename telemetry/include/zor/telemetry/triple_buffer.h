#pragma once

// Lock-free single-writer/single-reader hand-over of fixed-size records. Three slots: the writer
// owns one, the reader another, the third is the back slot. The state byte holds the back slot's
// index (bits 0-1) and a dirty flag (bit 2) meaning "the back slot holds a publication the reader
// has not taken". Neither side ever waits for the other and nothing allocates after creation.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zor/common/check.h"

namespace zor::telemetry {

template <class T>
class TripleBuffer {
 public:
  static_assert(std::atomic<std::uint8_t>::is_always_lock_free,
                "the audio thread must never wait on a lock inside an atomic");
  static constexpr std::uint8_t kDirty = 4;
  static constexpr std::uint8_t kIndexMask = 3;

  TripleBuffer() = default;
  TripleBuffer(const TripleBuffer&) = delete;
  TripleBuffer& operator=(const TripleBuffer&) = delete;

  // ---- writer side (one thread at a time) ----

  // Publishes `merged` if the reader has not taken the previous publication yet, else `fresh`.
  // The choice is made again after a lost race with the reader, so a record the reader has just
  // taken is never merged into the next one. Returns the record that was published.
  const T& publish_merging(const T& fresh, const T& merged) noexcept {
    std::uint8_t s = state_.load(std::memory_order_seq_cst);
    for (;;) {
      const T& chosen = (s & kDirty) ? merged : fresh;
      slots_[writer_.index] = chosen;
      const std::uint8_t published = static_cast<std::uint8_t>(writer_.index | kDirty);
      if (state_.compare_exchange_strong(s, published, std::memory_order_seq_cst)) {
        writer_.index = static_cast<std::uint8_t>(s & kIndexMask);
        return chosen;
      }
    }
  }

  // Publishes `value`, replacing any unread publication.
  void publish(const T& value) noexcept { publish_merging(value, value); }

  // In-place publication, for records too large to copy twice: fill writer_slot(), then
  // publish_in_place(); the slot received in exchange is the next writer_slot(). Replaces any
  // unread publication.
  T& writer_slot() noexcept { return slots_[writer_.index]; }
  void publish_in_place() noexcept {
    const std::uint8_t old = state_.exchange(static_cast<std::uint8_t>(writer_.index | kDirty),
                                             std::memory_order_seq_cst);
    writer_.index = static_cast<std::uint8_t>(old & kIndexMask);
  }

  // ---- reader side (one thread at a time) ----

  // Takes the newest publication if there is one; true when new data arrived. The reader's
  // slot keeps the last record taken either way.
  bool acquire() noexcept {
    if ((state_.load(std::memory_order_seq_cst) & kDirty) == 0) return false;
    const std::uint8_t old = state_.exchange(reader_.index, std::memory_order_seq_cst);
    ZOR_CHECK((old & kIndexMask) != reader_.index, "triple buffer: back slot is the reader's");
    reader_.index = static_cast<std::uint8_t>(old & kIndexMask);
    reader_.ever = true;
    return true;
  }

  // The reader's current record (the initial value until a publication was taken).
  const T& current() const noexcept { return slots_[reader_.index]; }
  // Whether acquire() ever took a publication.
  bool acquired_once() const noexcept { return reader_.ever; }

  // Every slot, for sizing them before either side starts.
  T& slot(std::size_t i) noexcept { return slots_[i]; }

  // Plain read: the newest publication, or null if the reader never received one.
  const T* read() noexcept {
    acquire();
    return reader_.ever ? &slots_[reader_.index] : nullptr;
  }

 private:
  // Each side's handle on its own cache line, away from the shared state.
  struct alignas(64) WriterHandle {
    std::uint8_t index = 0;
  };
  struct alignas(64) ReaderHandle {
    std::uint8_t index = 1;
    bool ever = false;
  };

  T slots_[3] = {T{}, T{}, T{}};
  alignas(64) std::atomic<std::uint8_t> state_{2};
  WriterHandle writer_;
  ReaderHandle reader_;
};

}  // namespace zor::telemetry
