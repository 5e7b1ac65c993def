// The order of each client's datagrams across workers: a batch may send to a client only once
// the batch that queued to that client before it has sent to it; batches that share no client
// never wait for each other, and stop() frees every wait.
#include "serve/send_order.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ledger {
namespace {

TEST(SendOrder, EachClientWaitsForTheBatchThatQueuedToItBefore) {
  SendOrder order(4);
  // Batch 1 queues to clients 0 and 1 (a notice), batch 2 to client 1 (a reply), batch 3 to
  // client 2 alone; batch 2 queues to client 1 twice.
  std::vector<SlotWait> first, second, third;
  const std::uint64_t one = order.nextTicket(), two = order.nextTicket(),
                      three = order.nextTicket();
  order.queued(0, one, first);
  order.queued(1, one, first);
  order.queued(1, two, second);
  order.queued(1, two, second);
  order.queued(2, three, third);
  ASSERT_EQ(second.size(), 1u);  // once per client and batch
  for (const SlotWait& wait : first) EXPECT_TRUE(order.ready(wait));
  EXPECT_FALSE(order.ready(second[0]));  // batch 1 has not sent to client 1
  for (const SlotWait& wait : third) EXPECT_TRUE(order.ready(wait));  // nobody before it
  order.sent(0, one);
  EXPECT_FALSE(order.ready(second[0]));  // client 0 is not client 1
  order.sent(1, one);
  EXPECT_TRUE(order.ready(second[0]));
}

TEST(SendOrder, AWaitEndsWhenTheBatchBeforeSendsOrTheServerStops) {
  for (const bool stop : {false, true}) {
    SendOrder order(2);
    std::vector<SlotWait> first, second;
    const std::uint64_t one = order.nextTicket(), two = order.nextTicket();
    order.queued(0, one, first);
    order.queued(0, two, second);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      order.await(second[0]);
      done.store(true);
    });
    EXPECT_FALSE(done.load());
    if (stop) {
      order.stop();
      EXPECT_TRUE(order.stopped());
    } else {
      order.sent(0, one);
    }
    waiter.join();
    EXPECT_TRUE(done.load()) << stop;
  }
}

}  // namespace
}  // namespace ledger
