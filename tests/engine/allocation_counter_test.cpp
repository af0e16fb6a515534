// Interposes the C allocation functions for the whole test binary so tests can prove that a
// real-time path never allocates. Counting is per thread: a test measures only its own calls.

#include "allocation_counter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
constinit thread_local std::size_t t_allocations = 0;
constinit thread_local int t_active = 0;

inline void note() noexcept {
  if (t_active > 0) ++t_allocations;
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  note();
  return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) {
  note();
  return __libc_calloc(count, n);
}
void* realloc(void* p, std::size_t n) {
  note();
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
  note();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  note();
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}

namespace zor::test {

AllocationScope::AllocationScope() noexcept : start_(t_allocations) { ++t_active; }
AllocationScope::~AllocationScope() { --t_active; }
std::size_t AllocationScope::count() const noexcept { return t_allocations - start_; }

}  // namespace zor::test

// The counter itself must see what it is meant to catch.
TEST(AllocationCounter, SeesNewAndMalloc) {
  zor::test::AllocationScope scope;
  // Kept observable so the compiler cannot drop the allocations.
  [[maybe_unused]] static void* volatile sink;
  auto p = std::make_unique<int>(1);
  sink = p.get();
  std::vector<float> v(100);
  sink = v.data();
  void* raw = std::malloc(8);
  sink = raw;
  std::free(raw);
  EXPECT_EQ(scope.count(), 3u);
}
