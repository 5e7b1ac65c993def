// The pool of record blocks: the capacity each text is given, a block given back taken again by
// the next text its class (or the smallest larger class) holds, what a take costs, and a pool
// moved keeping its blocks.
#include "store/block_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace ledger {
namespace {

TEST(BlockPool, TextsGetSixteenByteStepsThenPowersOfTwo) {
  const struct {
    std::size_t bytes;
    std::uint32_t capacity;
  } cases[] = {{27, 32},     {32, 32},      {33, 48},       {112, 112},
               {113, 128},   {4095, 4096},  {4096, 4096},   {4097, 8192},
               {8192, 8192}, {8193, 16384}, {65536, 65536}, {65537, 131072}};
  for (const auto& c : cases) {
    EXPECT_EQ(BlockPool::capacityFor(c.bytes), c.capacity) << c.bytes;
    EXPECT_EQ(BlockPool::heapBytes(c.capacity), c.capacity + 16u) << c.bytes;
  }
}

// Blocks of every class a request can fill, and some past them: each given back is what the next
// take of its size gets, at no cost, and then the pool is empty again.
TEST(BlockPool, ABlockGivenBackIsTakenByTheNextTextOfItsClass) {
  BlockPool pool;
  for (const std::size_t bytes : {27, 100, 1000, 2016, 4096, 5000, 70000}) {
    const std::size_t fresh = BlockPool::heapBytes(BlockPool::capacityFor(bytes));
    EXPECT_EQ(pool.costOfTaking(bytes), fresh) << bytes;
    const BlockPool::Block block = pool.take(bytes);
    EXPECT_EQ(block.capacity, BlockPool::capacityFor(bytes)) << bytes;
    pool.giveBack(block);
    EXPECT_EQ(pool.freeBytes(), fresh) << bytes;
    EXPECT_EQ(pool.costOfTaking(bytes), 0u) << bytes;
    // Any text of the same class takes it.
    const BlockPool::Block again = pool.take(block.capacity);
    EXPECT_EQ(again.text, block.text) << bytes;
    EXPECT_EQ(again.capacity, block.capacity) << bytes;
    EXPECT_EQ(pool.freeBytes(), 0u) << bytes;
    EXPECT_EQ(pool.costOfTaking(bytes), fresh) << bytes;
    delete[] again.text;
  }
}

// With blocks of 48, 112 and 4096 bytes free, a text takes the smallest that holds it, however
// much larger; one that none holds (any more) gets a fresh block and leaves the free ones where
// they are.
TEST(BlockPool, ATextTakesTheSmallestFreeBlockThatHoldsIt) {
  BlockPool pool;
  std::vector<BlockPool::Block> given;
  for (const std::size_t bytes : {4096, 48, 112}) given.push_back(pool.take(bytes));
  for (const BlockPool::Block& block : given) pool.giveBack(block);
  const std::uint64_t allFree = pool.freeBytes();
  ASSERT_EQ(allFree, 4112u + 64u + 128u);
  const struct {
    std::size_t bytes;
    std::uint32_t capacity;  // of the block taken; 0 for a fresh one
  } cases[] = {{4000, 4096}, {200, 0}, {60, 112}, {4097, 0}, {40, 48}, {30, 0}};
  std::vector<BlockPool::Block> taken;
  std::uint64_t stillFree = allFree;
  for (const auto& c : cases) {
    const std::size_t cost = pool.costOfTaking(c.bytes);
    taken.push_back(pool.take(c.bytes));
    const BlockPool::Block& block = taken.back();
    if (c.capacity == 0) {
      EXPECT_EQ(cost, BlockPool::heapBytes(BlockPool::capacityFor(c.bytes))) << c.bytes;
      EXPECT_EQ(block.capacity, BlockPool::capacityFor(c.bytes)) << c.bytes;
      for (const BlockPool::Block& g : given) EXPECT_NE(block.text, g.text) << c.bytes;
    } else {
      EXPECT_EQ(cost, 0u) << c.bytes;
      EXPECT_EQ(block.capacity, c.capacity) << c.bytes;
      stillFree -= BlockPool::heapBytes(c.capacity);
    }
    EXPECT_EQ(pool.freeBytes(), stillFree) << c.bytes;
  }
  EXPECT_EQ(pool.freeBytes(), 0u);
  for (const BlockPool::Block& block : taken) delete[] block.text;
}

// A pool moved hands its free blocks over: the new owner gives them out, the old one is empty
// (and neither frees them twice, which the sanitizer builds would report).
TEST(BlockPool, AMovedPoolKeepsItsBlocks) {
  BlockPool pool;
  const BlockPool::Block block = pool.take(300);
  pool.giveBack(block);
  BlockPool moved(std::move(pool));
  EXPECT_EQ(pool.freeBytes(), 0u);
  EXPECT_EQ(pool.costOfTaking(300), BlockPool::heapBytes(304));
  EXPECT_EQ(moved.costOfTaking(300), 0u);
  BlockPool assigned;
  assigned.giveBack(assigned.take(50));
  assigned = std::move(moved);
  EXPECT_EQ(moved.freeBytes(), 0u);
  EXPECT_EQ(assigned.freeBytes(), BlockPool::heapBytes(304));
  const BlockPool::Block again = assigned.take(290);
  EXPECT_EQ(again.text, block.text);
  delete[] again.text;
}

}  // namespace
}  // namespace ledger
