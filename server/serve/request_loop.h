// The server's endless request loop: take every datagram already queued (at least one), hand
// each to the request handler in order of arrival, then write the batch's log lines, commit its
// journal entries, and only after them send its replies and set notices. Between batches it
// reopens log.txt when asked to. It runs on the main thread, the only one that touches the
// records, the client table, the socket and the log; the journal's closer thread only closes the
// descriptor of a journal replaced by a compaction, and the compaction itself runs in a child
// process that writes a snapshot of the records from its own copy of memory.
#pragma once

#include <array>
#include <mutex>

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
#include "store/record_store.h"

namespace ledger {

// What the loop works on, all of it owned by runServer and only lent to the loop: references and
// pointers, copied freely, each valid for as long as the loop runs.
struct BorrowedState {
  LogSink& log;
  const UdpSocket& conn;
  RecordStore& messages;
  ClientRegistry& clients;
  // Guards `clients`: taken around each registration, each broadcast and the walk of the table
  // that sends a batch, and never held across a receive. The loop is the table's only user
  // today, so it is never contended; it is kept so that the table's guard is written down where
  // the table is shared, and a thread that comes to read the table (a status report, say) has
  // the lock to take rather than a race to find.
  std::mutex& mutex;
  Journal* journal = nullptr;      // without one, nullptr
  Heartbeat* heartbeat = nullptr;  // without NOTIFY_SOCKET and -s, nullptr
  LogDetail logDetail = LogDetail::all;
  // What is never answered (see datagram_screen.h); without one, every datagram is handled.
  const DatagramScreen* screen = nullptr;
};

// Invariants:
// - One thread: the loop's members are used by the loop alone, and so is what it borrows (the
//   journal's closer thread aside, see above). `state_.mutex` is still taken around every use of
//   `clients`, and never held across a receive.
// - Within a turn the datagrams in `incoming_` stay as received until the batch is sent (the
//   replies borrow their senders' addresses from it); only the next receive replaces them.
// - The handler's output is the turn's alone: emptied at the turn's start, flushed at its end by
//   flushBatch (lines, then the journal's frame synced, then the datagrams).
// - Between turns `reports_` holds only what the last turn's sends read; the next receive then
//   returns at once with no datagram, and the handler forgets those clients first.
// - serveBatch returns false only when the journal failed, and run() then stops; after a failed
//   commit nothing of that batch was sent.
class RequestLoop {
 public:
  explicit RequestLoop(BorrowedState state)
      : state_(state),
        handler_(state.messages, state.clients, state.mutex, counters_,
                 state.journal ? Journaling::on : Journaling::off, state.logDetail) {
    if (state.screen && state.screen->own().needsDestinations()) incoming_.keepDestinations();
  }

  // One turn: blocks for the next datagram, takes it and those queued behind it, handles them,
  // writes the lines (and the journal's entries), sends the datagrams. False when the journal
  // failed: nothing of the batch was sent, and the server must stop.
  bool serveBatch();

  // Runs until the journal fails; returns the exit status for that.
  int run() {
    while (serveBatch()) {
    }
    return 1;
  }

 private:
  void parseBatch(std::size_t count);
  void reopenLogIfAsked();
  struct Flush;  // flushBatch's effects on the borrowed log, journal and socket
  void sendOutput(const Datagrams& datagrams, std::uint64_t replies);
  bool journalFailed(const Error& error);
  void logEvent(std::string_view line);
  void beatIfDue();
  MetricsReadings readings() const;
  Ignored screened(std::size_t i) const;
  void countIgnored(Ignored why);
  void writeIgnoredSummaryIfDue();

  BorrowedState state_;
  Counters counters_;
  ReceiveBatch incoming_;
  // The batch's datagrams, parsed once: views into incoming_, valid until the next receive.
  std::array<ParsedRequest, ReceiveBatch::kCapacity> requests_;
  DeliveryReports reports_;  // read by the receive and the sends, handled before the datagrams
  RequestHandler handler_;
  IgnoredSummary ignored_;
  std::string summaryLine_;
};

// Returns only when the journal failed: the status to exit with.
int runRequestLoop(BorrowedState state);

}  // namespace ledger
