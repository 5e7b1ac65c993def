// The server's endless request loop: one datagram in, one reply out, the events logged, and the
// set notices after every insertion. Runs on the server's only thread and never returns.
#pragma once

#include <mutex>

#include "client_registry.h"
#include "log_sink.h"
#include "record_store.h"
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

[[noreturn]] void runRequestLoop(ServerState state);

}  // namespace ledger
