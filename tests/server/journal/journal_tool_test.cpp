// The journal tool's logic on bytes: check's report of whole, torn, damaged and foreign files,
// the escaping of dump lines, and salvage's walk past damage (where it resumes, what it keeps),
// on journals of format version 1 and version 2.
#include "journal/journal_check.h"

#include <gtest/gtest.h>

#include <algorithm>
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

using test_common::framedJournalOf;
using test_common::v1JournalOf;

constexpr Salt kOldSalt = 0x0123456789abcdefULL;  // of the journals the tests make
constexpr Salt kNewSalt = 0xfedcba9876543210ULL;  // of the ones salvage writes

Pairs joined(const std::vector<Pairs>& batches) {
  Pairs all;
  for (const Pairs& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
  return all;
}

Pairs entriesOf(std::string_view bytes) {
  Pairs entries;
  walk(bytes, OnBadFrame::stop, [&](const Entry& e) { entries.emplace_back(e.key, e.value); });
  return entries;
}

std::string checkOf(std::string_view bytes) {
  RecordStore store(kTestSeed);
  return checkText(inspect(bytes, store));
}

std::string dumpOf(const RecordStore& store) {
  std::string out;
  EXPECT_TRUE(dumpRecords(store, [&](std::string_view piece) {
    out += piece;
    return true;
  }));
  return out;
}

struct Salvaged {
  Salvage result;
  std::string out;
};

Salvaged salvageOf(std::string_view bytes) {
  Salvaged s;
  s.result = salvage(bytes, kNewSalt, [&](std::string_view piece) {
    s.out += piece;
    return true;
  });
  return s;
}

// A damaged journal, the entries its salvage must keep, the stretches it must skip, and what the
// scan says of it.
struct SalvageCase {
  const char* name;
  std::string bytes;
  Pairs kept;
  std::vector<Skipped> skipped;
  ScanStatus status;
};

// The salvaged journal holds exactly the kept entries, reads whole, and the tool's counts match.
void expectSalvaged(const SalvageCase& c) {
  const Salvaged s = salvageOf(c.bytes);
  EXPECT_EQ(entriesOf(s.out), c.kept) << c.name;
  EXPECT_EQ(s.result.skipped, c.skipped) << c.name;
  EXPECT_EQ(s.result.scan.status, c.status) << c.name;
  EXPECT_EQ(s.result.scan.entries, c.kept.size()) << c.name;
  EXPECT_EQ(s.result.outBytes, s.out.size()) << c.name;
  RecordStore store(kTestSeed);
  EXPECT_EQ(replay(s.out, store).status, ScanStatus::whole) << c.name;
}

std::string report(std::size_t records, std::size_t entries, std::size_t live, std::size_t file,
                   const std::string& state) {
  return "records: " + std::to_string(records) + "\nentries: " + std::to_string(entries) +
         "\nlive bytes: " + std::to_string(live) + "\nfile bytes: " + std::to_string(file) +
         "\nstate: " + state + "\n";
}

// b is overwritten: three entries, two records; the live bytes count b's last value only, as a
// snapshot (in version 2, one frame) would hold them.
const Pairs kThree = {{"a", "1"}, {"b", "22"}, {"b", "3"}};
constexpr std::size_t kThreeLive = kHeaderSize + kFrameHeaderSize + 6 + 6;
constexpr std::size_t kOneFrame = kHeaderSize + kFrameHeaderSize;  // and its entries

TEST(JournalCheck, ReportsWholeTornAndDamagedFiles) {
  std::vector<std::size_t> at;  // entry offsets, then the end
  const std::string whole = v1JournalOf(kThree, &at);
  std::string flipped = whole;
  flipped[at[1] + 9] ^= 0x01;  // in b's first value
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  std::vector<Case> cases = {
      {"whole", whole, report(2, 3, kThreeLive, whole.size(), "whole")},
      {"empty", "", report(0, 0, kHeaderSize, 0, "whole")},
      {"header only", whole.substr(0, v1::kHeaderSize),
       report(0, 0, kHeaderSize, v1::kHeaderSize, "whole")},
      {"half a header", whole.substr(0, 7),
       report(0, 0, kHeaderSize, 7, "torn tail of 7 bytes at offset 0")},
      // The records before the damage, as a server would have them had it started.
      {"byte changed mid-file", flipped,
       report(1, 1, kOneFrame + 6, whole.size(), "damaged at offset " + std::to_string(at[1]))},
  };
  // The last entry cut inside its checksum, its lengths, before its key, and one byte short.
  for (const std::size_t cut : {1, 4, 6, 8, 9}) {
    cases.push_back({"cut at " + std::to_string(cut), whole.substr(0, at[2] + cut),
                     report(2, 2, kOneFrame + 6 + 7, at[2] + cut,
                            "torn tail of " + std::to_string(cut) + " bytes at offset " +
                                std::to_string(at[2]))});
  }
  for (const auto& c : cases) EXPECT_EQ(checkOf(c.bytes), c.text) << c.name;
}

// Version 2: the state is the frames'. A torn last frame gives none of its entries; a bad frame
// with a good one after it is damage, and only the frames before it count.
TEST(JournalCheck, ReportsWholeTornAndDamagedFramedFiles) {
  std::vector<std::size_t> at;  // frame offsets, then the end
  const std::vector<Pairs> batches = {{{"a", "1"}}, {{"b", "22"}, {"c", "x"}}, {{"b", "3"}}};
  const std::string whole = framedJournalOf(kOldSalt, batches, &at);
  std::string flipped = whole;
  flipped[at[1] + kFrameHeaderSize + 5] ^= 0x01;  // in b's first value
  std::string saltChanged = whole;
  saltChanged[at[1]] ^= 0x01;
  std::string lastDamaged = whole;
  lastDamaged[at[3] - 1] ^= 0x01;
  const struct {
    std::string name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"whole", whole, report(3, 4, kOneFrame + 6 + 6 + 6, whole.size(), "whole")},
      {"header only", whole.substr(0, kHeaderSize),
       report(0, 0, kHeaderSize, kHeaderSize, "whole")},
      {"half a header", whole.substr(0, 13),
       report(0, 0, kHeaderSize, 13, "torn tail of 13 bytes at offset 0")},
      {"byte changed mid-file", flipped,
       report(1, 1, kOneFrame + 6, whole.size(), "damaged at offset " + std::to_string(at[1]))},
      {"salt changed mid-file", saltChanged,
       report(1, 1, kOneFrame + 6, whole.size(), "damaged at offset " + std::to_string(at[1]))},
      {"last frame cut", whole.substr(0, at[3] - 1),
       report(3, 3, kOneFrame + 6 + 7 + 6, at[3] - 1,
              "torn tail of " + std::to_string(at[3] - 1 - at[2]) + " bytes at offset " +
                  std::to_string(at[2]))},
      {"last frame damaged", lastDamaged,
       report(3, 3, kOneFrame + 6 + 7 + 6, whole.size(),
              "torn tail of " + std::to_string(at[3] - at[2]) + " bytes at offset " +
                  std::to_string(at[2]))},
  };
  for (const auto& c : cases) EXPECT_EQ(checkOf(c.bytes), c.text) << c.name;
  RecordStore store(kTestSeed);
  EXPECT_EQ(refusal("J", inspect(flipped, store).scan),
            "Journal J: damaged batch at offset " + std::to_string(at[1]));
}

TEST(JournalCheck, TheRecordsAreTheServersReplay) {
  const std::string bytes = v1JournalOf(kThree);
  RecordStore tool(kTestSeed);
  inspect(bytes, tool);
  RecordStore server(kTestSeed);
  replay(bytes, server);
  EXPECT_EQ(dumpOf(tool), dumpOf(server));
  EXPECT_EQ(dumpOf(tool), "a=1\nb=3\n");
}

// The replay loads entries ahead of their turn: every length around that look-ahead, keys
// overwritten, gives the records a plain model gives, in order, and their live bytes.
TEST(JournalCheck, EveryLengthReplaysToTheModelsRecords) {
  for (int count = 0; count <= 40; ++count) {
    Pairs entries;
    Pairs model;  // first-insertion order, last values
    std::size_t live = count == 0 ? kHeaderSize : kOneFrame;
    for (int i = 0; i < count; ++i) {
      const std::string key = "key" + std::to_string(i * 5 % 7);
      const std::string value(static_cast<std::size_t>(i % 4), static_cast<char>('a' + i % 26));
      entries.emplace_back(key, value);
      auto it =
          std::find_if(model.begin(), model.end(), [&](const auto& r) { return r.first == key; });
      if (it == model.end()) {
        model.emplace_back(key, value);
      } else {
        live -= entrySize(it->first, it->second);
        it->second = value;
      }
      live += entrySize(key, value);
    }
    std::string expected;
    for (const auto& [key, value] : model) expected += key + "=" + value + "\n";
    RecordStore store(kTestSeed);
    const Report r = inspect(v1JournalOf(entries), store);
    EXPECT_EQ(dumpOf(store), expected) << count;
    EXPECT_EQ(r.records, model.size()) << count;
    EXPECT_EQ(r.liveBytes, live) << count;
    EXPECT_EQ(r.scan.entries, entries.size()) << count;
  }
}

TEST(JournalCheck, ForeignFilesAreRefusedInTheServersWords) {
  // A sound header of a version this reader does not know.
  std::string otherVersion = v1JournalOf({}).substr(0, 8) + std::string("\x03\0\0\0", 4);
  const std::uint32_t crc = crc32c(otherVersion);
  for (int i = 0; i < 4; ++i) otherVersion += static_cast<char>((crc >> (8 * i)) & 0xff);
  const struct {
    std::string bytes;
    std::string refusal;
  } cases[] = {
      {"key=value\n", "Journal J: not a journal (bad header at offset 0)"},
      {std::string(64, '\0'), "Journal J: not a journal (bad header at offset 0)"},
      {v1JournalOf({}).substr(0, 15) + "x", "Journal J: not a journal (bad header at offset 0)"},
      {framedJournalOf(kOldSalt, {}).substr(0, 23) + "x",
       "Journal J: not a journal (bad header at offset 0)"},
      {otherVersion + v1JournalOf(kThree).substr(v1::kHeaderSize),
       "Journal J: unknown format version 3 at offset 8"},
  };
  for (const auto& c : cases) {
    RecordStore store(kTestSeed);
    const Report r = inspect(c.bytes, store);
    EXPECT_FALSE(readable(r.scan)) << c.refusal;
    EXPECT_EQ(refusal("J", r.scan), c.refusal);
  }
}

TEST(JournalDump, EscapesControlBytesAndBackslashesOnly) {
  const struct {
    std::string raw;
    std::string escaped;
  } cases[] = {
      {"plain text", "plain text"},
      {std::string("\0", 1), "\\x00"},
      {"\n", "\\x0a"},
      {"\r", "\\x0d"},
      {"\t\x1f", "\\x09\\x1f"},
      {"\x7f", "\\x7f"},
      {"\\", "\\\\"},
      {"\\x41", "\\\\x41"},
      {"a=b=c", "a=b=c"},
      {"\xff\x80 \xc3\xa9", "\xff\x80 \xc3\xa9"},  // bytes past 0x7f, valid UTF-8 or not
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out = "<";
    appendDumpEscaped(out, c.raw);
    EXPECT_EQ(out, "<" + c.escaped) << c.escaped;
  }
}

TEST(JournalDump, GivesEveryRecordOnceInItsFirstOrderWithItsLastValue) {
  const std::string nul("a\0b", 3);
  RecordStore store(kTestSeed);
  replay(v1JournalOf({{"lf", "x\ny"},
                      {nul, nul},
                      {"cr", "\r"},
                      {"", "empty key"},
                      {"empty value", ""},
                      {"lf", "\x7f\xff"},
                      {"eq", "a=b="},
                      {"back\\slash", "\\"}}),
         store);
  EXPECT_EQ(dumpOf(store),
            "lf=\\x7f\xff\n"
            "a\\x00b=a\\x00b\n"
            "cr=\\x0d\n"
            "=empty key\n"
            "empty value=\n"
            "eq=a=b=\n"
            "back\\\\slash=\\\\\n");
}

TEST(JournalDump, BigStoresGoOutInChunksAndAFailedWriteStops) {
  RecordStore store(kTestSeed);
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    const std::string key = "key" + std::to_string(i);
    const std::string value(100, 'v');
    store.upsert(key, value, 1);
    expected += key + "=" + value + "\n";
  }
  std::vector<std::size_t> pieces;
  std::string out;
  ASSERT_TRUE(dumpRecords(store, [&](std::string_view piece) {
    pieces.push_back(piece.size());
    out += piece;
    return true;
  }));
  EXPECT_EQ(out, expected);
  ASSERT_GE(pieces.size(), 2u);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_GE(pieces[i], kOutputChunk);
    EXPECT_LT(pieces[i], kOutputChunk + 200);
  }

  int calls = 0;
  EXPECT_FALSE(dumpRecords(store, [&](std::string_view) { return ++calls > 1; }));
  EXPECT_EQ(calls, 1);
}

Pairs numbered(int count, const std::string& value = "value") {
  Pairs entries;
  for (int i = 0; i < count; ++i) entries.emplace_back("k" + std::to_string(i), value);
  return entries;
}

Pairs without(Pairs entries, std::initializer_list<int> dropped) {
  for (auto it = dropped.end(); it != dropped.begin();) {
    --it;
    entries.erase(entries.begin() + *it);
  }
  return entries;
}

// Either version comes out in version 2 under the new salt, every entry in order, in frames
// of at most kMaxFrameEntries: a salvaged journal never shares a salt with the one it came from.
TEST(JournalSalvage, AWholeJournalComesOutFramedUnderANewSalt) {
  const Pairs many = numbered(600);
  const struct {
    const char* name;
    std::string bytes;
    Pairs entries;
  } cases[] = {
      {"version 1", v1JournalOf(kThree), kThree},
      {"version 2", framedJournalOf(kOldSalt, {{kThree[0]}, {kThree[1], kThree[2]}}), kThree},
      {"more than a frame", v1JournalOf(many), many},
  };
  for (const auto& c : cases) {
    const Salvaged s = salvageOf(c.bytes);
    const ScanResult header = checkHeader(s.out);
    EXPECT_EQ(header.version, kFormatVersion) << c.name;
    EXPECT_EQ(header.salt, kNewSalt) << c.name;
    const ScanResult again = walk(s.out, OnBadFrame::stop, [](const Entry&) {});
    EXPECT_EQ(again.status, ScanStatus::whole) << c.name;
    EXPECT_EQ(again.frames, (c.entries.size() + kMaxFrameEntries - 1) / kMaxFrameEntries) << c.name;
    EXPECT_EQ(entriesOf(s.out), c.entries) << c.name;
    EXPECT_EQ(s.result.outBytes, s.out.size()) << c.name;
    EXPECT_TRUE(s.result.skipped.empty()) << c.name;
    EXPECT_EQ(s.result.scan.status, ScanStatus::whole) << c.name;
  }
}

// Version 2: a bad frame is skipped whole, from its start to the next good frame under the salt.
TEST(JournalSalvage, KeepsEveryGoodFrameAroundADamagedOne) {
  std::vector<Pairs> batches;
  for (int b = 0; b < 5; ++b) {
    Pairs batch;
    for (int i = 0; i <= b; ++i) batch.emplace_back("k" + std::to_string(b * 10 + i), "v");
    batches.push_back(batch);
  }
  std::vector<std::size_t> at;
  const std::string whole = framedJournalOf(kOldSalt, batches, &at);
  std::string oneByte = whole;
  oneByte[at[2] + kFrameHeaderSize + 2] ^= 0x40;
  std::string twoFrames = whole;
  twoFrames[at[1] + 8] ^= 0x01;   // a length
  twoFrames[at[3] + 16] ^= 0x01;  // a checksum
  const std::string garbage(41, '\xee');
  const std::string inserted = whole.substr(0, at[2]) + garbage + whole.substr(at[2]);
  std::string lastDamaged = whole;
  lastDamaged[at[5] - 1] ^= 0x01;
  const auto keep = [&](std::initializer_list<int> dropped) {
    std::vector<Pairs> kept;
    for (int b = 0; b < 5; ++b) {
      if (std::find(dropped.begin(), dropped.end(), b) == dropped.end()) kept.push_back(batches[b]);
    }
    return joined(kept);
  };
  const SalvageCase cases[] = {
      {"one byte changed", oneByte, keep({2}), {{at[2], at[3] - at[2]}}, ScanStatus::damaged},
      {"two frames",
       twoFrames,
       keep({1, 3}),
       {{at[1], at[2] - at[1]}, {at[3], at[4] - at[3]}},
       ScanStatus::damaged},
      {"bytes put in between", inserted, keep({}), {{at[2], garbage.size()}}, ScanStatus::damaged},
      {"a torn tail", whole.substr(0, at[4] + 30), keep({4}), {{at[4], 30}}, ScanStatus::tornTail},
      {"the last frame damaged",
       lastDamaged,
       keep({4}),
       {{at[4], at[5] - at[4]}},
       ScanStatus::tornTail},
  };
  for (const auto& c : cases) expectSalvaged(c);
}

TEST(JournalSalvage, KeepsEveryGoodEntryBeforeAndAfterEachDamagedStretch) {
  std::vector<std::size_t> at;
  const Pairs entries = numbered(8);
  const std::string whole = v1JournalOf(entries, &at);
  std::string oneByte = whole;
  oneByte[at[3] + 10] ^= 0x40;
  std::string twoStretches = whole;
  twoStretches[at[1]] ^= 0x01;       // a checksum
  twoStretches[at[5] + 5] = '\x7f';  // a length: past 4096
  twoStretches[at[6] + 8] ^= 0x01;   // and the entry right after it
  const std::string garbage(37, '\xee');
  const std::string inserted = whole.substr(0, at[2]) + garbage + whole.substr(at[2]);
  const std::string torn = whole.substr(0, at[7] + 3);
  std::string lastDamaged = whole;
  lastDamaged[at[7] + 9] ^= 0x01;
  const SalvageCase cases[] = {
      {"one byte changed",
       oneByte,
       without(entries, {3}),
       {{at[3], at[4] - at[3]}},
       ScanStatus::damaged},
      {"two stretches",
       twoStretches,
       without(entries, {1, 5, 6}),
       {{at[1], at[2] - at[1]}, {at[5], at[7] - at[5]}},
       ScanStatus::damaged},
      {"bytes put in between", inserted, entries, {{at[2], garbage.size()}}, ScanStatus::damaged},
      {"a torn tail", torn, without(entries, {7}), {{at[7], 3}}, ScanStatus::tornTail},
      // Cut at the end, as a server would cut it: no good entry follows.
      {"the last entry damaged",
       lastDamaged,
       without(entries, {7}),
       {{at[7], at[8] - at[7]}},
       ScanStatus::tornTail},
  };
  for (const auto& c : cases) expectSalvaged(c);
}

// A value may hold the bytes of a whole entry. When its own entry is damaged, those bytes are a
// good entry where no entry starts: reading resumes only where entries chain on.
TEST(JournalSalvage, ALoneEntryInsideADamagedValueIsNotTakenForOne) {
  std::string inner;
  v1::appendEntry(inner, "inner", "fake");
  const std::string value = inner + std::string(8, '\xff');  // no entry can start at these bytes
  std::vector<std::size_t> at;
  const Pairs entries = {{"a", "1"}, {"holder", value}, {"b", "2"}};
  std::string bytes = v1JournalOf(entries, &at);
  bytes[at[1]] ^= 0x01;
  const Salvaged s = salvageOf(bytes);
  EXPECT_EQ(entriesOf(s.out), without(entries, {1}));
  EXPECT_EQ(s.result.skipped, (std::vector<Skipped>{{at[1], at[2] - at[1]}}));
}

TEST(JournalSalvage, BigJournalsGoOutInChunks) {
  const Pairs entries = numbered(3000, std::string(1000, 'x'));
  std::vector<std::size_t> at;
  std::string bytes = v1JournalOf(entries, &at);
  bytes[at[1500] + 20] ^= 0x01;
  std::size_t pieces = 0;
  std::string out;
  const Salvage result = salvage(bytes, kNewSalt, [&](std::string_view piece) {
    ++pieces;
    out += piece;
    return true;
  });
  EXPECT_EQ(entriesOf(out), without(entries, {1500}));
  EXPECT_GE(pieces, 3u);
  EXPECT_TRUE(result.written);

  int calls = 0;
  EXPECT_FALSE(salvage(bytes, kNewSalt, [&](std::string_view) { return ++calls > 1; }).written);
  EXPECT_EQ(calls, 1);
}

TEST(JournalSalvage, ForeignFilesGiveNothing) {
  std::string otherVersion = v1JournalOf(kThree);
  otherVersion[8] = 7;
  for (const std::string& bytes : {std::string("key=value\n"), otherVersion}) {
    const Salvaged s = salvageOf(bytes);
    EXPECT_EQ(s.out, "");
    EXPECT_FALSE(readable(s.result.scan));
  }
}

}  // namespace
}  // namespace ledger::journal
