// The server's workers: each runs an endless loop on its own socket: take every datagram already
// queued (at least one), parse them, then, under the lock of the order, hand each to its request
// handler in order of arrival, append the batch's journal frame and write its log lines; then,
// out of the lock, sync the journal, and only after it send the replies and set notices through
// its own socket. With one worker this is the server of one thread. The journal's closer thread
// only closes the descriptor of a journal replaced by a compaction, and the compaction itself runs
// in a child process that writes a snapshot of the records from its own copy of memory, forked
// under the lock of the order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "journal/journal_file.h"
#include "log/log_detail.h"
#include "log/log_sink.h"
#include "net/delivery_reports.h"
#include "net/receive_batch.h"
#include "net/udp_socket.h"
#include "ops/heartbeat.h"
#include "ops/server_counters.h"
#include "protocol/protocol.h"
#include "screen/datagram_screen.h"
#include "screen/ignored_summary.h"
#include "serve/client_registry.h"
#include "serve/request_handler.h"
#include "serve/send_order.h"
#include "store/record_store.h"

namespace ledger {

// What the workers work on, all of it owned by runServer and only lent to them: references and
// pointers, copied freely, each valid for as long as the workers run.
struct BorrowedState {
  LogSink& log;
  std::span<const UdpSocket> sockets;  // one for each worker, one SO_REUSEPORT group
  RecordStore& messages;
  ClientRegistry& clients;
  // The lock of the order: guards `messages`, `clients`, the journal (but its group commit) and
  // the log, and is held by a worker around the handling of a whole batch and the writing of its
  // lines, so that batches are handled one at a time in one total order, which the log follows.
  // Never held across a receive, a sync or a send.
  std::mutex& mutex;
  Journal* journal = nullptr;      // without one, nullptr
  Heartbeat* heartbeat = nullptr;  // without NOTIFY_SOCKET and -s, nullptr; worker 0's
  LogDetail logDetail = LogDetail::all;
  // What is never answered (see datagram_screen.h); without one, every datagram is handled.
  const DatagramScreen* screen = nullptr;
};

// What the workers share among themselves, made by runRequestLoop.
// Invariants:
// - Guarded by BorrowedState::mutex: `handling`, `ignored` and the tickets drawn from `order`.
//   `order` (several workers only) orders each client's datagrams; `counters` has one entry per
//   worker, each written by its worker alone.
// - `stopping` is set once, by the first worker whose journal failed; from then on nothing more
//   is sent, every receive is ended and each worker returns.
struct Crew {
  explicit Crew(std::size_t workers, std::size_t clientSlots)
      : counters(workers),
        order(workers > 1 ? std::make_unique<SendOrder>(clientSlots) : nullptr) {}

  std::vector<WorkerCounters> counters;
  std::unique_ptr<SendOrder> order;
  SharedHandling handling;
  IgnoredSummary ignored;
  std::atomic<bool> stopping{false};
};

// One worker.
// Invariants:
// - The worker's members are its own; what it borrows is used as BorrowedState and Crew say.
// - Within a turn the datagrams in `incoming_` stay as received until the batch is sent (the
//   replies borrow their senders' addresses from it); only the next receive replaces them.
// - The handler's output is the turn's alone: emptied at the turn's start, flushed at its end by
//   flushBatch (the lines under the lock of the order, then the journal synced, then the
//   datagrams).
// - Between turns `reports_` holds only what the last turn's sends read; the next receive then
//   returns at once with no datagram, and the handler forgets those clients first.
// - serveBatch returns false only when the server stops (a journal failed, in this worker or
//   another); after a failed sync nothing of the batches it covers was sent.
class RequestLoop {
 public:
  RequestLoop(std::size_t index, BorrowedState state, Crew& crew);

  // One turn: blocks for the next datagram, takes it and those queued behind it, handles them,
  // writes the lines (and the journal's entries), sends the datagrams. False when the server
  // stops: nothing of the batch was sent.
  bool serveBatch();

  // Runs until the server stops; returns the exit status for that.
  int run() {
    while (serveBatch()) {
    }
    return 1;
  }

 private:
  struct Flush;  // flushBatch's effects on the log, the journal and the socket
  struct Handled {
    std::uint64_t frame = 0;  // the journal's last frame when it was handled (0: none)
    bool ownFrame = false;    // the batch appended a frame of its own
    std::optional<Error> failure;
  };
  void parseBatch(std::size_t count);
  Handled handleUnderLock(const Result<std::size_t>& received);
  void handleDatagrams(std::size_t count);
  void sendOutput(const Datagrams& datagrams);
  void sendByClient(const Datagrams& datagrams, DatagramSender& sender);
  void countSent(std::string_view text, bool notice);
  void writeLogLines(std::string_view lines, bool evenStopping = false);
  bool journalFailed(const Error& error);
  void logEvent(std::string_view line, bool evenStopping = false);
  void reopenLogIfAsked();
  void beatIfDue();
  MetricsReadings readings() const;
  Ignored screened(std::size_t i) const;
  void countIgnored(Ignored why);
  void appendIgnoredSummaryIfDue();

  std::size_t index_;
  BorrowedState state_;
  Crew& crew_;
  const UdpSocket& conn_;
  WorkerCounters& counters_;
  ReceiveBatch incoming_;
  // The batch's datagrams, parsed once: views into incoming_, valid until the next receive.
  std::array<ParsedRequest, ReceiveBatch::kCapacity> requests_;
  DeliveryReports reports_;  // read by the receive and the sends, handled before the datagrams
  RequestHandler handler_;
  std::uint64_t ticket_ = 0;     // the batch's place in each client's order (several workers)
  std::vector<SlotWait> waits_;  // what the batch waits for before it sends to each client
  bool hasNotices_ = false;      // the batch queued a set notice
  // sendByClient's: a datagram of the batch, its group by client id, and the groups' bounds.
  struct Outgoing {
    std::string_view text;
    const Endpoint* to = nullptr;
    bool notice = false;
  };
  static constexpr std::size_t kClientGroupDatagrams = 16;  // about a sendmmsg's worth
  std::vector<std::uint32_t> groupOf_;
  std::vector<std::size_t> groupStart_;
  std::vector<std::size_t> cursor_;
  std::vector<Outgoing> grouped_;
  std::string summaryLine_;
};

// Runs one worker for each socket, the first on the calling thread; returns when the server
// stops: the status to exit with.
int runRequestLoop(BorrowedState state);

}  // namespace ledger
