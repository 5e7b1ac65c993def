// Allocator for the record store's two big arrays (the records and the index): small arrays come
// from operator new, large ones from their own anonymous mapping aligned to 2 MiB and advised for
// transparent huge pages, so a store of a million records costs a few TLB entries, not thousands.
// Used only by record_store; single-threaded like it.
#pragma once

#include <cstddef>

namespace ledger {

// Returns `bytes` of memory for an array; never returns null (running out of memory aborts, as
// an allocation failure of the standard containers would end the server).
void* allocateArray(std::size_t bytes);

// Releases what allocateArray(bytes) returned, with the same `bytes`.
void releaseArray(void* array, std::size_t bytes) noexcept;

// The memory allocateArray(bytes) takes once every byte is touched: a large array's mapping is
// rounded up to whole huge pages.
std::size_t arrayFootprint(std::size_t bytes);

template <class T>
struct LargeArrayAllocator {
  using value_type = T;

  LargeArrayAllocator() = default;
  template <class U>
  LargeArrayAllocator(const LargeArrayAllocator<U>&) {}

  T* allocate(std::size_t n) { return static_cast<T*>(allocateArray(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { releaseArray(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const LargeArrayAllocator<U>&) const {
    return true;
  }
};

}  // namespace ledger
