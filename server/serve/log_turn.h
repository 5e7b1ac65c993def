// The log's one order across workers: every write to the console and log.txt, and every reopen
// of log.txt, is made in the turn of a ticket drawn under the lock of the order (`mutex`), so the
// log holds the batches' lines in the order the batches were handled, while the next batch is
// already being handled by another worker. With one worker each turn is the caller's at once.
#pragma once

#include <atomic>
#include <cstdint>

namespace ledger {

// Invariants:
// - lastTicket_ is guarded by `mutex`; tickets are drawn from 1 up, one for each write.
// - next_ is the ticket whose turn it is: only its holder touches the log, and it passes the
//   turn when done, whatever happened, so that every later holder gets its turn.
class LogTurn {
 public:
  // Under `mutex`: the ticket of the next write, in the order of the batches.
  std::uint64_t draw() { return ++lastTicket_; }

  // Blocks until it is `ticket`'s turn. The holders before it only wait for turns before theirs.
  void await(std::uint64_t ticket) const {
    for (std::uint64_t now = next_.load(std::memory_order_acquire); now != ticket;
         now = next_.load(std::memory_order_acquire)) {
      next_.wait(now, std::memory_order_acquire);
    }
  }

  // `ticket`'s holder is done with the log.
  void pass(std::uint64_t ticket) {
    next_.store(ticket + 1, std::memory_order_release);
    next_.notify_all();
  }

 private:
  std::uint64_t lastTicket_ = 0;
  std::atomic<std::uint64_t> next_{1};
};

}  // namespace ledger
