// Free lists of record blocks by size class, linked through the free blocks themselves, with a
// bit per class so that the smallest class holding a text is found in a few words.
#include "store/block_pool.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ledger {
namespace {

// Reads the link to the next free block from a free block's first bytes; memcpy allows any
// alignment of the block.
char* nextOf(const char* block) {
  char* next;
  std::memcpy(&next, block, sizeof next);
  return next;
}

void setNext(char* block, char* next) { std::memcpy(block, &next, sizeof next); }

}  // namespace

// Frees only the blocks on the lists; blocks in use belong to their records.
BlockPool::~BlockPool() {
  if (!lists_) return;
  for (char* head : lists_->heads) {
    while (head != nullptr) delete[] std::exchange(head, nextOf(head));
  }
}

// Zeroing the source's freeBytes_ makes its mayHoldFree false, and its null lists_ leaves its
// destructor nothing to free.
BlockPool::BlockPool(BlockPool&& other) noexcept
    : lists_(std::move(other.lists_)),
      freeBytes_(std::exchange(other.freeBytes_, 0)),
      highestFree_(other.highestFree_) {}

BlockPool& BlockPool::operator=(BlockPool&& other) noexcept {
  if (this == &other) return *this;
  // The pool's own free blocks move into `gone`, which frees them when this returns.
  BlockPool gone(std::move(*this));
  lists_ = std::move(other.lists_);
  freeBytes_ = std::exchange(other.freeBytes_, 0);
  highestFree_ = other.highestFree_;
  return *this;
}

std::size_t BlockPool::firstFreeClassFrom(std::size_t cls) const {
  for (std::size_t word = cls / 64; word < kWords; ++word) {
    std::uint64_t bits = lists_->nonEmpty[word];
    // Masks off the classes below `cls` in its first word: for cls 70, word 1 keeps bits 6 and up.
    if (word == cls / 64) bits &= ~std::uint64_t{0} << (cls % 64);
    if (bits != 0) return word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
  }
  return kNoClass;
}

std::size_t BlockPool::highestFreeClass() const {
  for (std::size_t word = kWords; word-- > 0;) {
    const std::uint64_t bits = lists_->nonEmpty[word];
    // bit_width minus one is the highest set bit: bits 0b1010 in word 0 give class 3.
    if (bits != 0) return word * 64 + static_cast<std::size_t>(std::bit_width(bits)) - 1;
  }
  return 0;
}

BlockPool::Block BlockPool::take(std::size_t bytes) {
  const std::uint32_t capacity = capacityFor(bytes);
  // No list from this class up holds a block, so a fresh block is allocated.
  if (!mayHoldFree(classOf(capacity))) return Block{new char[capacity], capacity};
  const std::size_t cls = firstFreeClassFrom(classOf(capacity));
  char*& head = lists_->heads[cls];
  char* const text = head;
  head = nextOf(text);
  const std::size_t taken = classCapacity(cls);
  freeBytes_ -= heapBytes(taken);
  if (head == nullptr) {
    lists_->nonEmpty[cls / 64] &= ~(std::uint64_t{1} << (cls % 64));
    // Rescans only when the emptied list was the highest; with freeBytes_ 0, highestFree_ is not
    // read.
    if (freeBytes_ != 0 && cls == highestFree_) highestFree_ = highestFreeClass();
  }
  return Block{text, static_cast<std::uint32_t>(taken)};
}

void BlockPool::giveBack(Block block) noexcept {
  if (!lists_) lists_ = std::make_unique<Lists>();
  const std::size_t cls = classOf(block.capacity);
  setNext(block.text, lists_->heads[cls]);
  lists_->heads[cls] = block.text;
  lists_->nonEmpty[cls / 64] |= std::uint64_t{1} << (cls % 64);
  // An empty pool's highestFree_ is stale, so it restarts at this class.
  highestFree_ = freeBytes_ == 0 ? cls : std::max(highestFree_, cls);
  freeBytes_ += heapBytes(classCapacity(cls));
}

}  // namespace ledger
