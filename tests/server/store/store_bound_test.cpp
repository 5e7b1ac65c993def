// The store's bound: what the store holds is counted as the heap and the mappings give it (so
// the count follows real memory), an insertion that would pass the bound at its peak is refused
// and changes nothing, the table's doubling is counted before it happens, an overwrite that fits
// is never refused, and a journal's records (upsert) load whatever the bound.
#include <malloc.h>

#include <gtest/gtest.h>

#include <string>

#include "common/test_seed.h"
#include "store/record_store.h"

namespace ledger {
namespace {

// The heap's blocks in use, those it mapped for themselves included.
std::size_t heapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::string key(int i) { return "key" + std::to_string(i); }

// The cost of one more record once the store holds `store`: what tryUpsert's bound must leave.
std::uint64_t boundFor(const RecordStore& store, std::string_view k, std::string_view v) {
  return store.heldBytes() + message::heapBytesFor(k, v);
}

TEST(StoreBound, ARecordPastTheBoundIsRefusedAndChangesNothing) {
  RecordStore store(64, kTestSeed);
  const std::string value(100, 'v');
  ASSERT_TRUE(store.tryUpsert("a", value, 1));
  store.setBound(boundFor(store, "b", value) - 1);
  const std::uint64_t held = store.heldBytes();
  EXPECT_FALSE(store.tryUpsert("b", value, 2));
  EXPECT_EQ(store.find("b"), nullptr);
  EXPECT_EQ(store.messages().size(), 1u);
  EXPECT_EQ(store.heldBytes(), held);
  EXPECT_EQ(store.storeFullRefusals(), 1u);
  // One byte more and it fits, exactly.
  store.setBound(store.bound() + 1);
  EXPECT_TRUE(store.tryUpsert("b", value, 2));
  EXPECT_EQ(store.heldBytes(), store.bound());
  EXPECT_EQ(store.storeFullRefusals(), 1u);
  // Inline records cost no block, but a full store still refuses the next one if the list or
  // table would grow; here neither does, so a short record fits in what the slot already holds.
  EXPECT_TRUE(store.tryUpsert("c", "1", 3));
  EXPECT_EQ(store.heldBytes(), store.bound());
}

TEST(StoreBound, AnOverwriteThatFitsIsKeptAndOneThatOutgrowsItsBlockIsRefused) {
  RecordStore store(64, kTestSeed);
  const std::string value(100, 'v');
  ASSERT_TRUE(store.tryUpsert("a", value, 1));
  store.setBound(store.heldBytes());
  // The same length, shorter, and back up to the length the block was taken for.
  EXPECT_TRUE(store.tryUpsert("a", std::string(100, 'w'), 2));
  EXPECT_TRUE(store.tryUpsert("a", "short", 2));
  EXPECT_TRUE(store.tryUpsert("a", std::string(100, 'x'), 2));
  EXPECT_EQ(store.find("a")->value(), std::string(100, 'x'));
  // Past the block (key and value round up to 112 bytes): refused, the old value kept.
  EXPECT_FALSE(store.tryUpsert("a", std::string(200, 'y'), 3));
  EXPECT_EQ(store.find("a")->value(), std::string(100, 'x'));
  EXPECT_EQ(store.find("a")->addr(), 2u);
  EXPECT_EQ(store.heldBytes(), store.bound());
  EXPECT_EQ(store.storeFullRefusals(), 1u);
  // An inline record that stays inline never grows.
  ASSERT_TRUE(store.tryUpsert("b", "1", 1));
  store.setBound(0);
  EXPECT_TRUE(store.tryUpsert("b", "22", 1));
}

// A store of 8 records has a table of 10 slots and a list of 8; the ninth record doubles both,
// and for a moment holds the old and the new arrays of each.
TEST(StoreBound, TheTablesDoublingIsCountedBeforeItHappens) {
  RecordStore store(8, kTestSeed);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(store.tryUpsert(key(i), "v", 0));
  const std::uint64_t held = store.heldBytes();
  ASSERT_EQ(held, 10 * sizeof(message) + 8 * sizeof(std::uint32_t));
  const std::uint64_t peak = held + 20 * sizeof(message) + 16 * sizeof(std::uint32_t);
  store.setBound(peak - 1);
  EXPECT_FALSE(store.tryUpsert(key(8), "v", 0));
  EXPECT_EQ(store.heldBytes(), held);
  store.setBound(peak);
  EXPECT_TRUE(store.tryUpsert(key(8), "v", 0));
  EXPECT_EQ(store.heldBytes(), 20 * sizeof(message) + 16 * sizeof(std::uint32_t));
  for (int i = 0; i <= 8; ++i) EXPECT_NE(store.find(key(i)), nullptr) << i;
}

TEST(StoreBound, AJournalsRecordsLoadWhateverTheBound) {
  RecordStore store(8, kTestSeed);
  store.setBound(0);
  for (int i = 0; i < 100; ++i) store.upsert(key(i), std::string(300, 'v'), 0);
  EXPECT_EQ(store.messages().size(), 100u);
  EXPECT_GT(store.heldBytes(), 100u * 300);
  // And then growth is refused, overwrites that fit are not.
  EXPECT_FALSE(store.tryUpsert("new", "v", 0));
  EXPECT_TRUE(store.tryUpsert(key(3), std::string(300, 'w'), 0));
  EXPECT_EQ(store.storeFullRefusals(), 1u);
}

// The count is of real memory: the heap's own figure grows as much as the count does, through
// blocks of every size, overwrites that move a value to a bigger block and the table's doublings
// (the arrays here are small enough to come from the heap too).
TEST(StoreBound, TheCountFollowsTheHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's heap keeps its own books";
#else
  const std::size_t heapBefore = heapInUse();
  std::uint64_t held = 0;
  std::size_t heapGrowth = 0;
  {
    RecordStore store(1024, kTestSeed);
    for (int i = 0; i < 20000; ++i) {
      store.upsert(key(i), std::string(static_cast<std::size_t>(i % 300), 'v'), 0);
      if (i % 7 == 0)
        store.upsert(key(i / 2), std::string(static_cast<std::size_t>(i % 500), 'w'), 0);
    }
    held = store.heldBytes();
    heapGrowth = heapInUse() - heapBefore;
  }
  // Within 2 %: a count that left out the blocks' headers, the list or the table would be off
  // by more.
  EXPECT_GE(held, heapGrowth * 98 / 100) << heapGrowth;
  EXPECT_LE(held, heapGrowth * 102 / 100) << heapGrowth;
#endif
}

}  // namespace
}  // namespace ledger
