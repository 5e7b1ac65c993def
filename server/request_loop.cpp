// The request loop. Buffers for the datagram, the reply, the sender's address text, the log line
// and the notice are allocated once and reused, so a warm retrieval allocates nothing.
#include "request_loop.h"

#include <array>
#include <string>

#include "log_escape.h"
#include "protocol.h"

namespace ledger {
namespace {

// Scratch space reused across datagrams.
struct Buffers {
  std::array<char, kMaxDatagram> buffer;
  std::string senderText;
  std::string reply;
  std::string line;
  std::string broadcastMsg;
};

void logLine(const LogSink& log, std::string& line, std::string_view prefix,
             std::string_view senderText, std::string_view separator = {},
             std::string_view networkText = {}) {
  line.clear();
  line += prefix;
  line += senderText;
  line += separator;
  appendEscaped(line, networkText);
  log_output(log, line);
}

// Registers the sender (logging it the first time its address text is seen) and gives its id.
ClientId registerSender(ServerState& state, const Endpoint& remoteAddr, Buffers& b) {
  const std::lock_guard lock(state.mutex);
  const auto registration = state.clients.registerClient(b.senderText, remoteAddr);
  if (registration.isNew) logLine(state.log, b.line, "New client connected: ", b.senderText);
  return registration.id;
}

}  // namespace

// For every datagram: receive it (a failure is logged and skipped, with no reply), register its
// sender, log it, work out the reply, send it, then write the form's own log line; an insertion
// instead has its set notice sent to every other client.
void runRequestLoop(ServerState state) {
  Buffers b;
  Endpoint remoteAddr;
  for (;;) {
    const auto n = state.conn.receive(b.buffer, remoteAddr);
    if (!n) {
      log_output(state.log, "Failed to read from UDP connection: " + n.error().text);
      continue;
    }
    b.senderText.clear();
    appendAddressText(b.senderText, remoteAddr);
    const ClientId sender = registerSender(state, remoteAddr, b);

    const std::string_view request(b.buffer.data(), *n);
    logLine(state.log, b.line, "Received message from ", b.senderText, ": ", request);

    const RequestKind kind = respond(state.messages, request, sender, b.reply);
    state.conn.sendTo(b.reply, remoteAddr);
    switch (kind) {
      case RequestKind::help:
        logLine(state.log, b.line, "Help sent to ", b.senderText);
        break;
      case RequestKind::version:
        logLine(state.log, b.line, "Version info sent to ", b.senderText);
        break;
      case RequestKind::versionRefused:
        log_output(state.log, "User attempted to modify 'version', response sent.");
        break;
      case RequestKind::retrieval:
        logLine(state.log, b.line, "Response sent to ", b.senderText, ": ", b.reply);
        break;
      case RequestKind::insertion: {
        const std::lock_guard lock(state.mutex);
        broadcast_message(state.conn, state.clients, sender, splitInsertion(request).key,
                          b.broadcastMsg);
        break;
      }
    }
  }
}

}  // namespace ledger
