#pragma once

// Counts heap allocations made by the calling thread (malloc family, and so operator new)
// while a scope is alive. The counting allocator lives in allocation_counter_test.cpp.

#include <cstddef>

namespace zor::test {

class AllocationScope {
 public:
  AllocationScope() noexcept;
  ~AllocationScope();
  AllocationScope(const AllocationScope&) = delete;
  AllocationScope& operator=(const AllocationScope&) = delete;

  std::size_t count() const noexcept;

 private:
  std::size_t start_;
};

}  // namespace zor::test
