// Replaces the global operator new and delete of the test binary that links
// it, counting each allocation and its size (allocation_count.hpp).
#include "allocation_count.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> g_allocations{0};
std::atomic<std::size_t> g_bytes{0};
std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};

// Counts the size malloc reports for the block, not the size asked for, so that held_less takes
// off the same amount when the block is freed.
void held_more(void* p) {
  const std::size_t size = malloc_usable_size(p);
  const std::size_t now = g_held.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads the peak, so the loop ends as soon as any thread has stored one at
  // least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void held_less(void* p) {
  if (p != nullptr) g_held.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}
}  // namespace

namespace quillmar::testing {
AllocationTotals allocation_totals() { return {g_allocations.load(), g_bytes.load()}; }

PeakHeld::PeakHeld() : start_(g_held.load()) { g_peak.store(start_); }
std::size_t PeakHeld::so_far() const { return g_peak.load() - start_; }
}  // namespace quillmar::testing

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(n, std::memory_order_relaxed);
  // malloc may return null for zero bytes, which would read as failure here; a request for 0 bytes
  // therefore takes 1.
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    held_more(p);
    return p;
  }
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  // The block's size can be read only while it is still allocated, so this must come before free.
  held_less(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
