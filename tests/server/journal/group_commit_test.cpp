// The journal's group commit: batches appended while no commit ran are written together, as one
// frame of at most one torn batch's bytes and 256 entries, and synced once; a commit that finds
// its batch covered writes nothing; the file reads back whole, every record with its last value.
// One frame at a time is what keeps a power cut's tear to the last frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/test_seed.h"
#include "journal/journal_check.h"
#include "journal/journal_file.h"
#include "journal/journal_format.h"
#include "store/record_store.h"

namespace ledger {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class GroupCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    Journal::Restored restored;
    auto opened = Journal::open(path_, store_, restored);
    ASSERT_TRUE(opened) << opened.error().text;
    journal_.emplace(std::move(*opened));
  }

  // A batch of `count` insertions of `valueBytes`-byte values under keys prefix0, prefix1, ...
  JournalBatch batch(const std::string& prefix, std::size_t count, std::size_t valueBytes,
                     char fill) {
    JournalBatch entries;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string key = prefix + std::to_string(i);
      const std::string value(valueBytes, fill);
      const auto stored = store_.tryUpsert(key, value, 0);
      EXPECT_TRUE(stored);
      entries.add(key, value, *stored);
    }
    return entries;
  }

  journal::Report reread() {
    RecordStore replayed(kTestSeed);
    return journal::inspect(readAll(path_), replayed);
  }

  test_common::TempDir dir_;
  const std::string path_ = (dir_.path() / "records.journal").string();
  RecordStore store_{kTestSeed};
  std::optional<Journal> journal_;
};

TEST_F(GroupCommit, BatchesQueuedTogetherAreOneFrameAndOneSync) {
  const auto first = journal_->append(batch("a", 3, 10, 'x'));
  const auto second = journal_->append(batch("b", 2, 10, 'y'));
  const auto third = journal_->append(batch("a", 1, 10, 'z'));  // a0 again, later
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(*third, 3u);
  ASSERT_TRUE(journal_->syncThrough(*second));  // takes the third too
  ASSERT_TRUE(journal_->syncThrough(*first));   // covered: nothing more is written
  ASSERT_TRUE(journal_->syncThrough(*third));
  const journal::Report report = reread();
  EXPECT_EQ(report.scan.status, journal::ScanStatus::whole);
  EXPECT_EQ(report.scan.frames, 1u);
  EXPECT_EQ(report.scan.entries, 6u);
  EXPECT_EQ(report.records, 5u);
  EXPECT_EQ(report.fileBytes, journal_->size());
}

TEST_F(GroupCommit, AFrameNeverHoldsMoreThanOneTornBatch) {
  // Each batch nearly one torn batch's bytes: no two share a frame.
  std::uint64_t last = 0;
  for (char fill : {'p', 'q', 'r'}) {
    const auto number = journal_->append(batch(std::string(1, fill), 64, 4000, fill));
    ASSERT_TRUE(number);
    last = *number;
  }
  // 300 one-entry batches: at most 256 entries a frame.
  for (int i = 0; i < 300; ++i) {
    const auto number = journal_->append(batch("s" + std::to_string(i) + "_", 1, 1, 's'));
    ASSERT_TRUE(number);
    last = *number;
  }
  ASSERT_TRUE(journal_->syncThrough(last));
  const journal::Report report = reread();
  EXPECT_EQ(report.scan.status, journal::ScanStatus::whole);
  EXPECT_EQ(report.records, 3u * 64u + 300u);
  // Walk the frames: the big batches one each, the small ones packed into the room left.
  const std::string bytes = readAll(path_);
  std::vector<std::size_t> counts;
  for (std::size_t at = journal::kHeaderSize; at < bytes.size();) {
    journal::Frame frame;
    ASSERT_TRUE(journal::checkFrameAt(bytes, at, report.scan.salt, frame)) << at;
    EXPECT_LE(frame.size, journal::kMaxTornBatch) << at;
    EXPECT_LE(frame.count, journal::kMaxFrameEntries) << at;
    counts.push_back(frame.count);
    at += frame.size;
  }
  ASSERT_GE(counts.size(), 4u);
  EXPECT_EQ(counts[0], 64u);
  EXPECT_EQ(counts[1], 64u);
  EXPECT_GT(counts[2], 64u);  // the third big batch and the first small ones
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), std::size_t{0}), 3u * 64u + 300u);
}

}  // namespace
}  // namespace ledger
