// The heap blocks that hold the text of a store's long records, and the ones those records have
// let go of. A block handed back to the heap when its value outgrew it is a hole the heap may
// never fill (the next values are longer), memory the process keeps that no count of live records
// sees; so a block let go of stays here, on the free list of its size, for the next text it can
// hold, and goes back to the heap only with the store. Used only by record_store; single-threaded.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/request_limits.h"

namespace ledger {

// Blocks come in classes: 16-byte steps up to the longest text a datagram carries, then powers of
// two (only text no request can carry gets there). Each class has a free list.
//
// Invariants:
// - Every free block came from operator new[] with its class's capacity, or a larger one, and is
//   on exactly one list: that of the largest class its capacity holds. Its first bytes link to the
//   next block of the list.
// - A class's bit in nonEmpty is set exactly when its list holds a block; freeBytes() is the heap
//   bytes (heapBytes()) of all the free blocks, and 0 exactly when every list is empty; while it
//   is not, highestFree_ is the highest class whose list holds a block.
// - The blocks in use belong to their records, which free them with delete[] when they are
//   destroyed; the pool frees only its free blocks, when it is destroyed.
class BlockPool {
 public:
  struct Block {
    char* text;
    std::uint32_t capacity;
  };

  // The capacity of the block a text of `bytes` (more than fits inside a record) is given.
  static std::uint32_t capacityFor(std::size_t bytes) {
    if (bytes <= kLastStep) return static_cast<std::uint32_t>((bytes + 15) & ~std::size_t{15});
    return static_cast<std::uint32_t>(std::bit_ceil(bytes));
  }
  // What a block of `capacity` bytes costs the heap: its bytes and the 16 of the heap's header
  // (its size, rounded to its alignment).
  static std::size_t heapBytes(std::size_t capacity) { return capacity + 16; }

  BlockPool() = default;
  ~BlockPool();
  BlockPool(BlockPool&& other) noexcept;
  BlockPool& operator=(BlockPool&& other) noexcept;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // What take(bytes) adds to the memory the store holds: nothing when a free block holds `bytes`,
  // else a fresh block's heapBytes().
  std::size_t costOfTaking(std::size_t bytes) const {
    const std::uint32_t capacity = capacityFor(bytes);
    return mayHoldFree(classOf(capacity)) ? 0 : heapBytes(capacity);
  }

  // A block for a text of `bytes`: the free block of the smallest class that holds it, or a
  // fresh one of capacityFor(bytes). Running out of memory aborts, as operator new would.
  Block take(std::size_t bytes);

  // Keeps a block its record let go of, for a later take(). Its memory stays the store's.
  void giveBack(Block block) noexcept;

  // The heap bytes of the free blocks.
  std::uint64_t freeBytes() const { return freeBytes_; }

 private:
  static constexpr std::size_t kLastStep = kMaxDatagram;  // the last class of 16-byte steps
  static constexpr std::size_t kStepClasses = kLastStep / 16 - 1;  // 32, 48, ... kLastStep
  static constexpr std::size_t kClasses = kStepClasses + 32 - std::bit_width(kLastStep);
  static constexpr std::size_t kWords = (kClasses + 63) / 64;
  static constexpr std::size_t kNoClass = kClasses;

  // The class a block of `capacity` bytes (32 or more) goes back to: the largest whose capacity
  // it holds.
  static std::size_t classOf(std::size_t capacity) {
    if (capacity <= kLastStep) return capacity / 16 - 2;
    return kStepClasses + std::bit_width(capacity) - std::bit_width(kLastStep) - 1;
  }
  static std::size_t classCapacity(std::size_t cls) {
    if (cls < kStepClasses) return (cls + 2) * 16;
    return kLastStep << (cls - kStepClasses + 1);
  }
  // Whether some list from `cls` up holds a block: the one test on the way of a fresh block.
  bool mayHoldFree(std::size_t cls) const { return freeBytes_ != 0 && cls <= highestFree_; }
  // The first class from `cls` up whose list holds a block; mayHoldFree(cls) says there is one.
  std::size_t firstFreeClassFrom(std::size_t cls) const;
  // The highest class whose list holds a block, the lists not all being empty.
  std::size_t highestFreeClass() const;

  // The lists' heads and which of them hold a block; made at the first block given back, so a
  // store whose values never grow pays nothing for them.
  struct Lists {
    std::array<char*, kClasses> heads{};
    std::array<std::uint64_t, kWords> nonEmpty{};
  };
  std::unique_ptr<Lists> lists_;
  std::uint64_t freeBytes_ = 0;
  std::size_t highestFree_ = 0;
};

}  // namespace ledger
