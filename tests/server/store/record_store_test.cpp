// The record store: first-insertion order, overwrite in place, exact-byte keys, and the table
// agreeing with the list however large it grows: across rebuilds, for text inside the record and
// in a block, for values that move between the two, and for keys whose hashes collide.
#include "store/record_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/test_seed.h"
#include "serve/retrieval.h"

namespace ledger {
namespace {

std::string retrieve(const RecordStore& store, std::string_view query) {
  std::string reply;
  retrieve_message(store, query, reply);
  return reply;
}

// `length` bytes that differ with `seed` and along the text, so a wrong offset or length shows.
std::string textOf(std::size_t length, int seed) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
  return text;
}

// Every record where the list says, found by the table at that place, with its value.
void expectRecords(const RecordStore& store, const std::vector<std::string>& keys,
                   const std::vector<std::string>& values) {
  const auto messages = store.messages();
  ASSERT_EQ(messages.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(messages[i].key(), keys[i]) << i;
    ASSERT_EQ(messages[i].value(), values[i]) << keys[i];
    ASSERT_EQ(store.find(keys[i]), &messages[i]) << keys[i];
  }
}

TEST(RecordStore, OverwriteKeepsPositionAndUpdatesValueAndClient) {
  RecordStore store(kTestSeed);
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

TEST(RecordStore, KeysCompareAsExactBytes) {
  RecordStore store(kTestSeed);
  add_or_update(store, "foo", "lower", 0);
  add_or_update(store, "Foo", "upper", 0);
  add_or_update(store, "foo ", "space", 0);
  add_or_update(store, std::string_view("f\0o", 3), "nul", 0);
  EXPECT_EQ(store.messages().size(), 4u);
  EXPECT_EQ(retrieve(store, "foo"), "foo=lower");
  EXPECT_EQ(retrieve(store, "Foo"), "Foo=upper");
  EXPECT_EQ(retrieve(store, "foo "), "foo =space");
  EXPECT_EQ(retrieve(store, std::string_view("f\0o", 3)), std::string("f\0o=nul", 7));
  EXPECT_EQ(retrieve(store, "fo"), "ERROR: Query 'fo' not found.");
}

TEST(RecordStore, EmptyKeysAndValues) {
  RecordStore store(kTestSeed);
  EXPECT_EQ(retrieve(store, ""), "ERROR: Query '' not found.");
  add_or_update(store, "", "e", 0);
  add_or_update(store, "foo", "", 0);
  EXPECT_EQ(retrieve(store, ""), "=e");
  EXPECT_EQ(retrieve(store, "foo"), "foo=");
}

// Key and value lengths around the room inside a record (kInlineText bytes for both), up to the
// longest a datagram carries, and 254/255, the lengths a one-byte length field could mistake for
// a marker. Each record sits between two neighbours that must stay as they were.
TEST(RecordStore, InlineAndBlockTextOfEveryBoundaryLength) {
  constexpr std::size_t kInline = message::kInlineText;
  const struct {
    std::size_t keyLength;
    std::size_t valueLength;
  } cases[] = {{0, 0},           {0, kInline},     {kInline, 0}, {13, 13},    {kInline - 1, 1},
               {0, kInline + 1}, {kInline + 1, 0}, {14, 13},     {9, 16},     {254, 0},
               {255, 1},         {4096, 0},        {0, 4096},    {4096, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.keyLength << "+" << c.valueLength);
    RecordStore store(2, kTestSeed);
    const std::vector<std::string> keys = {"before", textOf(c.keyLength, 1), "after"};
    const std::vector<std::string> values = {"b", textOf(c.valueLength, 2), textOf(40, 3)};
    for (std::size_t i = 0; i < keys.size(); ++i) add_or_update(store, keys[i], values[i], 5);
    expectRecords(store, keys, values);
    EXPECT_EQ(retrieve(store, keys[1]), keys[1] + "=" + values[1]);
    EXPECT_EQ(store.messages()[1].addr(), 5u);
  }
}

// Overwrites that grow and shrink a value across the inline boundary and back: each keeps the
// record's place, its key, and its neighbours.
TEST(RecordStore, OverwritesAcrossTheInlineBoundaryKeepKeyAndPlace) {
  constexpr std::size_t kInline = message::kInlineText;
  const struct {
    std::size_t keyLength;
    std::vector<std::size_t> valueLengths;
  } cases[] = {
      {3, {0, kInline - 3, kInline - 2, 1, 4096, 0, 30, kInline - 3}},
      {kInline, {0, 1, 0, 4096}},
      {0, {kInline, kInline + 1, kInline, 0}},
      {kInline + 1, {0, 5000, 3, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "key of " << c.keyLength);
    RecordStore store(2, kTestSeed);
    std::vector<std::string> keys = {"x", textOf(c.keyLength, 4), "y"};
    std::vector<std::string> values = {"1", "first", "2"};
    for (std::size_t i = 0; i < keys.size(); ++i) add_or_update(store, keys[i], values[i], 0);
    ClientId writer = 0;
    for (const std::size_t length : c.valueLengths) {
      SCOPED_TRACE(testing::Message() << "value of " << length);
      values[1] = textOf(length, static_cast<int>(length));
      add_or_update(store, keys[1], values[1], ++writer);
      expectRecords(store, keys, values);
      EXPECT_EQ(store.messages()[1].addr(), writer);
    }
  }
}

// What an insertion reports of the record it replaced (a journal counts it as gone from the live
// records): nothing for a new key, else the old value's size, wherever that value was kept
// (inline or in a block), across the table's rebuild, and when the new value is a view of the old.
TEST(RecordStore, AnInsertionReportsTheValueItReplaced) {
  const std::string block(100, 'x');
  const struct {
    std::string key;
    std::string value;  // "<own>": the record's own value from its third byte on
    bool overwrote;
    std::size_t oldValueSize;
  } steps[] = {
      {"a", "1", false, 0},
      {"a", "22", true, 1},
      {"a", block, true, 2},  // into a block
      {"a", "", true, 100},   // the block kept, the value shrunk
      {"b", "v", false, 0},
      {"c", "w", false, 0},  // the third key rebuilds a table made for two
      {"b", textOf(30, 1), true, 1},
      {"b", "<own>", true, 30},
      {"", "e", false, 0},
      {"", "", true, 1},
      {"a", "a", true, 0},
  };
  RecordStore store(2, kTestSeed);
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::Message() << step.key << "=" << step.value);
    const std::string expected =
        step.value == "<own>" ? std::string(store.find(step.key)->value().substr(2)) : step.value;
    const std::string_view value =
        step.value == "<own>" ? store.find(step.key)->value().substr(2) : step.value;
    const std::optional<Stored> stored = store.tryUpsert(step.key, value, 3);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->overwrote, step.overwrote);
    EXPECT_EQ(stored->oldValueSize, step.oldValueSize);
    EXPECT_EQ(store.find(step.key)->value(), expected);
  }
  EXPECT_EQ(store.messages().size(), 4u);
}

// A value taken from the store itself (its own record's text, or another's while the new record
// makes the table grow) is copied whole before anything it points into moves.
TEST(RecordStore, ValuesViewingTheStoreItself) {
  RecordStore store(1, kTestSeed);
  add_or_update(store, "a", "inline-value", 0);
  add_or_update(store, "a", store.find("a")->value().substr(2), 0);
  EXPECT_EQ(retrieve(store, "a"), "a=line-value");
  const std::string longer = textOf(60, 9);
  add_or_update(store, "b", longer, 0);  // the table grows here
  add_or_update(store, "b", store.find("b")->value().substr(1), 0);
  EXPECT_EQ(store.find("b")->value(), longer.substr(1));
  add_or_update(store, "a", std::string(store.find("a")->value()) + longer, 0);
  EXPECT_EQ(store.find("a")->value(), "line-value" + longer);
  for (int i = 0; i < 8; ++i) {  // each new key copies a value from a record that may move
    add_or_update(store, "c" + std::to_string(i), store.find("b")->value(), 1);
  }
  EXPECT_EQ(store.find("c7")->value(), longer.substr(1));
  EXPECT_EQ(store.messages().size(), 10u);
}

// Small stores of several capacities, filled past a few rebuilds: after every insertion that
// rebuilt the table, and at the end, every record is in its place and found there.
TEST(RecordStore, RebuildsKeepOrderAndFindEveryKey) {
  for (const std::size_t capacity : {0, 1, 2, 5, 16, 100}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    RecordStore store(capacity, kTestSeed);
    EXPECT_GE(store.roomBeforeGrowth(), capacity);
    std::vector<std::string> keys;
    std::vector<std::string> values;
    int rebuilds = 0;
    while (rebuilds < 4) {
      const std::size_t room = store.roomBeforeGrowth();
      keys.push_back("key" + std::to_string(keys.size()));
      values.push_back(textOf(keys.size() % 40, 0));
      add_or_update(store, keys.back(), values.back(), 0);
      if (store.roomBeforeGrowth() != room) {
        ++rebuilds;
        EXPECT_EQ(keys.size(), room + 1);
        expectRecords(store, keys, values);
      }
    }
    for (std::size_t i = 0; i < keys.size(); i += 3) {
      values[i] = textOf(i % 50, 7);
      add_or_update(store, keys[i], values[i], 1);
    }
    expectRecords(store, keys, values);
    EXPECT_EQ(store.find("key-1"), nullptr);
  }
}

// Far past the reserved room of the default store: every key still found at the position of its
// first insertion.
TEST(RecordStore, TableAgreesWithListFarPastTheReservedRoom) {
  RecordStore store(kTestSeed);
  constexpr int kRecords = 3 * static_cast<int>(RecordStore::kReservedRecords) + 17;
  for (int i = 0; i < kRecords; ++i) add_or_update(store, "key" + std::to_string(i), "v", 0);
  for (int i = 0; i < kRecords; i += 7) {
    add_or_update(store, "key" + std::to_string(i), std::to_string(i), 1);
  }
  ASSERT_EQ(store.messages().size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    const std::string key = "key" + std::to_string(i);
    ASSERT_EQ(store.messages()[i].key(), key);
    const message* found = store.find(key);
    ASSERT_EQ(found, &store.messages()[i]) << key;
    EXPECT_EQ(found->value(), i % 7 == 0 ? std::to_string(i) : "v") << key;
  }
  EXPECT_EQ(store.find("key-1"), nullptr);
}

// Two keys with the same 32-bit hash share a home slot in every table size: each must still be
// told apart by its bytes, through rebuilds and overwrites.
TEST(RecordStore, KeysWithTheSameHashStayApart) {
  RecordStore store(1, kTestSeed);
  std::unordered_map<std::uint32_t, std::string> seen;
  std::string first;
  std::string second;
  for (int i = 0; i < 2'000'000 && second.empty(); ++i) {
    std::string key = "c" + std::to_string(i);
    const auto [at, inserted] = seen.emplace(store.hashOf(key), key);
    if (!inserted) {
      first = at->second;
      second = key;
    }
  }
  ASSERT_FALSE(second.empty());
  ASSERT_EQ(store.hashOf(first), store.hashOf(second));

  std::vector<std::string> keys = {first, second};
  std::vector<std::string> values = {"one", "two"};
  add_or_update(store, first, "one", 0);
  EXPECT_EQ(store.find(second), nullptr);
  add_or_update(store, second, "two", 0);
  for (int i = 0; i < 20; ++i) {  // through several rebuilds
    keys.push_back("k" + std::to_string(i));
    values.push_back("v");
    add_or_update(store, keys.back(), "v", 0);
  }
  values[0] = textOf(50, 1);
  add_or_update(store, first, values[0], 2);
  expectRecords(store, keys, values);
}

// With a probe bound of 0, every new key that does not land in its home slot rebuilds the table
// under a fresh seed: through many reseeds and the rebuilds of growth, every record keeps its
// value and its place in the order, keys that view the store's own text included, and the same
// seed replays the same reseeds.
TEST(RecordStore, ReseedingKeepsEveryRecordInOrder) {
  RecordStore store(2, kTestSeed, 0);
  RecordStore twin(2, kTestSeed, 0);
  std::vector<std::string> keys;
  std::vector<std::string> values;
  for (int i = 0; i < 300; ++i) {
    keys.push_back("key" + std::to_string(i));
    values.push_back(textOf(i % 40, i));
    add_or_update(store, keys.back(), values.back(), 0);
    add_or_update(twin, keys.back(), values.back(), 0);
    if (i % 50 == 49) expectRecords(store, keys, values);
  }
  for (int i = 0; i < 30; ++i) {  // new keys cut from a record's value, which a reseed moves
    const std::string_view inside = store.find(keys[39])->value().substr(i, 5);
    keys.emplace_back(inside);
    values.emplace_back("copied");
    add_or_update(store, inside, "copied", 1);
  }
  for (std::size_t i = 0; i < keys.size(); i += 4) {
    values[i] = textOf(i % 50, 3);
    add_or_update(store, keys[i], values[i], 2);
  }
  expectRecords(store, keys, values);
  EXPECT_GT(twin.reseeds(), 10u);
  EXPECT_GT(store.reseeds(), twin.reseeds());
  // The seed moved on from the one given, the same way in both stores.
  const RecordStore fresh(2, kTestSeed);
  int moved = 0;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(store.find(keys[i]), &store.messages()[i]);
    moved += store.hashOf(keys[i]) != fresh.hashOf(keys[i]);
  }
  EXPECT_GT(moved, 290);
  RecordStore replay(2, kTestSeed, 0);
  for (int i = 0; i < 300; ++i) add_or_update(replay, keys[i], values[i], 0);
  EXPECT_EQ(replay.reseeds(), twin.reseeds());
  EXPECT_EQ(replay.hashOf("key0"), twin.hashOf("key0"));
}

// A record stands alone too: moving it hands its block over, and the one moved from is vacant.
TEST(RecordStore, MovedRecordsOwnTheirText) {
  message record = new_message(textOf(30, 1), textOf(100, 2), 4);
  message moved = std::move(record);
  EXPECT_TRUE(record.vacant());
  EXPECT_EQ(record.key(), "");
  EXPECT_EQ(moved.key(), textOf(30, 1));
  EXPECT_EQ(moved.value(), textOf(100, 2));
  EXPECT_EQ(moved.addr(), 4u);
  record = std::move(moved);
  EXPECT_EQ(record.value(), textOf(100, 2));
  moved = new_message("k", "v", 1);
  EXPECT_EQ(moved.key(), "k");
}

}  // namespace
}  // namespace ledger
