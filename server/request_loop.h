// The server's endless request loop: take every datagram already queued (at least one), hand
// each to the request handler in order of arrival, then write the batch's log lines and only
// after them send its replies and set notices. Between batches it reopens log.txt when asked to.
// Runs on the server's only thread.
#pragma once

#include <mutex>

#include "client_registry.h"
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
};

class RequestLoop {
 public:
  explicit RequestLoop(ServerState state)
      : state_(state), handler_(state.messages, state.clients, state.mutex) {}

  // One turn: blocks for the next datagram, takes it and those queued behind it, handles them,
  // writes the lines, sends the datagrams.
  void serveBatch();

  [[noreturn]] void run() {
    for (;;) serveBatch();
  }

 private:
  void prefetchRecords(std::size_t count) const;
  void reopenLogIfAsked();

  ServerState state_;
  ReceiveBatch incoming_;
  RequestHandler handler_;
};

[[noreturn]] void runRequestLoop(ServerState state);

}  // namespace ledger
