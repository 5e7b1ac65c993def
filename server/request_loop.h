// The server's endless request loop: take every datagram already queued (at least one), hand
// each to the request handler in order of arrival, then write the batch's log lines and only
// after them send its replies and set notices. Between batches it reopens log.txt when asked to.
// Runs on the server's only thread.
#pragma once

#include <mutex>

#include "client_registry.h"
#include "journal_file.h"
#include "log_sink.h"
#include "receive_batch.h"
#include "record_store.h"
#include "request_handler.h"
#include "udp_socket.h"

namespace ledger {

// Everything the loop works on; all of it is owned by runServer.
struct ServerState {
  LogSink& log;
  const UdpSocket& conn;
  RecordStore& messages;
  ClientRegistry& clients;
  std::mutex& mutex;  // guards `clients`: taken around each registration and each broadcast
  Journal* journal = nullptr;  // without one, nullptr
};

class RequestLoop {
 public:
  explicit RequestLoop(ServerState state)
      : state_(state), handler_(state.messages, state.clients, state.mutex) {
    if (state.journal) handler_.keepJournal();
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
  void prefetchRecords(std::size_t count) const;
  void reopenLogIfAsked();
  bool journalFailed(const Error& error);

  ServerState state_;
  ReceiveBatch incoming_;
  RequestHandler handler_;
};

// Returns only when the journal failed: the status to exit with.
int runRequestLoop(ServerState state);

}  // namespace ledger
