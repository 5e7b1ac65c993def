// The order of a batch's end, with recorders for its effects: the lines are written before the
// journal's frame is synced, the frame before any datagram is sent, and the journal's upkeep
// comes last; a batch without entries syncs nothing, a failed commit sends nothing and stops,
// and a batch with nothing to write or send does nothing at all.
#include "serve/batch_flush.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_endpoints.h"
#include "store/record_store.h"

namespace ledger {
namespace {

// Records each effect as one word with what it was given, in the order called; a commit or an
// upkeep fails with `commitError` or `maintainError` when set.
struct RecordedEffects {
  std::vector<std::string> calls;
  std::string commitError;
  std::string maintainError;

  void writeLines(std::string_view lines) { calls.push_back("lines " + std::string(lines)); }
  Result<void> commitJournal(const JournalBatch& entries) {
    calls.push_back("commit " + std::to_string(entries.entries().size()) + " bytes");
    if (!commitError.empty()) return std::unexpected(Error{commitError});
    return {};
  }
  void sendDatagrams(const Datagrams& datagrams) {
    calls.push_back("send " + std::to_string(datagrams.size()));
  }
  Result<void> maintainJournal() {
    calls.push_back("maintain");
    if (!maintainError.empty()) return std::unexpected(Error{maintainError});
    return {};
  }
};

// A batch's output with some of its three parts filled: one line, one reply, one entry.
class Flush : public ::testing::Test {
 protected:
  const BatchOutput& output(bool lines, bool datagrams, bool entries) {
    output_.clear();
    if (lines) output_.lines = "Received message from 127.0.0.1:5000: a=b\n";
    if (datagrams) output_.datagrams.add("OK", Recipients::one(client_));
    if (entries) output_.journal.add("a", "b", Stored{});
    return output_;
  }

  const Endpoint client_ = testing::v4("127.0.0.1", 5000);
  BatchOutput output_;
};

TEST_F(Flush, EachEffectComesInItsOrderAndOnlyWhenItHasSomethingToDo) {
  const std::string line = "lines Received message from 127.0.0.1:5000: a=b\n";
  const auto commit =
      "commit " + std::to_string(output(false, false, true).journal.entries().size()) + " bytes";
  const struct {
    const char* name;
    bool lines, datagrams, entries, journaled;
    std::vector<std::string> calls;
  } cases[] = {
      {"an insertion, journaled", true, true, true, true, {line, commit, "send 1", "maintain"}},
      {"a retrieval, journaled: nothing to sync",
       true,
       true,
       false,
       true,
       {line, "send 1", "maintain"}},
      {"a retrieval without a journal", true, true, false, false, {line, "send 1"}},
      {"-l events: datagrams and no line", false, true, true, true, {commit, "send 1", "maintain"}},
      {"a receive failure: a line and no datagram",
       true,
       false,
       false,
       true,
       {line, "send 0", "maintain"}},
      {"nothing: a signal, the timeout, reports of nobody known", false, false, false, true, {}},
      {"nothing, without a journal", false, false, false, false, {}},
  };
  for (const auto& c : cases) {
    RecordedEffects effects;
    const auto flushed = flushBatch(output(c.lines, c.datagrams, c.entries), c.journaled, effects);
    EXPECT_TRUE(flushed) << c.name;
    EXPECT_EQ(effects.calls, c.calls) << c.name;
  }
}

TEST_F(Flush, AFailedCommitSendsNothingAndStops) {
  RecordedEffects effects;
  effects.commitError = "fdatasync: Input/output error";
  const auto flushed = flushBatch(output(true, true, true), true, effects);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().text, "fdatasync: Input/output error");
  ASSERT_EQ(effects.calls.size(), 2u);
  EXPECT_TRUE(effects.calls[0].starts_with("lines ")) << effects.calls[0];
  EXPECT_TRUE(effects.calls[1].starts_with("commit ")) << effects.calls[1];
}

TEST_F(Flush, AFailedUpkeepIsTheJournalsFailureAfterTheBatchIsSent) {
  RecordedEffects effects;
  effects.maintainError = "rename: No space left on device";
  const auto flushed = flushBatch(output(true, true, true), true, effects);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().text, "rename: No space left on device");
  ASSERT_EQ(effects.calls.size(), 4u);
  EXPECT_EQ(effects.calls[2], "send 1");
  EXPECT_EQ(effects.calls[3], "maintain");
}

}  // namespace
}  // namespace ledger
