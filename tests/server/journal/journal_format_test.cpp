// The journal's bytes: round trips of any key and value, the last batch's frame cut, changed or
// zeroed at every byte and block (a torn tail), damage in an earlier frame, values that hold
// well-formed frames and old-format entries, the header's faults, and version 1 journals.
#include "journal/journal_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/journal_builder.h"
#include "common/test_seed.h"
#include "journal/crc32c.h"
#include "journal/journal_replay.h"

namespace ledger::journal {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Batches = std::vector<Pairs>;

using test_common::framedJournalOf;
using test_common::lyingFrame;
using test_common::v1JournalOf;

constexpr Salt kSalt = 0x5a17ed5a17ed5a17ULL;

struct Scanned {
  ScanResult result;
  Pairs entries;
};

Scanned scanAll(std::string_view bytes) {
  Scanned out;
  out.result = walk(bytes, OnBadFrame::stop,
                    [&](const Entry& e) { out.entries.emplace_back(e.key, e.value); });
  return out;
}

Pairs flat(const Batches& batches) {
  Pairs all;
  for (const Pairs& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
  return all;
}

// Three batches; the last one spans three 4 KiB blocks, so that a block of it can be lost in the
// middle while the later ones persist.
const Batches kBatches = {
    {{"alpha", "1"}},
    {{"beta", std::string("\0\n\xff", 3)}, {"gamma", "three"}},
    {{"big1", std::string(4000, 'a')},
     {"big2", std::string(4000, 'b')},
     {"big3", std::string(3000, 'c')}},
};
const Pairs kEarlier = flat(Batches(kBatches.begin(), kBatches.end() - 1));

TEST(Crc32c, KnownValueAndContinuation) {
  EXPECT_EQ(crc32c("123456789"), 0xe3069283u);
  EXPECT_EQ(crc32c(""), 0u);
  EXPECT_EQ(crc32c("56789", crc32c("1234")), crc32c("123456789"));
  const std::string zeros(32, '\0');  // a check value the iSCSI standard lists
  EXPECT_EQ(crc32c(zeros), 0x8a9136aau);
}

TEST(JournalFormat, AnyKeyAndValueUpToTheDatagramComeBackInOrder) {
  const Batches batches = {
      {{"k", "v"}, {"", ""}, {"", "empty key"}, {"empty value", ""}},
      {{std::string("nul\0key", 7), std::string("lf\nand\r\n", 8)}},
      {{"\xff\xfe\xc3(", "\x80 not utf-8 \xed\xa0\x80"}, {std::string(4095, 'K'), ""}},
      {{"", std::string(4095, 'V')}, {std::string(2000, '\0'), std::string(2095, '\xff')}},
      {{"k", "overwritten later in the store, kept here"}},
  };
  const std::string bytes = framedJournalOf(kSalt, batches);
  const auto got = scanAll(bytes);
  EXPECT_EQ(got.result.status, ScanStatus::whole);
  EXPECT_EQ(got.result.goodEnd, bytes.size());
  EXPECT_EQ(got.result.entries, flat(batches).size());
  EXPECT_EQ(got.result.frames, batches.size());
  EXPECT_EQ(got.result.version, kFormatVersion);
  EXPECT_EQ(got.result.salt, kSalt);
  EXPECT_EQ(got.entries, flat(batches));
  EXPECT_EQ(entrySize("key", "value"), kEntryHeaderSize + 8);
}

TEST(JournalFormat, EmptyFileAndHeaderAloneHoldNoEntries) {
  for (const std::string& bytes : {std::string(), framedJournalOf(kSalt, {}), v1JournalOf({})}) {
    const auto got = scanAll(bytes);
    EXPECT_EQ(got.result.status, ScanStatus::whole);
    EXPECT_EQ(got.result.goodEnd, bytes.size());
    EXPECT_TRUE(got.entries.empty());
  }
}

// The frames of a long run of entries hold at most kMaxFrameEntries each and give them back in
// order; a frame header says how many entries it holds and they must fill it exactly.
TEST(JournalFormat, EntriesSplitIntoFramesOfAtMostTheLimit) {
  Pairs pairs;
  std::string entries;
  for (int i = 0; i < 600; ++i) {
    pairs.emplace_back("key" + std::to_string(i), std::to_string(i));
    appendEntry(entries, pairs.back().first, pairs.back().second);
  }
  EXPECT_EQ(countEntries(entries), 600u);
  std::string bytes;
  appendHeader(bytes, kSalt);
  appendFrames(bytes, kSalt, entries);
  const auto got = scanAll(bytes);
  EXPECT_EQ(got.result.status, ScanStatus::whole);
  EXPECT_EQ(got.result.frames, 3u);
  EXPECT_EQ(got.entries, pairs);

  std::string three;
  for (const char* key : {"a", "b", "c"}) appendEntry(three, key, "v");
  for (const std::size_t count : {2, 4}) {
    std::string miscounted;
    appendHeader(miscounted, kSalt);
    appendFrame(miscounted, kSalt, three, count);
    EXPECT_EQ(scanAll(miscounted).result.status, ScanStatus::tornTail) << count;
  }
}

// A crash mid-write leaves any prefix of the last batch's frame: each is cut off, the earlier
// batches stay.
TEST(JournalFormat, LastFrameCutAtEveryByteIsATornTail) {
  std::vector<std::size_t> offsets;
  const std::string bytes = framedJournalOf(kSalt, kBatches, &offsets);
  const std::size_t last = offsets[offsets.size() - 2];  // the last frame's start
  for (std::size_t end = last + 1; end < bytes.size(); ++end) {
    const auto got = scanAll(std::string_view(bytes).substr(0, end));
    ASSERT_EQ(got.result.status, ScanStatus::tornTail) << end;
    EXPECT_EQ(got.result.goodEnd, last) << end;
    EXPECT_EQ(got.entries, kEarlier) << end;
  }
}

// A power cut may keep any of the last frame's blocks and lose (zero) any other, even one in the
// middle with the later ones kept; a wrong byte anywhere in it (but for a length that ends the
// frame early), and pages of zeros or garbage after the good frames, are a torn tail too.
TEST(JournalFormat, LastFrameWithBlocksLostOrBytesWrongIsATornTail) {
  std::vector<std::size_t> offsets;
  const std::string bytes = framedJournalOf(kSalt, kBatches, &offsets);
  const std::size_t last = offsets[offsets.size() - 2];  // the last frame's start
  std::vector<std::string> cases;
  std::vector<std::string> shortened;  // the frame's length made to end before the file does
  for (std::size_t at = last; at < bytes.size(); ++at) {
    std::string flipped = bytes;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    const bool endsEarlier =
        at >= last + 8 && at < last + 12 && u32At(flipped, last + 8) < u32At(bytes, last + 8);
    (endsEarlier ? shortened : cases).push_back(flipped);
  }
  constexpr std::size_t kBlock = 4096;
  for (std::size_t block = last / kBlock; block * kBlock < bytes.size(); ++block) {
    std::string zeroed = bytes;
    const std::size_t from = std::max(block * kBlock, last);
    const std::size_t to = std::min((block + 1) * kBlock, bytes.size());
    zeroed.replace(from, to - from, std::string(to - from, '\0'));
    cases.push_back(zeroed);
    cases.push_back(zeroed + std::string(kBlock, '\0'));  // and the file grown past it
  }
  for (const std::string& tail : {std::string(4096, '\0'), std::string(3, '\xff'),
                                  std::string(kFrameHeaderSize * 3, '\x17')}) {
    cases.push_back(bytes.substr(0, last) + tail);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto got = scanAll(cases[i]);
    ASSERT_EQ(got.result.status, ScanStatus::tornTail) << i;
    EXPECT_EQ(got.result.goodEnd, last) << i;
    EXPECT_EQ(got.entries, kEarlier) << i;
  }
  // A frame header is written whole or lost whole: one that says the frame ends before the
  // bytes do, with bytes that are not zeros after it, is no crash's doing.
  ASSERT_FALSE(shortened.empty());
  for (const std::string& damaged : shortened) {
    const auto got = scanAll(damaged);
    EXPECT_EQ(got.result.status, ScanStatus::damaged);
    EXPECT_EQ(got.result.damageOffset, last);
    EXPECT_EQ(got.entries, kEarlier);
  }
}

// A wrong byte anywhere in a frame that has a good frame after it is damage at that frame; the
// reader passes nothing of it or beyond it. So is a block of it lost, or a byte missing.
TEST(JournalFormat, WrongBytesInAnEarlierFrameAreDamageAtItsOffset) {
  std::vector<std::size_t> offsets;
  const std::string bytes = framedJournalOf(kSalt, kBatches, &offsets);
  for (std::size_t at = offsets[1]; at < offsets[2]; ++at) {
    for (const char mask : {'\x01', '\x80', '\xff'}) {
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ mask);
      const auto got = scanAll(damaged);
      ASSERT_EQ(got.result.status, ScanStatus::damaged) << at;
      EXPECT_EQ(got.result.damageOffset, offsets[1]) << at;
      EXPECT_EQ(got.result.goodEnd, offsets[1]) << at;
      EXPECT_EQ(got.entries, kBatches[0]) << at;
    }
  }
  std::string shortened = bytes;
  shortened.erase(offsets[1] + 25, 1);
  EXPECT_EQ(scanAll(shortened).result.status, ScanStatus::damaged);
  std::string zeroed = bytes;
  zeroed.replace(offsets[1], offsets[2] - offsets[1], std::string(offsets[2] - offsets[1], '\0'));
  EXPECT_EQ(scanAll(zeroed).result.status, ScanStatus::damaged);
}

// A value is any bytes a sender chose: well-formed frames (under any other salt) and well-formed
// entries of the old format inside it never pass for a frame, so a torn write of it at any byte
// is a torn tail, never damage.
TEST(JournalFormat, ValuesHoldingFramesOrOldEntriesNeverPassForAFrame) {
  std::string poison;
  for (int i = 0; poison.size() < 3000; ++i) {
    v1::appendEntry(poison, "k" + std::to_string(i), "v");
    std::string entries;
    appendEntry(entries, "f" + std::to_string(i), "v");
    appendFrame(poison, kSalt + 1, entries, 1);
    appendFrame(poison, 0, entries, 1);
  }
  std::vector<std::size_t> offsets;
  const std::string bytes = framedJournalOf(kSalt, {{{"a", "1"}}, {{"poison", poison}}}, &offsets);
  const std::size_t last = offsets[offsets.size() - 2];  // the last frame's start
  EXPECT_EQ(scanAll(bytes).entries, (Pairs{{"a", "1"}, {"poison", poison}}));
  for (std::size_t end = last + 1; end < bytes.size(); ++end) {
    const auto got = scanAll(std::string_view(bytes).substr(0, end));
    ASSERT_EQ(got.result.status, ScanStatus::tornTail) << end;
    EXPECT_EQ(got.entries, (Pairs{{"a", "1"}})) << end;
  }
  // The frame's start lost (zeroed) with the value's bytes kept: still no frame.
  std::string headless = bytes;
  headless.replace(last, kFrameHeaderSize + 10, kFrameHeaderSize + 10, '\0');
  EXPECT_EQ(scanAll(headless).result.status, ScanStatus::tornTail);
}

TEST(JournalFormat, HeaderFaults) {
  const std::string good = framedJournalOf(kSalt, kBatches);
  const std::string goodV1 = v1JournalOf(kEarlier);
  std::string otherVersion = good;
  otherVersion[8] = 7;

  const struct {
    std::string bytes;
    ScanStatus status;
  } cases[] = {
      {good.substr(0, 1), ScanStatus::tornTail},
      {good.substr(0, 12), ScanStatus::tornTail},
      {good.substr(0, kHeaderSize - 1), ScanStatus::tornTail},  // salt and checksum unknowable
      {goodV1.substr(0, v1::kHeaderSize - 1), ScanStatus::tornTail},
      {"key=value\n", ScanStatus::badHeader},
      {"\x89TLJ\r\n\x1a\n garbage after the magic", ScanStatus::unknownVersion},
      {"\x89TLJ\n\x1a\n" + good.substr(8), ScanStatus::badHeader},  // line ends rewritten
      {good.substr(0, 20) + "\0\0\0\0" + good.substr(kHeaderSize), ScanStatus::badHeader},
      {good.substr(0, 14) + "x" + good.substr(15), ScanStatus::badHeader},  // the salt changed
      {goodV1.substr(0, 12) + "\0\0\0\0" + goodV1.substr(16), ScanStatus::badHeader},
      {otherVersion, ScanStatus::unknownVersion},
      // The header written into a file that was there, its size kept and its bytes lost.
      {std::string(kHeaderSize, '\0'), ScanStatus::tornTail},
      {std::string(5, '\0'), ScanStatus::tornTail},
      {std::string(kHeaderSize + 1, '\0'), ScanStatus::badHeader},
  };
  for (const auto& c : cases) {
    const auto got = scanAll(c.bytes);
    EXPECT_EQ(got.result.status, c.status) << c.bytes;
    EXPECT_EQ(got.result.goodEnd, 0u) << c.bytes;
    EXPECT_TRUE(got.entries.empty()) << c.bytes;
  }
  const auto unknown = scanAll(otherVersion);
  EXPECT_EQ(unknown.result.version, 7u);
  EXPECT_EQ(unknown.result.damageOffset, 8u);
}

// A crash tears at most the last batch, whose frame is never larger than one batch of the
// largest insertions: a bad region at the end larger than that, or bytes after where a bad
// frame says it ends, are damage at the bad frame, never a tail to cut.
TEST(JournalFormat, ABadEndACrashCannotLeaveIsDamage) {
  std::vector<std::size_t> offsets;
  const std::string earlier = framedJournalOf(kSalt, {{{"a", "1"}}, {{"b", "2"}}}, &offsets);
  const std::size_t end = earlier.size();
  // The largest batch: each datagram's whole length taken by one insertion's key and value.
  Pairs largest;
  for (std::size_t i = 0; i < kMaxBatchDatagrams; ++i) {
    largest.emplace_back(
        std::string("k") + static_cast<char>('0' + i / 10) + static_cast<char>('0' + i % 10),
        std::string(kMaxDatagram - 3, 'v'));
  }
  std::vector<std::size_t> bigAt;
  const std::string big = framedJournalOf(kSalt, {{{"a", "1"}}, {{"b", "2"}}, largest}, &bigAt);
  ASSERT_EQ(big.size() - end, kMaxTornBatch);
  std::string bigFlipped = big;
  bigFlipped.back() ^= 0x01;
  std::string small;
  appendEntry(small, "c", "3");
  std::string badFrame;
  appendFrame(badFrame, kSalt, small, 1);
  badFrame.back() ^= 0x01;
  const struct {
    std::string name;
    std::string bytes;
    ScanStatus status;
  } cases[] = {
      {"the largest batch cut by a byte", big.substr(0, big.size() - 1), ScanStatus::tornTail},
      {"the largest batch with a wrong byte", bigFlipped, ScanStatus::tornTail},
      {"noise of the largest batch's size", earlier + test_common::noiseBytes(kMaxTornBatch),
       ScanStatus::tornTail},
      {"noise a byte longer", earlier + test_common::noiseBytes(kMaxTornBatch + 1),
       ScanStatus::damaged},
      {"zeros a byte longer", earlier + std::string(kMaxTornBatch + 1, '\0'), ScanStatus::damaged},
      {"half a megabyte of noise", earlier + test_common::noiseBytes(std::size_t{1} << 19),
       ScanStatus::damaged},
      {"a bad frame, then zeros", earlier + badFrame + std::string(100, '\0'),
       ScanStatus::tornTail},
      {"a bad frame, then bytes", earlier + badFrame + test_common::noiseBytes(100),
       ScanStatus::damaged},
      {"a bad frame, then a byte", earlier + badFrame + "\x01", ScanStatus::damaged},
  };
  for (const auto& c : cases) {
    const auto got = scanAll(c.bytes);
    EXPECT_EQ(got.result.status, c.status) << c.name;
    EXPECT_EQ(got.result.goodEnd, end) << c.name;
    if (c.status == ScanStatus::damaged) {
      EXPECT_EQ(got.result.damageOffset, end) << c.name;
    }
    EXPECT_EQ(got.entries, (Pairs{{"a", "1"}, {"b", "2"}})) << c.name;
  }
  // Version 1, whose batches were entries one after another.
  const std::string v1Earlier = v1JournalOf({{"a", "1"}});
  EXPECT_EQ(scanAll(v1Earlier + test_common::noiseBytes(v1::kMaxTornBatch)).result.status,
            ScanStatus::tornTail);
  const auto v1Damaged = scanAll(v1Earlier + test_common::noiseBytes(v1::kMaxTornBatch + 1)).result;
  EXPECT_EQ(v1Damaged.status, ScanStatus::damaged);
  EXPECT_EQ(v1Damaged.damageOffset, v1Earlier.size());
}

// A journal an older server wrote still loads: its entries in order, a torn last entry cut, a
// bad entry with a good one after it damage at its offset.
TEST(JournalFormat, VersionOneJournalsStillRead) {
  const Pairs entries = flat(kBatches);
  std::vector<std::size_t> offsets;
  const std::string bytes = v1JournalOf(entries, &offsets);
  const std::size_t last = offsets[offsets.size() - 2];  // the last entry's start
  const auto got = scanAll(bytes);
  EXPECT_EQ(got.result.status, ScanStatus::whole);
  EXPECT_EQ(got.result.version, v1::kFormatVersion);
  EXPECT_EQ(got.entries, entries);
  for (std::size_t end = last + 1; end < bytes.size(); end += 97) {
    const auto torn = scanAll(std::string_view(bytes).substr(0, end));
    EXPECT_EQ(torn.result.status, ScanStatus::tornTail) << end;
    EXPECT_EQ(torn.result.goodEnd, last) << end;
  }
  std::string damaged = bytes;
  damaged[offsets[1] + 9] ^= 0x20;
  const auto bad = scanAll(damaged);
  EXPECT_EQ(bad.result.status, ScanStatus::damaged);
  EXPECT_EQ(bad.result.damageOffset, offsets[1]);
  EXPECT_EQ(bad.entries, Pairs{entries[0]});
}

// The replay's own account of the live records' size is what the compaction decision rests on:
// overwrites with longer and shorter values, and a store that already held records; a snapshot
// of more records than a frame holds replays to the same records, in either format's journal.
TEST(JournalReplay, LiveBytesAreTheSnapshotsSizeAndTheSnapshotReplaysTheSame) {
  const Pairs entries = {{"a", "1"},   {"b", "22"}, {"a", std::string(300, 'x')},
                         {"c", ""},    {"b", "2"},  {"a", "short again"},
                         {"d", "four"}};
  const Pairs expected = {
      {"held", "before"}, {"a", "short again"}, {"b", "2"}, {"c", ""}, {"d", "four"}};
  for (const std::string& bytes : {framedJournalOf(kSalt, {entries}), v1JournalOf(entries)}) {
    EXPECT_EQ(wellFormedEntryCount(bytes), entries.size());
    RecordStore store(4, kTestSeed);
    store.upsert("held", "before", 0);
    store.upsert("a", "before", 0);
    std::size_t live = 0;
    EXPECT_EQ(replay(bytes, store, &live).status, ScanStatus::whole);
    const std::string snap = snapshot(store, kSalt);
    EXPECT_EQ(live, snap.size());
    EXPECT_EQ(snapshotSize(store), snap.size());
    EXPECT_EQ(scanAll(snap).entries, expected);
  }
  RecordStore many(4, kTestSeed);
  Pairs all;
  for (int i = 0; i < 700; ++i) {
    all.emplace_back("r" + std::to_string(i), std::string(i % 50, 'v'));
    many.upsert(all.back().first, all.back().second, 0);
  }
  const std::string snap = snapshot(many, kSalt);
  EXPECT_EQ(snapshotSize(many), snap.size());
  EXPECT_EQ(wellFormedEntryCount(snap), all.size());
  const auto again = scanAll(snap);
  EXPECT_EQ(again.result.status, ScanStatus::whole);
  EXPECT_EQ(again.result.frames, 3u);
  EXPECT_EQ(again.entries, all);
}

// Bytes that are the same at every offset but for a counter, so that no stretch is like another.
std::string noisyBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 0x9e3779b9u;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// A stretch's checksum told from the registers is the one reading it gives, continued from a
// checksum or not: stretches in order and overlapping, going back within the window and before
// it, jumping ahead past it, of every length up to the longest.
TEST(Crc32c, StretchesFromTheRegistersAreTheChecksumsOfTheirBytes) {
  const std::string bytes = noisyBytes(20000);
  const std::string_view view(bytes);
  constexpr std::size_t kLongest = 3000;
  Crc32cStretches stretches(view, kLongest);
  std::vector<std::pair<std::size_t, std::size_t>> asked;
  for (std::size_t from = 0; from < 12000; from += 7) asked.emplace_back(from, (from * 31) % 3001);
  for (std::size_t from = 11000; from > 9000; from -= 13) asked.emplace_back(from, from % 2900);
  for (const std::size_t from : {2000, 16000, 100, 19000, 17000, 16990})
    asked.emplace_back(from, 1000 - from % 7);
  for (const std::size_t size : {0, 1, 64, 65, 2999, 3000}) asked.emplace_back(17000 - size, size);
  for (const auto& [from, size] : asked) {
    ASSERT_LE(from + size, bytes.size());
    const std::uint32_t seed = from % 3 == 0 ? 0 : 0x12345678u;
    ASSERT_EQ(stretches.of(from, size, seed), crc32c(view.substr(from, size), seed))
        << from << " " << size;
  }
}

// Frame headers whose counts and lengths claim more than they hold or than the file holds,
// each between two good frames: damage at the lying frame, nothing of it or after it passed, and
// nothing it claims counted among the entries the store is sized for. Thousands of them count
// for nothing either.
TEST(JournalFormat, FrameHeadersThatLieAreDamageAtTheirOffset) {
  std::string one;
  appendEntry(one, "a", "1");
  const auto size = [](std::size_t n) { return static_cast<std::uint32_t>(n); };
  struct Case {
    const char* name;
    std::uint32_t length;
    std::uint32_t count;
    std::string entries;
  };
  const Case cases[] = {
      {"more entries than any length holds", 0, 256, ""},
      {"more entries than its length holds", size(one.size()), 2, one},
      {"no entry", size(one.size()), 0, one},
      {"more entries than a frame holds", size(one.size()), size(kMaxFrameEntries + 1), one},
      {"longer than a frame can be", size(kMaxFrameEntryBytes + 1), 1, one},
      {"longer than the file", 0x00100000, 1, one},
      {"longer than the file by one", 0, 1, one},  // the length is set below
  };
  for (const Case& c : cases) {
    std::string bytes = framedJournalOf(kSalt, {{{"first", "1"}}});
    const std::size_t lieAt = bytes.size();
    std::string after = framedJournalOf(kSalt, {{{"after", "2"}}}).substr(kHeaderSize);
    std::uint32_t length = c.length;
    if (length == 0 && c.count == 1) length = size(one.size() + after.size() + 1);
    bytes += lyingFrame(kSalt, length, c.count, c.entries);
    bytes += after;
    const auto got = scanAll(bytes);
    EXPECT_EQ(got.result.status, ScanStatus::damaged) << c.name;
    EXPECT_EQ(got.result.damageOffset, lieAt) << c.name;
    EXPECT_FALSE(got.result.impossibleRecord) << c.name;
    EXPECT_EQ(got.entries, (Pairs{{"first", "1"}})) << c.name;
    EXPECT_EQ(wellFormedEntryCount(bytes), 1u) << c.name;
  }
  std::string many = framedJournalOf(kSalt, {});
  for (int i = 0; i < 5000; ++i) many += lyingFrame(kSalt, 0, 256, "");
  EXPECT_EQ(wellFormedEntryCount(many), 0u);
  EXPECT_EQ(recordsToReserve(many), 0u);
  many += framedJournalOf(kSalt, {{{"after", "2"}}}).substr(kHeaderSize);
  const auto got = scanAll(many);
  EXPECT_EQ(got.result.status, ScanStatus::damaged);
  EXPECT_EQ(got.result.damageOffset, kHeaderSize);
}

// The search past a bad frame looks at every place the salt's bytes are; a candidate at each of
// them claiming a frame as long as the bytes after it allow costs a fixed amount to look at, not
// its length: the checksums read no more than the file and a frame's length.
TEST(JournalFormat, TheSearchPastABadFrameReadsEachByteOnce) {
  std::string bytes = framedJournalOf(kSalt, {});
  constexpr std::size_t kSize = 3 << 20;
  std::string saltBytes;
  appendLittleEndian(saltBytes, kSalt);
  while (bytes.size() + 64 < kSize) {
    const std::size_t rest = kSize - bytes.size() - kFrameHeaderSize;
    const auto length = static_cast<std::uint32_t>(std::min(rest, kMaxFrameEntryBytes));
    std::string header;
    appendLittleEndian(header, kSalt);
    appendLittleEndian(header, length);
    appendLittleEndian(header, std::uint32_t{1});
    appendLittleEndian(header, std::uint32_t{0});  // never the checksum
    bytes += header;
    bytes += std::string(4, 'x');
  }
  bytes.resize(kSize, 'x');
  const ScanResult header = checkHeader(bytes);
  FrameReader reader(bytes, header);
  EXPECT_EQ(reader.nextGoodFrame(kHeaderSize + 1), bytes.size());
  EXPECT_LE(reader.searchBytesRead(), bytes.size() + kMaxFrameEntryBytes);
  EXPECT_GT(reader.searchBytesRead(), 0u);
  // Version 1: every offset is a candidate entry, each claiming the longest text.
  std::string v1Bytes = v1JournalOf({});
  v1Bytes.resize(1 << 20, '\x07');  // lengths of 0x0707 at every offset
  FrameReader v1Reader(v1Bytes, checkHeader(v1Bytes));
  EXPECT_EQ(v1Reader.nextGoodFrame(v1::kHeaderSize), v1Bytes.size());
  EXPECT_EQ(v1Reader.resumeAt(v1::kHeaderSize), v1Bytes.size());
  EXPECT_LE(v1Reader.searchBytesRead(), 2 * v1Bytes.size());
}

// Records no insertion could make, each in a frame whose bytes are good: damage at that frame
// even when it is the last one (a torn tail would be cut off and lost without a word), with
// nothing of it passed; a walk past damage passes the frame's other entries and drops that one,
// naming where it starts. In either version.
TEST(JournalFormat, RecordsNoInsertionCouldMakeAreDamageAtTheirFrame) {
  const Pairs impossible = {
      {"a=b", "v"},                                    // the separator in the key
      {"k", "x version= y"},                           // "version=" in the value
      {"myversion", "v"},                              // "myversion=v" holds "version="
      {std::string(4000, 'k'), std::string(96, 'v')},  // past the datagram, with the "="
      {"", std::string(kMaxDatagram, 'v')},            // the same with an empty key
  };
  for (const auto& record : impossible) {
    const std::string name = record.first.substr(0, 12) + "=" + record.second.substr(0, 12);
    for (const bool last : {false, true}) {
      test_common::JournalBuilder built(kSalt);
      built.batch({{"first", "1"}});
      built.batch({{"ok", "2"}, record, {"ok2", "3"}});
      if (!last) built.batch({{"after", "4"}});
      const std::string& bytes = built.bytes();
      const auto got = scanAll(bytes);
      EXPECT_EQ(got.result.status, ScanStatus::damaged) << name << last;
      EXPECT_EQ(got.result.damageOffset, built.at()[1]) << name << last;
      EXPECT_TRUE(got.result.impossibleRecord) << name << last;
      EXPECT_EQ(got.entries, (Pairs{{"first", "1"}})) << name << last;

      Pairs passed;
      std::vector<std::size_t> dropped;
      const ScanResult past = walk(
          bytes, OnBadFrame::skip, [&](const Entry& e) { passed.emplace_back(e.key, e.value); },
          IgnoreSkipped{}, [&](const Entry& e) { dropped.push_back(e.entryAt); });
      EXPECT_EQ(past.status, ScanStatus::damaged) << name;
      EXPECT_EQ(past.damageOffset, built.at()[1]) << name;
      Pairs kept = {{"first", "1"}, {"ok", "2"}, {"ok2", "3"}};
      if (!last) kept.emplace_back("after", "4");
      EXPECT_EQ(passed, kept) << name;
      EXPECT_EQ(dropped, std::vector<std::size_t>{built.entryStarts()[2]}) << name;
    }
    std::vector<std::size_t> at;
    const std::string v1Bytes = v1JournalOf({{"first", "1"}, record}, &at);
    const auto v1Got = scanAll(v1Bytes);
    EXPECT_EQ(v1Got.result.status, ScanStatus::damaged) << name;
    EXPECT_EQ(v1Got.result.damageOffset, at[1]) << name;
    EXPECT_EQ(v1Got.entries, (Pairs{{"first", "1"}})) << name;
  }
}

}  // namespace
}  // namespace ledger::journal
