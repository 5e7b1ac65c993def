// The order of each client's datagrams when several workers send at once. Each worker sends its
// own batches' datagrams through its own socket, in parallel with the others, but a client's
// datagrams may come from batches of several workers (its replies from its own worker, set
// notices from any) and must reach it in the order they were queued. So every batch gets a
// ticket under the lock of the order (`mutex`), and notes for each client slot it queues to the
// ticket of the last batch that queued to that slot before it; it sends to the slot only once
// that batch has sent to it. By induction every earlier datagram to the client is then out, and
// batches that share no client (retrievals, each client's replies) never wait for one another.
// With one worker there is nothing to order and no SendOrder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/client_id.h"

namespace ledger {

// What one batch must wait for before it sends to one client slot: the batch `after` has sent
// every datagram it queued to `id`.
struct SlotWait {
  ClientId id;
  std::uint64_t after;
};

// Invariants:
// - Slots are the ids of the client table, fewer than `slots`. A client that takes a freed id
//   waits for the batches of the one before it: at most a wait, and the rule stays one rule.
// - lastTicket_ and lastQueued_ are guarded by `mutex`: lastQueued_[id] is the ticket of the
//   last batch that queued a datagram to slot id (0: none), so tickets grow along each slot.
// - sentThrough_[id] is the ticket of the last batch that sent all it queued to slot id. Written
//   by that batch's worker after its send returned (release), read by any worker (acquire); it
//   only grows, as the batches of one slot send in the order of their tickets.
// - Once stop() was called every wait returns at once, and the caller sends nothing more.
class SendOrder {
 public:
  explicit SendOrder(std::size_t slots);

  // Under `mutex`: the ticket of the batch about to be handled, greater than every earlier one.
  std::uint64_t nextTicket() { return ++lastTicket_; }

  // Under `mutex`: batch `ticket` queued a datagram to slot `id`. The first time in the batch,
  // what it must wait for is added to `waits`.
  void queued(ClientId id, std::uint64_t ticket, std::vector<SlotWait>& waits);

  // Whether the batch the wait names has sent to its slot (or the server stops).
  bool ready(const SlotWait& wait) const;
  // Blocks until ready(wait).
  void await(const SlotWait& wait) const;
  // Batch `ticket` has sent every datagram it queued to slot `id`.
  void sent(ClientId id, std::uint64_t ticket);

  // Every wait returns now and from now on: the server stops and sends nothing more.
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

 private:
  std::size_t slots_;
  std::uint64_t lastTicket_ = 0;
  std::vector<std::uint64_t> lastQueued_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> sentThrough_;
  std::atomic<bool> stopped_{false};
};

}  // namespace ledger
