// The order of each client's datagrams across workers.
#include "serve/send_order.h"

#include <limits>

namespace ledger {

// Each slot starts at 0 in both tables, so a wait whose `after` is 0 (no batch queued to the slot
// before) is ready at once.
SendOrder::SendOrder(std::size_t slots)
    : slots_(slots),
      lastQueued_(slots, 0),
      sentThrough_(std::make_unique<std::atomic<std::uint64_t>[]>(slots)) {}

void SendOrder::queued(ClientId id, std::uint64_t ticket, std::vector<SlotWait>& waits) {
  std::uint64_t& last = lastQueued_[id];
  // Only the batch's first datagram to a slot adds a wait; the later ones share it.
  if (last == ticket) return;
  waits.push_back(SlotWait{id, last});
  last = ticket;
}

bool SendOrder::ready(const SlotWait& wait) const {
  return sentThrough_[wait.id].load(std::memory_order_acquire) >= wait.after;
}

// The batch waited for is earlier and waits only for batches earlier still, so the wait ends.
void SendOrder::await(const SlotWait& wait) const {
  std::atomic<std::uint64_t>& slot = sentThrough_[wait.id];
  for (std::uint64_t seen = slot.load(std::memory_order_acquire); seen < wait.after;
       seen = slot.load(std::memory_order_acquire)) {
    // It wakes on any change, which may still be a ticket below `after`, so the loop reads again.
    slot.wait(seen, std::memory_order_acquire);
  }
}

void SendOrder::sent(ClientId id, std::uint64_t ticket) {
  std::atomic<std::uint64_t>& slot = sentThrough_[id];
  // The slot never goes back, so a late, lower ticket leaves it as it is, as after stop().
  if (slot.load(std::memory_order_relaxed) >= ticket) return;
  slot.store(ticket, std::memory_order_release);
  slot.notify_all();
}

void SendOrder::stop() {
  stopped_.store(true, std::memory_order_release);
  for (std::size_t id = 0; id < slots_; ++id) {
    // At the maximum every ready() holds and every await returns.
    sentThrough_[id].store(std::numeric_limits<std::uint64_t>::max(), std::memory_order_release);
    sentThrough_[id].notify_all();
  }
}

}  // namespace ledger
