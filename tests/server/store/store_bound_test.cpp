// The store's bound: what the store holds is counted as the heap and the mappings give it (so
// the count follows real memory), an insertion that would pass the bound at its peak is refused
// and changes nothing, the table's doubling is counted before it happens, an overwrite that fits
// is never refused, and a journal's records (upsert) load whatever the bound. A block a value
// outgrew stays counted and is taken by the next text it holds, so that overwrites which grow
// values leave no holes in the heap that the count misses.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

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

// What the heap keeps of the process's memory: its blocks in use and the free ones between them,
// all but the free space at its top, which it gives back to the system.
std::size_t heapKept() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.arena - info.keepcost + info.hblkhd;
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

// A value that outgrows its block takes a new one and the old one stays counted, free; the next
// text it holds takes it at no cost, a new key's as well as a growing value's, and a larger free
// block serves a smaller text when its own size has none.
TEST(StoreBound, AnOutgrownBlockStaysCountedUntilTheNextTextItHoldsTakesIt) {
  RecordStore store(64, kTestSeed);
  ASSERT_TRUE(store.tryUpsert("a", std::string(100, 'v'), 1));  // a block of 112
  const std::uint64_t first = store.heldBytes();
  const std::uint64_t block112 = BlockPool::heapBytes(112);
  const std::uint64_t block208 = BlockPool::heapBytes(208);
  const struct {
    std::string key;
    std::size_t valueLength;
    std::uint64_t heldGrowth;  // since the first record
    std::uint64_t free;
  } steps[] = {
      {"a", 200, block208, block112},  // outgrows: 112 free
      {"b", 100, block208, 0},         // takes the 112
      {"b", 50, block208, 0},          // shrinks in place
      {"a", 20, block208, 0},          // keeps its 208
      {"b", 150, block208 + BlockPool::heapBytes(160), block112},
      {"c", 8, block208 + BlockPool::heapBytes(160), block112},  // inline: no block
      {"c", 60, block208 + BlockPool::heapBytes(160), 0},        // 64 bytes: the 112 serves
      {"d", 60, block208 + BlockPool::heapBytes(160) + BlockPool::heapBytes(64), 0},
  };
  for (const auto& step : steps) {
    const std::string value(step.valueLength, 'x');
    ASSERT_TRUE(store.tryUpsert(step.key, value, 2)) << step.key << step.valueLength;
    EXPECT_EQ(store.find(step.key)->value(), value) << step.key << step.valueLength;
    EXPECT_EQ(store.heldBytes(), first + step.heldGrowth) << step.key << step.valueLength;
    EXPECT_EQ(store.freeBlockBytes(), step.free) << step.key << step.valueLength;
  }
  EXPECT_EQ(store.find("a")->value(), std::string(20, 'x'));
  EXPECT_EQ(store.storeFullRefusals(), 0u);
}

// At its bound the store still takes a value that grows into a free block, which costs nothing,
// and refuses one that needs a new block, keeping the old value.
TEST(StoreBound, AtTheBoundAGrowthIntoAFreeBlockIsTakenAndOneNeedingANewBlockIsNot) {
  RecordStore store(64, kTestSeed);
  ASSERT_TRUE(store.tryUpsert("a", std::string(100, 'v'), 1));
  ASSERT_TRUE(store.tryUpsert("b", std::string(40, 'v'), 1));   // a block of 48
  ASSERT_TRUE(store.tryUpsert("a", std::string(300, 'w'), 1));  // the 112 goes free
  store.setBound(store.heldBytes());
  EXPECT_TRUE(store.tryUpsert("b", std::string(90, 'y'), 2));  // into the 112; the 48 free
  EXPECT_EQ(store.freeBlockBytes(), BlockPool::heapBytes(48));
  EXPECT_TRUE(store.tryUpsert("new", std::string(40, 'n'), 2));  // into the 48
  EXPECT_EQ(store.heldBytes(), store.bound());
  EXPECT_FALSE(store.tryUpsert("b", std::string(200, 'z'), 3));
  EXPECT_EQ(store.find("b")->value(), std::string(90, 'y'));
  EXPECT_FALSE(store.tryUpsert("other", std::string(40, 'n'), 2));
  EXPECT_EQ(store.find("other"), nullptr);
  EXPECT_EQ(store.heldBytes(), store.bound());
  EXPECT_EQ(store.storeFullRefusals(), 2u);
}

// boundToTake is the line tryUpsert draws: with that bound the insertion is taken, with one byte
// less it is refused, whatever the insertion costs (a block, the table's doubling, the list's
// growth, a free block, nothing), and asking changes nothing.
TEST(StoreBound, BoundToTakeIsTheSmallestBoundTheInsertionIsTakenWith) {
  const std::string longValue(100, 'v');
  const struct {
    const char* name;
    void (*fill)(RecordStore&);  // the store before the insertion, from RecordStore(8, ...)
    std::string key;
    std::string value;
  } cases[] = {
      {"a new long key in an empty store", [](RecordStore&) {}, "a", longValue},
      {"a new short key in an empty store", [](RecordStore&) {}, "a", "1"},
      {"a new key at the table's doubling and the list's growth",
       [](RecordStore& s) {
         for (int i = 0; i < 8; ++i) s.upsert(key(i), "v", 0);
       },
       "new", longValue},
      {"an overwrite that outgrows its block",
       [](RecordStore& s) { s.upsert("a", std::string(100, 'v'), 0); }, "a", std::string(200, 'w')},
      {"an overwrite that fits its block",
       [](RecordStore& s) { s.upsert("a", std::string(100, 'v'), 0); }, "a", "short"},
      {"a new key into a free block",
       [](RecordStore& s) {
         s.upsert("a", std::string(100, 'v'), 0);
         s.upsert("a", std::string(300, 'w'), 0);  // its 112 goes free
       },
       "b", std::string(90, 'x')},
  };
  for (const auto& c : cases) {
    RecordStore asked(8, kTestSeed);
    c.fill(asked);
    const std::uint64_t held = asked.heldBytes();
    const std::size_t records = asked.messages().size();
    const std::uint64_t bound = asked.boundToTake(c.key, c.value);
    EXPECT_EQ(asked.heldBytes(), held) << c.name;
    EXPECT_EQ(asked.messages().size(), records) << c.name;
    if (bound > 0) {
      RecordStore below(8, kTestSeed);
      c.fill(below);
      below.setBound(bound - 1);
      EXPECT_FALSE(below.tryUpsert(c.key, c.value, 1)) << c.name;
    }
    RecordStore at(8, kTestSeed);
    c.fill(at);
    at.setBound(bound);
    EXPECT_TRUE(at.tryUpsert(c.key, c.value, 1)) << c.name;
    EXPECT_LE(at.heldBytes(), bound == 0 ? held : bound) << c.name;
  }
}

// The overwrites that got a server killed for memory with its bound kept: values grown a step at a
// time, each round every other record of the last round, so that a block let go of lies between
// records that stay and the next, longer value never fits where it was. The heap keeps no more
// than the store counts: a store that gave the blocks back would leave their holes uncounted,
// about as many bytes again as the records hold.
//
// The heap's figures are those of the whole process, so they are read in a process of its own:
// after other tests in the same process the heap has free blocks of theirs, which the store's
// blocks fill without the heap growing, and the growth no longer shows the store. The fresh
// process writes its figures and its verdict on standard error and ends with 0 only when the
// heap grew by no more than the store counts (plus 2%) and by at least half of it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
[[noreturn]] void overwriteInAFreshHeap() {
  constexpr int kRecords = 4096;
  const std::size_t heapBefore = heapKept();
  std::uint64_t held = 0;
  std::size_t heapGrowth = 0;
  {
    RecordStore store(kRecords, kTestSeed);  // no rebuild: the table's first array only
    for (int i = 0; i < kRecords; ++i) store.upsert(key(i), std::string(2000, 'v'), 0);
    for (int round = 1, stride = 2; stride <= kRecords; ++round, stride *= 2) {
      const std::string value(2000 + 16 * static_cast<std::size_t>(round), 'w');
      for (int i = 0; i < kRecords; i += stride) store.upsert(key(i), value, 0);
    }
    held = store.heldBytes();
    heapGrowth = heapKept() - heapBefore;
  }
  const bool noHole = heapGrowth <= held + held / 50;
  const bool shown = heapGrowth >= held / 2;
  std::fprintf(stderr, "store held %llu bytes, heap grew by %zu\n",
               static_cast<unsigned long long>(held), heapGrowth);
  if (!noHole) std::fprintf(stderr, "the heap keeps more than the store counts\n");
  if (!shown) std::fprintf(stderr, "the heap's figures do not show the store\n");
  std::fflush(stderr);
  std::_Exit(noHole && shown ? 0 : 1);
}
#endif

TEST(StoreBound, OverwritesThatGrowLeaveNoHoleTheCountMisses) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's heap keeps its own books";
#else
  // "threadsafe" starts the test program afresh for the statement (the flag is this test's
  // only: the framework restores it after the test).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(overwriteInAFreshHeap(), ::testing::ExitedWithCode(0), "store held");
#endif
}

}  // namespace
}  // namespace ledger
