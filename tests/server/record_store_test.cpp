// The record store: first-insertion order, overwrite in place, exact-byte keys, and the index
// agreeing with the list however large it grows.
#include "record_store.h"

#include <gtest/gtest.h>

#include <string>

namespace ledger {
namespace {

// Returns the whole reply that retrieve_message builds, so each check compares full texts such as
// "foo=2" or the not-found error.
std::string retrieve(const RecordStore& store, std::string_view query) {
  std::string reply;
  retrieve_message(store, query, reply);
  return reply;
}

// "foo" keeps index 0 after client 9 overwrites it: the value and addr both change, and the list
// stays at two records.
TEST(RecordStore, OverwriteKeepsPositionAndUpdatesValueAndClient) {
  RecordStore store;
  add_or_update(store, "foo", "1", 7);
  add_or_update(store, "bar", "x", 7);
  add_or_update(store, "foo", "2", 9);
  ASSERT_EQ(store.messages().size(), 2u);
  EXPECT_EQ(store.messages()[0].key(), "foo");
  EXPECT_EQ(store.messages()[0].value(), "2");
  EXPECT_EQ(store.messages()[0].addr(), 9u);
  EXPECT_EQ(store.messages()[1].key(), "bar");
  EXPECT_EQ(retrieve(store, "foo"), "foo=2");
}

// Case, a trailing space and an embedded NUL each make a distinct key, and a prefix such as "fo"
// is not found.
TEST(RecordStore, KeysCompareAsExactBytes) {
  RecordStore store;
  add_or_update(store, "foo", "lower", 0);
  add_or_update(store, "Foo", "upper", 0);
  add_or_update(store, "foo ", "space", 0);
  // The explicit length 3 keeps the NUL inside the key instead of ending it.
  add_or_update(store, std::string_view("f\0o", 3), "nul", 0);
  EXPECT_EQ(store.messages().size(), 4u);
  EXPECT_EQ(retrieve(store, "foo"), "foo=lower");
  EXPECT_EQ(retrieve(store, "Foo"), "Foo=upper");
  EXPECT_EQ(retrieve(store, "foo "), "foo =space");
  EXPECT_EQ(retrieve(store, std::string_view("f\0o", 3)), std::string("f\0o=nul", 7));
  EXPECT_EQ(retrieve(store, "fo"), "ERROR: Query 'fo' not found.");
}

// The empty key is not found until it is inserted; an empty key or value then reads back as "=e"
// or "foo=".
TEST(RecordStore, EmptyKeysAndValues) {
  RecordStore store;
  EXPECT_EQ(retrieve(store, ""), "ERROR: Query '' not found.");
  add_or_update(store, "", "e", 0);
  add_or_update(store, "foo", "", 0);
  EXPECT_EQ(retrieve(store, ""), "=e");
  EXPECT_EQ(retrieve(store, "foo"), "foo=");
}

TEST(RecordStore, ValueThatOutgrowsAndShrinksKeepsTheKey) {
  RecordStore store;
  add_or_update(store, "k", "short", 0);
  add_or_update(store, "k", std::string(5000, 'v'), 1);
  EXPECT_EQ(retrieve(store, "k"), "k=" + std::string(5000, 'v'));
  add_or_update(store, "k", "s", 2);
  EXPECT_EQ(retrieve(store, "k"), "k=s");
}

// Far past the reserved room, through several growths of the index: every key still found at
// the position of its first insertion.
TEST(RecordStore, IndexAgreesWithListAcrossGrowth) {
  RecordStore store;
  // Three times the reserved room plus 17 records, enough to outgrow the reserved room more than
  // once.
  constexpr int kRecords = 3 * static_cast<int>(RecordStore::kReservedRecords) + 17;
  for (int i = 0; i < kRecords; ++i) add_or_update(store, "key" + std::to_string(i), "v", 0);
  // Keys 0, 7, 14, … are overwritten with their own number, so the value check tells updated
  // records from untouched ones.
  for (int i = 0; i < kRecords; i += 7) {
    add_or_update(store, "key" + std::to_string(i), std::to_string(i), 1);
  }
  ASSERT_EQ(store.messages().size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    const std::string key = "key" + std::to_string(i);
    ASSERT_EQ(store.messages()[i].key(), key);
    const message* found = store.find(key);
    // find must return the list element's own address, tying the index to the list position.
    ASSERT_EQ(found, &store.messages()[i]) << key;
    EXPECT_EQ(found->value(), i % 7 == 0 ? std::to_string(i) : "v") << key;
  }
  // A key that was never inserted gives nullptr.
  EXPECT_EQ(store.find("key-1"), nullptr);
}

}  // namespace
}  // namespace ledger
