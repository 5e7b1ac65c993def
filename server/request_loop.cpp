// The request loop: receive a datagram, hand it to the handler, go on.
#include "request_loop.h"

#include <array>

#include "log_escape.h"
#include "protocol.h"

namespace ledger {

// "<prefix><sender's address text><separator><network text, escaped>".
void RequestHandler::logLine(std::string_view prefix, std::string_view separator,
                             std::string_view networkText) {
  line_.clear();
  line_ += prefix;
  line_ += senderText_;
  line_ += separator;
  appendEscaped(line_, networkText);
  log_output(state_.log, line_);
}

// Registers the sender (logging it the first time its address text is seen), keeps its address
// text for the log lines, and gives its id.
ClientId RequestHandler::registerSender(const Endpoint& remoteAddr) {
  const std::lock_guard lock(state_.mutex);
  const auto registration = state_.clients.registerClient(remoteAddr);
  senderText_ = state_.clients.text(registration.id);
  if (registration.isNew) logLine("New client connected: ");
  return registration.id;
}

void RequestHandler::handle(std::string_view request, const Endpoint& remoteAddr) {
  const ClientId sender = registerSender(remoteAddr);
  logLine("Received message from ", ": ", request);

  const RequestKind kind = respond(state_.messages, request, sender, reply_);
  if (kind == RequestKind::insertion) {
    // One sendmmsg for the acknowledgement and the first notices, the acknowledgement first.
    const std::lock_guard lock(state_.mutex);
    outgoing_.add(reply_, remoteAddr);
    broadcast_message(outgoing_, state_.clients, sender, splitInsertion(request).key,
                      broadcastMsg_);
    outgoing_.flush();
    return;
  }
  state_.conn.sendTo(reply_, remoteAddr);
  switch (kind) {
    case RequestKind::help:
      logLine("Help sent to ");
      break;
    case RequestKind::version:
      logLine("Version info sent to ");
      break;
    case RequestKind::versionRefused:
      log_output(state_.log, "User attempted to modify 'version', response sent.");
      break;
    case RequestKind::retrieval:
      logLine("Response sent to ", ": ", reply_);
      break;
    case RequestKind::insertion:
      break;
  }
}

// For every datagram: receive it (a failure is logged and skipped, with no reply) and handle it.
void runRequestLoop(ServerState state) {
  std::array<char, kMaxDatagram> buffer;
  RequestHandler handler(state);
  Endpoint remoteAddr;
  for (;;) {
    const auto n = state.conn.receive(buffer, remoteAddr);
    if (!n) {
      log_output(state.log, "Failed to read from UDP connection: " + n.error().text);
      continue;
    }
    handler.handle(std::string_view(buffer.data(), *n), remoteAddr);
  }
}

}  // namespace ledger
