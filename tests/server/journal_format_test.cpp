// The journal's bytes: round trips of any key and value, a cut at every byte of the last entry,
// damage at every byte of an entry in the middle, and the header's faults.
#include "journal_format.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "crc32c.h"
#include "journal_replay.h"
#include "test_seed.h"

namespace ledger::journal {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Scanned {
  ScanResult result;
  Pairs entries;
};

Scanned scanAll(std::string_view bytes) {
  Scanned out;
  out.result = scan(bytes, [&](const Entry& e) { out.entries.emplace_back(e.key, e.value); });
  return out;
}

std::string journalOf(const Pairs& entries, std::vector<std::size_t>* offsets = nullptr) {
  std::string bytes;
  appendHeader(bytes);
  for (const auto& [key, value] : entries) {
    if (offsets) offsets->push_back(bytes.size());
    appendEntry(bytes, key, value);
  }
  return bytes;
}

const Pairs kThree = {{"alpha", "1"}, {"beta", std::string("\0\n\xff", 3)}, {"gamma", "three"}};

TEST(Crc32c, KnownValueAndContinuation) {
  EXPECT_EQ(crc32c("123456789"), 0xe3069283u);
  EXPECT_EQ(crc32c(""), 0u);
  EXPECT_EQ(crc32c("56789", crc32c("1234")), crc32c("123456789"));
  const std::string zeros(32, '\0');  // a check value the iSCSI standard lists
  EXPECT_EQ(crc32c(zeros), 0x8a9136aau);
}

TEST(JournalFormat, AnyKeyAndValueUpToTheDatagramComeBackInOrder) {
  const Pairs entries = {
      {"k", "v"},
      {"", ""},
      {"", "empty key"},
      {"empty value", ""},
      {std::string("nul\0key", 7), std::string("lf\nand\r\n", 8)},
      {"\xff\xfe\xc3(", "\x80 not utf-8 \xed\xa0\x80"},
      {std::string(4096, 'K'), ""},
      {"", std::string(4096, 'V')},
      {std::string(2000, '\0'), std::string(2096, '\xff')},
      {"k", "overwritten later in the store, kept here"},
  };
  const std::string bytes = journalOf(entries);
  const auto got = scanAll(bytes);
  EXPECT_EQ(got.result.status, ScanStatus::whole);
  EXPECT_EQ(got.result.goodEnd, bytes.size());
  EXPECT_EQ(got.result.entries, entries.size());
  EXPECT_EQ(got.entries, entries);
  EXPECT_EQ(entrySize("key", "value"), kEntryHeaderSize + 8);
}

TEST(JournalFormat, EmptyFileAndHeaderAloneHoldNoEntries) {
  for (const std::string& bytes : {std::string(), journalOf({})}) {
    const auto got = scanAll(bytes);
    EXPECT_EQ(got.result.status, ScanStatus::whole);
    EXPECT_EQ(got.result.goodEnd, bytes.size());
    EXPECT_TRUE(got.entries.empty());
  }
}

// A crash mid-write leaves any prefix of the last entry: each is cut off, the others stay.
TEST(JournalFormat, LastEntryCutAtEveryByteIsATornTail) {
  std::vector<std::size_t> offsets;
  const std::string bytes = journalOf(kThree, &offsets);
  for (std::size_t end = offsets.back() + 1; end < bytes.size(); ++end) {
    const auto got = scanAll(std::string_view(bytes).substr(0, end));
    EXPECT_EQ(got.result.status, ScanStatus::tornTail) << end;
    EXPECT_EQ(got.result.goodEnd, offsets.back()) << end;
    EXPECT_EQ(got.entries, Pairs(kThree.begin(), kThree.end() - 1)) << end;
  }
}

// A last entry with any wrong byte, and bytes after the good entries that hold no entry at all
// (pages of zeros a power cut may leave behind a grown file), are a torn tail too.
TEST(JournalFormat, WrongBytesAfterTheLastGoodEntryAreATornTail) {
  std::vector<std::size_t> offsets;
  const std::string bytes = journalOf(kThree, &offsets);
  for (std::size_t at = offsets.back(); at < bytes.size(); ++at) {
    std::string flipped = bytes;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    const auto got = scanAll(flipped);
    EXPECT_EQ(got.result.status, ScanStatus::tornTail) << at;
    EXPECT_EQ(got.result.goodEnd, offsets.back()) << at;
  }
  for (const std::string& tail : {std::string(4096, '\0'), std::string(3, '\xff')}) {
    const auto got = scanAll(bytes + tail);
    EXPECT_EQ(got.result.status, ScanStatus::tornTail) << tail.size();
    EXPECT_EQ(got.result.goodEnd, bytes.size());
    EXPECT_EQ(got.entries, kThree);
  }
}

// A wrong byte anywhere in an entry that has good entries after it is damage at that entry;
// the reader passes nothing beyond it.
TEST(JournalFormat, WrongByteInAnEarlierEntryIsDamageAtItsOffset) {
  std::vector<std::size_t> offsets;
  const std::string bytes = journalOf(kThree, &offsets);
  for (std::size_t at = offsets[1]; at < offsets[2]; ++at) {
    for (const char mask : {'\x01', '\x80', '\xff'}) {
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ mask);
      const auto got = scanAll(damaged);
      EXPECT_EQ(got.result.status, ScanStatus::damaged) << at;
      EXPECT_EQ(got.result.damageOffset, offsets[1]) << at;
      EXPECT_EQ(got.entries, Pairs{kThree[0]}) << at;
    }
  }
  // Bytes lost from the middle shift every later entry: still damage, not a torn tail.
  std::string shortened = bytes;
  shortened.erase(offsets[1] + 3, 1);
  EXPECT_EQ(scanAll(shortened).result.status, ScanStatus::damaged);
}

TEST(JournalFormat, HeaderFaults) {
  const std::string good = journalOf(kThree);
  std::string otherVersion = "\x89TLJ\r\n\x1a\n";
  otherVersion += std::string("\x02\0\0\0", 4);
  const std::uint32_t crc = crc32c(otherVersion);
  for (int i = 0; i < 4; ++i) otherVersion += static_cast<char>((crc >> (8 * i)) & 0xff);

  const struct {
    std::string bytes;
    ScanStatus status;
  } cases[] = {
      {good.substr(0, 1), ScanStatus::tornTail},
      {good.substr(0, kHeaderSize - 1), ScanStatus::tornTail},
      {"key=value\n", ScanStatus::badHeader},
      {"\x89TLJ\r\n\x1a\n garbage after the magic", ScanStatus::badHeader},
      {"\x89TLJ\n\x1a\n" + good.substr(8), ScanStatus::badHeader},  // line ends rewritten
      {good.substr(0, 12) + "\0\0\0\0" + good.substr(16), ScanStatus::badHeader},  // checksum
      {otherVersion + good.substr(kHeaderSize), ScanStatus::unknownVersion},
  };
  for (const auto& c : cases) {
    const auto got = scanAll(c.bytes);
    EXPECT_EQ(got.result.status, c.status) << c.bytes;
    EXPECT_EQ(got.result.goodEnd, 0u) << c.bytes;
    EXPECT_TRUE(got.entries.empty()) << c.bytes;
  }
  const auto unknown = scanAll(otherVersion);
  EXPECT_EQ(unknown.result.version, 2u);
  EXPECT_EQ(unknown.result.damageOffset, 8u);
}

// The replay's own account of the live records' size is what the compaction decision rests on:
// overwrites with longer and shorter values, and a store that already held records.
TEST(JournalReplay, LiveBytesAreTheSnapshotsSizeAndTheSnapshotReplaysTheSame) {
  const Pairs entries = {{"a", "1"},   {"b", "22"}, {"a", std::string(300, 'x')},
                         {"c", ""},    {"b", "2"},  {"a", "short again"},
                         {"d", "four"}};
  const std::string bytes = journalOf(entries);
  EXPECT_EQ(roughEntryCount(bytes), entries.size());
  RecordStore store(4, kTestSeed);
  store.upsert("held", "before", 0);
  store.upsert("a", "before", 0);
  std::size_t live = 0;
  EXPECT_EQ(replay(bytes, store, &live).status, ScanStatus::whole);
  const std::string snap = snapshot(store);
  EXPECT_EQ(live, snap.size());
  EXPECT_EQ(snapshotSize(store), snap.size());
  const auto again = scanAll(snap);
  EXPECT_EQ(
      again.entries,
      (Pairs{{"held", "before"}, {"a", "short again"}, {"b", "2"}, {"c", ""}, {"d", "four"}}));
}

}  // namespace
}  // namespace ledger::journal
