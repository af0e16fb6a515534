/*
 * Carves one zeroed buffer into three regions and hands out float tensors from them. ModelStorage
 * sizes the buffer, places the persistent, stack and heap regions back to back and inits each; a
 * second buffer holds the model input. The persistent region only grows. The stack arena returns
 * bytes in last-in-first-out order, tracking live slots in a bit mask. The heap arena keeps an
 * address-ordered, doubly linked list of blocks, picks the best fit, splits and coalesces. Every
 * allocate and release runs under an InUse guard, so a call made while another is running on the
 * same arena fails its check.
 */
#include "ravlet/arena.h"

#include <cstdlib>
#include <cstring>

#include "zor/common/check.h"

namespace ravlet {

namespace {

// Element count of a shape, e.g. (2, 3, 4) gives 24; a zero dimension gives 0, which the stack
// arena turns into a padding-only slot and the heap arena into a 4-byte block.
std::size_t element_count(std::span<const std::size_t> dims) {
  ZOR_CHECKF(!dims.empty() && dims.size() <= kMaxDims, "a tensor has 1 to 4 dimensions, got %zu",
             dims.size());
  std::size_t n = 1;
  for (std::size_t d : dims) n *= d;
  return n;
}

// Bytes from p up to the address round_up_64 yields for it, 0 when p is already there; all three
// arenas start tensor data this way.
std::size_t align_pad(const std::byte* p) noexcept {
  auto a = reinterpret_cast<std::uintptr_t>(p);
  return round_up_64(a) - a;
}

// Marks an arena busy for the duration of one operation; re-entry is a bug of the caller.
class InUse {
 public:
  // The check runs before the flag is set, so a failed re-entry leaves the outer holder's flag as
  // it was.
  InUse(bool& flag, const char* what) : flag_(flag) {
    ZOR_CHECKF(!flag_, "re-entrant use of the %s", what);
    flag_ = true;
  }
  ~InUse() { flag_ = false; }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  // A reference, so the guard writes the arena's own flag; the arena must outlive the guard.
  bool& flag_;
};

std::byte* aligned_zeroed(std::size_t bytes) {
  // A zero request becomes 1 byte so the rounded size is never zero, and the whole rounded size is
  // cleared, not only the bytes asked for.
  std::size_t rounded = round_up_64(bytes == 0 ? 1 : bytes);
  void* p = std::aligned_alloc(kArenaAlignment, rounded);
  ZOR_CHECK(p != nullptr, "out of memory allocating model storage");
  std::memset(p, 0, rounded);
  return static_cast<std::byte*>(p);
}

}  // namespace

// ---- Persistent region ------------------------------------------------------------------

void PersistentRegion::init(std::byte* base, std::size_t capacity) noexcept {
  // Starting over at used_ 0 means later allocations reuse, and zero, the memory of tensors handed
  // out before.
  base_ = base;
  capacity_ = capacity;
  used_ = 0;
  in_use_ = false;
}

// Bump allocation: nothing is released, so used_ only grows until init runs again.
Tensor PersistentRegion::allocate(std::span<const std::size_t> dims) {
  InUse guard(in_use_, "persistent region");
  std::size_t n = element_count(dims);
  std::size_t start = used_ + align_pad(base_ + used_);
  std::size_t bytes = n * sizeof(float);
  // Testing capacity_ - start only after start <= capacity_ keeps the comparison from wrapping,
  // which start + bytes could.
  ZOR_CHECKF(start <= capacity_ && bytes <= capacity_ - start,
             "persistent region overflow: %zu bytes requested at offset %zu of %zu", bytes, start,
             capacity_);
  used_ = start + bytes;
  auto* data = reinterpret_cast<float*>(base_ + start);
  std::memset(data, 0, bytes);
  return Tensor::borrow(data, n, dims);
}

// ---- Stack arena ------------------------------------------------------------------------

void StackArena::init(std::byte* base, std::size_t capacity) noexcept {
  *this = StackArena();
  base_ = base;
  capacity_ = capacity;
}

// Slot i is always top_, and its recorded size includes the padding in front of the data, so
// reclaiming it returns exactly what was taken.
Tensor StackArena::allocate(std::span<const std::size_t> dims) {
  InUse guard(in_use_, "stack arena");
  std::size_t i = top_;
  // Each live slot is one bit of the 64-bit live_ mask.
  ZOR_CHECKF(i < kArenaSlots, "stack arena: more than %zu slots in use", kArenaSlots);
  std::size_t n = element_count(dims);
  std::size_t pad = align_pad(base_ + used_);
  std::size_t size = pad + n * sizeof(float);
  ZOR_CHECKF(used_ <= capacity_ && size <= capacity_ - used_,
             "stack arena overflow: %zu bytes requested with %zu of %zu in use", size, used_,
             capacity_);
  auto* data = reinterpret_cast<float*>(base_ + used_ + pad);
  live_ |= std::uint64_t{1} << i;
  slot_sizes_[i] = size;
  top_ = i + 1;
  used_ += size;
  // peak_ is the highest used_ ever reached; release never lowers it.
  if (used_ > peak_) peak_ = used_;
  return Tensor::from_arena(data, dims, Storage::kStackSlot, this, static_cast<std::uint8_t>(i));
}

// Slots may be released in any order, but bytes come back only from the top: the new top is one
// past the highest live slot, and every slot from there to the old top is reclaimed at once.
// Example: slots 0, 1, 2 live; releasing 1 leaves top_ at 3 and used_ unchanged; releasing 2 then
// drops top_ to 1 and returns the sizes of slots 1 and 2 together.
void StackArena::release(std::uint8_t slot) {
  InUse guard(in_use_, "stack arena");
  ZOR_CHECKF(slot < top_ && (live_ >> slot & 1), "stack arena: release of slot %u not in use",
             static_cast<unsigned>(slot));
  live_ &= ~(std::uint64_t{1} << slot);
  // __builtin_clzll is undefined for 0, hence the empty-mask case; otherwise 64 minus the leading
  // zeros is one past the highest set bit, e.g. 0b101 gives 3.
  std::size_t t = live_ == 0 ? 0 : 64 - static_cast<std::size_t>(__builtin_clzll(live_));
  std::size_t sum = 0;
  for (std::size_t j = t; j < top_; ++j) {
    sum += slot_sizes_[j];
    slot_sizes_[j] = 0;
  }
  top_ = t;
  used_ -= sum;
}

// ---- Heap arena -------------------------------------------------------------------------

void HeapArena::init(std::byte* base, std::size_t capacity) noexcept {
  *this = HeapArena();
  base_ = base;
  capacity_ = capacity;
  // Block 0 starts as one free block spanning the whole capacity at offset 0, with no neighbours;
  // it is also head_.
  blocks_[0] = Block{capacity, 0, false, 0, false, 0, true};
  head_ = 0;
  // Descriptor 1 is handed out first.
  for (std::size_t i = 0; i + 1 < kArenaSlots; ++i) {
    // Pops take the last entry of spare_, so this descending fill hands out 1, 2, 3 in turn;
    // descriptor 0 is never spare at the start.
    spare_[i] = static_cast<std::uint8_t>(kArenaSlots - 1 - i);
  }
  spare_count_ = kArenaSlots - 1;
}

// Best fit: walks every block from head_ and keeps the smallest free one that holds the data plus
// the padding its offset needs; on a tie the earlier block stays. A larger block is split, the
// remainder becoming a free block right after it. Example: one free 256-byte block at a
// padding-free offset, a request of 10 floats needs 40 bytes, so the block shrinks to 40 and a
// free 216-byte block follows.
HeapArena::Allocation HeapArena::allocate_raw(std::size_t n) {
  InUse guard(in_use_, "heap arena");
  std::size_t bytes = n * sizeof(float);
  bool found = false;
  std::uint8_t best = 0;
  std::size_t best_need = 0;
  std::uint8_t b = head_;
  for (;;) {
    const Block& blk = blocks_[b];
    if (blk.free) {
      // An empty request still takes 4 bytes so that every allocated block has a size.
      std::size_t need = align_pad(base_ + blk.offset) + (bytes == 0 ? sizeof(float) : bytes);
      if (blk.size >= need && (!found || blk.size < blocks_[best].size)) {
        found = true;
        best = b;
        best_need = need;
      }
    }
    if (!blk.has_next) break;
    b = blk.next;
  }
  ZOR_CHECKF(found, "Failed to allocate %zu bytes: memory is too fragmented (%zu bytes free)",
             bytes, capacity_ - used_);
  Block& chosen = blocks_[best];
  if (chosen.size > best_need) {
    // A split needs a spare descriptor; without one the check fails even though a fitting block
    // was found.
    ZOR_CHECKF(spare_count_ > 0, "heap arena: more than %zu blocks", kArenaSlots);
    std::uint8_t s = spare_[--spare_count_];
    Block& rest = blocks_[s];
    rest = Block{chosen.size - best_need,
                 chosen.offset + best_need,
                 chosen.has_next,
                 chosen.next,
                 true,
                 best,
                 true};
    if (chosen.has_next) {
      blocks_[chosen.next].has_prev = true;
      blocks_[chosen.next].prev = s;
    }
    chosen.has_next = true;
    chosen.next = s;
    chosen.size = best_need;
  }
  chosen.free = false;
  // used_ counts the padding inside the block as in use; peak_ tracks the highest block end
  // offset, not the highest used_.
  used_ += chosen.size;
  if (chosen.offset + chosen.size > peak_) peak_ = chosen.offset + chosen.size;
  auto* data = reinterpret_cast<float*>(base_ + chosen.offset + align_pad(base_ + chosen.offset));
  return Allocation{data, n, best};
}

Tensor HeapArena::allocate(std::span<const std::size_t> dims) {
  Allocation a = allocate_raw(element_count(dims));
  return Tensor::from_arena(a.data, dims, Storage::kHeapBlock, this, a.index);
}

// Merges the freed block with a free successor, then with a free predecessor, returning each
// absorbed descriptor to spare_, so no two free blocks end up adjacent. Example: A free, B used, C
// free in address order; releasing B folds C into B, then B into A, leaving one free block under
// descriptor A.
void HeapArena::release(std::uint8_t k) {
  InUse guard(in_use_, "heap arena");
  ZOR_CHECKF(k < kArenaSlots && !blocks_[k].free && blocks_[k].size > 0,
             "heap arena: release of block %u not in use", static_cast<unsigned>(k));
  Block& blk = blocks_[k];
  blk.free = true;
  used_ -= blk.size;
  if (blk.has_next && blocks_[blk.next].free) {
    std::uint8_t s = blk.next;
    Block& succ = blocks_[s];
    blk.size += succ.size;
    blk.has_next = succ.has_next;
    blk.next = succ.next;
    if (succ.has_next) blocks_[succ.next].prev = k;
    succ = Block{};
    spare_[spare_count_++] = s;
  }
  if (blk.has_prev && blocks_[blk.prev].free) {
    std::uint8_t p = blk.prev;
    Block& pred = blocks_[p];
    pred.size += blk.size;
    pred.has_next = blk.has_next;
    pred.next = blk.next;
    if (blk.has_next) blocks_[blk.next].prev = p;
    // Merging into the predecessor retires this descriptor too, so k no longer names a block.
    blk = Block{};
    spare_[spare_count_++] = k;
  }
}

// ---- Model storage ----------------------------------------------------------------------

ModelStorage::ModelStorage(std::size_t persistent_bytes, std::size_t stack_bytes,
                           std::size_t heap_bytes, std::size_t input_len) {
  // The sizes come from a file: a sum or round-up that wraps would make a small buffer with
  // huge regions. The loader refuses such files; this keeps the arithmetic safe regardless.
  constexpr std::size_t kMax = ~std::size_t{0} / 4;
  ZOR_CHECK(persistent_bytes <= kMax && stack_bytes <= kMax && heap_bytes <= kMax,
            "arena sizes out of range");
  // The persistent and stack regions start at round_up_64 offsets but receive their unrounded
  // sizes; the heap comes last, so its size needs no round-up.
  std::size_t p = round_up_64(persistent_bytes);
  std::size_t s = round_up_64(stack_bytes);
  buffer_bytes_ = p + s + heap_bytes;
  buffer_ = aligned_zeroed(buffer_bytes_);
  // An input length of 0 is stored as 1 so the input buffer always holds at least one float.
  input_len_ = input_len == 0 ? 1 : input_len;
  input_ = reinterpret_cast<float*>(aligned_zeroed(input_len_ * sizeof(float)));
  persistent_.init(buffer_, persistent_bytes);
  stack_.init(buffer_ + p, stack_bytes);
  heap_.init(buffer_ + p + s, heap_bytes);
}

ModelStorage::~ModelStorage() {
  // Both buffers come from aligned_alloc, so std::free releases them; tensors from the regions
  // must not be used afterwards.
  std::free(buffer_);
  std::free(input_);
}

}  // namespace ravlet
