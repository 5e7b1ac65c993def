// Handling of one datagram into the batch's lines and datagrams.
#include "request_handler.h"

#include "journal_format.h"
#include "log_escape.h"
#include "protocol.h"

namespace ledger {

// "<prefix><sender's address text><separator><network text, escaped>\n".
void RequestHandler::logLine(std::string_view prefix, std::string_view separator,
                             std::string_view networkText) {
  std::string& lines = output_.lines;
  lines += prefix;
  lines += senderText_;
  lines += separator;
  appendEscaped(lines, networkText);
  lines += '\n';
}

// Registers the sender (logging it the first time its address text is seen), keeps its address
// text for the log lines, and gives its id.
ClientId RequestHandler::registerSender(const Endpoint& remoteAddr) {
  const std::lock_guard lock(mutex_);
  const auto registration = clients_.registerClient(remoteAddr);
  if (registration.forgotOther) logDisconnected(" (table full)");
  senderText_ = clients_.text(registration.id);
  if (registration.isNew) logLine("New client connected: ");
  return registration.id;
}

// The journal size of the record an insertion is about to overwrite (0 for anything else).
std::size_t RequestHandler::journaledSize(std::string_view request) const {
  if (classify(request) != RequestKind::insertion) return 0;
  const message* record = messages_.find(splitInsertion(request).key);
  return record ? journal::entrySize(record->key(), record->value()) : 0;
}

void RequestHandler::journalInsertion(std::string_view request, std::string_view key,
                                      std::size_t before) {
  const std::string_view value = request.substr(key.size() + 1);
  journal::appendEntry(output_.journal, key, value);
  output_.liveDelta += static_cast<std::ptrdiff_t>(journal::entrySize(key, value)) -
                       static_cast<std::ptrdiff_t>(before);
}

void RequestHandler::handle(std::string_view request, const Endpoint& remoteAddr) {
  const ClientId sender = registerSender(remoteAddr);
  logLine("Received message from ", ": ", request);

  const std::size_t before = journaling_ ? journaledSize(request) : 0;
  std::string_view key;
  const RequestKind kind = respond(messages_, request, sender, reply_, key);
  output_.datagrams.addReply(reply_, remoteAddr);
  switch (kind) {
    case RequestKind::insertion: {
      if (journaling_) journalInsertion(request, key, before);
      const std::lock_guard lock(mutex_);
      broadcast_message(output_.datagrams, clients_, sender, key, broadcastMsg_);
      break;
    }
    case RequestKind::help:
      logLine("Help sent to ");
      break;
    case RequestKind::version:
      logLine("Version info sent to ");
      break;
    case RequestKind::versionRefused:
      output_.lines += "User attempted to modify 'version', response sent.\n";
      break;
    case RequestKind::retrieval:
    case RequestKind::storeFull:  // nothing stored, journaled or broadcast
      logLine("Response sent to ", ": ", reply_);
      break;
  }
}

// "Client disconnected: <address text of the client forgotten last><reason>\n".
void RequestHandler::logDisconnected(std::string_view reason) {
  std::string& lines = output_.lines;
  lines += "Client disconnected: ";
  lines += clients_.forgottenText();
  lines += reason;
  lines += '\n';
}

void RequestHandler::portUnreachable(const Endpoint& address) {
  const std::lock_guard lock(mutex_);
  if (clients_.forget(address)) logDisconnected(" (port unreachable)");
}

void RequestHandler::startBatch() {
  output_.clear();
  const std::lock_guard lock(mutex_);
  clients_.startBatch();
}

void RequestHandler::receiveFailed(std::string_view error) {
  output_.lines += "Failed to read from UDP connection: ";
  output_.lines += error;
  output_.lines += '\n';
}

}  // namespace ledger
