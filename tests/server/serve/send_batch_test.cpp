// The batch's queue of datagrams: each text with its own destination, in the order queued, the
// texts intact however many share the one buffer, and nothing left after a clear.
#include "serve/send_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ledger {
namespace {

using Queued = std::vector<std::pair<std::string, int>>;

Queued drain(const SendBatch<int>& batch) {
  Queued sent;
  batch.forEach([&](std::string_view text, int to) { sent.emplace_back(text, to); });
  return sent;
}

TEST(SendBatch, GivesEachTextWithItsDestinationInTheOrderQueued) {
  SendBatch<int> batch;
  EXPECT_TRUE(batch.empty());
  Queued expected;
  // Empty texts, texts with NUL bytes, and enough of them that the buffer moves as it grows.
  for (int i = 0; i < 300; ++i) {
    std::string text(static_cast<std::size_t>(i % 7), static_cast<char>('a' + i % 26));
    if (i % 5 == 0) text += std::string("\0x", 2);
    batch.add(text, i * 3);
    expected.emplace_back(text, i * 3);
  }
  EXPECT_EQ(batch.size(), expected.size());
  EXPECT_EQ(drain(batch), expected);
}

TEST(SendBatch, ClearForgetsEveryDatagram) {
  SendBatch<int> batch;
  batch.add("first", 1);
  batch.add("second", 2);
  batch.clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(drain(batch), Queued{});
  batch.add("third", 3);
  EXPECT_EQ(drain(batch), (Queued{{"third", 3}}));
}

}  // namespace
}  // namespace ledger
