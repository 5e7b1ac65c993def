// The order of a batch's end, with recorders for its effects: the lines are written before the
// lock of the order is left, the journal synced after it and before any datagram is sent; a
// batch with no frame to wait for syncs nothing, a failed sync sends nothing and stops, and a
// batch with nothing to write or send only leaves the lock.
#include "serve/batch_flush.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_endpoints.h"
#include "store/record_store.h"

namespace ledger {
namespace {

// Records each effect as one word with what it was given, in the order called; a sync fails
// with `syncError` when set.
struct RecordedEffects {
  std::vector<std::string> calls;
  std::string syncError;

  void writeLines(std::string_view lines) { calls.push_back("lines " + std::string(lines)); }
  void leaveOrder() { calls.push_back("leave"); }
  Result<void> syncJournal(std::uint64_t frame) {
    calls.push_back("sync " + std::to_string(frame));
    if (!syncError.empty()) return std::unexpected(Error{syncError});
    return {};
  }
  void sendDatagrams(const Datagrams& datagrams) {
    calls.push_back("send " + std::to_string(datagrams.size()));
  }
};

// A batch's output with some of its three parts filled: one line, one reply, one entry.
class Flush : public ::testing::Test {
 protected:
  const BatchOutput& output(bool lines, bool datagrams) {
    output_.clear();
    if (lines) output_.lines = "Received message from 127.0.0.1:5000: a=b\n";
    if (datagrams) output_.datagrams.add("OK", Recipients::one(client_));
    return output_;
  }

  const Endpoint client_ = testing::v4("127.0.0.1", 5000);
  BatchOutput output_;
};

TEST_F(Flush, EachEffectComesInItsOrderAndOnlyWhenItHasSomethingToDo) {
  const std::string line = "lines Received message from 127.0.0.1:5000: a=b\n";
  const struct {
    const char* name;
    bool lines, datagrams;
    std::uint64_t frame;
    std::vector<std::string> calls;
  } cases[] = {
      {"an insertion, journaled", true, true, 7, {line, "leave", "sync 7", "send 1"}},
      {"a retrieval after journaled insertions: they are synced first",
       true,
       true,
       7,
       {line, "leave", "sync 7", "send 1"}},
      {"a retrieval, nothing journaled yet", true, true, 0, {line, "leave", "send 1"}},
      {"-l events: datagrams and no line", false, true, 3, {"leave", "sync 3", "send 1"}},
      {"a receive failure: a line and no datagram",
       true,
       false,
       3,
       {line, "leave", "sync 3", "send 0"}},
      {"nothing: a signal, the timeout, reports of nobody known", false, false, 3, {"leave"}},
      {"nothing, without a journal", false, false, 0, {"leave"}},
  };
  for (const auto& c : cases) {
    RecordedEffects effects;
    const auto flushed = flushBatch(output(c.lines, c.datagrams), c.frame, effects);
    EXPECT_TRUE(flushed) << c.name;
    EXPECT_EQ(effects.calls, c.calls) << c.name;
  }
}

TEST_F(Flush, AFailedSyncSendsNothingAndStops) {
  RecordedEffects effects;
  effects.syncError = "fdatasync: Input/output error";
  const auto flushed = flushBatch(output(true, true), 1, effects);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().text, "fdatasync: Input/output error");
  ASSERT_EQ(effects.calls.size(), 3u);
  EXPECT_TRUE(effects.calls[0].starts_with("lines ")) << effects.calls[0];
  EXPECT_EQ(effects.calls[1], "leave");
  EXPECT_EQ(effects.calls[2], "sync 1");
}

}  // namespace
}  // namespace ledger
