#pragma once

// Counts calls of the global operator new made by the current thread while a counter is alive.
// The replaced operators live in alloc_counter_test.cpp (the test binary's one replacement);
// without a live counter they only forward to malloc, so other tests are unaffected.

#include <cstddef>

namespace zor::testing {

class AllocationCounter {
 public:
  AllocationCounter() noexcept;
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;
  // Allocations by this thread since construction.
  std::size_t count() const noexcept;

 private:
  std::size_t start_;
};

}  // namespace zor::testing
