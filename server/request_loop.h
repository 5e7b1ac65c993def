// The server's endless request loop: one datagram in, one reply out, the events logged, and the
// set notices after every insertion. Runs on the server's only thread and never returns.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "client_registry.h"
#include "log_sink.h"
#include "record_store.h"
#include "send_batch.h"
#include "udp_socket.h"

namespace ledger {

inline constexpr std::size_t kMaxDatagram = 4096;

// Everything the loop works on; all of it is owned by runServer.
struct ServerState {
  const LogSink& log;
  const UdpSocket& conn;
  RecordStore& messages;
  ClientRegistry& clients;
  std::mutex& mutex;  // guards `clients`: taken around each registration and each broadcast
};

// The work for one received datagram, with the buffers for the sender's address text, the
// reply, the log line, the notice and the outgoing batch allocated once and reused, so that a
// warm retrieval allocates nothing.
class RequestHandler {
 public:
  explicit RequestHandler(ServerState state) : state_(state), outgoing_(state.conn) {}

  // Registers the sender, logs the request, answers it and writes the form's own log line; an
  // insertion instead has its acknowledgement and then its set notices sent together.
  void handle(std::string_view request, const Endpoint& remoteAddr);

 private:
  ClientId registerSender(const Endpoint& remoteAddr);
  void logLine(std::string_view prefix, std::string_view separator = {},
               std::string_view networkText = {});

  ServerState state_;
  std::string senderText_;
  std::string reply_;
  std::string line_;
  std::string broadcastMsg_;
  SendBatch outgoing_;
};

[[noreturn]] void runRequestLoop(ServerState state);

}  // namespace ledger
