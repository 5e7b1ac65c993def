// The keyed hash: keys a fixed mix would pile into one slot spread out under a seed, every length
// and every byte of a key reaches the hash, both halves of the seed change it, and the seed the
// server draws is fresh each time.
#include "base/keyed_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/test_seed.h"
#include "store/record_store.h"

namespace ledger {
namespace {

// Keys of 8 to 16 bytes that begin with these 8 bytes: a fixed multiply-mix of the key's two
// words that xors the first with their little-endian value sends every one of them to hash 0.
std::string collidingKey(std::size_t length, std::uint32_t n) {
  std::string key("\x15\x7c\x4a\x7f\xb9\x79\x37\x9e", 8);
  for (std::size_t i = 8; i < length; ++i) {
    key += static_cast<char>(n >> (8 * ((i - 8) % 4)));
    if (i - 8 == 3) n = n * 2654435761u + 1;
  }
  return key;
}

std::string textOf(std::size_t length) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>(i * 37 + 11);
  return text;
}

TEST(KeyedHash, KeysOfOneFixedMixCollisionSpreadOverTheTable) {
  constexpr std::size_t kKeys = 4000;
  const RecordStore store(kKeys, kTestSeed);
  constexpr std::size_t kSlots = kKeys * 5 / 4;
  for (const std::size_t length : {10, 12, 16}) {
    SCOPED_TRACE(::testing::Message() << "length " << length);
    std::set<std::string> keys;
    for (std::uint32_t n = 0; keys.size() < kKeys && n < 100'000; ++n) {
      keys.insert(collidingKey(length, n));
    }
    ASSERT_EQ(keys.size(), kKeys);
    std::set<std::uint32_t> hashes;
    std::vector<int> perSlot(kSlots);
    for (const std::string& key : keys) {
      const std::uint32_t hash = store.hashOf(key);
      hashes.insert(hash);
      ++perSlot[(std::uint64_t{hash} * kSlots) >> 32];
    }
    // Random placement: about two pairs of equal 32-bit hashes in 4,000 keys, and no slot the
    // home of more than a handful.
    EXPECT_GE(hashes.size(), kKeys - 10);
    EXPECT_LE(*std::max_element(perSlot.begin(), perSlot.end()), 10);
  }
}

// Each length takes its own path (empty, 1-3, 4-7, 8-16 and longer bytes): under each, the seed's
// either half, every single byte and the length itself change the hash.
TEST(KeyedHash, SeedBytesAndLengthAllReachTheHash) {
  const HashSeed other0{kTestSeed.k0 ^ 1, kTestSeed.k1};
  const HashSeed other1{kTestSeed.k0, kTestSeed.k1 ^ (1ULL << 63)};
  std::set<std::uint64_t> byLength;
  for (const std::size_t length : {0, 1, 7, 8, 16, 17, 4096}) {
    SCOPED_TRACE(::testing::Message() << "length " << length);
    const std::string key = textOf(length);
    const std::uint64_t hash = keyedHash(kTestSeed, key);
    EXPECT_EQ(keyedHash(kTestSeed, key), hash);
    EXPECT_NE(keyedHash(other0, key), hash);
    EXPECT_NE(keyedHash(other1, key), hash);
    byLength.insert(hash);
    for (std::size_t i = 0; i < length; ++i) {
      std::string changed = key;
      changed[i] ^= 0x01;
      ASSERT_NE(keyedHash(kTestSeed, changed), hash) << "byte " << i;
    }
    // A zero byte more is another key.
    EXPECT_NE(keyedHash(kTestSeed, key + '\0'), hash);
  }
  EXPECT_EQ(byLength.size(), 7u);
}

TEST(KeyedHash, EachDrawnSeedIsFresh) {
  const auto first = drawHashSeed();
  const auto second = drawHashSeed();
  ASSERT_TRUE(first.has_value()) << first.error().text;
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_NE(*first, *second);
  EXPECT_NE(*first, HashSeed{});
}

}  // namespace
}  // namespace ledger
