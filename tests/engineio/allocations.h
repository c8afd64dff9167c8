#pragma once
// Counts the program's heap allocations (operator new replaced; include in one file per test program),
// to show that a data path call allocates nothing. Not under AddressSanitizer, which keeps its own
// operator new: there allocationsCounted() is false and the tests that need it skip.
#include <atomic>
#include <cstdlib>
#include <new>

namespace tessel::test {
inline std::atomic<long> heapAllocations{0};
} // namespace tessel::test

#if defined(__SANITIZE_ADDRESS__)
namespace tessel::test {
constexpr bool allocationsCounted() { return false; }
} // namespace tessel::test
#else
namespace tessel::test {
constexpr bool allocationsCounted() { return true; }
} // namespace tessel::test

void *operator new(std::size_t size) {
  tessel::test::heapAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void *p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
#endif
