// Large arrays on huge-page-aligned anonymous mappings. The kernel backs a mapping only where it
// is touched, so a grown array costs resident memory for its used part (rounded to a huge page),
// and releasing it returns the memory at once, which a heap block of that size might not.
#include "store/large_array.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace ledger {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Arrays below one huge page gain nothing from their own mapping and would pay a system call
// each time a small store is built.
bool isLarge(std::size_t bytes) { return bytes >= kHugePage; }

std::size_t roundUp(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* allocateArray(std::size_t bytes) {
  if (!isLarge(bytes)) return ::operator new(bytes);
  // Map one huge page more than needed and cut the ends off, so the array starts on a huge-page
  // boundary: the kernel can back only aligned 2 MiB ranges with a huge page.
  const std::size_t size = roundUp(bytes);
  void* raw =
      ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) std::abort();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t tail = start + size + kHugePage - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  // Advice only: without huge pages the array works the same, with more TLB misses.
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

std::size_t arrayFootprint(std::size_t bytes) { return isLarge(bytes) ? roundUp(bytes) : bytes; }

void releaseArray(void* array, std::size_t bytes) noexcept {
  if (!isLarge(bytes)) {
    ::operator delete(array);
    return;
  }
  ::munmap(array, roundUp(bytes));
}

}  // namespace ledger
