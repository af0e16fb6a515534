#pragma once

// Memory for running a network without the general-purpose allocator. One zeroed, 64-byte
// aligned buffer per runner is cut into three regions:
//   persistent  bump allocation, never freed: streaming state kept between calls;
//   stack       LIFO slots for short-lived temporaries (re-layouts, im2col buffers);
//   heap        best-fit blocks with splitting and coalescing for layer outputs whose
//               lifetimes overlap in non-nested ways.
// The sizes come from the model file. Every allocation is checked against its region: a model
// whose sizes are too small stops the program with a message naming the sizes, it never
// writes past the region.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "ravlet/tensor.h"

namespace ravlet {

inline constexpr std::size_t kArenaAlignment = 64;
inline constexpr std::size_t kArenaSlots = 64;

class PersistentRegion {
 public:
  void init(std::byte* base, std::size_t capacity) noexcept;
  // Zero-filled, 64-byte aligned, contiguous; storage Borrowed (the region owns it).
  Tensor allocate(std::span<const std::size_t> dims);
  Tensor allocate(std::initializer_list<std::size_t> dims) {
    return allocate(std::span<const std::size_t>(dims.begin(), dims.size()));
  }
  std::size_t used() const noexcept { return used_; }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  std::byte* base_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  bool in_use_ = false;
};

class StackArena {
 public:
  void init(std::byte* base, std::size_t capacity) noexcept;
  // Uninitialised, 64-byte aligned, contiguous; storage StackSlot.
  Tensor allocate(std::span<const std::size_t> dims);
  Tensor allocate(std::initializer_list<std::size_t> dims) {
    return allocate(std::span<const std::size_t>(dims.begin(), dims.size()));
  }
  // Called when a StackSlot tensor is dropped. A slot released out of order keeps its bytes
  // until every slot above it is released too.
  void release(std::uint8_t slot);

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t used() const noexcept { return used_; }
  std::size_t top() const noexcept { return top_; }
  std::size_t peak() const noexcept { return peak_; }
  std::uint64_t live() const noexcept { return live_; }
  std::size_t slot_size(std::size_t i) const noexcept { return slot_sizes_[i]; }

 private:
  std::byte* base_ = nullptr;
  std::size_t capacity_ = 0;
  bool in_use_ = false;
  std::size_t slot_sizes_[kArenaSlots] = {};
  std::size_t top_ = 0;
  std::size_t used_ = 0;
  std::uint64_t live_ = 0;
  std::size_t peak_ = 0;
};

class HeapArena {
 public:
  struct Block {
    std::size_t size = 0;
    std::size_t offset = 0;
    bool has_next = false;
    std::uint8_t next = 0;
    bool has_prev = false;
    std::uint8_t prev = 0;
    bool free = false;
  };
  struct Allocation {
    float* data;
    std::size_t len;
    std::uint8_t index;
  };

  void init(std::byte* base, std::size_t capacity) noexcept;
  // Best fit among free blocks; stops with the fragmentation message when none fits.
  Allocation allocate_raw(std::size_t n);
  // Uninitialised, 64-byte aligned, contiguous; storage HeapBlock.
  Tensor allocate(std::span<const std::size_t> dims);
  Tensor allocate(std::initializer_list<std::size_t> dims) {
    return allocate(std::span<const std::size_t>(dims.begin(), dims.size()));
  }
  void release(std::uint8_t index);

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t used() const noexcept { return used_; }
  std::size_t peak() const noexcept { return peak_; }
  std::uint8_t head() const noexcept { return head_; }
  const Block& block(std::size_t i) const noexcept { return blocks_[i]; }
  std::size_t spare_count() const noexcept { return spare_count_; }

 private:
  std::byte* base_ = nullptr;
  std::size_t capacity_ = 0;
  bool in_use_ = false;
  Block blocks_[kArenaSlots];
  std::uint8_t head_ = 0;
  std::uint8_t spare_[kArenaSlots] = {};
  std::size_t spare_count_ = 0;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
};

// What a forward step allocates from. The regions belong to one runner and one thread.
struct Arenas {
  PersistentRegion& persistent;
  StackArena& stack;
  HeapArena& heap;
};

// The memory of one runner: the arena buffer (persistent | stack | heap) and the network's
// input buffer, both 64-byte aligned and zero-filled. Not movable: tensors refer to its
// arenas by address.
class ModelStorage {
 public:
  ModelStorage(std::size_t persistent_bytes, std::size_t stack_bytes, std::size_t heap_bytes,
               std::size_t input_len);
  ~ModelStorage();
  ModelStorage(const ModelStorage&) = delete;
  ModelStorage& operator=(const ModelStorage&) = delete;

  Arenas arenas() noexcept { return Arenas{persistent_, stack_, heap_}; }
  PersistentRegion& persistent() noexcept { return persistent_; }
  StackArena& stack() noexcept { return stack_; }
  HeapArena& heap() noexcept { return heap_; }
  float* input() noexcept { return input_; }
  std::size_t input_len() const noexcept { return input_len_; }
  const std::byte* buffer() const noexcept { return buffer_; }
  std::size_t buffer_bytes() const noexcept { return buffer_bytes_; }

 private:
  std::byte* buffer_ = nullptr;
  std::size_t buffer_bytes_ = 0;
  float* input_ = nullptr;
  std::size_t input_len_ = 0;
  PersistentRegion persistent_;
  StackArena stack_;
  HeapArena heap_;
};

constexpr std::size_t round_up_64(std::size_t v) noexcept { return (v + 63) & ~std::size_t{63}; }

}  // namespace ravlet
