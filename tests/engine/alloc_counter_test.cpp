// The test binary's replacement of the global allocation functions, counting per thread for
// AllocationCounter. Allocation goes to malloc / aligned_alloc as usual.

#include <cstdlib>
#include <new>

#include "alloc_counter.h"

namespace {

// Number of AllocationCounter objects alive on this thread. Counting runs while it is above zero,
// so counters may nest.
thread_local int t_counters = 0;
// Running total of counted allocations for this thread; each counter records its value at
// construction and reports the difference.
thread_local std::size_t t_count = 0;

void* allocate(std::size_t n, std::size_t align) {
  if (t_counters > 0) ++t_count;
  // A zero-byte request still gets a distinct non-null block.
  if (n == 0) n = 1;
  // aligned_alloc needs a size that is a multiple of the alignment, so 10 bytes at 64-byte
  // alignment request 64. Alignment 0, passed by the plain forms, takes the malloc path.
  void* p = align <= alignof(std::max_align_t)
                ? std::malloc(n)
                : std::aligned_alloc(align, (n + align - 1) / align * align);
  return p;
}

void* allocate_or_throw(std::size_t n, std::size_t align) {
  void* p = allocate(n, align);
  // The throwing forms report failure as bad_alloc, while the nothrow forms return null.
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace zor::testing {

// Each counter starts from the current total, so an outer and an inner counter each report their
// own span.
AllocationCounter::AllocationCounter() noexcept : start_(t_count) { ++t_counters; }
AllocationCounter::~AllocationCounter() { --t_counters; }
std::size_t AllocationCounter::count() const noexcept { return t_count - start_; }

}  // namespace zor::testing

void* operator new(std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
// Every delete form hands the block to free, which releases memory from both malloc and
// aligned_alloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
