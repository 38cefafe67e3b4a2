// Heap allocations of the test binary that links allocation_count.cpp, counted
// so that a test can bound the work a call does (a count and a size) rather
// than time it.
#pragma once

#include <cstddef>

namespace quillmar::testing {

struct AllocationTotals {
  std::size_t allocations = 0;
  std::size_t bytes = 0;
};

AllocationTotals allocation_totals();

// The allocations made between its construction and `so_far()`, by every thread.
class AllocationCount {
 public:
  AllocationCount() : start_(allocation_totals()) {}
  AllocationTotals so_far() const {
    const AllocationTotals now = allocation_totals();
    return {now.allocations - start_.allocations, now.bytes - start_.bytes};
  }

 private:
  AllocationTotals start_;
};

// The most bytes held at once between its construction and `so_far()`,
// above what was held at its construction (one at a time).
class PeakHeld {
 public:
  PeakHeld();
  std::size_t so_far() const;

 private:
  std::size_t start_;
};

}  // namespace quillmar::testing
