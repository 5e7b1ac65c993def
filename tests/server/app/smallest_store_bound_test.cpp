// The smallest -b against the store itself: a store built as the server builds it, bounded there,
// takes one insertion of the longest request a datagram carries and no more memory than that; one
// byte less and it takes none. And the figure's text, in the two forms -b takes.
#include "app/smallest_store_bound.h"

#include <gtest/gtest.h>

#include <string>

#include "base/request_limits.h"
#include "common/test_seed.h"
#include "store/record_store.h"

namespace ledger {
namespace {

TEST(SmallestStoreBound, TheServersEmptyStoreTakesTheLongestRecordThereAndNotBelow) {
  const std::uint64_t smallest = smallestStoreBound();
  // Every split of the longest datagram into key, "=" and value costs the same.
  const std::string datagram(kMaxDatagram - 1, 'x');
  for (const std::size_t keyLength : {std::size_t{1}, std::size_t{200}, kMaxDatagram - 1}) {
    const std::string_view key = std::string_view(datagram).substr(0, keyLength);
    const std::string_view value = std::string_view(datagram).substr(keyLength);
    RecordStore at(kTestSeed);
    at.setBound(smallest);
    EXPECT_GT(smallest, at.heldBytes()) << keyLength;
    EXPECT_TRUE(at.tryUpsert(key, value, 1)) << keyLength;
    EXPECT_EQ(at.heldBytes(), smallest) << keyLength;

    RecordStore below(kTestSeed);
    below.setBound(smallest - 1);
    EXPECT_FALSE(below.tryUpsert(key, value, 1)) << keyLength;
    EXPECT_TRUE(below.messages().empty()) << keyLength;
  }
}

TEST(SmallestStoreBound, TheTextGivesBytesAndWholeKibibytesRoundedUp) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {1023, "1023 bytes (1K)"},
      {1024, "1024 bytes (1K)"},
      {1025, "1025 bytes (2K)"},
      {725008, "725008 bytes (709K)"},
  };
  for (const auto& c : cases) EXPECT_EQ(storeBoundText(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace ledger
